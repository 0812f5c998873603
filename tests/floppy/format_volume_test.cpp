// Writing an empty volume onto an in-memory drive: every sector written once,
// and a failing drive ends the run with the block transfer's own message.

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "drive/memory_drive.hpp"
#include "floppy/format_volume.hpp"
#include "floppy/layouts.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

// Fills the drive before the run, so that a sector still made up wholly of this byte is known not
// to have been written.
constexpr std::uint8_t old_byte = 0xAA;

struct layout_case {
    const char* name;
    floppy_layout layout;
    // The writes expected, one a sector: 80 cylinders of 2 sides with 9 sectors each give 1440.
    std::uint64_t sectors;
};

void PrintTo(const layout_case& c, std::ostream* os) { *os << c.name; }

class EmptyVolume : public testing::TestWithParam<layout_case> {};

// The count of writes and the scan of the image prove the claim together: as many writes as there
// are sectors, with no sector left untouched, leaves no room for one written twice.
TEST_P(EmptyVolume, WritesEverySectorOnceThenFlushes)
{
    const layout_case& c = GetParam();
    memory_drive unit(std::vector<std::uint8_t>(c.layout.bytes(), old_byte), layout_of_tracks(c.layout.geometry()));
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    volume vol(unit, 0, con);
    build_empty_volume(vol, c.layout, "LABEL", 0);
    write_empty_volume(vol);

    EXPECT_EQ(unit.writes(), c.sectors);
    // The new volume owes nothing to what the disk held before.
    EXPECT_EQ(unit.reads(), 0u);
    EXPECT_EQ(unit.flushes(), 1u);
    const std::vector<std::uint8_t>& image = unit.image();
    std::size_t untouched = 0;
    // One byte that differs is enough for a sector to count as written; what it should hold is not
    // checked here.
    for (std::size_t at = 0; at < image.size(); at += sector_bytes)
        if (std::all_of(image.begin() + static_cast<std::ptrdiff_t>(at),
                        image.begin() + static_cast<std::ptrdiff_t>(at + sector_bytes),
                        [](std::uint8_t b) { return b == old_byte; }))
            ++untouched;
    EXPECT_EQ(untouched, 0u);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "");
}

INSTANTIATE_TEST_SUITE_P(Layouts, EmptyVolume,
                         testing::Values(layout_case{"DoubleDensity", *find_layout(double_density_id, 80), 1440},
                                         layout_case{"FortyCylinders", *find_layout(double_density_id, 40), 720},
                                         layout_case{"HighDensity", *find_layout(high_density_id, 80), 2880}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

struct fault_case {
    const char* name;
    memory_faults faults;
    // The whole of standard error, compared exactly, newline included.
    std::string err;
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class FailingDrive : public testing::TestWithParam<fault_case> {};

TEST_P(FailingDrive, EndsTheRunWithTheTransferMessage)
{
    const fault_case& c = GetParam();
    const floppy_layout& layout = *find_layout(high_density_id, 80);
    memory_drive unit(std::vector<std::uint8_t>(layout.bytes(), old_byte), layout_of_tracks(layout.geometry()),
                      c.faults);
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    volume vol(unit, 0, con);
    build_empty_volume(vol, layout, "", 0);
    // Only the writing runs under the guard, which turns the failure into a message on `con` and
    // an exit code; `format_done` is returned only if no write fails.
    const int code = run_guarded(con, format_exit_code, [&] {
        write_empty_volume(vol);
        return format_done;
    });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
    // A run that fails part way ends before the flush that follows the last write.
    EXPECT_EQ(unit.flushes(), 0u);
}

// `fail_write` counts sectors from 1 and the message names the block, 3 sectors each, counted from
// 0: write 6 gives (6 - 1) / 3 = block 1, write 7 gives block 2 and write 2880 gives block 959.
// Write protection is reported without a block.
INSTANTIATE_TEST_SUITE_P(
    Faults, FailingDrive,
    testing::Values(fault_case{"WriteProtected", {.write_protected = true}, "Disk is write-protected\n"},
                    fault_case{"FirstWrite", {.fail_write = 1}, "Disk write error in block 0\n"},
                    fault_case{"SecondMapBlock", {.fail_write = 6}, "Disk write error in block 1\n"},
                    fault_case{"LastSector", {.fail_write = 2880}, "Disk write error in block 959\n"},
                    fault_case{"SectorNotFound",
                               {.fail_status = status_sector_not_found, .fail_write = 7},
                               "Disk write error in block 2\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace dskport
