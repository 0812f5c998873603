// Writing a cartridge as a QL does: a fresh format, imports (placed 13
// sectors apart down the tape), removal, growth and truncation on copies of
// the real images, each read back, every checksum right, the two header
// copies alike, the check finding nothing new; refusals that write nothing;
// and a stop after every write, or the writes of a step in any order, healed
// by the check's healing to the old state or the new.

#include "cartridges.hpp"

#include "fixtures/xorshift.hpp"
#include "mdv/blank_cartridge.hpp"
#include "mdv/check.hpp"
#include "mdv/writes.hpp"
#include "qlfs/entry.hpp"
#include "qlfs/fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace mdvtest {
namespace {

using bytes = std::vector<std::uint8_t>;
namespace ql = dskport::format;

bytes data_of_size(std::size_t size, std::uint32_t seed = 0x4D445631) { return qltest::xorshift_bytes(seed, size); }

dskport::ql_file_info executable(std::uint32_t dataspace)
{
    dskport::ql_file_info info;
    info.type = ql::type_executable;
    dskport::put_be32(info.type_info, dataspace);
    return info;
}

std::set<std::string> lines_of(const cartridge& unit)
{
    std::set<std::string> lines;
    for (const finding& f : check_cartridge(unit)) lines.insert(describe(f));
    return lines;
}

// The sectors of a file's blocks, in block order.
std::vector<std::uint8_t> sectors_of_file(const cartridge_volume& vol, std::uint8_t file)
{
    std::vector<std::uint8_t> sectors;
    for (std::size_t b = 0; b < vol.mapped_blocks(file); ++b) {
        const auto s = vol.sectors_of(file, static_cast<std::uint8_t>(b));
        EXPECT_EQ(s.size(), 1U) << "block " << b;
        sectors.push_back(s.empty() ? 0 : s.front());
    }
    return sectors;
}

// Each block lies 13 sectors down the tape from the one before (the first
// from `start`), or, where that one was not free, at the next free one below.
void expect_placed_as_the_ql_does(const cartridge_map& before, std::uint8_t start,
                                  const std::vector<std::uint8_t>& sectors)
{
    std::set<std::uint8_t> taken;
    std::uint8_t last = start;
    for (const std::uint8_t s : sectors) {
        auto down = static_cast<std::uint8_t>((last + 255 - 13) % 255);
        while (down != s) {
            EXPECT_TRUE(!is_free(before.entry(down)) || taken.contains(down))
                << "sector " << int{down} << " was free, and passed over for " << int{s};
            down = static_cast<std::uint8_t>((down + 254) % 255);
        }
        EXPECT_TRUE(is_free(before.entry(s))) << "sector " << int{s};
        taken.insert(s);
        last = s;
    }
}

// Every record in use has all three checksums right, and the own header of
// every live file (of `file` alone, when named) is its directory entry, byte
// for byte.
void expect_written_whole(const cartridge& unit, std::optional<std::uint8_t> file = std::nullopt)
{
    const cartridge_volume vol(unit);
    for (std::size_t s = 0; s < format::sectors; ++s) {
        const auto sector = static_cast<std::uint8_t>(s);
        if (!is_in_use(vol.map().entry(sector))) continue;
        const stored_record* r = unit.record_of(sector);
        ASSERT_NE(r, nullptr) << "sector " << s;
        EXPECT_TRUE(r->sector_header.holds() && r->record_header_sum.holds() && r->data.holds()) << "sector " << s;
    }
    for (const std::uint8_t n : vol.live_files()) {
        if (file && n != *file) continue;
        const header_bytes own = *vol.own_header(n);
        EXPECT_TRUE(std::equal(own.begin(), own.end(), vol.entry(n)->begin())) << "file " << int{n};
    }
}

bytes with_files(bytes image, std::size_t count)
{
    on_memory c(std::move(image));
    for (std::size_t k = 1; k <= count; ++k)
        apply(*c.unit, plan_import(c.volume(), "f" + std::to_string(k), {}, data_of_size(100 * k)));
    return c.backing->bytes();
}

std::uint8_t import(on_memory& c, const std::string& name, const bytes& data, const dskport::ql_file_info& info = {})
{
    const write_plan plan = plan_import(c.volume(), name, info, data);
    apply(*c.unit, plan);
    return plan.file;
}

// The QL's formatter: sector 0 first in the container, then 254 down to 1;
// the map, the directory in 245 (the rule with 254 good sectors), the top
// sector blotted, the last-allocated word naming the directory.
TEST(Format, AsTheQlFormats)
{
    on_memory c(blank_cartridge("WORK", 0xBEEF));
    ASSERT_EQ(c.backing->bytes().size(), format::container_bytes);
    for (std::size_t p = 0; p < format::records; ++p)
        EXPECT_EQ(c.unit->records()[p].sector, (255 - p) % 255) << "record " << p;
    EXPECT_EQ(c.unit->medium().random, 0xBEEF);
    EXPECT_EQ(std::string(c.unit->medium().name.begin(), c.unit->medium().name.end()), "WORK      ");
    const cartridge_volume vol = c.volume();
    for (std::size_t s = 0; s < format::sectors; ++s) {
        const map_entry e = vol.map().entry(static_cast<std::uint8_t>(s));
        const map_entry expected = s == 0     ? map_entry{format::map_file, 0}
                                   : s == 245 ? map_entry{format::directory_file, 0}
                                   : s == 254 ? map_entry{format::bad_file, 0}
                                              : map_entry{format::free_file, 0};
        EXPECT_EQ(e, expected) << "sector " << s;
        const map_entry recorded = s == 245 ? map_entry{0, 0} : s == 0 ? map_entry{0xF8, 0} : map_entry{0xFD, 0};
        EXPECT_EQ(*c.unit->header(static_cast<std::uint8_t>(s)), recorded);
    }
    EXPECT_EQ(vol.map().last_allocated_word(), 0x01EA);
    EXPECT_EQ(vol.directory_length(), 64U);
    EXPECT_EQ(vol.map().free_sectors(), 252U);
    expect_written_whole(*c.unit);
    EXPECT_EQ(lines_of(*c.unit), (std::set<std::string>{"records in descending sector order, first record sector 0",
                                                        "sector 254 is mapped bad, but the image has a record of it"}));
    EXPECT_THROW(blank_cartridge("ELEVEN_CHAR", 1), dskport::failure);
}

// The first file on a fresh cartridge: 13 sectors below the directory and
// 13 apart, wrapping from 11 to 253, the last-allocated word on the last.
TEST(Import, OntoAFreshFormat)
{
    on_memory c(blank_cartridge("NEW", 7));
    const bytes data = data_of_size(20 * 512 - 64);
    const std::uint8_t n = import(c, "prog_exe", data, executable(4096));
    EXPECT_EQ(n, 1);
    const cartridge_volume vol = c.volume();
    EXPECT_EQ(sectors_of_file(vol, n), (std::vector<std::uint8_t>{232, 219, 206, 193, 180, 167, 154, 141, 128, 115,
                                                                  102, 89,  76,  63,  50,  37,  24,  11,  253, 240}));
    EXPECT_EQ(vol.map().last_allocated_word(), 2 * 240);
    EXPECT_EQ(vol.read_file(n).data, data);
    const header_bytes own = *vol.own_header(n);
    EXPECT_EQ(dskport::entry_info(own), executable(4096));
    EXPECT_EQ(dskport::entry_length(own), 20U * 512);
    EXPECT_EQ(vol.directory_length(), 128U);
    // The map's sector as a QL rewrites it.
    EXPECT_EQ(*c.unit->header(0), (map_entry{0x80, 0}));
    expect_written_whole(*c.unit);
    EXPECT_EQ(lines_of(*c.unit), lines_of(*on_memory(blank_cartridge("NEW", 7)).unit));
}

// On copies of the real images: an import of many sectors, a removal, growth
// and truncation, each read back, placed as the QL places blocks, and found
// by the check as sound as the image was.
TEST(Write, OnTheRealImages)
{
    struct change {
        const char* what;
        const char* image;
        std::function<write_plan(const cartridge_volume&)> plan;
        // The bytes each live file should then hold, by number, from those it had.
        std::function<void(std::map<std::uint8_t, bytes>&)> expect;
        std::set<std::string> lines_gone = {};
    };
    const bytes big = data_of_size(30000);
    const bytes more = data_of_size(1000, 7);
    const std::vector<change> changes = {
        {"an import of 59 blocks", "chess.mdv",
         [&](const cartridge_volume& v) { return plan_import(v, "big_dat", {}, big); },
         [&](std::map<std::uint8_t, bytes>& files) { files[3] = big; }},
        {"a removal", "chess.mdv", [](const cartridge_volume& v) { return plan_remove(v, 2); },
         [](std::map<std::uint8_t, bytes>& files) { files.erase(2); }},
        {"growth within block 0 and past it", "chess.mdv",
         [&](const cartridge_volume& v) { return plan_append(v, 2, more); },
         [&](std::map<std::uint8_t, bytes>& files) { files[2].insert(files[2].end(), more.begin(), more.end()); }},
        {"growth from a whole block", "games_cartridge.mdv",
         [&](const cartridge_volume& v) { return plan_append(v, 5, more); },
         [&](std::map<std::uint8_t, bytes>& files) { files[5].insert(files[5].end(), more.begin(), more.end()); }},
        // Both header copies are written alike: the entry takes the type and
        // dataspace that only the file's own header had.
        {"growth of a program",
         "games_cartridge.mdv",
         [&](const cartridge_volume& v) { return plan_append(v, 4, more); },
         [&](std::map<std::uint8_t, bytes>& files) { files[4].insert(files[4].end(), more.begin(), more.end()); },
         {"file 4: the directory entry and the file's own header differ in type, dataspace"}},
        // The search starts at the directory's sector when the word names none.
        {"growth where the last-allocated word names no sector",
         "m68k24.mdv",
         [&](const cartridge_volume& v) { return plan_append(v, 1, more); },
         [&](std::map<std::uint8_t, bytes>& files) { files[1].insert(files[1].end(), more.begin(), more.end()); },
         {"the last-allocated word 0xFD00 is not twice a sector number"}},
        {"truncation to 1000 bytes", "chess.mdv", [](const cartridge_volume& v) { return plan_truncate(v, 1, 1000); },
         [](std::map<std::uint8_t, bytes>& files) { files[1].resize(1000); }},
        {"truncation to nothing", "rockfall.mdv", [](const cartridge_volume& v) { return plan_truncate(v, 3, 0); },
         [](std::map<std::uint8_t, bytes>& files) { files[3].clear(); }},
    };
    for (const change& ch : changes) {
        SCOPED_TRACE(std::string(ch.what) + " on " + ch.image);
        on_memory c(fixture_image(ch.image));
        const cartridge_volume before = c.volume();
        std::map<std::uint8_t, bytes> files;
        for (const std::uint8_t n : before.live_files()) files[n] = before.read_file(n).data;
        const std::set<std::string> lines = lines_of(*c.unit);
        const cartridge_map map_before = before.map();
        // A word that names no sector: the search starts at the directory.
        const std::uint8_t start =
            before.map().last_allocated().value_or(before.sectors_of(format::directory_file, 0).front());

        const write_plan plan = ch.plan(before);
        apply(*c.unit, plan);
        c.reopen();
        const cartridge_volume after = c.volume();
        ch.expect(files);
        std::map<std::uint8_t, bytes> now;
        for (const std::uint8_t n : after.live_files()) {
            const file_bytes read = after.read_file(n);
            EXPECT_TRUE(read.lost_blocks.empty());
            now[n] = read.data;
        }
        EXPECT_EQ(now, files);
        expect_written_whole(*c.unit, plan.file);
        std::set<std::string> expected_lines = lines;
        for (const std::string& gone : ch.lines_gone) EXPECT_EQ(expected_lines.erase(gone), 1U) << gone;
        EXPECT_EQ(lines_of(*c.unit), expected_lines);

        // New blocks where the QL puts them.
        std::vector<std::uint8_t> placed;
        const std::vector<std::uint8_t> old_sectors = [&] {
            std::vector<std::uint8_t> v;
            for (std::size_t b = 0; b < before.mapped_blocks(plan.file); ++b)
                v.push_back(before.sectors_of(plan.file, static_cast<std::uint8_t>(b)).front());
            return v;
        }();
        if (after.is_live(plan.file)) {
            const std::vector<std::uint8_t> sectors = sectors_of_file(after, plan.file);
            if (sectors.size() > old_sectors.size()) {
                EXPECT_TRUE(std::equal(old_sectors.begin(), old_sectors.end(), sectors.begin()));
                placed.assign(sectors.begin() + static_cast<std::ptrdiff_t>(old_sectors.size()), sectors.end());
                expect_placed_as_the_ql_does(map_before, start, placed);
                EXPECT_EQ(after.map().last_allocated(), placed.back());
            } else {
                EXPECT_EQ(after.map().last_allocated_word(), map_before.last_allocated_word());
            }
        }
        // Sectors freed are free, their records left on the tape as they were.
        for (std::size_t b = 0; b < old_sectors.size(); ++b) {
            const std::uint8_t s = old_sectors[b];
            if (after.map().entry(s) == map_before.entry(s)) continue;
            EXPECT_EQ(after.map().entry(s), (map_entry{format::free_file, 0}));
            EXPECT_EQ(*c.unit->header(s), (map_entry{plan.file, static_cast<std::uint8_t>(b)}));
        }
    }
}

// A removal clears the first 16 bytes of the slot as a QL does, its name and
// the rest left; the next import takes that slot again.
TEST(Write, RemovalClearsTheSlotAsTheQlDoes)
{
    on_memory c(fixture_image("chess.mdv"));
    const auto entry_bytes = [&] {
        const cartridge_volume vol = c.volume();
        return bytes(vol.entry(2)->begin(), vol.entry(2)->end());
    };
    const bytes entry = entry_bytes();
    apply(*c.unit, plan_remove(c.volume(), 2));
    const bytes cleared = entry_bytes();
    bytes expected = entry;
    std::fill_n(expected.begin(), 16, 0);
    EXPECT_EQ(cleared, expected);
    EXPECT_EQ(import(c, "again", data_of_size(10)), 2);
    EXPECT_EQ(c.volume().directory_length(), 3U * 64);
}

// A format, then files of every size around the block bounds until the
// cartridge is full: each read back and placed as the QL places them; the
// one that does not fit is refused with nothing written.
TEST(Write, AFormatThenManyFiles)
{
    on_memory c(blank_cartridge("MANY", 0x5151));
    const std::set<std::string> lines = lines_of(*c.unit);
    std::map<std::uint8_t, bytes> files;
    std::size_t k = 0;
    for (const std::size_t size : {0U, 1U, 63U, 64U, 65U, 447U, 448U, 449U, 511U, 512U, 513U, 959U, 960U, 961U, 1000U,
                                   5000U, 20000U, 30000U, 40000U}) {
        SCOPED_TRACE("a file of " + std::to_string(size) + " bytes");
        const bytes data = data_of_size(size, static_cast<std::uint32_t>(size + 1));
        const cartridge_volume before = c.volume();
        const std::uint8_t start = *before.map().last_allocated();
        const std::uint8_t n = import(c, "file_" + std::to_string(++k), data);
        files[n] = data;
        const cartridge_volume after = c.volume();
        expect_placed_as_the_ql_does(before.map(), start, sectors_of_file(after, n));
    }
    const cartridge_volume vol = c.volume();
    EXPECT_EQ(vol.slots(), files.size() + 1);
    EXPECT_EQ(vol.mapped_blocks(format::directory_file), 3U);
    for (const auto& [n, data] : files) EXPECT_EQ(vol.read_file(n).data, data) << "file " << int{n};
    expect_written_whole(*c.unit);
    EXPECT_EQ(lines_of(*c.unit), lines);

    const std::size_t writes = c.backing->writes().size();
    const bytes image = c.backing->bytes();
    try {
        (void)plan_import(vol, "too_big", {}, data_of_size((vol.map().free_sectors() + 1) * 512));
        ADD_FAILURE() << "no refusal";
    } catch (const dskport::failure& f) {
        EXPECT_EQ(f.kind, dskport::failure_kind::no_room);
    }
    EXPECT_EQ(c.backing->writes().size(), writes);
    EXPECT_EQ(c.backing->bytes(), image);
}

// A header changed, or the file renamed: both copies alike, the length kept,
// the data untouched; a name that another file has is refused.
TEST(Write, HeaderChangesGoIntoBothCopies)
{
    on_memory c(fixture_image("chess.mdv"));
    const bytes data = c.volume().read_file(1).data;
    apply(*c.unit, plan_change_header(c.volume(), 1, [](std::span<std::uint8_t> h) {
        dskport::put_be32(h.subspan(6), 20000); // the dataspace
        dskport::put_be32(h, 5);                // a length, which is not taken
    }));
    apply(*c.unit, plan_rename(c.volume(), 1, "chess_exe"));
    const cartridge_volume vol = c.volume();
    EXPECT_EQ(vol.find("CHESS_EXE"), 1);
    EXPECT_EQ(vol.read_file(1).data, data);
    const dskport::ql_file_info info = dskport::entry_info(*vol.own_header(1));
    EXPECT_EQ(info.type, 1);
    EXPECT_EQ(dskport::get_be32(info.type_info), 20000U);
    expect_written_whole(*c.unit);
    EXPECT_THROW((void)plan_rename(vol, 1, "boot"), dskport::failure);
}

// Room as an import counts it: the file's blocks and a new directory block.
TEST(Write, RoomAsAnImportCountsIt)
{
    on_memory c(with_files(blank_cartridge("ROOM", 2), 7));
    const cartridge_volume vol = c.volume();
    // The eighth file starts a directory block, which takes a sector too.
    const std::size_t free = vol.map().free_sectors();
    EXPECT_TRUE(has_room(vol, (free - 1) * 512 - 64));
    EXPECT_FALSE(has_room(vol, (free - 1) * 512 - 63));
    EXPECT_FALSE(has_room(vol, 256 * 512));
}

// What a change refuses, before anything is written.
TEST(Write, Refusals)
{
    struct refusal {
        const char* image;
        std::function<void(const cartridge_volume&)> plan;
        dskport::failure_kind kind;
        std::string message;
    };
    const std::vector<refusal> table = {
        {"chess.mdv", [](const cartridge_volume& v) { (void)plan_import(v, "Boot", {}, {}); },
         dskport::failure_kind::refused, "Cannot write to this cartridge: a file named Boot is already on it\n"},
        {"chess.mdv", [](const cartridge_volume& v) { (void)plan_import(v, std::string(37, 'a'), {}, {}); },
         dskport::failure_kind::refused, "Cannot write to this cartridge: a file name has 1 to 36 characters\n"},
        {"chess.mdv", [](const cartridge_volume& v) { (void)plan_import(v, "huge", {}, bytes(256 * 512 - 63)); },
         dskport::failure_kind::refused,
         "Cannot write to this cartridge: a file on a cartridge has at most 256 blocks of 512 bytes, its header "
         "included\n"},
        {"chess.mdv", [](const cartridge_volume& v) { (void)plan_remove(v, 3); }, dskport::failure_kind::unknown_number,
         "There is no file number 3\n"},
        {"chess.mdv", [](const cartridge_volume& v) { (void)plan_truncate(v, 2, 59); }, dskport::failure_kind::refused,
         "Cannot write to this cartridge: a file is cut to a length no longer than its own\n"},
        {"pacman_patched.mdv", [](const cartridge_volume& v) { (void)plan_import(v, "new", {}, {}); },
         dskport::failure_kind::refused,
         "Cannot write to this cartridge: the directory's block 0 (sector 245) cannot be read\n"},
    };
    for (const refusal& r : table) {
        SCOPED_TRACE(r.message);
        on_memory c(fixture_image(r.image));
        try {
            r.plan(c.volume());
            ADD_FAILURE() << "no refusal";
        } catch (const dskport::failure& f) {
            EXPECT_EQ(f.kind, r.kind);
            EXPECT_EQ(f.message, r.message);
        }
        EXPECT_TRUE(c.backing->writes().empty());
    }
}

// A block past a file's end that the map gives it (kept from a longer past)
// is written in place by a growth; one whose record says another file is not
// the file's, and the growth is refused with nothing written.
TEST(Write, GrowthOverASpareBlockThatDoesNotRead)
{
    bytes image = fixture_image("chess.mdv");
    auto map = record_in(image, position_of(image, 0));
    const std::uint8_t spare = 200; // free, its record formatted (file 0xFD)
    ASSERT_EQ(map[format::data + 2 * spare], format::free_file);
    map[format::data + 2 * spare] = 2;
    map[format::data + 2 * spare + 1] = 1;
    put_le16(map.subspan(format::data_checksum), checksum_of(map.subspan(format::data, format::data_bytes)));
    on_memory c(image);
    try {
        (void)plan_append(c.volume(), 2, data_of_size(1000));
        ADD_FAILURE() << "no refusal";
    } catch (const dskport::failure& f) {
        EXPECT_EQ(f.message, "Cannot write to this cartridge: block 1 of file 2, past its end, cannot be read\n");
    }
    EXPECT_TRUE(c.backing->writes().empty());
}

} // namespace
} // namespace mdvtest
