// The cartridge behind the seam, on memory containers made from the real
// images: what dskport's run asks of a medium (the tree and the listing's
// summary, -i, -m, -c, every file by number against its manifest, -x's
// header, unreadable sectors, -w and -r), with the outputs byte for byte.

#include "cartridges.hpp"

#include "console/failure.hpp"
#include "drive/container_backing.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "mdv/blank_cartridge.hpp"
#include "mdv/check.hpp"
#include "mdv/mdv_medium.hpp"
#include "media/open_medium.hpp"
#include "qlfs/entry.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/tree.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace mdvtest {
namespace {

namespace ql = dskport::format;
using dskport::failure;
using dskport::failure_kind;
using dskport::memory_sink;
using dskport::tree_entry;

// A medium on a memory container, with the console it prints on.
struct opened {
    explicit opened(std::vector<std::uint8_t> image, dskport::opening_asks asks = {})
        : backing(std::move(image)), m(open_mdv_medium(backing, 0, con, asks))
    {}
    mdv_medium& medium() { return dynamic_cast<mdv_medium&>(*m); }
    // The medium opened again on what the container now holds.
    void reopen()
    {
        m.reset();
        out.str("");
        m = open_mdv_medium(backing, 0, con, {});
    }

    std::ostringstream out;
    std::ostringstream err;
    dskport::console con{.out = out, .err = err};
    memory_container backing;
    std::unique_ptr<dskport::medium> m;
};

// The failure that `action` throws.
template <typename Action>
failure failure_of(Action action)
{
    try {
        action();
    } catch (const failure& f) {
        return f;
    }
    ADD_FAILURE() << "no failure";
    return failure{.kind = failure_kind::usage, .message = {}};
}

std::vector<std::uint8_t> data_of_file(dskport::medium& m, std::int32_t n, bool with_header = false)
{
    memory_sink to;
    m.extract_number(n, to, with_header);
    return to.take();
}

// The image with one data byte of the record of `sector` changed, its stored
// checksum left: the sector can no longer be read.
std::vector<std::uint8_t> with_data_failing(const std::string& name, std::uint8_t sector)
{
    std::vector<std::uint8_t> image = fixture_image(name);
    record_in(image, position_of(image, sector))[format::data + 100] ^= 0x01;
    return image;
}

// The data of the record of `sector` changed by `edit`, its checksum made
// right again.
template <typename Edit>
void change_data(std::vector<std::uint8_t>& image, std::uint8_t sector, Edit edit)
{
    const auto r = record_in(image, position_of(image, sector));
    edit(r.subspan(format::data, format::data_bytes));
    put_le16(r.subspan(format::data_checksum), checksum_of(r.subspan(format::data, format::data_bytes)));
}

class Manifest : public ::testing::TestWithParam<std::string> {};

// Every file that the independent reader found, by its number: its name,
// its length, type and dataspace as the tree gives them to the listing (the
// file's own header), and its bytes.
TEST_P(Manifest, EveryFileByNumber)
{
    const std::string name = GetParam();
    const qltest::json_value manifest = manifest_of(name);
    if (manifest["listing"].text().find("no map") != std::string::npos) {
        memory_container backing(fixture_image(name));
        std::ostringstream out;
        const dskport::console con{.out = out, .err = out};
        EXPECT_EQ(failure_of([&] { (void)open_mdv_medium(backing, 0, con, {}); }).kind, failure_kind::not_a_ql_disk);
        return;
    }
    opened c(fixture_image(name));
    const auto& files = manifest["files"].array();
    const dskport::ql_tree& tree = c.m->tree();
    ASSERT_EQ(tree.entries.size(), files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        const qltest::json_value& f = files[k];
        const auto n = static_cast<std::int32_t>(f["number"].integer());
        SCOPED_TRACE(name + " file " + std::to_string(n));
        const tree_entry& e = tree.entries[k];
        EXPECT_EQ(e.number, n);
        const auto file_name = dskport::printed_name(tree, e);
        EXPECT_EQ(std::string(file_name.begin(), file_name.end()), f["name"].text());
        const auto entry = dskport::entry_of(tree, e);
        EXPECT_EQ(dskport::entry_length(entry) - ql::file_header_bytes,
                  static_cast<std::uint32_t>(f["length"].integer()));
        EXPECT_EQ(dskport::entry_type(entry), f["type"].integer());
        EXPECT_EQ(dskport::get_be32(entry.subspan(ql::entry_type_info)),
                  static_cast<std::uint32_t>(f["dataspace"].integer()));
        const std::vector<std::uint8_t> data = data_of_file(*c.m, n);
        EXPECT_EQ(data.size(), static_cast<std::size_t>(f["extracted_bytes"].integer()));
        EXPECT_EQ(qltest::sha256_hex(data), f["sha256"].text());
    }
}

INSTANTIATE_TEST_SUITE_P(Cartridges, Manifest, ::testing::ValuesIn(fixture_names()),
                         [](const auto& p) { return p.param.substr(0, p.param.find('.')); });

TEST(MdvMedium, InfoAndSummary)
{
    opened c(fixture_image("chess.mdv"));
    c.m->print_info();
    EXPECT_EQ(c.out.str(), "Medium name      : CHESS     \n"
                           "random number    : $3780\n"
                           "free sectors     : 120\n"
                           "good sectors     : 255\n"
                           "bad sectors      : 0\n"
                           "last sector alloc: 67\n");
    const dskport::medium_summary s = c.m->summary();
    EXPECT_EQ(std::string(s.label.begin(), s.label.end()), "CHESS     ");
    EXPECT_EQ(s.listed_free, 120);
    EXPECT_EQ(s.listed_good, 255);
    EXPECT_EQ(s.free_sectors, 120U);
    EXPECT_EQ(s.good_sectors, 255U);

    // 35 sectors mapped bad; a last-allocated word that names no sector.
    opened games(fixture_image("games_cartridge.mdv"));
    games.m->print_info();
    EXPECT_EQ(games.out.str(), "Medium name      : Games     \n"
                               "random number    : $6745\n"
                               "free sectors     : 40\n"
                               "good sectors     : 220\n"
                               "bad sectors      : 35\n"
                               "last sector alloc: 60\n");
    opened m68k(fixture_image("m68k24.mdv"));
    m68k.m->print_info();
    EXPECT_EQ(m68k.out.str().substr(m68k.out.str().rfind("last")), "last sector alloc: none, the word is $FD00\n");
}

TEST(MdvMedium, SectorMapIsPrintedAsTheCartridgeOpens)
{
    opened c(with_data_failing("chess.mdv", 3), {.sector_table = false, .map = true});
    std::vector<std::string> lines;
    std::istringstream in(c.out.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 256U);
    EXPECT_EQ(lines[0], "sector  map      record   header sum    record sum    data sum");
    EXPECT_EQ(lines[1], "     0  map      $80/0    ok            ok            ok");
    EXPECT_EQ(lines[2], "     1  0/0      0/0      ok            ok            ok");
    EXPECT_EQ(lines[4], "     3  1/1      1/1      ok            ok            $EC30!=$EC2F");
    EXPECT_EQ(lines[201], "   200  free     $FD/0    ok            ok            ok");

    // Sectors without a record; and a cartridge without a map, whose sectors
    // are listed before it is refused.
    opened games(fixture_image("games_cartridge.mdv"), {.sector_table = false, .map = true});
    EXPECT_NE(games.out.str().find("\n    47  bad      absent\n"), std::string::npos);
    memory_container none(fixture_image("carttest.mdv"));
    std::ostringstream out;
    const dskport::console con{.out = out, .err = out};
    EXPECT_EQ(failure_of([&] { (void)open_mdv_medium(none, 0, con, {.sector_table = false, .map = true}); }).kind,
              failure_kind::not_a_ql_disk);
    const std::string first_lines = "sector  map      record   header sum    record sum    data sum\n"
                                    "     0  -        $FD/0    ok            ok            ok\n";
    EXPECT_EQ(out.str().substr(0, first_lines.size()), first_lines);
}

// A backing that no read may reach.
class untouchable final : public container_backing {
public:
    std::uint8_t read_all(std::vector<std::uint8_t>&) override
    {
        ADD_FAILURE() << "read";
        return dskport::status_failure;
    }
    std::uint8_t write_at(std::size_t, std::span<const std::uint8_t>) override { return dskport::status_failure; }
    std::uint8_t flush() override { return dskport::status_ok; }
};

TEST(MdvMedium, NoSectorTableBeforeAnythingIsRead)
{
    untouchable backing;
    std::ostringstream out;
    const dskport::console con{.out = out, .err = out};
    const failure f = failure_of([&] { (void)open_mdv_medium(backing, 0, con, {.sector_table = true, .map = true}); });
    EXPECT_EQ(f.kind, failure_kind::refused);
    EXPECT_EQ(f.message, "A microdrive cartridge has no sector table\n");
    EXPECT_EQ(out.str(), "");
}

// What the host layer gives for a .mdv file: a drive of no sectors that holds
// the container, which open_medium opens as a cartridge before reading a sector.
TEST(MdvMedium, OpenedFromARecordsDrive)
{
    std::ostringstream out;
    const dskport::console con{.out = out, .err = out};
    dskport::records_drive unit(std::make_unique<memory_container>(fixture_image("chess.mdv")));
    const auto m = dskport::open_medium(unit, 0, con, {}, false);
    EXPECT_EQ(m->kind(), dskport::medium_kind::cartridge);
    EXPECT_EQ(m->tree().entries.size(), 2U);
    EXPECT_EQ(failure_of([&] {
                  (void)dskport::open_medium(unit, 0, con, {.sector_table = true, .map = false}, false);
              }).message,
              "A microdrive cartridge has no sector table\n");
    EXPECT_EQ(out.str(), "");
}

TEST(MdvMedium, ExecutableHeaderFromTheFilesOwnHeader)
{
    // The directory entry says type 0; block 0 says an executable of 9216
    // bytes of dataspace, which is what the QL runs it with.
    opened c(fixture_image("chess.mdv"));
    const std::vector<std::uint8_t> with = data_of_file(*c.m, 1, true);
    const std::vector<std::uint8_t> expected_header = {']', '!', 'Q', 'D', 'O',  'S', ' ', 'F', 'i', 'l',
                                                       'e', ' ', 'H', 'e', 'a',  'd', 'e', 'r', 0,   15,
                                                       0,   1,   0,   0,   0x24, 0,   0,   0,   8,   1};
    ASSERT_GT(with.size(), expected_header.size());
    EXPECT_EQ(std::vector<std::uint8_t>(with.begin(), with.begin() + 30), expected_header);
    EXPECT_EQ(std::vector<std::uint8_t>(with.begin() + 30, with.end()), data_of_file(*c.m, 1));
    // Plain data takes none.
    EXPECT_EQ(data_of_file(*c.m, 2, true), data_of_file(*c.m, 2));
}

TEST(MdvMedium, UnknownNumbers)
{
    opened c(fixture_image("chess.mdv"));
    for (const std::int32_t n : {0, 3, 247, 248, 255, 256, -1}) {
        SCOPED_TRACE(n);
        const failure f = failure_of([&] { (void)data_of_file(*c.m, n); });
        EXPECT_EQ(f.kind, failure_kind::unknown_number);
        EXPECT_EQ(f.message, "File #" + std::to_string(n) + " is not in the directory\n");
        const failure r = failure_of([&] { c.m->remove_number(n); });
        EXPECT_EQ(r.kind, failure_kind::unknown_number);
        EXPECT_EQ(r.message, "File to delete unknow");
    }
}

TEST(MdvMedium, ASectorThatFailsItsChecksumIsUnreadableAndTheRestReads)
{
    // Block 1 of file 1 lies in sector 3.
    opened c(with_data_failing("chess.mdv", 3));
    memory_sink to;
    const failure f = failure_of([&] { c.m->extract_number(1, to, false); });
    EXPECT_EQ(f.kind, failure_kind::unreadable_block);
    EXPECT_EQ(f.message, "Disk read error in block 1\n");
    EXPECT_EQ(f.block, 1U);
    // Block 0 went out before block 1 was reached.
    opened clean(fixture_image("chess.mdv"));
    const std::vector<std::uint8_t> whole = data_of_file(*clean.m, 1);
    EXPECT_EQ(to.bytes(), std::vector<std::uint8_t>(whole.begin(), whole.begin() + 448));
    EXPECT_EQ(qltest::sha256_hex(data_of_file(*c.m, 2)),
              "f0815dfd7070887eb4636427fa169a2ff4edc37d47310f46a59367d26de24556");
}

TEST(MdvMedium, BlocksThatTheMapLacks)
{
    // File 2 of chess is one block: the map's entry of it made free.
    std::vector<std::uint8_t> image = fixture_image("chess.mdv");
    opened probe(image);
    const std::uint8_t sector = probe.medium().volume().sectors_of(2, 0).front();
    change_data(image, 0, [&](std::span<std::uint8_t> map) { map[2 * sector] = format::free_file; });
    opened c(image);
    const failure f = failure_of([&] { (void)data_of_file(*c.m, 2); });
    EXPECT_EQ(f.kind, failure_kind::damaged_file);
    EXPECT_EQ(f.message, "\n\nBlock #0 of file #2 not found\n\nI think this file was erased\n\n");
}

TEST(MdvMedium, AnUnreadableDirectoryBlock)
{
    // The directory's block 1, sector 200, holds the entries of files 8 and 9.
    opened c(with_data_failing("games_cartridge.mdv", 200));
    const dskport::ql_tree& tree = c.m->tree();
    ASSERT_EQ(tree.entries.size(), 7U);
    ASSERT_EQ(tree.unread.size(), 1U);
    EXPECT_EQ(tree.unread[0].position, 1U);
    EXPECT_EQ(tree.unread[0].unit, 200U);
    EXPECT_EQ(failure_of([&] { c.m->fail_at_unread_directories(); }).message, "Disk read error in block 1\n");
    EXPECT_EQ(failure_of([&] { (void)data_of_file(*c.m, 9); }).message, "Disk read error in block 1\n");
    EXPECT_EQ(failure_of([&] { (void)data_of_file(*c.m, 10); }).message, "File #10 is not in the directory\n");
    EXPECT_EQ(data_of_file(*c.m, 3).size(), 1068U);
    const failure r = failure_of([&] { c.m->remove_number(3); });
    EXPECT_EQ(r.kind, failure_kind::refused);
    EXPECT_EQ(r.message, "Cannot write to this disk: the directory's block 1 cannot be read\n");

    // A directory length that no map supports: nothing of it is known.
    opened pacman(fixture_image("pacman_patched.mdv"));
    EXPECT_TRUE(pacman.m->tree().entries.empty());
    const failure p = failure_of([&] { pacman.m->fail_at_unread_directories(); });
    EXPECT_EQ(p.message, "Disk read error in block 0\n");
    EXPECT_EQ(failure_of([&] { (void)data_of_file(*pacman.m, 1); }).message, "Disk read error in block 0\n");

    // A length that is no whole number of entries, in a block 0 that reads.
    std::vector<std::uint8_t> image = fixture_image("chess.mdv");
    change_data(image, 1, [](std::span<std::uint8_t> dir) { dskport::put_be32(dir, 100); });
    opened odd(image);
    EXPECT_EQ(failure_of([&] { odd.m->fail_at_unread_directories(); }).message,
              "The directory cannot be read: the directory's length 100 (0x00000064) is no whole number of 64-byte "
              "entries\n");
}

TEST(MdvMedium, ImportThenReadBack)
{
    qltest::temp_dir dir;
    std::vector<std::uint8_t> bytes(5000);
    for (std::size_t k = 0; k < bytes.size(); ++k) bytes[k] = static_cast<std::uint8_t>(k * 7 + 3);
    qltest::write_file(dir / "notes", bytes);
    qltest::set_modification_time(dir / "notes", 1700000000);
    const qltest::in_directory here(dir.path());

    opened c(blank_cartridge("NEW", 0x1234));
    c.m->import_host_file("notes");
    EXPECT_EQ(c.out.str(), "");
    c.reopen();
    ASSERT_EQ(c.m->tree().entries.size(), 1U);
    const tree_entry e = c.m->tree().entries[0];
    EXPECT_EQ(e.number, 1U);
    EXPECT_EQ(data_of_file(*c.m, 1), bytes);
    // Both copies of the header alike, and the cartridge sound.
    const cartridge_volume& vol = c.medium().volume();
    const header_bytes own = *vol.own_header(1);
    EXPECT_TRUE(std::equal(own.begin(), own.end(), vol.entry(1)->begin()));
    EXPECT_EQ(dskport::entry_length(own), 5064U);
    for (const finding& f : check_cartridge(c.medium().unit(), &vol))
        EXPECT_NE(f.level, severity::error) << describe(f);
    // Placed as a QL places them: each block 13 sectors below the one before.
    for (std::uint8_t b = 1; b < 10; ++b)
        EXPECT_EQ(loop_step(vol.sectors_of(1, b - 1).front(), vol.sectors_of(1, b).front()), -13);

    // The same name again is the cartridge's refusal; a name past 36 the host side's.
    EXPECT_EQ(failure_of([&] { c.m->import_host_file("notes"); }).message,
              "Cannot write to this cartridge: a file named notes is already on it\n");
    const std::string long_name(37, 'x');
    qltest::write_file(dir / long_name, bytes);
    EXPECT_EQ(failure_of([&] { c.m->import_host_file(long_name); }).message,
              "Cannot write to this disk: name longer than 36 characters\n");
}

TEST(MdvMedium, ImportRefusals)
{
    qltest::temp_dir dir;
    const qltest::in_directory here(dir.path());
    // More than the cartridge's free sectors; more than a file's 256 blocks.
    qltest::write_file(dir / "big", std::vector<std::uint8_t>(40 * 512));
    qltest::write_file(dir / "huge", std::vector<std::uint8_t>(256 * 512));
    opened c(fixture_image("games_cartridge.mdv"));
    for (const std::string name : {"big", "huge"}) {
        const failure f = failure_of([&] { c.m->import_host_file(name); });
        EXPECT_EQ(f.kind, failure_kind::no_room);
        EXPECT_EQ(f.message, "File " + name + " too large");
        EXPECT_EQ(f.stream, dskport::message_stream::standard_output);
    }
    EXPECT_EQ(failure_of([&] { c.m->import_host_file("absent"); }).message, "File absent not open");
    opened pacman(fixture_image("pacman_patched.mdv"));
    EXPECT_EQ(failure_of([&] { pacman.m->import_host_file("big"); }).message,
              "Cannot write to this disk: the directory's block 0 (sector 245) cannot be read\n");
    // Nothing was written.
    EXPECT_TRUE(c.backing.writes().empty());
    EXPECT_TRUE(pacman.backing.writes().empty());
}

TEST(MdvMedium, RemoveThenReadBack)
{
    opened c(fixture_image("games_cartridge.mdv"));
    const std::size_t free_before = c.medium().volume().map().free_sectors();
    c.m->remove_number(4); // tre1: 13000 bytes, 26 sectors
    EXPECT_EQ(c.out.str(), "\n fff26\n");
    c.reopen();
    EXPECT_EQ(c.m->tree().entries.size(), 8U);
    EXPECT_EQ(failure_of([&] { (void)data_of_file(*c.m, 4); }).kind, failure_kind::unknown_number);
    EXPECT_EQ(c.medium().volume().map().free_sectors(), free_before + 26);
    EXPECT_EQ(data_of_file(*c.m, 9).size(), 45127U);
    // Its slot cleared as a QL clears it: the first 16 bytes, its name left.
    const auto slot = c.medium().volume().directory().subspan(4 * ql::entry_bytes, ql::entry_bytes);
    EXPECT_TRUE(std::all_of(slot.begin(), slot.begin() + 16, [](std::uint8_t b) { return b == 0; }));
    EXPECT_EQ(std::string(slot.begin() + 16, slot.begin() + 20), "tre1");
}

TEST(MdvMedium, WriteProtected)
{
    opened c(fixture_image("chess.mdv"));
    c.backing.write_protected = true;
    EXPECT_EQ(failure_of([&] { c.m->remove_number(2); }).kind, failure_kind::write_protected);
    EXPECT_EQ(c.out.str(), "");
}

} // namespace
} // namespace mdvtest
