// An import and a removal of dskport killed after each of their sector writes in
// turn, then checked: dskport-check finds no more than the leftover that the
// write order allows (blocks that the map gives to a number without a live
// entry), dskport-check -f leaves a disk on which a second check finds
// nothing, and every file reads back, the one the run wrote too when it got
// that far, or the one it removed, kept as lost_N.

#include "check/check_on_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/numbered_files.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

struct interrupted_case {
    const char* what;
    std::function<qltest::ql_image()> disk;
    std::vector<std::string> args;
    int changed;                   // the file that the run adds or removes
    std::set<std::string> allowed; // what a check may find when it stopped
};

void PrintTo(const interrupted_case& c, std::ostream* os) { *os << c.what; }

std::vector<interrupted_case> cases()
{
    return {
        {"Import", [] { return qltest::with_files(3); }, {"a:", "-w", "host"}, 4, {""}},
        {"ImportWithANewDirectoryBlock", qltest::with_full_directory_block, {"a:", "-w", "host"}, 24, {""}},
        // The entry is emptied before the map frees the blocks.
        {"Removal",
         [] { return qltest::with_files(3); },
         {"a:", "-r2"},
         2,
         {"", "file 2 has no entry but owns block 0\n"}},
    };
}

class InterruptedRun : public testing::TestWithParam<interrupted_case> {};

TEST_P(InterruptedRun, LeavesWhatTheCheckMends)
{
    const interrupted_case& c = GetParam();
    const qltest::ql_image before = c.disk();
    const qltest::temp_dir dir;
    const bytes host = qltest::xorshift_bytes(99, 4000);
    qltest::write_file(dir / "host", host);
    const qltest::in_directory here(dir.path());
    const std::vector<std::string_view> args(c.args.begin(), c.args.end());

    memory_drive whole = memory_floppy(before.bytes());
    ASSERT_EQ(run_on_drive(args, whole).code, 0);
    const std::uint64_t writes = whole.writes();

    std::set<std::string> seen;
    for (std::uint64_t k = 0; k <= writes; ++k) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(writes) + " writes");
        memory_faults faults;
        faults.stop_after_writes = k;
        memory_drive unit = memory_floppy(before.bytes(), faults);
        run_on_drive(args, unit);

        memory_drive checked = memory_floppy(unit.image());
        const outcome found = check_on_drive(checked, false);
        EXPECT_TRUE(c.allowed.count(found.out) == 1) << found.out;
        seen.insert(found.out);
        EXPECT_EQ(found.code, found.out.empty() ? check_clean : check_problems_left);

        memory_drive repaired = memory_floppy(unit.image());
        EXPECT_EQ(check_on_drive(repaired, true).code, found.out.empty() ? check_clean : check_repaired);
        memory_drive again = memory_floppy(repaired.image());
        EXPECT_EQ(check_on_drive(again, false).code, check_clean);

        for (int n = 1; n < 64; ++n) {
            const bool was_there =
                before.directory_length() > static_cast<std::uint32_t>(n) * 64 && before.dir_entry(n).length != 0;
            if (!was_there && n != c.changed) continue;
            const bytes data = was_there ? qltest::numbered_file_data(n) : host;
            const std::string arg = "-n" + std::to_string(n);
            memory_drive reader = memory_floppy(repaired.image());
            const outcome o = run_on_drive({"a:", arg}, reader);
            // The file the run adds or removes is there whole, or not at all,
            // or its block kept as lost_N: the data, then the rest of the block.
            if (n == c.changed && o.code != 0) continue;
            const std::string expected(data.begin(), data.end());
            if (n == c.changed &&
                qltest::ql_image::from_bytes(repaired.image()).dir_entry(n).name == "lost_" + std::to_string(n)) {
                EXPECT_TRUE(o.out.starts_with(expected)) << arg;
            } else {
                EXPECT_TRUE(o.out == expected) << arg;
            }
            EXPECT_EQ(o.code, 0) << arg;
        }
        if (k == writes) {
            EXPECT_TRUE(repaired.image() == whole.image()) << "the whole run left a problem";
        }
    }
    // Each leftover that the order allows is met at some write.
    EXPECT_EQ(seen, c.allowed);
}

INSTANTIATE_TEST_SUITE_P(Runs, InterruptedRun, testing::ValuesIn(cases()),
                         [](const auto& p) { return std::string(p.param.what); });

} // namespace
} // namespace dskport
