// The first reads of a run, through the in-memory drive: their statuses are
// not checked, so the buffer keeps what the last good read put in it.

#include "cli/run.hpp"
#include "cli/run_on_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

// A 720K disk with one file; cylinder 10, where the first read looks, holds
// only the formatter's fill.
std::vector<std::uint8_t> disk_with_a_file()
{
    qltest::ql_image disk;
    disk.add_file("hello", qltest::to_bytes("hello, world\n"));
    return disk.bytes();
}

const std::string listing = "hello\n";

struct fault_case {
    const char* name;
    memory_faults faults;
    std::string out;
    std::string err;
    int code;
};

// A changed disk and a drive that is not ready, each on its own, are shown by
// the failed-transfer tests; here the header read after the reset fails too, so
// that what the earlier reads left in the buffer decides.
TEST(Opening, HeaderReadFailsAfterTheFirstReads)
{
    const std::string not_ready = "Disk not ready (continuing...)\n";
    const std::string not_ql = "\nNot a QL disk !!!\n\n";
    // Transfers are counted from 1 without the read that reports a changed disk:
    // 1 is the read at cylinder 10, or its repeat at cylinder 0; 2 the header
    // read after the reset.
    for (const fault_case& c : {
             // The repeat at cylinder 0 left the header in the buffer.
             fault_case{"disk changed", {.disk_changed_on_first_read = true, .fail_transfer = 2}, listing, "", 0},
             fault_case{"disk changed, not ready",
                        {.disk_changed_on_first_read = true, .not_ready_on_reset = true, .fail_transfer = 2},
                        listing,
                        not_ready,
                        0},
             // Without a change the buffer holds cylinder 10's first sector.
             fault_case{"no change", {.fail_transfer = 2}, "", not_ql, 1},
             fault_case{
                 "no change, not ready", {.not_ready_on_reset = true, .fail_transfer = 2}, "", not_ready + not_ql, 1},
         }) {
        memory_drive unit = memory_floppy(disk_with_a_file(), c.faults);
        const outcome r = run_on_drive({"a:", "-s"}, unit);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(unit.writes(), 0U) << c.name;
    }
}

} // namespace
} // namespace dskport
