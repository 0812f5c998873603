// The repair's writes on a memory drive: their order (the data and the lost_N
// entries past the directory's end, which nothing covers yet, a flush, the map
// from its last sector back, with a flush between two sectors across which a
// map entry changes on both sides, a flush, the header sector with the new
// end, a flush), and the repair stopped after each of its sector writes in turn, as a
// kill would stop it: no block then carries the number of a third file, no
// block of a file is named twice, every other file reads back as it was, and a
// repair run on what it left loses no block of the file it was keeping.

#include "check/check_on_drive.hpp"
#include "drive/memory_drive.hpp"
#include "drive/sector_watching_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/tree.hpp"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace dskport {
namespace {

using qltest::block_owner;
using qltest::ql_image;
using bytes = std::vector<std::uint8_t>;

bytes data_of(std::size_t size) { return qltest::xorshift_bytes(0x0DE5u, size); }

// Lends a memory drive and notes each write as "map B.K" (sector K of map block
// B), "header", "directory B.K", "data B.K" (what the map before the repair
// does not give to the map or the directory), and each flush as "flush".
class recording_drive final : public sector_watching_drive {
public:
    recording_drive(memory_drive& d, const ql_image& before) : sector_watching_drive(d), before_(before)
    {
        const qltest::geometry& g = before.geom();
        for (int s = 0; s < g.total_sectors(); ++s) {
            const qltest::physical_sector p = qltest::logical_to_physical(g, s);
            logical_[{p.head, p.cylinder, p.bios_sector()}] = s;
        }
    }
    std::uint8_t write_sector(sector_index i, std::span<const std::uint8_t, sector_bytes> from) override
    {
        const physical_address w = layout().tracks->address_of(i);
        const int s = logical_.at({w.head, w.cylinder, w.sector});
        const int per_block = before_.geom().sectors_per_block;
        const int block = s / per_block;
        const std::string where = std::to_string(block) + "." + std::to_string(s % per_block);
        const int file = before_.map_entry(block).file;
        if (s == 0)
            log_.emplace_back("header");
        else if (file == qltest::file_map)
            log_.push_back("map " + where);
        else if (file == qltest::file_directory)
            log_.push_back("directory " + where);
        else
            log_.push_back("data " + where);
        return lent_.write_sector(i, from);
    }
    std::uint8_t flush() override
    {
        log_.emplace_back("flush");
        return lent_.flush();
    }
    const std::vector<std::string>& log() const { return log_; }

private:
    const ql_image& before_;
    std::map<std::tuple<int, int, int>, int> logical_;
    std::vector<std::string> log_;
};

struct other_file {
    int number;
    bytes data;
};

struct repair_case {
    const char* name;
    ql_image image;
    std::vector<other_file> files; // that the repair must leave as they are
    std::vector<int> kept;         // the blocks of the file that the repair keeps as lost_N
    std::string out;               // of the repair
    std::vector<std::string> writes;
};

void PrintTo(const repair_case& c, std::ostream* os) { *os << c.name; }

// Two files in blocks 2-3 and 4, and `orphan`'s blocks, each filled with data,
// numbered 0, 1, 2 ... in the order given.
repair_case with_orphan(const char* name, qltest::geometry g, int orphan, const std::vector<int>& blocks)
{
    repair_case c{name, ql_image(g), {}, blocks, {}, {}};
    const bytes one = data_of(2000), two = data_of(300);
    c.files = {{c.image.add_file("one", one), one}, {c.image.add_file("two", two), two}};
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        c.image.write_block(
            blocks[i], qltest::xorshift_bytes(0xB10C0u + static_cast<std::uint32_t>(i), c.image.geom().block_bytes()));
        c.image.set_map_entry(blocks[i], orphan, static_cast<int>(i));
    }
    c.image.recount_free();
    return c;
}

std::vector<repair_case> repair_cases()
{
    std::vector<repair_case> cases;
    // The map entries of blocks 138 and 309 are split by a sector boundary,
    // 309's in its file number: the new number must end in 0 as 2080 (0x820)
    // does, and slot 16 is the first such past the directory's end. Block
    // 400's entry lies in the map's third sector.
    cases.push_back(
        with_orphan("MapEntriesSplitBySectors", qltest::geometry::double_density(), 2080, {138, 200, 309, 400}));
    cases.back().out = "file 2080 has no entry but owns blocks 0-3\n"
                       "repaired: kept the 4 blocks of file 2080 as lost_2080, file 16\n";
    cases.back().writes = {"data 138.0", "directory 1.0", "directory 1.1", "directory 1.2", "flush",
                           "map 0.2",    "map 0.1",       "flush",         "header",        "flush"};
    // The same on a high-density disk, whose map has two blocks: 650's entry is
    // split in its position, 821's in its file number (2086 is 0x826: slot 6).
    cases.push_back(with_orphan("HighDensityMapOfTwoBlocks", qltest::geometry::high_density(), 2086, {650, 821}));
    cases.back().out = "file 2086 has no entry but owns blocks 0-1\n"
                       "repaired: kept the 2 blocks of file 2086 as lost_2086, file 6\n";
    cases.back().writes = {"data 650.0", "directory 2.0", "flush", "map 1.1", "map 1.0", "flush", "header", "flush"};
    // Whole in its own slot at the directory's end: only the entry and the
    // header change, the entry first since the end does not yet cover it.
    cases.push_back(with_orphan("WholeInItsOwnSlot", qltest::geometry::double_density(), 3, {5, 6}));
    cases.back().out = "file 3 has no entry but owns blocks 0-1\n"
                       "repaired: kept the 2 blocks of file 3 as lost_3, file 3\n";
    cases.back().writes = {"data 5.0", "directory 1.0", "flush", "header", "flush"};
    // No block 0: block 7, the lowest free one, is taken for the header.
    cases.push_back(with_orphan("WithoutBlock0", qltest::geometry::double_density(), 3, {5, 6}));
    cases.back().image.set_map_entry(5, 3, 1);
    cases.back().image.set_map_entry(6, 3, 2);
    cases.back().out = "file 3 has no entry but owns blocks 1-2\n"
                       "repaired: kept the 2 blocks of file 3 as lost_3, file 4, after a new block 0\n";
    cases.back().writes = {"data 7.0", "data 7.1", "data 7.2", "directory 1.0", "flush", "header", "flush"};
    // Blocks 7 to 308 are bad: the header goes into block 309, free until now,
    // whose map entry is split in its file number: its two sectors go to the
    // disk one after the other.
    cases.push_back(with_orphan("NewBlock0WhereTheMapEntryIsSplit", qltest::geometry::double_density(), 3, {5, 6}));
    for (int b = 7; b <= 308; ++b) cases.back().image.set_map_entry(b, qltest::file_bad, 0);
    cases.back().image.set_map_entry(5, 3, 1);
    cases.back().image.set_map_entry(6, 3, 2);
    cases.back().image.recount_free();
    cases.back().out = "file 3 has no entry but owns blocks 1-2\n"
                       "repaired: kept the 2 blocks of file 3 as lost_3, file 4, after a new block 0\n";
    cases.back().writes = {"data 309.0", "data 309.1", "data 309.2", "directory 1.0", "flush", "map 0.2",
                           "flush",      "map 0.1",    "flush",      "header",        "flush"};
    return cases;
}

class Repair : public ::testing::TestWithParam<repair_case> {};

TEST_P(Repair, WritesInTheSafeOrder)
{
    const repair_case& c = GetParam();
    memory_drive image = memory_floppy(c.image.bytes());
    recording_drive unit(image, c.image);
    const outcome o = check_on_drive(unit, true);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
    EXPECT_EQ(o.code, check_repaired);
    EXPECT_EQ(unit.log(), c.writes);
    memory_drive again = memory_floppy(image.image());
    EXPECT_EQ(check_on_drive(again, false).code, check_clean);
}

// What a block's map entry may say while the repair is under way: what it said
// before, what it says after, or, between the two, the number of either.
bool between(block_owner now, block_owner before, block_owner after)
{
    if (qltest::is_free(now)) return qltest::is_free(before) || qltest::is_free(after);
    return now.file == before.file || now.file == after.file;
}

TEST_P(Repair, StoppedAfterAnyWriteLosesNothing)
{
    const repair_case& c = GetParam();
    memory_drive whole = memory_floppy(c.image.bytes());
    ASSERT_EQ(check_on_drive(whole, true).code, check_repaired);
    const ql_image repaired = ql_image::from_bytes(whole.image(), c.image.geom());
    const std::uint64_t writes = whole.writes();
    ASSERT_GT(writes, 0u);

    for (std::uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(writes) + " writes");
        memory_faults stop;
        stop.stop_after_writes = k;
        memory_drive unit = memory_floppy(c.image.bytes(), stop);
        EXPECT_THROW(check_on_drive(unit, true), drive_stopped);
        const ql_image left = ql_image::from_bytes(unit.image(), c.image.geom());

        std::set<std::pair<int, int>> named;
        for (int b = 0; b < left.geom().total_blocks(); ++b) {
            const block_owner now = left.map_entry(b);
            EXPECT_TRUE(between(now, c.image.map_entry(b), repaired.map_entry(b))) << "block " << b;
            if (!qltest::is_free(now) && now.file < qltest::file_map) {
                EXPECT_TRUE(named.insert({now.file, now.pos}).second) << "named twice: block " << b;
            }
        }
        for (const other_file& f : c.files) {
            memory_drive reader = memory_floppy(unit.image());
            const std::string arg = "-n" + std::to_string(f.number);
            const outcome o = run_on_drive({"a:", arg}, reader);
            EXPECT_TRUE(o.out == std::string(f.data.begin(), f.data.end())) << arg;
            EXPECT_EQ(o.code, 0) << arg;
        }

        // A repair of what the stopped one left keeps every block of the file,
        // its data after the first 64 bytes as it was.
        memory_drive after = memory_floppy(unit.image());
        const int code = check_on_drive(after, true).code;
        EXPECT_TRUE(code == check_clean || code == check_repaired || code == check_problems_left) << code;
        const ql_image done = ql_image::from_bytes(after.image(), c.image.geom());
        for (const int b : c.kept) {
            EXPECT_FALSE(qltest::is_free(done.map_entry(b))) << "block " << b << " given up";
            const bytes was = c.image.read_block(b), now = done.read_block(b);
            EXPECT_TRUE(std::equal(was.begin() + 64, was.end(), now.begin() + 64)) << "block " << b;
        }
    }
}

// The repair renumbers blocks and takes free ones for headers and directory
// blocks: the index of the map that it works with must follow every change.
void expect_index_in_step_after_repair(const ql_image& image)
{
    memory_drive unit = memory_floppy(image.bytes());
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    volume vol(unit, 0, con);
    open_volume(vol);
    const map_buffer before = vol.map;
    const check_counts counts = check_volume(vol, true);
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(counts.repaired, counts.found);
    ASSERT_FALSE(vol.map == before);
    EXPECT_TRUE(vol.index() == map_index(vol.map, vol.geometry.sectors_per_block));
}

TEST_P(Repair, LeavesTheMapIndexInStep) { expect_index_in_step_after_repair(GetParam().image); }

// Sixty owner-less numbers: their lost_N entries need two more directory blocks.
TEST(RepairOfManyNumbers, LeavesTheMapIndexInStep)
{
    repair_case c = with_orphan("Sixty", qltest::geometry::double_density(), 2100, {10});
    for (int i = 1; i < 60; ++i) c.image.set_map_entry(10 + i, 2100 + i, 0);
    c.image.recount_free();
    expect_index_in_step_after_repair(c.image);
}

// A flush that fails after the headers of two lost_N files (in blocks 5 and
// 200) names the block of the first, as an import's names its first data block.
TEST(RepairOfTwoNumbers, AFailedFlushNamesTheFirstHeader)
{
    repair_case c = with_orphan("Two", qltest::geometry::double_density(), 3, {5, 6});
    c.image.set_map_entry(200, 2080, 0);
    c.image.recount_free();
    memory_faults faults;
    faults.flush_fails = true;
    memory_drive unit = memory_floppy(c.image.bytes(), faults);
    const outcome o = check_on_drive(unit, true);
    EXPECT_EQ(o.err, "Disk write error in block 5\n");
    EXPECT_EQ(o.code, check_failed);
}

INSTANTIATE_TEST_SUITE_P(Cases, Repair, ::testing::ValuesIn(repair_cases()),
                         [](const ::testing::TestParamInfo<repair_case>& p) { return std::string(p.param.name); });

} // namespace
} // namespace dskport
