// The containers that SMSQ/E wrote, read by the model: every file with its
// manifest's length, type, dataspace, place and bytes; the header and the map
// as the manifest describes them; a reading that touches only the header, the
// map, the directories and the file asked for; chains that loop, leave the
// groups or end early, which end a read instead of running on.

#include "qxlwin/qxlwin_fixtures.hpp"

#include "console/failure.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/sha256.hpp"
#include "qlfs/fields.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qltest {
namespace {

namespace q = dskport::qxlwin;

// The parameter is the container's name as load_win_fixture takes it; every TEST_P of this class
// runs once for each name listed in the instantiation below.
class Fixture : public ::testing::TestWithParam<std::string> {};

TEST_P(Fixture, EveryFileAsItsManifestSays)
{
    const win_fixture& f = load_win_fixture(GetParam());
    q::memory_sectors device(f.image);
    const q::container c = q::open_container(device);
    for (const manifest_file& m : f.files) {
        SCOPED_TRACE(m.name);
        // The ASSERT ends the test before an empty optional is dereferenced; an EXPECT would run
        // on into it.
        const std::optional<q::entry_ref> at = q::find_by_name(c, m.name);
        ASSERT_TRUE(at);
        const auto e = q::entry_bytes(c, *at);
        // An entry's length counts the file's 64-byte header, the manifest's does not: 1984 bytes
        // of data are stored as 2048. The data that file_data returns comes without the header, so
        // its size is compared unchanged below.
        EXPECT_EQ(dskport::entry_length(e), m.length + 64);
        EXPECT_EQ(dskport::entry_type(e), m.type);
        EXPECT_EQ(dskport::get_be32(dskport::entry_info(e).type_info), m.dataspace);
        EXPECT_EQ(q::file_id(e), m.first_group);
        EXPECT_EQ(at->slot, m.slot);
        const q::directory& d = c.directories[at->directory];
        // The root is the directory without an entry, and the manifest names it with an empty
        // string.
        EXPECT_EQ(d.entry ? name_of(c, *d.entry) : "", m.dir);
        // The file's id is the first group of its chain, so the walk through the map starts there.
        EXPECT_EQ(runs_of(q::follow_chain(c, q::file_id(e)).groups), m.group_runs);
        const std::vector<std::uint8_t> data = q::file_data(c, e);
        EXPECT_EQ(data.size(), m.length);
        EXPECT_EQ(sha256_hex(data), m.sha256);
    }
    // Nothing more: the tree holds the manifest's files and directories alone.
    std::set<std::string> listed;
    // The tree lists directories as entries beside the files, so the expected names take both. The
    // root has no entry and its empty name is left out.
    for (const q::tree_entry& t : q::tree(c)) listed.insert(name_of(c, t.at));
    std::set<std::string> expected;
    for (const manifest_file& m : f.files) expected.insert(m.name);
    for (const json_value& d : f.manifest["dirs"].array())
        if (!d["name"].text().empty()) expected.insert(d["name"].text());
    EXPECT_EQ(listed, expected);
    // A removed entry keeps the text of its name in its slot and loses its first 16 bytes, the
    // name's length among them. The search must not match on the text that is left.
    for (const json_value& gone : f.manifest["deleted"].array())
        EXPECT_FALSE(q::find_by_name(c, gone.text())) << gone.text();
}

TEST_P(Fixture, HeaderMapAndDirectoriesAsTheManifestSays)
{
    const win_fixture& f = load_win_fixture(GetParam());
    q::memory_sectors device(f.image);
    const q::container c = q::open_container(device);
    const json_value& layout = f.manifest["layout"];
    EXPECT_EQ(c.head.sectors_per_group, layout["sectors_per_group"].integer());
    EXPECT_EQ(c.group_bytes(), layout["group_bytes"].integer());
    EXPECT_EQ(c.head.groups, layout["number_of_groups"].integer());
    EXPECT_EQ(c.head.free_groups, layout["free_groups"].integer());
    EXPECT_EQ(c.head.sectors_per_map, layout["map_sectors"].integer());
    // The manifest counts bytes and the model sectors, rounded up. With 1024 groups the map takes
    // 64 bytes of header and 1024 words of 2 bytes, 2112 in all: (2112 + 511) / 512 = 5 sectors.
    EXPECT_EQ(q::map_sectors_needed(c.head.groups), (layout["map_bytes_needed"].integer() + 511) / 512);
    EXPECT_EQ(c.map_groups(), layout["map_groups"].array()[0].array()[1].integer());
    EXPECT_EQ(c.head.root_group, layout["root_directory_group"].integer());
    EXPECT_EQ(c.head.root_length, layout["root_directory_length"].integer());
    EXPECT_EQ(c.head.first_free, layout["first_free_group"].integer());
    EXPECT_EQ(text_of(q::medium_name(c.head)), layout["medium_name"].text());
    EXPECT_EQ(c.head.maps, 1);
    EXPECT_EQ(c.head.first_sector, 0U);

    // The way the chain ends is checked beside its length, since a list that loops or leaves the
    // groups could still yield a plausible number of them.
    const q::chain free = q::follow_chain(c, c.head.first_free);
    EXPECT_EQ(free.end, q::chain_end::ended);
    EXPECT_EQ(free.groups.size(), layout["free_chain_length"].integer());
    const auto runs = runs_of(free.groups);
    EXPECT_EQ(runs.size(), layout["free_chain_runs"].integer());
    const json_array& first_runs = layout["free_chain_first_runs"].array();
    // Both bounds are needed: the manifest gives just the first runs, and the EXPECT above does
    // not stop the test when the model finds fewer.
    for (std::size_t k = 0; k < first_runs.size() && k < runs.size(); ++k)
        EXPECT_EQ(runs[k], std::make_pair(static_cast<std::uint32_t>(first_runs[k].array()[0].integer()),
                                          static_cast<std::uint32_t>(first_runs[k].array()[1].integer())));

    for (const json_value& d : f.manifest["dirs"].array()) {
        SCOPED_TRACE(d["name"].text());
        // Directories are matched by name and not by place, so the manifest's order need not be
        // the model's.
        const auto found = std::find_if(c.directories.begin(), c.directories.end(), [&](const q::directory& dir) {
            return (dir.entry ? name_of(c, *dir.entry) : "") == d["name"].text();
        });
        ASSERT_NE(found, c.directories.end());
        EXPECT_EQ(found->first_group, d["first_group"].integer());
        EXPECT_EQ(found->length, d["length"].integer());
        EXPECT_EQ(found->cut, q::directory_cut::none);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> groups;
        for (const json_value& run : d["groups"].array())
            groups.emplace_back(run.array()[0].integer(), run.array()[1].integer());
        EXPECT_EQ(runs_of(found->groups), groups);
    }
}

TEST_P(Fixture, TheCheckFindsNothing)
{
    const win_fixture& f = load_win_fixture(GetParam());
    q::memory_sectors device(f.image);
    const q::container c = q::open_container(device);
    // Both calls answer with text, and an empty one means that there is nothing to report.
    EXPECT_EQ(findings_of(c), "");
    EXPECT_EQ(q::write_problem(c), "");
}

// The name becomes the end of the test's name, where GoogleTest accepts letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Written, Fixture, ::testing::Values("small", "tree"), [](const auto& p) { return p.param; });

// The sectors of these groups, the first `sectors` of each.
std::set<std::uint64_t> sectors_of(const q::container& c, const std::vector<std::uint16_t>& groups)
{
    // A std::set keeps the sectors in ascending order, which std::includes relies on in the test
    // below.
    std::set<std::uint64_t> s;
    for (const std::uint16_t g : groups)
        for (std::uint64_t k = 0; k < c.head.sectors_per_group; ++k) s.insert(c.first_sector_of(g) + k);
    return s;
}

TEST(Reading, TouchesOnlyTheMapTheDirectoriesAndTheFileAskedFor)
{
    const win_fixture& f = load_win_fixture("tree");
    q::memory_sectors device(f.image);
    // Switched on before the container is opened, so that the reads of the opening itself are
    // logged.
    device.log_reads = true;
    const q::container c = q::open_container(device);
    std::set<std::uint64_t> allowed;
    for (std::uint64_t s = 0; s < q::map_sectors_held(c.head); ++s) allowed.insert(s);
    // Whole groups are allowed, also the sectors past a directory's length: this comparison
    // catches reads outside them, the count below catches repeated ones.
    for (const q::directory& d : c.directories) allowed.merge(sectors_of(c, d.groups));
    const std::set<std::uint64_t> read(device.read_log.begin(), device.read_log.end());
    EXPECT_TRUE(std::includes(allowed.begin(), allowed.end(), read.begin(), read.end()));
    // Every directory sector below its length was read, once.
    EXPECT_EQ(device.read_log.size(), read.size() + 1); // sector 0 twice: the header, then the map's first

    // Cleared before the search: finding the name, taking the entry and following the chain must
    // add no read, as the map and the directories are already in memory.
    device.read_log.clear();
    const auto big = q::find_by_name(c, "data_big_bin");
    ASSERT_TRUE(big);
    const auto e = q::entry_bytes(c, *big);
    EXPECT_EQ(q::file_data(c, e).size(), 3000000U);
    const std::set<std::uint64_t> file = sectors_of(c, q::follow_chain(c, q::file_id(e)).groups);
    const std::set<std::uint64_t> now(device.read_log.begin(), device.read_log.end());
    EXPECT_TRUE(std::includes(file.begin(), file.end(), now.begin(), now.end()));
    // 3000064 bytes with the header fill 5859 sectors and half of another, so 5860 reads: each
    // sector of the file once.
    EXPECT_EQ(device.read_log.size(), (3000000 + 64 + 511) / 512);
}

// A container made in memory with three files; its map then broken at
// `damage`, each read ends with a failure at once.
struct broken_chain {
    std::string name;
    // Changes the bytes of the whole image; `first` is the first group of the file's chain.
    std::function<void(std::vector<std::uint8_t>& image, std::uint16_t first)> damage;
    dskport::failure_kind kind;
};

// GoogleTest finds this by the type's namespace; without it a failing case would be shown as raw
// bytes.
void PrintTo(const broken_chain& b, std::ostream* os) { *os << b.name; }

// Each group has a big-endian word in the map, from byte 0x40 on, that holds the next group of its
// chain, or 0 at the end. `g` must lie within the map, as nothing here checks it.
void set_word(std::vector<std::uint8_t>& image, std::uint32_t g, std::uint16_t word)
{
    dskport::put_be16(std::span(image).subspan(0x40 + 2 * g), word);
}

class BrokenChain : public ::testing::TestWithParam<broken_chain> {};

TEST_P(BrokenChain, EndsTheRead)
{
    auto device = formatted_container(4096);
    q::container c = q::open_container(*device);
    // With the header 20064 bytes. In a newly formatted container they take consecutive groups,
    // which the cases rely on when they reach a later group as `first` plus a number.
    const std::vector<std::uint8_t> data(20000, 0x5A); // 10 groups of 2048 bytes
    c = apply_and_reopen(q::create_file(c, "long_bin", data, {}, 0), *device);
    const std::uint16_t first = q::file_id(q::entry_bytes(c, *q::find_by_name(c, "long_bin")));
    std::vector<std::uint8_t> image(device->image());
    GetParam().damage(image, first);
    q::memory_sectors broken(image, device->sector_count());
    // Outside the try block on purpose: the damage is in the file's chain alone, so the container
    // must still open, and a failure here fails the test.
    const q::container d = q::open_container(broken);
    try {
        (void)q::file_data(d, q::entry_bytes(d, *q::find_by_name(d, "long_bin")));
        // FAIL records the failure and returns; it throws nothing that the catch below could take
        // for the expected end.
        FAIL() << "read on";
    } catch (const dskport::failure& f) {
        EXPECT_EQ(f.kind, GetParam().kind) << f.message;
    }
}

// LoopsBack sends the fifth group back to the second. PassesTheGroups names group 60000 of 1024,
// and RunsIntoTheMap names group 1, which the map occupies. EndsEarly ends the chain at the ninth
// group: 9 * 2048 = 18432 bytes, fewer than the 20064 that the entry claims.
INSTANTIATE_TEST_SUITE_P(
    Chains, BrokenChain,
    ::testing::Values(
        broken_chain{"LoopsBack", [](auto& image, std::uint16_t first) { set_word(image, first + 4, first + 1); },
                     dskport::failure_kind::damaged_file},
        broken_chain{"LoopsOnItself", [](auto& image, std::uint16_t first) { set_word(image, first, first); },
                     dskport::failure_kind::damaged_file},
        broken_chain{"PassesTheGroups", [](auto& image, std::uint16_t first) { set_word(image, first + 2, 60000); },
                     dskport::failure_kind::damaged_file},
        broken_chain{"RunsIntoTheMap", [](auto& image, std::uint16_t first) { set_word(image, first + 2, 1); },
                     dskport::failure_kind::damaged_file},
        broken_chain{"EndsEarly", [](auto& image, std::uint16_t first) { set_word(image, first + 8, 0); },
                     dskport::failure_kind::damaged_file}),
    [](const auto& p) { return p.param.name; });

TEST(Reading, AGroupPastTheContainersEndIsAReadError)
{
    auto device = formatted_container(4096);
    q::container c = q::open_container(*device);
    // 3064 bytes with the header, so two groups: the first group's word is the link that the
    // damage below changes.
    c = apply_and_reopen(q::create_file(c, "a_bin", std::vector<std::uint8_t>(3000, 1), {}, 0), *device);
    const auto at = *q::find_by_name(c, "a_bin");
    std::vector<std::uint8_t> image(device->image());
    // The file's second group moved to the container's last group, then the container cut before it.
    set_word(image, q::file_id(q::entry_bytes(c, at)), 1023);
    // Group 1023 starts at sector 1023 * 4 = 4092. The header still counts 1024 groups, so the
    // chain is valid and it is the device, ending at 4000 sectors, that fails. Hence an unreadable
    // block and not a damaged file.
    q::memory_sectors cut(image, 4000);
    const q::container d = q::open_container(cut);
    try {
        (void)q::file_data(d, q::entry_bytes(d, at));
        FAIL() << "read on";
    } catch (const dskport::failure& f) {
        EXPECT_EQ(f.kind, dskport::failure_kind::unreadable_block);
        EXPECT_EQ(f.message, "Disk read error in sector 4092\n");
    }
}

// A directory whose entry names the root or its parent, or an entry inside
// it that names it: each directory is read once, and the tree is listed once
// through.
TEST(Reading, ADirectoryThatLeadsBackIsNotReadAgain)
{
    auto device = formatted_container(4096);
    q::container c = q::open_container(*device);
    c = apply_and_reopen(q::make_directory(c, "a"), *device);
    c = apply_and_reopen(q::make_directory(c, "a_b"), *device);
    c = apply_and_reopen(q::create_file(c, "a_b_c", std::vector<std::uint8_t>(10, 1), {}, 0), *device);
    // The order matters as well as the count: the code below takes index 1 for "a" and index 2 for
    // "a_b".
    ASSERT_EQ(c.directories.size(), 3U);
    const q::entry_ref b = *q::find_by_name(c, "a_b");
    const q::entry_ref inside = *q::find_by_name(c, "a_b_c");
    // The entry's byte offset in the image. Slot 0 is the directory's own header, so slot 1 lies
    // at byte 64 with nothing to add. Holds for slots in the directory's first group, those below
    // 32.
    auto offset_of = [&](q::entry_ref at) {
        return c.first_sector_of(c.directories[at.directory].groups[0]) * 512 + at.slot * 64;
    };
    const std::uint16_t b_group = c.directories[2].first_group;
    // In turn: "a_b" leads to the root, "a_b" leads to its parent "a", and the file "a_b_c"
    // becomes a directory that leads to "a_b", which holds it.
    for (const auto& [at, target] : std::vector<std::pair<q::entry_ref, std::uint16_t>>{
             {b, c.head.root_group}, {b, c.directories[1].first_group}, {inside, b_group}}) {
        SCOPED_TRACE(target);
        std::vector<std::uint8_t> image(device->image());
        // Type 255 marks a directory. "a_b" has it already; for "a_b_c" this is what turns the
        // file into one. The word at 0x3A is the entry's first group.
        image[offset_of(at) + 5] = 255;
        dskport::put_be16(std::span(image).subspan(offset_of(at) + 0x3A), target);
        q::memory_sectors looping(image, device->sector_count());
        const q::container d = q::open_container(looping);
        // Upper bounds, because an entry that leads back may add no directory of its own. The
        // check must still report it.
        EXPECT_LE(d.directories.size(), 3U);
        EXPECT_LE(q::tree(d).size(), 3U);
        EXPECT_NE(findings_of(d), "");
    }
}

// Today's drive, addressed by head, cylinder and sector, serves the container
// as consecutive sectors in its image's order.
TEST(Opening, ThroughADriveOfTracks)
{
    // The container has 1024 groups of 4 sectors, 4096 in all, which 128 cylinders with 16 sectors
    // to a track hold on two heads.
    const win_fixture& f = load_win_fixture("small");
    dskport::memory_drive d(
        f.image, dskport::layout_of_tracks(dskport::image_geometry{.cylinders = 128, .sectors_per_track = 16}));
    q::drive_sectors sectors(d);
    const q::container c = q::open_container(sectors);
    const manifest_file& m = f.files.back();
    EXPECT_EQ(sha256_hex(q::file_data(c, q::entry_bytes(c, *q::find_by_name(c, m.name)))), m.sha256);
    std::vector<std::uint8_t> past(512);
    // Sectors count from 0, so 4096 is the first past the end. The drive answers with a status
    // here and does not throw.
    EXPECT_EQ(sectors.read_sectors(4096, 1, past), dskport::status_sector_not_found);
}

TEST(Opening, RefusesWhatIsNoContainerItCanUse)
{
    // All zeros, so the mark at the start is missing; any kind of failure will do. The cases below
    // carry the mark and must end as refused.
    std::vector<std::uint8_t> image(512 * 64, 0);
    q::memory_sectors none(image);
    EXPECT_THROW((void)q::open_container(none), dskport::failure);
    const std::vector<std::uint8_t> qlwa = {'Q', 'L', 'W', 'A'};
    std::copy(qlwa.begin(), qlwa.end(), image.begin());
    // No groups, then groups of no sectors, then a map too long for the device: 64 + 2 * 65535 =
    // 131134 bytes, rounded up to 257 sectors.
    for (const auto& [groups, per_group] : std::vector<std::pair<std::uint16_t, std::uint16_t>>{
             {0, 4}, {16, 0}, {65535, 4} /* a map of 257 sectors in 64 */}) {
        // Both fields are written for each case, since the image is reused and would otherwise
        // keep the values of the case before.
        dskport::put_be16(std::span(image).subspan(0x2A), groups);
        dskport::put_be16(std::span(image).subspan(0x22), per_group);
        q::memory_sectors device(image);
        try {
            (void)q::open_container(device);
            FAIL() << groups << " groups of " << per_group;
        } catch (const dskport::failure& f) {
            EXPECT_EQ(f.kind, dskport::failure_kind::refused);
        }
    }
}

} // namespace
} // namespace qltest
