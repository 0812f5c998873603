// What dskport-rescue shows of its work, run as a program on an image file
// with one bad sector (a sector of a file that holds Greaseweazle's fill):
// on a pseudo-terminal (script(1)'s) the status, drawn in place and left
// standing above the report; with standard error redirected to a file a line
// for each pass; and a run again, which has nothing left to try and says so
// in the same bytes on a terminal, in a file and through a pipe. The rate,
// the times and how many drawings fall between the first and the last
// depend on the clock, and are matched by pattern; every other byte is
// compared.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>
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

std::string command_line(const std::vector<std::string>& args)
{
    std::string line = quoted(dskport_rescue_binary());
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

std::string escaped(const std::string& text)
{
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    return std::regex_replace(text, special, R"(\$&)");
}

// The pattern of a drawing of the status: its lines, of which the time's
// parts are written RATE, ELAPSED and REMAINING, and a count that depends on
// when the drawing was made, COUNT.
std::regex drawing(const std::vector<std::string>& lines)
{
    std::string pattern;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = escaped(lines[i]);
        line = std::regex_replace(line, std::regex("RATE"), "[0-9]+(\\.[0-9]+)? (B|kB|MB)/s");
        line = std::regex_replace(line, std::regex("ELAPSED"), "[0-9]+:[0-9]{2}:[0-9]{2}");
        line = std::regex_replace(line, std::regex("REMAINING"), "([0-9]+:[0-9]{2}:[0-9]{2}|unknown)");
        line = std::regex_replace(line, std::regex("COUNT"), "[0-9]+");
        line = std::regex_replace(line, std::regex("WHAT"), "[^\\n\\x1b]+");
        pattern += line + "\x1b\\[K" + (i + 1 < lines.size() ? "\n" : "");
    }
    return std::regex(pattern);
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
    const std::vector<std::string> drawings = split(r.out.substr(0, r.out.size() - after.size()), "\r\x1b[3A");
    ASSERT_GE(drawings.size(), 2u) << r.out;
    EXPECT_TRUE(
        std::regex_match(drawings.front(), drawing({"dskport-rescue: whole tracks: the header and the map",
                                                    "  rescued 0 of 737280 bytes (0.0%), 0 bad sectors in 0 areas",
                                                    "  position 0x00000000: cylinder 0 side 0 sector 1",
                                                    "  read rate 0 B/s, elapsed ELAPSED, remaining unknown"})))
        << drawings.front();
    const std::regex between = drawing({"dskport-rescue: WHAT", "  rescued COUNT of COUNT bytes (COUNT.COUNT%), WHAT",
                                        "  position WHAT", "  read rate RATE, elapsed ELAPSED, remaining REMAINING"});
    for (std::size_t i = 1; i + 1 < drawings.size(); ++i)
        EXPECT_TRUE(std::regex_match(drawings[i], between)) << drawings[i];
    EXPECT_TRUE(std::regex_match(
        drawings.back(),
        drawing({"dskport-rescue: finished", "  rescued 229888 of 230400 bytes (99.7%), 1 bad sector in 1 area",
                 "  position 0x00009A00: cylinder 4 side 0 sector 6",
                 "  read rate RATE, elapsed ELAPSED, remaining 0:00:00"})))
        << drawings.back();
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
    const std::string time = "in [0-9]+\\.[0-9] s\n";
    const std::string log = read_file(dir / "rescue.log");
    EXPECT_TRUE(std::regex_match(
        log, std::regex("dskport-rescue: whole tracks: 25 reads, 432 sectors read, 18 failed, " + time +
                        "dskport-rescue: sectors one by one: 18 reads, 17 sectors read, 1 failed, " + time +
                        "dskport-rescue: retry 1 of 3: 1 read, 0 sectors read, 1 failed, " + time +
                        "dskport-rescue: retry 2 of 3: 1 read, 0 sectors read, 1 failed, " + time +
                        "dskport-rescue: retry 3 of 3: 1 read, 0 sectors read, 1 failed, " + time + escaped(counts))))
        << log;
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
