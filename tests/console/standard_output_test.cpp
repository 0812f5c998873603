// Standard output over a write call that the test plays: what reaches the
// host and in which pieces, short and interrupted writes, and a failure that
// is kept, reported once and ends the run before it reads any further.

#include "cli/exit_codes.hpp"
#include "cli/run_on_drive.hpp"
#include "console/console.hpp"
#include "console/standard_output.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dskport {
namespace {

// A host whose k-th write call (from 1) answers as `answers` says: a count of
// bytes to take (more than offered takes all), or -errno. Calls past the list
// take everything.
struct played_host {
    explicit played_host(std::vector<std::ptrdiff_t> played = {}) : answers(std::move(played)) {}

    std::vector<std::ptrdiff_t> answers;
    std::vector<std::string> pieces; // what each call that took bytes took
    std::size_t calls = 0;

    standard_output::write_call call()
    {
        return [this](const char* data, std::size_t size) -> std::ptrdiff_t {
            const std::ptrdiff_t answer = calls < answers.size() ? answers[calls] : static_cast<std::ptrdiff_t>(size);
            ++calls;
            if (answer < 0) {
                errno = static_cast<int>(-answer);
                return -1;
            }
            const std::size_t taken = std::min(size, static_cast<std::size_t>(answer));
            if (taken > 0) pieces.emplace_back(data, taken);
            return static_cast<std::ptrdiff_t>(taken);
        };
    }
};

std::string joined(const std::vector<std::string>& pieces)
{
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
}

TEST(StandardOutput, GathersWritesIntoPiecesOfItsBufferAndSendsLargeOnesWhole)
{
    played_host host;
    standard_output buffer(host.call(), 8);
    std::ostream out(&buffer);
    out << "abc"
        << "defgh"; // exactly fills the buffer
    EXPECT_TRUE(host.pieces.empty());
    out << "i";
    out.put('j');
    out << std::string(20, 'k'); // more than the buffer holds: no copy
    out << "lm";
    out.flush();
    EXPECT_EQ(host.pieces, (std::vector<std::string>{"abcdefgh", "ij", std::string(20, 'k'), "lm"}));
    EXPECT_EQ(buffer.error(), 0);
}

TEST(StandardOutput, WithoutABufferEachWriteGoesOutAtOnce)
{
    played_host host;
    standard_output buffer(host.call(), 0);
    std::ostream out(&buffer);
    out << "New Directory Block in block 9";
    EXPECT_EQ(host.pieces, (std::vector<std::string>{"New Directory Block in block 9"}));
    out.put('\n');
    EXPECT_EQ(host.pieces.back(), "\n");
}

TEST(StandardOutput, ShortAndInterruptedWritesAreCarriedOn)
{
    played_host host({3, -EINTR, 1, -EINTR, 100});
    standard_output buffer(host.call(), 0);
    std::ostream out(&buffer);
    out << "0123456789";
    EXPECT_EQ(joined(host.pieces), "0123456789");
    EXPECT_EQ(host.pieces, (std::vector<std::string>{"012", "3", "456789"}));
    EXPECT_EQ(buffer.error(), 0);
    EXPECT_TRUE(out.good());
}

struct failure_case {
    const char* name;
    std::vector<std::ptrdiff_t> answers;
    int error;
    std::string sent; // what reached the host before the failure
};

void PrintTo(const failure_case& c, std::ostream* os) { *os << c.name; }

class StandardOutputFailure : public testing::TestWithParam<failure_case> {};

TEST_P(StandardOutputFailure, IsKeptAndNothingMoreIsWritten)
{
    const failure_case& c = GetParam();
    played_host host(c.answers);
    standard_output buffer(host.call(), 4);
    std::ostream out(&buffer);
    out << "abcdefgh"
        << "ijkl"
        << "mnop";
    out.flush();
    const std::size_t calls = host.calls;
    out << "qrstuvwxyz";
    out.flush();
    EXPECT_EQ(buffer.error(), c.error);
    EXPECT_EQ(joined(host.pieces), c.sent);
    EXPECT_EQ(host.calls, calls);
    // The stream itself stays good: only check_output tells, once, and ends the run.
    EXPECT_TRUE(out.good());
}

INSTANTIATE_TEST_SUITE_P(Writes, StandardOutputFailure,
                         testing::Values(failure_case{"FullDiskAtTheFirstWrite", {-ENOSPC}, ENOSPC, ""},
                                         failure_case{
                                             "ClosedPipeAfterAShortWrite", {8, 2, -EPIPE}, EPIPE, "abcdefghij"},
                                         failure_case{"BadDescriptor", {-EBADF}, EBADF, ""},
                                         // A write that takes nothing and names no reason would loop for ever.
                                         failure_case{"NothingTakenAndNoReason", {8, 0}, EIO, "abcdefgh"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(StandardOutput, KnowsWhetherItsLastLineIsUnfinished)
{
    played_host host;
    standard_output buffer(host.call(), 0);
    std::ostream out(&buffer);
    EXPECT_FALSE(output_line_unfinished(out));
    out << "listing\n";
    EXPECT_FALSE(output_line_unfinished(out));
    out << "New Directory Block in block 4";
    EXPECT_TRUE(output_line_unfinished(out));
    std::ostringstream text;
    text << "no line end";
    EXPECT_FALSE(output_line_unfinished(text)); // not standard output
}

TEST(StandardOutput, AFailureEndsTheRunAtTheNextPrintAndIsReportedOnce)
{
    played_host host({-ENOSPC});
    standard_output buffer(host.call(), 0);
    std::ostream out(&buffer);
    std::ostringstream err;
    const console con{.out = out, .err = err};
    std::optional<failure> ended;
    try {
        print(out, "%s\n", "listing");
        ADD_FAILURE() << "the print after a failed write returned";
    } catch (const failure& f) {
        ended = f;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, failure_kind::output_lost);
    EXPECT_EQ(ended->message, "");
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(end_of_run(con, dskport_exit_code(ended->kind)), 1);
    EXPECT_EQ(err.str(), std::string("Cannot write to standard output: ") + std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(host.calls, 1u);
}

TEST(StandardOutput, EndOfRunFlushesAndKeepsTheCodeWhenEveryWriteWorked)
{
    played_host host;
    standard_output buffer(host.call(), 64);
    std::ostream out(&buffer);
    std::ostringstream err;
    const console con{.out = out, .err = err};
    print(out, "%d/%d sectors.\n", 1422, 1440);
    EXPECT_TRUE(host.pieces.empty());
    EXPECT_EQ(end_of_run(con, 2), 2);
    EXPECT_EQ(joined(host.pieces), "1422/1440 sectors.\n");
    EXPECT_EQ(err.str(), "");
}

// Whole runs through a real drive: standard output that fails at its first
// write ends the extraction of a 66-block file after the block it could not
// write, where a working one reads all 66.
TEST(StandardOutput, AnExtractionStopsAtTheBlockItCouldNotWrite)
{
    qltest::ql_image disk;
    disk.add_file("long", qltest::xorshift_bytes(0x57D0u, 100000));
    const auto sectors_per_block = static_cast<std::uint64_t>(disk.geom().sectors_per_block);

    struct run_reads {
        std::uint64_t reads;
        std::string err;
        int code;
    };
    auto run = [&](std::vector<std::ptrdiff_t> answers, const std::vector<std::string_view>& args) {
        memory_drive unit = memory_floppy(disk.bytes());
        played_host host(std::move(answers));
        standard_output buffer(host.call(), 0);
        std::ostream out(&buffer);
        std::ostringstream err;
        const console con{.out = out, .err = err};
        std::vector<std::string_view> argv{"dskport", "a:"};
        argv.insert(argv.end(), args.begin(), args.end());
        const int code =
            run_program(argv, con, [&](std::uint16_t, bool) { return std::make_unique<lent_drive>(unit); });
        return run_reads{unit.reads(), err.str(), code};
    };

    const run_reads opening = run({}, {});
    const run_reads whole = run({}, {"-n1"});
    const run_reads failed = run({-ENOSPC}, {"-n1"});
    EXPECT_EQ(whole.reads, opening.reads + 66 * sectors_per_block);
    EXPECT_EQ(whole.code, 0);
    EXPECT_EQ(failed.reads, opening.reads + sectors_per_block);
    EXPECT_EQ(failed.err, std::string("Cannot write to standard output: ") + std::strerror(ENOSPC) + "\n");
    EXPECT_EQ(failed.code, 1);
}

} // namespace
} // namespace dskport
