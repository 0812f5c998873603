// The progress line and fatal messages: a message printed while the line shows
// starts on a wiped line, and nothing is left to wipe afterwards, whether the
// failure is printed while the line lives or, as a program's runner prints it,
// after the line is gone; a status of several lines drawn in place.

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

// A status of several lines (a rescue's): each drawing climbs back to the
// first line and draws over every line, wiping the rest of each, and what a
// shorter one leaves below; a fatal message comes after the lines are wiped;
// lines left standing stay, and the next drawing starts below them; a
// progress line of one line before them is drawn over from its start.
TEST(ProgressLines, AreDrawnInPlaceAndWipedOrLeftStanding)
{
    std::ostringstream out, err;
    const console con{.out = out, .err = err, .err_is_terminal = true};
    {
        progress_line lines(con, "extracting", 20);
        lines.block_done();
        lines.show("a\nbb\nccc");
        lines.show("d\ne\nf");
        lines.show("g\nh");
        EXPECT_EQ(con.progress, &lines);
        report_failure(con, failure{.kind = failure_kind::unreadable_block, .message = "Disk read error\n"});
        EXPECT_EQ(con.progress, nullptr);
        lines.show("i\nj");
        lines.leave();
        EXPECT_EQ(con.progress, nullptr);
        lines.show("k\nl");
    }
    EXPECT_EQ(err.str(), "\rextracting block 1 of 20"
                         "\ra\x1b[K\nbb\x1b[K\nccc\x1b[K"
                         "\r\x1b[2Ad\x1b[K\ne\x1b[K\nf\x1b[K"
                         "\r\x1b[2Ag\x1b[K\nh\x1b[K\x1b[J"
                         "\r\x1b[1A\x1b[JDisk read error\n"
                         "i\x1b[K\nj\x1b[K\n"
                         "k\x1b[K\nl\x1b[K\r\x1b[1A\x1b[J");
    EXPECT_EQ(out.str(), "");
    std::ostringstream piped;
    const console pipe{.out = out, .err = piped};
    progress_line none(pipe, "rescuing", 20);
    none.show("a\nb");
    none.leave();
    EXPECT_EQ(piped.str(), "");
}

} // namespace
} // namespace dskport
