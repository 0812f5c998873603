// A writing run killed after any one of its sector writes: the disk keeps every
// other file, no block is named twice, and what is left is the disk before, the
// disk after, or blocks that the map gives to a number without a live entry
// (an entry is cleared before its blocks are freed, and a new one covers its
// blocks only once the map gives them), never an entry whose blocks the map
// shows free.

#include "cli/run_on_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/numbered_files.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes data_of(std::size_t size, std::uint32_t seed) { return qltest::xorshift_bytes(seed, size); }

struct interrupted_case {
    const char* what;
    std::function<qltest::ql_image()> disk;
    std::vector<std::string> args;
    int changed; // the file the run adds or removes; every other one must survive
};

void PrintTo(const interrupted_case& c, std::ostream* os) { *os << c.what; }

// Three files, then every free block up to `last` marked bad: the next file
// starts at the block after it.
qltest::ql_image with_blocks_taken_up_to(int last)
{
    qltest::ql_image image = qltest::with_files(3);
    for (int b = 1; b <= last; ++b)
        if (qltest::is_free(image.map_entry(b))) image.set_map_entry(b, qltest::file_bad, 0);
    image.recount_free();
    return image;
}

std::vector<interrupted_case> cases()
{
    return {
        {"import", [] { return qltest::with_files(3); }, {"a:", "-w", "host"}, 4},
        {"import_with_a_new_directory_block", qltest::with_full_directory_block, {"a:", "-w", "host"}, 24},
        {"removal", [] { return qltest::with_files(3); }, {"a:", "-r2"}, 2},
        // Block 309's map entry straddles the map's second and third sectors.
        {"import_across_a_map_sector", [] { return with_blocks_taken_up_to(308); }, {"a:", "-w", "host"}, 4},
        {"removal_across_a_map_sector",
         [] {
             qltest::ql_image image = qltest::with_files(3);
             image.add_file_at_blocks("f4", data_of(3000, 4), {309, 310});
             return image;
         },
         {"a:", "-r4"},
         4},
    };
}

// The entry in a slot, or none when no directory block holds the slot yet.
qltest::file_entry entry_in(const qltest::ql_image& image, int slot)
{
    try {
        return image.dir_entry(slot);
    } catch (const std::out_of_range&) {
        return {};
    }
}

class InterruptedWrite : public testing::TestWithParam<interrupted_case> {};

TEST_P(InterruptedWrite, LeavesAtWorstBlocksWithoutAnEntry)
{
    const interrupted_case& c = GetParam();
    const qltest::ql_image before = c.disk();
    const qltest::temp_dir dir;
    const bytes host = data_of(4000, 99);
    qltest::write_file(dir / "host", host);
    const qltest::in_directory here(dir.path());
    std::vector<std::string_view> args(c.args.begin(), c.args.end());

    memory_drive whole = memory_floppy(before.bytes());
    const outcome complete = run_on_drive(args, whole);
    ASSERT_EQ(complete.code, 0) << complete.err;
    const std::uint64_t writes = whole.writes();
    ASSERT_GE(writes, 2u);

    for (std::uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(writes) + " writes");
        memory_faults faults;
        faults.stop_after_writes = k;
        memory_drive unit = memory_floppy(before.bytes(), faults);
        const outcome o = run_on_drive(args, unit);
        ASSERT_TRUE(o.stopped);
        const qltest::ql_image after = qltest::ql_image::from_bytes(unit.image());

        // Every other file keeps its entry, blocks and bytes.
        for (std::uint32_t off = 64; off < before.directory_length(); off += 64) {
            const int n = static_cast<int>(off / 64);
            if (n == c.changed || before.dir_entry(n).length == 0) continue;
            EXPECT_EQ(after.dir_entry(n), before.dir_entry(n)) << "file " << n;
            EXPECT_EQ(after.blocks_of(n), before.blocks_of(n)) << "file " << n;
            EXPECT_EQ(after.file_data(n), before.file_data(n)) << "file " << n;
        }
        // No block of any file is named twice.
        std::set<std::pair<int, int>> named;
        for (int b = 0; b < after.geom().total_blocks(); ++b) {
            const qltest::block_owner o2 = after.map_entry(b);
            if (o2.file == 0 || o2.file >= 0xF80) continue;
            EXPECT_TRUE(named.insert({o2.file, o2.pos}).second) << "file " << o2.file << " block " << o2.pos;
        }
        // Every block belongs to its owner before the run, its owner after it,
        // or no file: a half-written map entry never names a third one.
        const qltest::ql_image finished = qltest::ql_image::from_bytes(whole.image());
        for (int b = 0; b < after.geom().total_blocks(); ++b) {
            const qltest::block_owner now = after.map_entry(b);
            EXPECT_TRUE(now == before.map_entry(b) || now == finished.map_entry(b) || qltest::is_free(now))
                << "block " << b << " names file " << now.file << " block " << now.pos;
        }
        // A block the map gives to the changed file is one its entry names, and
        // the entry, where it stands, is the one before or the one after.
        const qltest::ql_image done = qltest::ql_image::from_bytes(whole.image());
        const qltest::file_entry e = entry_in(after, c.changed);
        EXPECT_TRUE(e == entry_in(before, c.changed) || e == entry_in(done, c.changed) || e.length == 0) << e.name;
        // Never an entry that names a block the map does not give it: what a
        // QL would read as the file's data would be another's.
        const bool covered = after.directory_length() > static_cast<std::uint32_t>(c.changed) * 64;
        if (covered && e.length != 0 && !e.name.empty()) {
            const std::vector<int> owned = after.blocks_of(c.changed);
            const std::size_t needed = qltest::blocks_for_length(after.geom(), e.length);
            ASSERT_GE(owned.size(), needed) << e.name;
            for (std::size_t p = 0; p < needed; ++p) EXPECT_NE(owned[p], -1) << e.name << " block " << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, InterruptedWrite, testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.what); });

} // namespace
} // namespace dskport
