// What dskport-rescue shows of its work as it goes, with the bench's clock
// (each read of the disk takes as long as the test says, nothing else takes
// any time), so that every byte is known: the status on a terminal, drawn in
// place no more often than four times a second and left standing at the end;
// the line of each pass in a file; both at a stop; and the line of a run that
// has nothing left to try, whatever standard error is.

#include "rescue/rescue_on_drive.hpp"
#include "rescue/status.hpp"

#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dskport {
namespace {

using namespace std::chrono_literals;

const std::string summary_of_one_file = "dskport-rescue: 23 of 1440 sectors read, 1 unreadable, 1416 unused not read\n";

// A file in blocks 300 and 301 (cylinder 50), whose first sector of block
// 301 is bad: the image's sector 916, side 1 sector 8 of the cylinder. The
// file's six sectors are 901, 904, 907, 910, 913 and 916, read alone in
// the order of its blocks: 907, 901, 904, then 916, 910, 913.
struct one_bad_file {
    qltest::ql_image image;
    std::size_t bad = 0;
    one_bad_file()
    {
        image.add_file_at_blocks("only_bin", qltest::xorshift_bytes(4, 3000), {300, 301});
        bad = qltest::linear_sector(image.geom(), qltest::logical_to_physical(image.geom(), 301 * 3));
    }
    memory_faults faults() const { return {.bad_sectors = {{.sector = bad}}}; }
};

// The bench of that disk, standard error as `shown` says, each read taking
// `per_read`.
void show_on(rescue_bench& bench, work_shown shown, std::chrono::milliseconds per_read)
{
    bench.shown = shown;
    bench.per_read = per_read;
}

// The five lines of a status, each wiped to its end; drawn over the one
// before from the first line's start but for the first.
std::string drawn(const std::vector<std::string>& lines, bool first = false)
{
    std::string text = first ? "" : "\r\x1b[4A";
    for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + "\x1b[K" + (i + 1 < lines.size() ? "\n" : "");
    return text;
}

// Each read takes 200 ms: the status is drawn before the first read and then
// before every second one (250 ms since the last drawing), and once more at
// the end, where it stays. The numbers, checked by hand: at 0.4 s cylinder 0
// is read (18 sectors, 9216 bytes, 23.0 kB/s), cylinder 50 failed, and of the
// 24 sectors wanted, 907 is about to be read alone; 6 reads alone are left,
// one for each sector of the file, at the 200 ms that a whole track took:
// 1.2 s. At 0.8 s 901 and 907 are read, 904 is next; left: it, 910, 913,
// 916 (0.8 s). At 1.2 s 916 failed alone, 910 is next; at 1.6 s 910 and 913
// are read, and 916's retry is the last read; the end comes at 1.8 s with 23
// sectors read, 11776 bytes in 1.8 s, 6.5 kB/s.
TEST(RescueStatus, OnATerminalItIsDrawnInPlaceAtMostFourTimesASecondAndLeftStanding)
{
    const one_bad_file disk;
    rescue_bench bench(disk.image.bytes(), disk.faults());
    show_on(bench, work_shown::status, 200ms);
    const outcome o = bench.run(with_retries(1));
    EXPECT_EQ(bench.calls.size(), 9u);
    EXPECT_EQ(o.err,
              drawn({"dskport-rescue: whole tracks: the header and the map", "  rescued 0 of 737280 bytes (0.0%)",
                     "  bad sectors: none", "  position 0x00000000: cylinder 0 side 0 sector 1",
                     "  read rate 0 B/s, elapsed 0:00:00, remaining unknown"},
                    true) +
                  drawn({"dskport-rescue: sectors one by one: only_bin", "  rescued 9216 of 12288 bytes (75.0%)",
                         "  bad sectors: none; 6 failed with their track",
                         "  position 0x00071600: cylinder 50 side 0 sector 8",
                         "  read rate 23.0 kB/s, elapsed 0:00:00, remaining 0:00:01"}) +
                  drawn({"dskport-rescue: sectors one by one: only_bin", "  rescued 10240 of 12288 bytes (83.3%)",
                         "  bad sectors: none; 4 failed with their track",
                         "  position 0x00071000: cylinder 50 side 0 sector 5",
                         "  read rate 12.8 kB/s, elapsed 0:00:00, remaining 0:00:00"}) +
                  drawn({"dskport-rescue: sectors one by one: only_bin", "  rescued 10752 of 12288 bytes (87.5%)",
                         "  bad sectors: 1 in 1 area; 2 more failed with their track",
                         "  position 0x00071C00: cylinder 50 side 1 sector 2",
                         "  read rate 8.9 kB/s, elapsed 0:00:01, remaining 0:00:00"}) +
                  drawn({"dskport-rescue: retry 1 of 1: only_bin", "  rescued 11776 of 12288 bytes (95.8%)",
                         "  bad sectors: 1 in 1 area", "  position 0x00072800: cylinder 50 side 1 sector 8",
                         "  read rate 7.3 kB/s, elapsed 0:00:01, remaining 0:00:00"}) +
                  drawn({"dskport-rescue: finished", "  rescued 11776 of 12288 bytes (95.8%)",
                         "  bad sectors: 1 in 1 area", "  position 0x00072800: cylinder 50 side 1 sector 8",
                         "  read rate 6.5 kB/s, elapsed 0:00:01, remaining 0:00:00"}) +
                  "\n" + summary_of_one_file);
    EXPECT_EQ(o.out, "file 1 bytes 1472-1983 unreadable: only_bin\n");
    EXPECT_EQ(o.code, 1);
}

// In a file, each pass says what it did when it ends: a pass is a stretch
// of reads of one kind (the header's track and then the file's, the six
// sectors of the failed track alone, each retry of the bad one).
TEST(RescueStatus, InAFileALineForEachPass)
{
    const one_bad_file disk;
    rescue_bench bench(disk.image.bytes(), disk.faults());
    show_on(bench, work_shown::pass_lines, 1500ms);
    const outcome o = bench.run(with_retries(2));
    EXPECT_EQ(o.err, "dskport-rescue: whole tracks: 2 reads, 18 sectors read, 18 failed, in 3.0 s\n"
                     "dskport-rescue: sectors one by one: 6 reads, 5 sectors read, 1 failed, in 9.0 s\n"
                     "dskport-rescue: retry 1 of 2: 1 read, 0 sectors read, 1 failed, in 1.5 s\n"
                     "dskport-rescue: retry 2 of 2: 1 read, 0 sectors read, 1 failed, in 1.5 s\n" +
                         summary_of_one_file);
    EXPECT_EQ(o.out, "file 1 bytes 1472-1983 unreadable: only_bin\n");
    EXPECT_EQ(o.code, 1);
}

// Ctrl-C after the second read: the status is drawn once more as it was and
// stays above the message (of the 24 sectors wanted, the six of the file
// failed with their track, each to be read alone at the 200 ms of a track:
// 1.2 s); in a file, the pass in hand has its line.
TEST(RescueStatus, AStopLeavesTheStatusAndThePassInHandsLine)
{
    const one_bad_file disk;
    const std::string stopped = "dskport-rescue: stopped; the mapfile is saved: run the same command again to go on\n";
    rescue_bench on_terminal(disk.image.bytes(), disk.faults());
    show_on(on_terminal, work_shown::status, 200ms);
    const outcome shown = on_terminal.run({}, 2);
    EXPECT_EQ(shown.err,
              drawn({"dskport-rescue: whole tracks: the header and the map", "  rescued 0 of 737280 bytes (0.0%)",
                     "  bad sectors: none", "  position 0x00000000: cylinder 0 side 0 sector 1",
                     "  read rate 0 B/s, elapsed 0:00:00, remaining unknown"},
                    true) +
                  drawn({"dskport-rescue: whole tracks: only_bin", "  rescued 9216 of 12288 bytes (75.0%)",
                         "  bad sectors: none; 6 failed with their track",
                         "  position 0x00070800: cylinder 50 side 0 sector 1",
                         "  read rate 23.0 kB/s, elapsed 0:00:00, remaining 0:00:01"}) +
                  "\n" + stopped);
    EXPECT_EQ(shown.code, 1);
    rescue_bench in_file(disk.image.bytes(), disk.faults());
    show_on(in_file, work_shown::pass_lines, 200ms);
    const outcome lines = in_file.run({}, 2);
    EXPECT_EQ(lines.err, "dskport-rescue: whole tracks: 2 reads, 18 sectors read, 18 failed, in 0.4 s\n" + stopped);
}

// A run that reads nothing says why, in the same words on a terminal, in a
// file and through a pipe, before the counts that the run before ended with:
// the numbers are those of the mapfile and of its RETRIES.
struct nothing_left_case {
    const char* name;
    std::vector<std::pair<int, int>> bad; // disk block, sector within it
    rescue_options first;                 // the run before
    // What the mapfile's counts of reads alone say instead, for each of the
    // bad sectors (none: as the run before left them).
    std::vector<std::uint32_t> counts;
    rescue_options again;
    std::string line;
};

void PrintTo(const nothing_left_case& c, std::ostream* os) { *os << c.name; }

class NothingLeft : public testing::TestWithParam<nothing_left_case> {};

TEST_P(NothingLeft, ARunThatReadsNothingSaysSo)
{
    const nothing_left_case& c = GetParam();
    qltest::ql_image image;
    image.add_file_at_blocks("first_bin", qltest::xorshift_bytes(1, 4000), {400, 401, 402});
    image.add_file_at_blocks("second_bin", qltest::xorshift_bytes(2, 2000), {200, 201});
    std::vector<std::size_t> bad;
    for (const auto& [block, k] : c.bad)
        bad.push_back(qltest::linear_sector(image.geom(), qltest::logical_to_physical(image.geom(), block * 3 + k)));
    memory_faults faults;
    for (const std::size_t s : bad) faults.bad_sectors.push_back({.sector = s});
    for (const work_shown shown : {work_shown::counts_only, work_shown::status, work_shown::pass_lines}) {
        rescue_bench bench(image.bytes(), faults);
        const outcome first = bench.run(c.first);
        for (std::size_t i = 0; i < c.counts.size(); ++i) {
            const std::string at = formatted("# read alone: 0x%08zX ", bad[i] * 512);
            std::string& text = *bench.map.text;
            const std::size_t line = text.find(at);
            ASSERT_NE(line, std::string::npos) << text;
            text.replace(line + at.size(), text.find('\n', line) - line - at.size(), std::to_string(c.counts[i]));
        }
        bench.shown = shown;
        const std::size_t before = bench.calls.size();
        const outcome o = bench.run(c.again);
        EXPECT_EQ(bench.calls.size(), before);
        EXPECT_EQ(o.err, c.line + first.err) << static_cast<int>(shown);
        EXPECT_EQ(o.out, first.out);
        EXPECT_EQ(o.code, first.code);
    }
}

// Sectors of first_bin's blocks 400 and 402.
const std::pair<int, int> first_bad{400, 1};
const std::pair<int, int> second_bad{402, 0};

INSTANTIATE_TEST_SUITE_P(
    Runs, NothingLeft,
    testing::Values(
        nothing_left_case{"EverySectorInUseRead",
                          {},
                          {},
                          {},
                          {},
                          "dskport-rescue: nothing left to try: every sector in use was read; -a reads the unused "
                          "ones too\n"},
        nothing_left_case{"EverySectorRead",
                          {},
                          with_retries(3, true),
                          {},
                          with_retries(3, true),
                          "dskport-rescue: nothing left to try: every sector was read\n"},
        nothing_left_case{"TriedAsOftenAsRetriesAllow",
                          {first_bad},
                          {},
                          {},
                          {},
                          "dskport-rescue: nothing left to try: every sector in use was read or tried 5 times; -r 4 "
                          "or more tries again\n"},
        nothing_left_case{"TriedMoreOftenBefore",
                          {first_bad},
                          with_retries(5, true),
                          {},
                          with_retries(3, true),
                          "dskport-rescue: nothing left to try: every sector was read or tried 7 times; -r 6 or more "
                          "tries again\n"},
        nothing_left_case{"TriedUnequally",
                          {first_bad, second_bad},
                          {},
                          {6, 4},
                          {},
                          "dskport-rescue: nothing left to try: every sector in use was read or tried 5 times or "
                          "more; -r 4 or more tries again\n"},
        nothing_left_case{"TriedMoreThanAnyRetriesAllow",
                          {first_bad},
                          {},
                          {256},
                          with_retries(255),
                          "dskport-rescue: nothing left to try: every sector in use was read or tried 257 times\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RescueStatus, TimesAndRates)
{
    struct timed {
        std::chrono::milliseconds t;
        std::string clock;
        std::string seconds;
    };
    for (const timed& c : std::vector<timed>{{0ms, "0:00:00", "0.0 s"},
                                             {949ms, "0:00:00", "0.9 s"},
                                             {950ms, "0:00:00", "1.0 s"},
                                             {59999ms, "0:00:59", "60.0 s"},
                                             {3600000ms + 61000ms, "1:01:01", "3661.0 s"},
                                             {-5ms, "0:00:00", "0.0 s"}}) {
        EXPECT_EQ(clock_text(c.t), c.clock) << c.t.count();
        EXPECT_EQ(seconds_text(c.t), c.seconds) << c.t.count();
    }
    struct rated {
        std::uint64_t bytes;
        std::chrono::milliseconds t;
        std::string rate;
    };
    for (const rated& c : std::vector<rated>{{5000, 0ms, "0 B/s"},
                                             {999, 1000ms, "999 B/s"},
                                             {1000, 1000ms, "1.0 kB/s"},
                                             {45678, 1000ms, "45.6 kB/s"},
                                             {999999, 1000ms, "999.9 kB/s"},
                                             {1474560, 500ms, "2.94 MB/s"}})
        EXPECT_EQ(rate_text(c.bytes, c.t), c.rate) << c.bytes;
}

// A name from the disk cannot move the cursor or make the first line wrap:
// a byte that is not printable ASCII shows as '?'.
TEST(RescueStatus, NameThatIsLongOrHoldsControlBytes)
{
    const rescue_figures f{.pass = {.phase = '-', .retry = 2, .retries = 12},
                           .what = "a\nb\x1b\xA0" + std::string(70, 'x'),
                           .rescued = 1474560,
                           .to_rescue = 1474560,
                           .bad_sectors = 1,
                           .bad_areas = 1,
                           .failed_with_track = 1,
                           .position = 1474048,
                           .sectors_per_track = 18,
                           .read_bytes = 0,
                           .elapsed = 0ms,
                           .remaining = 0ms};
    // 79 columns: 36 before the x's.
    EXPECT_EQ(status_text(f), "dskport-rescue: retry 2 of 12: a?b??" + std::string(43, 'x') +
                                  "\n"
                                  "  rescued 1474560 of 1474560 bytes (100.0%)\n"
                                  "  bad sectors: 1 in 1 area; 1 more failed with its track\n"
                                  "  position 0x00167E00: cylinder 79 side 1 sector 18\n"
                                  "  read rate 0 B/s, elapsed 0:00:00, remaining 0:00:00");
}

} // namespace
} // namespace dskport
