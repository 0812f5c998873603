// The progress line and fatal messages: a message printed while the line shows
// starts on a wiped line, and nothing is left to wipe afterwards, whether the
// failure is printed while the line lives or, as a program's runner prints it,
// after the line is gone.

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "console/console.hpp"
#include "console/progress.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace dskport {
namespace {

struct line_case {
    const char* name;
    bool terminal;
    std::size_t total;
    std::string err;
};

void PrintTo(const line_case& c, std::ostream* os) { *os << c.name; }

class ProgressLine : public testing::TestWithParam<line_case> {};

[[noreturn]] void two_blocks_then_a_read_error(const console& con, std::size_t total)
{
    progress_line line(con, "extracting", total);
    line.block_done();
    line.block_done();
    fail_at(failure_kind::unreadable_block, 7, "Disk read error in block %u\n", 7u);
}

TEST_P(ProgressLine, IsWipedBeforeAFatalMessage)
{
    const line_case& c = GetParam();
    std::ostringstream out, err;
    const console con{.out = out, .err = err, .err_is_terminal = c.terminal};
    int code = 0;
    {
        progress_line line(con, "extracting", c.total);
        line.block_done();
        line.block_done();
        try {
            fail_at(failure_kind::unreadable_block, 7, "Disk read error in block %u\n", 7u);
        } catch (const failure& f) {
            report_failure(con, f);
            code = dskport_exit_code(f.kind);
        }
    }
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(con.progress, nullptr);
}

TEST_P(ProgressLine, IsWipedBeforeTheRunnerPrintsTheFailure)
{
    const line_case& c = GetParam();
    std::ostringstream out, err;
    const console con{.out = out, .err = err, .err_is_terminal = c.terminal};
    const int code = run_guarded(con, dskport_exit_code, [&]() -> int { two_blocks_then_a_read_error(con, c.total); });
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(con.progress, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lines, ProgressLine,
                         testing::Values(line_case{"Terminal", true, 20,
                                                   "\rextracting block 1 of 20\rextracting block 2 of 20"
                                                   "\r                        \rDisk read error in block 7\n"},
                                         line_case{"SixteenBlocks", true, 16, "Disk read error in block 7\n"},
                                         line_case{"Pipe", false, 20, "Disk read error in block 7\n"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

} // namespace
} // namespace dskport
