// The first reads of a run, through the in-memory drive: a drive that reports a
// changed disk, one that is not ready after its reset, and transfers that fail
// before and after the header is checked.

#include "cli/run.hpp"
#include "disk/memory_drive.hpp"
#include "fixtures/ql_image.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

// Lends a drive that the test owns to a run, which would otherwise destroy it.
class borrowed_drive final : public drive {
public:
    explicit borrowed_drive(drive& d) : d_(d) {}
    std::uint8_t reset() override { return d_.reset(); }
    std::uint8_t read_sector(physical_address w, std::span<std::uint8_t, sector_bytes> into) override
    {
        return d_.read_sector(w, into);
    }
    std::uint8_t write_sector(physical_address w, std::span<const std::uint8_t, sector_bytes> from) override
    {
        return d_.write_sector(w, from);
    }
    std::uint8_t flush() override { return d_.flush(); }

private:
    drive& d_;
};

struct outcome {
    std::string out;
    std::string err;
    int code;
};

outcome run(const std::vector<std::string_view>& args, drive& unit)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    std::vector<std::string_view> argv{"dskport"};
    argv.insert(argv.end(), args.begin(), args.end());
    const int code = run_program(argv, con, [&](std::uint16_t, bool) {
        return std::make_unique<borrowed_drive>(unit);
    });
    return {out.str(), err.str(), code};
}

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

TEST(Opening, ChangedDiskNotReadyAndFailedTransfers)
{
    const std::string not_ready = "Disk not ready (continuing...)\n";
    const std::string not_ql = "\nNot a QL disk !!!\n\n";
    // Transfers are counted from 1 without the read that reports a changed disk:
    // 1 is the read at cylinder 10 (or its repeat at cylinder 0), 2 the header
    // read after the reset, 3 to 5 block 0 through the sector table.
    for (const fault_case& c : {
             fault_case{"no fault", {}, listing, "", 0},
             fault_case{"disk changed", {.disk_changed_on_first_read = true}, listing, "", 0},
             // The header read fails: what the repeated read at cylinder 0 left
             // in the buffer is checked, and it is the header.
             fault_case{"disk changed, header read fails",
                        {.disk_changed_on_first_read = true, .fail_transfer = 2}, listing, "", 0},
             // Without the change the buffer still holds cylinder 10's sector.
             fault_case{"header read fails", {.fail_transfer = 2}, "", not_ql, 1},
             fault_case{"not ready", {.not_ready_on_reset = true}, listing, not_ready, 0},
             fault_case{"not ready, disk changed",
                        {.disk_changed_on_first_read = true, .not_ready_on_reset = true}, listing,
                        not_ready, 0},
             fault_case{"not ready, header read fails",
                        {.not_ready_on_reset = true, .fail_transfer = 2}, "", not_ready + not_ql, 1},
             fault_case{"block 0 read fails", {.fail_transfer = 4}, "", "Disk read error in block 0\n", 1},
             fault_case{"directory read fails", {.fail_transfer = 6}, "", "Disk read error in block 1\n", 1},
         }) {
        memory_drive unit(disk_with_a_file(), c.faults);
        const outcome r = run({"a:", "-s"}, unit);
        EXPECT_EQ(r.out, c.out) << c.name;
        EXPECT_EQ(r.err, c.err) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(unit.writes(), 0U) << c.name;
    }
}

} // namespace
} // namespace dskport
