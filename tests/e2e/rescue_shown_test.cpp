// What dskport-rescue shows of its work, run as a program on an image file
// with one bad sector (a sector of a file that holds Greaseweazle's fill):
// on a pseudo-terminal (script(1)'s) the status, drawn in place and left
// standing above the report; with standard error redirected to a file a line
// for each pass; and a run again, which has nothing left to try and says so
// in the same bytes on a terminal, in a file and through a pipe. The rate
// and the times depend on the clock, and are compared by their shape, as is
// any drawing that a slow run makes between the first and the last; every
// other byte is compared.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

namespace qltest {
namespace {

namespace fs = std::filesystem;

constexpr const char* script = "/usr/bin/script";

// The QL-written disk with the second sector of block 24 (size_40000_bin's
// second block) unreadable; returns that sector's place in the image.
std::size_t write_damaged_disk(const fs::path& path)
{
    ql_image disk = ql_image::load(fixtures_dir() / "qlos" / "sample.img");
    const std::string fill = "-=[BAD SECTOR]=-";
    std::vector<std::uint8_t> sector(512);
    for (std::size_t i = 0; i < sector.size(); ++i) sector[i] = static_cast<std::uint8_t>(fill[i % fill.size()]);
    const int logical = 24 * disk.geom().sectors_per_block + 1;
    disk.write_logical_sector(logical, sector);
    disk.save(path);
    return linear_sector(disk.geom(), logical_to_physical(disk.geom(), logical));
}

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// The rescue as a shell runs it, through the tests' launcher when there is one.
std::string command_line(const std::vector<std::string>& args)
{
    std::string line;
    for (const std::string& word : dskport_launcher()) line += quoted(word) + " ";
    line += quoted(dskport_rescue_binary());
    for (const std::string& a : args) line += " " + quoted(a);
    return line;
}

// The rescue in `dir` with standard output and standard error on a
// pseudo-terminal, which passes its bytes unchanged (-opost): out holds what
// reached the terminal.
run_result run_on_terminal(const fs::path& dir, const std::vector<std::string>& args)
{
    process_options options;
    options.cwd = dir;
    return run_process({script, "-qfec", "stty -opost && exec " + command_line(args), "/dev/null"},
                       child_environment({}), options);
}

// The rescue in `dir` with standard error redirected to the file `log`.
run_result run_into_file(const fs::path& dir, const std::vector<std::string>& args, const std::string& log)
{
    process_options options;
    options.cwd = dir;
    options.program = "/bin/sh";
    return run_process({"sh", "-c", "exec " + command_line(args) + " 2>" + log}, child_environment({}), options);
}

bool is_number(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// 0:00:12, 12:03:09.
bool is_clock(std::string_view s)
{
    const std::size_t first = s.find(':');
    return first != std::string_view::npos && s.size() == first + 6 && s[first + 3] == ':' &&
           is_number(s.substr(0, first)) && is_number(s.substr(first + 1, 2)) && is_number(s.substr(first + 4));
}

// A number, with a part after its point or not: 0, 45.6, 2.94.
bool is_decimal(std::string_view s)
{
    const std::size_t point = s.find('.');
    return point == std::string_view::npos ? is_number(s)
                                           : is_number(s.substr(0, point)) && is_number(s.substr(point + 1));
}

// 0 B/s, 45.6 kB/s, 2.94 MB/s.
bool is_rate(std::string_view s)
{
    for (const std::string_view unit : {" B/s", " kB/s", " MB/s"})
        if (s.ends_with(unit)) return is_decimal(s.substr(0, s.size() - unit.size()));
    return false;
}

// `text` with each part between `before` and the `after` that follows it
// written as `token` where it has the shape that `fits` takes; a part of
// another shape stays, and the comparison shows it.
std::string masked(std::string text, const std::string& before, const std::string& after,
                   bool (*fits)(std::string_view), const std::string& token)
{
    for (std::size_t at = text.find(before); at != std::string::npos; at = text.find(before, at + 1)) {
        const std::size_t from = at + before.size();
        const std::size_t to = text.find(after, from);
        if (to == std::string::npos) break;
        if (fits(std::string_view(text).substr(from, to - from))) text.replace(from, to - from, token);
    }
    return text;
}

// A drawing of the status with the parts that depend on the clock written
// RATE and ELAPSED (and, when it is not known, REMAINING).
std::string timeless(const std::string& drawing, bool remaining_too = false)
{
    std::string text = masked(drawing, "read rate ", ", elapsed ", is_rate, "RATE");
    text = masked(text, ", elapsed ", ", remaining ", is_clock, "ELAPSED");
    return remaining_too ? masked(text, ", remaining ", "\x1b[K", is_clock, "REMAINING") : text;
}

// The lines of a drawing, each wiped to its end.
std::string drawing(const std::vector<std::string>& lines)
{
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += lines[i] + "\x1b[K" + (i + 1 < lines.size() ? "\n" : "");
    return text;
}

std::vector<std::string> split(const std::string& text, const std::string& between)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t at = text.find(between); at != std::string::npos; at = text.find(between, start)) {
        parts.push_back(text.substr(start, at - start));
        start = at + between.size();
    }
    parts.push_back(text.substr(start));
    return parts;
}

const std::string report = "file 11 bytes 1984-2495 unreadable: size_40000_bin\n";
const std::string counts = "dskport-rescue: 449 of 1440 sectors read, 1 unreadable, 990 unused not read\n";

TEST(RescueShown, StatusOnATerminal)
{
    if (testing_windows_binary()) GTEST_SKIP() << "a Linux pseudo-terminal is not a Windows console";
    if (::access(script, X_OK) != 0) GTEST_SKIP() << "no script (util-linux)";
    const temp_dir dir;
    // At byte 0x9A00, cylinder 4 side 0 sector 6.
    ASSERT_EQ(write_damaged_disk(dir / "disk.img"), 77u);
    const run_result r = run_on_terminal(dir.path(), {"disk.img", "copy.img", "copy.map"});
    EXPECT_EQ(r.code, 1) << r.out;
    // The status stands above the report and the counts.
    const std::string after = "\n" + report + counts;
    ASSERT_TRUE(r.out.ends_with(after)) << r.out;
    const std::vector<std::string> drawings = split(r.out.substr(0, r.out.size() - after.size()), "\r\x1b[4A");
    ASSERT_GE(drawings.size(), 2u) << r.out;
    EXPECT_EQ(timeless(drawings.front()),
              drawing({"dskport-rescue: whole tracks: the header and the map", "  rescued 0 of 737280 bytes (0.0%)",
                       "  bad sectors: none", "  position 0x00000000: cylinder 0 side 0 sector 1",
                       "  read rate RATE, elapsed ELAPSED, remaining unknown"}));
    // Drawings between them come when a read ends 250 ms after the last
    // drawing: on a slow machine.
    const std::vector<std::string> starts{"dskport-rescue: ", "  rescued ", "  bad sectors: ", "  position 0x",
                                          "  read rate RATE, elapsed ELAPSED, remaining "};
    for (std::size_t i = 1; i + 1 < drawings.size(); ++i) {
        const std::vector<std::string> lines = split(timeless(drawings[i], true), "\n");
        ASSERT_EQ(lines.size(), starts.size()) << drawings[i];
        for (std::size_t k = 0; k < lines.size(); ++k)
            EXPECT_TRUE(lines[k].starts_with(starts[k]) && lines[k].ends_with("\x1b[K")) << lines[k];
    }
    EXPECT_EQ(timeless(drawings.back()),
              drawing({"dskport-rescue: finished", "  rescued 229888 of 230400 bytes (99.7%)",
                       "  bad sectors: 1 in 1 area", "  position 0x00009A00: cylinder 4 side 0 sector 6",
                       "  read rate RATE, elapsed ELAPSED, remaining 0:00:00"}));
}

// Each pass's line: the header's cylinder and the files' tracks whole, of
// which cylinder 4 failed; its 18 sectors alone (each holds something), the
// bad one failing; each of the three retries of it.
TEST(RescueShown, PassLinesInAFile)
{
    const temp_dir dir;
    write_damaged_disk(dir / "disk.img");
    const run_result r = run_into_file(dir.path(), {"disk.img", "copy.img", "copy.map"}, "rescue.log");
    EXPECT_EQ(r.out, report);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 1);
    const std::string log = masked(read_file(dir / "rescue.log"), ", in ", " s\n", is_decimal, "T");
    EXPECT_EQ(log, "dskport-rescue: whole tracks: 25 reads, 432 sectors read, 18 failed, in T s\n"
                   "dskport-rescue: sectors one by one: 18 reads, 17 sectors read, 1 failed, in T s\n"
                   "dskport-rescue: retry 1 of 3: 1 read, 0 sectors read, 1 failed, in T s\n"
                   "dskport-rescue: retry 2 of 3: 1 read, 0 sectors read, 1 failed, in T s\n"
                   "dskport-rescue: retry 3 of 3: 1 read, 0 sectors read, 1 failed, in T s\n" +
                       counts);
}

// Run again, the rescue reads nothing: it says so, before the same report
// and counts, wherever standard error goes.
TEST(RescueShown, NothingLeftToTry)
{
    const temp_dir dir;
    write_damaged_disk(dir / "disk.img");
    const std::vector<std::string> args{"disk.img", "copy.img", "copy.map"};
    ASSERT_EQ(run_dskport_rescue(dir.path(), args).code, 1);
    const std::string nothing_left = "dskport-rescue: nothing left to try: every sector in use was read or tried 5 "
                                     "times; -r 4 or more tries again\n";
    const run_result piped = run_dskport_rescue(dir.path(), args);
    EXPECT_EQ(piped.out, report);
    EXPECT_EQ(piped.err, nothing_left + counts);
    EXPECT_EQ(piped.code, 1);
    const run_result filed = run_into_file(dir.path(), args, "again.log");
    EXPECT_EQ(filed.out, report);
    EXPECT_EQ(read_file(dir / "again.log"), nothing_left + counts);
    EXPECT_EQ(filed.code, 1);
    if (testing_windows_binary() || ::access(script, X_OK) != 0) return;
    const run_result shown = run_on_terminal(dir.path(), args);
    EXPECT_EQ(shown.out, report + nothing_left + counts);
    EXPECT_EQ(shown.code, 1);
}

} // namespace
} // namespace qltest
