// The write-back of map and directory on an in-memory drive: after the map scan
// an unchanged volume writes nothing, and each block-sized range of the
// directory buffer goes to the disk block that it was read from, a sector for
// each one that changed.

#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/remove.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"
#include "floppy/write_back.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

// One byte changed in the directory buffer, and where it must land on the disk.
struct edit {
    std::size_t buffer_offset;
    std::uint8_t value;
    int disk_block;
    std::size_t block_offset;
};

struct flush_case {
    std::string name;
    std::function<void(qltest::ql_image&)> build;
    std::vector<edit> edits;
    std::uint64_t writes;  // sectors: those that the edits changed
    std::uint64_t flushes; // one a step: bytes past the end first, then the rest
};

void PrintTo(const flush_case& c, std::ostream* os) { *os << c.name; }

void directory_at(qltest::ql_image& img, int block, int pos)
{
    img.fill_block(block, static_cast<std::uint8_t>(block));
    img.set_map_entry(block, qltest::file_directory, pos);
}

std::vector<flush_case> flush_cases()
{
    // The directory end stays 0/64, so the buffer holds two blocks, and every
    // slot but the first lies past the end.
    return {
        {"TwoBlocksInOrder",
         [](qltest::ql_image& img) { directory_at(img, 230, 1); },
         {{0, 0xA0, 1, 0}, {1536 + 5, 0xA1, 230, 5}},
         2,
         2},
        {"MapOutOfBlockOrder",
         [](qltest::ql_image& img) {
             directory_at(img, 1, 1);
             directory_at(img, 230, 0);
         },
         {{0, 0xA0, 230, 0}, {1536 + 1535, 0xA1, 1, 1535}},
         2,
         2},
        {"SamePositionTwiceGoesToTheLaterBlock",
         [](qltest::ql_image& img) { directory_at(img, 230, 0); },
         {{7, 0xA0, 230, 7}, {520, 0xA1, 230, 520}},
         2,
         2},
        {"BlockPastTheBufferIsNotWritten",
         [](qltest::ql_image& img) { directory_at(img, 50, 2); },
         {{100, 0xA0, 1, 100}},
         1,
         1},
    };
}

class FlushVolume : public testing::TestWithParam<flush_case> {};

TEST_P(FlushVolume, WritesEachBlockWhereItWasRead)
{
    const flush_case& c = GetParam();
    qltest::ql_image img(qltest::geometry{}, 0x30);
    img.add_file("a_file", qltest::to_bytes("some data"));
    c.build(img);
    memory_drive unit = memory_floppy(img.bytes());
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    volume vol(unit, 0, con);
    open_disk(vol);
    allocate_dir_buffer(vol);
    scan_map(vol);
    note_written_state(vol);

    flush_volume(vol);
    EXPECT_TRUE(unit.image() == img.bytes());
    EXPECT_EQ(unit.writes(), 0u);
    EXPECT_EQ(unit.flushes(), 0u);

    for (const edit& e : c.edits) {
        vol.tree.root.data.at(e.buffer_offset) = e.value;
        img.write_block(e.disk_block, std::vector<std::uint8_t>{e.value}, e.block_offset);
    }
    flush_volume(vol);
    EXPECT_TRUE(unit.image() == img.bytes());
    EXPECT_EQ(unit.writes(), c.writes);
    EXPECT_EQ(unit.flushes(), c.flushes);
    // What was written is what the disk now holds: a second flush writes nothing.
    flush_volume(vol);
    EXPECT_EQ(unit.writes(), c.writes);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Directories, FlushVolume, testing::ValuesIn(flush_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The live entries of the disk in `unit` with the name `name`.
int entries_named(memory_drive& unit, std::string_view name)
{
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    volume vol(unit, 0, con);
    open_volume(vol);
    return static_cast<int>(std::count_if(vol.tree.entries.begin(), vol.tree.entries.end(),
                                          [&](const tree_entry& e) { return as_text(name_of(vol.tree, e)) == name; }));
}

// A rename over a file whose entry lies in the same directory sector, as the
// mount makes it (the moved entry takes the name, the other is removed),
// stopped after each of its writes: the sector that holds both entries is
// written once, so that the name is never on the disk twice (nor gone).
TEST(FlushVolume, RenameOverAnEntryOfTheSameSectorNeverShowsTheNameTwice)
{
    qltest::ql_image img;
    for (const char* name : {"one", "two", "three"}) img.add_file(name, qltest::to_bytes(name));
    const auto rename_three_over_one = [](drive& unit) {
        std::ostringstream out, err;
        const console con{.out = out, .err = err};
        volume vol(unit, 0, con);
        open_volume(vol);
        put_entry_name(entry_of(vol.tree, tree_entry{.number = 3, .offset = 3 * format::entry_bytes}), "one");
        forget_file(vol, tree_entry{.number = 1, .offset = 1 * format::entry_bytes});
        count_update(vol.map);
        flush_volume(vol);
    };
    memory_drive whole = memory_floppy(img.bytes());
    rename_three_over_one(whole);
    EXPECT_EQ(entries_named(whole, "one"), 1);
    for (std::uint64_t k = 0; k < whole.writes(); ++k) {
        memory_faults stop;
        stop.stop_after_writes = k;
        memory_drive unit = memory_floppy(img.bytes(), stop);
        EXPECT_THROW(rename_three_over_one(unit), drive_stopped);
        EXPECT_EQ(entries_named(unit, "one"), 1) << "stopped after " << k << " writes";
    }
}

} // namespace
} // namespace dskport
