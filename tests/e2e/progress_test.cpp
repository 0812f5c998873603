// The progress line of long transfers: shown on standard error when it is a
// terminal (a pseudo-terminal here), and nothing at all through a pipe, where
// every output stays byte for byte as without it.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

namespace qltest {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const char* what) { throw std::system_error(errno, std::generic_category(), what); }

struct terminal_result {
    std::string out;      // standard output, unless it is on standard error's terminal
    std::string terminal; // what reached the terminal on standard error
    int code = -1;
};

std::vector<char*> c_strings(std::vector<std::string>& strings)
{
    std::vector<char*> pointers;
    for (auto& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Where standard output goes while standard error is on a terminal.
enum class output_on { pipe, same_terminal, another_terminal };

struct raw_terminal {
    int master;
    int slave;
};

// A fresh pseudo-terminal in raw mode: bytes pass unchanged.
raw_terminal open_raw_terminal()
{
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) fail("posix_openpt");
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) fail("open pty");
    termios mode{};
    if (::tcgetattr(slave, &mode) != 0) fail("tcgetattr");
    ::cfmakeraw(&mode);
    if (::tcsetattr(slave, TCSANOW, &mode) != 0) fail("tcsetattr");
    return {master, slave};
}

// Runs the program in directory cwd with standard error on a fresh
// pseudo-terminal, standard output where `out_on` says and standard input from
// /dev/null.
terminal_result run_on_terminal(const std::string& program, std::vector<std::string> argv,
                                const std::map<std::string, std::string>& env, const fs::path& cwd,
                                output_on out_on = output_on::pipe)
{
    const raw_terminal err = open_raw_terminal();
    int out_read = -1;
    int out_write = err.slave;
    if (out_on == output_on::pipe) {
        std::array<int, 2> out{};
        if (::pipe2(out.data(), O_CLOEXEC) != 0) fail("pipe2");
        out_read = out[0];
        out_write = out[1];
    } else if (out_on == output_on::another_terminal) {
        const raw_terminal other = open_raw_terminal();
        out_read = other.master;
        out_write = other.slave;
    }
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null < 0) fail("open /dev/null");

    std::vector<std::string> environment = child_environment(env);
    const std::string directory = cwd.string();
    const std::vector<char*> args = c_strings(argv);
    const std::vector<char*> envp = c_strings(environment);
    const pid_t pid = ::fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        if (::dup2(null, STDIN_FILENO) >= 0 && ::dup2(out_write, STDOUT_FILENO) >= 0 &&
            ::dup2(err.slave, STDERR_FILENO) >= 0 && ::chdir(directory.c_str()) == 0)
            ::execve(program.c_str(), args.data(), envp.data());
        ::_exit(127);
    }
    ::close(err.slave);
    if (out_write != err.slave) ::close(out_write);
    ::close(null);

    // Until the pipe ends and each terminal reports that no one holds it (EIO).
    terminal_result result;
    std::array<pollfd, 2> fds{pollfd{out_read, POLLIN, 0}, pollfd{err.master, POLLIN, 0}};
    std::array<std::string*, 2> sinks{&result.out, &result.terminal};
    int open_count = out_read >= 0 ? 2 : 1;
    while (open_count > 0) {
        if (::poll(fds.data(), fds.size(), 60000) <= 0) {
            if (errno == EINTR) continue;
            break; // a child that hangs fails the comparisons
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            std::array<char, 65536> buffer{};
            const ssize_t got = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                sinks[i]->append(buffer.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                fds[i].fd = -1;
                --open_count;
            }
        }
    }
    if (out_read >= 0) ::close(out_read);
    ::close(err.master);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) fail("waitpid");
    result.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// "\r<what> block N of TOTAL" for N = 1 to shown, then the line wiped.
std::string progress(const std::string& what, int total, int shown)
{
    std::string text;
    std::string line;
    for (int n = 1; n <= shown; ++n) {
        line = what + " block " + std::to_string(n) + " of " + std::to_string(total);
        text += "\r" + line;
    }
    return text + "\r" + std::string(line.size(), ' ') + "\r";
}
std::string progress(const std::string& what, int total) { return progress(what, total, total); }

// Data of 16 and 17 blocks with the 64-byte header: 23100 and 24600 bytes in
// all, below 1024 bytes into the last block, so that an import takes no spare.
const std::vector<std::uint8_t> data16 = xorshift_bytes(0x50524731, 23036);
const std::vector<std::uint8_t> data17 = xorshift_bytes(0x50524732, 24536);
// 18 blocks, of which the test's disk lacks block 5: 17 to read.
const std::vector<std::uint8_t> data18 = xorshift_bytes(0x50524733, 27000);
// 17 whole blocks with the header, kept in 18 as an import keeps such a file:
// the spare 18th carries none of its bytes and is not read.
const std::vector<std::uint8_t> data17_spare = xorshift_bytes(0x50524734, 17 * 1536 - 64);

std::string text(const std::vector<std::uint8_t>& data) { return {data.begin(), data.end()}; }

// The disk of every case: f17, f16, gap (block 5 missing) and spare as files 1
// to 4; with `full`, as many more as fill the directory's first block, so that
// an import adds a directory block and says so on standard output.
ql_image progress_disk(bool full)
{
    ql_image disk;
    disk.add_file("f17", data17);
    disk.add_file("f16", data16);
    const int gap = disk.add_file("gap", data18);
    std::vector<int> free;
    for (int b = 1; free.size() < 18; ++b)
        if (is_free(disk.map_entry(b))) free.push_back(b);
    disk.add_file_at_blocks("spare", data17_spare, free);
    const int slots = static_cast<int>(disk.geom().block_bytes() / entry_size);
    for (int slot = 5; full && slot < slots; ++slot) disk.add_file("f" + std::to_string(slot), to_bytes("x"));
    const int fifth = disk.blocks_of(gap)[5];
    disk.set_map_bytes(fifth, 0xFD, 0xF0, 0x00);
    return disk;
}

// What an import that grows the directory prints first.
std::string new_directory_block()
{
    const ql_image disk = progress_disk(true);
    int b = 1;
    while (!is_free(disk.map_entry(b))) ++b;
    return "New Directory Block in block " + std::to_string(b);
}

struct progress_case {
    std::string name;
    bool formatter;                // dskport-format instead of dskport
    std::vector<std::string> args; // "@" stands for the image
    // The formatter's "@" stands for its image; none: a report, checked only to
    // be the same on both runs.
    std::optional<std::string> out;
    std::string err;      // through a pipe
    std::string terminal; // on a terminal
    int code;
};

void PrintTo(const progress_case& c, std::ostream* os) { *os << c.name; }

std::vector<progress_case> progress_cases()
{
    const std::string missing = "\n\nBlock #5 of file #3 not found\n\n";
    return {
        {"ExtractSeventeenBlocks", false, {"a:", "-n1"}, text(data17), "", progress("extracting", 17), 0},
        {"ExtractByName", false, {"a:", "f17"}, text(data17), "", progress("extracting", 17), 0},
        {"ExtractSixteenBlocks", false, {"a:", "-n2"}, text(data16), "", "", 0},
        {"ExtractStopsAtAMissingBlock",
         false,
         {"a:", "-n3"},
         text(data18).substr(0, 5 * 1536 - 64),
         missing,
         progress("extracting", 17, 5) + missing,
         1},
        {"ExtractLeavesOutTheSpareBlock", false, {"a:", "-n4"}, text(data17_spare), "", progress("extracting", 17), 0},
        {"ImportSeventeenBlocks", false, {"a:", "-w", "h17"}, "", "", progress("importing", 17), 0},
        {"ImportSixteenBlocks", false, {"a:", "-w", "h16"}, "", "", "", 0},
        // A removal writes back only the map and the directory.
        {"RemoveSeventeenBlocks", false, {"a:", "-r1"}, "\n fff51\n", "", "", 0},
        {"ListAndReport", false, {"a:", "-i", "-d", "-m", "-c"}, std::nullopt, "", "", 0},
        {"Format", true, {"@"}, "@: QL5A volume, 1434 of 1440 sectors free\n", "", progress("formatting", 480), 0},
        {"FormatHighDensity",
         true,
         {"-H", "@"},
         "@: QL5B volume, 2871 of 2880 sectors free\n",
         "",
         progress("formatting", 960),
         0},
    };
}

std::string at_path(const std::string& s, const fs::path& path)
{
    std::string out;
    for (const char c : s) out += c == '@' ? path.string() : std::string(1, c);
    return out;
}

class Progress : public testing::TestWithParam<progress_case> {};

TEST_P(Progress, OnlyOnATerminal)
{
    const progress_case& c = GetParam();
    if (testing_windows_binary()) GTEST_SKIP() << "a Linux pseudo-terminal is not a Windows console";
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    write_file(dir / "h16", data16);
    write_file(dir / "h17", data17);
    const ql_image disk = progress_disk(false);

    std::vector<std::string> argv{c.formatter ? "dskport-format" : "dskport"};
    for (const std::string& a : c.args) argv.push_back(at_path(a, c.formatter ? dir / "new.img" : image));
    const std::string program = c.formatter ? dskport_format_binary() : dskport_binary();
    const std::map<std::string, std::string> env{{"DSKPORT_A", image.string()}};
    process_options in_dir;
    in_dir.program = program;
    in_dir.cwd = dir.path(); // the import names its host file relative to it

    disk.save(image);
    const run_result piped = run_process(argv, child_environment(env), in_dir);
    fs::remove(dir / "new.img");
    disk.save(image);
    const terminal_result shown = run_on_terminal(program, argv, env, dir.path());

    if (c.out) {
        EXPECT_EQ(piped.out, c.formatter ? at_path(*c.out, dir / "new.img") : *c.out);
    }
    EXPECT_EQ(piped.err, c.err);
    EXPECT_EQ(piped.code, c.code);
    EXPECT_EQ(shown.out, piped.out);
    EXPECT_EQ(shown.terminal, c.terminal);
    EXPECT_EQ(shown.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Runs, Progress, testing::ValuesIn(progress_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Standard output beside the progress line: on the same terminal, on another
// one, or through a pipe. File data on a terminal never gets the line written
// into it; an import's line starts below what standard output left unfinished
// on the same terminal, and wiping it leaves that text standing.
struct beside_case {
    std::string name;
    bool formatter;
    std::vector<std::string> args; // "@" stands for the image
    bool full_directory;
    output_on out_on;
    std::string out; // through the pipe or on the other terminal
    std::string terminal;
    int code;
};

void PrintTo(const beside_case& c, std::ostream* os) { *os << c.name; }

std::vector<beside_case> beside_cases()
{
    const std::string missing = "\n\nBlock #5 of file #3 not found\n\n";
    const std::string grown = new_directory_block();
    const std::string short_listing = "f17\nf16\ngap\nspare\n";
    return {
        {"ExtractOnTheSameTerminal", false, {"a:", "-n1"}, false, output_on::same_terminal, "", text(data17), 0},
        {"ExtractOnAnotherTerminal", false, {"a:", "-n1"}, false, output_on::another_terminal, text(data17), "", 0},
        {"ExtractStopsAtAMissingBlockOnTheSameTerminal",
         false,
         {"a:", "-n3"},
         false,
         output_on::same_terminal,
         "",
         text(data18).substr(0, 5 * 1536 - 64) + missing,
         1},
        {"ImportOnTheSameTerminal",
         false,
         {"a:", "-w", "h17"},
         false,
         output_on::same_terminal,
         "",
         progress("importing", 17),
         0},
        {"ListThenImportOnTheSameTerminal",
         false,
         {"a:", "-s", "-w", "h17"},
         false,
         output_on::same_terminal,
         "",
         short_listing + progress("importing", 17),
         0},
        {"ImportGrowingTheDirectoryOnTheSameTerminal",
         false,
         {"a:", "-w", "h17"},
         true,
         output_on::same_terminal,
         "",
         grown + "\n" + progress("importing", 17),
         0},
        {"ImportGrowingTheDirectoryOnAnotherTerminal",
         false,
         {"a:", "-w", "h17"},
         true,
         output_on::another_terminal,
         grown,
         progress("importing", 17),
         0},
        {"ImportGrowingTheDirectoryThroughAPipe",
         false,
         {"a:", "-w", "h17"},
         true,
         output_on::pipe,
         grown,
         progress("importing", 17),
         0},
        {"FormatOnTheSameTerminal",
         true,
         {"@"},
         false,
         output_on::same_terminal,
         "",
         progress("formatting", 480) + "@: QL5A volume, 1434 of 1440 sectors free\n",
         0},
    };
}

class ProgressBesideOutput : public testing::TestWithParam<beside_case> {};

TEST_P(ProgressBesideOutput, NeverMixesWithIt)
{
    const beside_case& c = GetParam();
    if (testing_windows_binary()) GTEST_SKIP() << "a Linux pseudo-terminal is not a Windows console";
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    const fs::path formatted = dir / "new.img";
    write_file(dir / "h17", data17);
    progress_disk(c.full_directory).save(image);

    std::vector<std::string> argv{c.formatter ? "dskport-format" : "dskport"};
    for (const std::string& a : c.args) argv.push_back(at_path(a, formatted));
    const terminal_result shown = run_on_terminal(c.formatter ? dskport_format_binary() : dskport_binary(), argv,
                                                  {{"DSKPORT_A", image.string()}}, dir.path(), c.out_on);
    EXPECT_EQ(shown.out, c.out);
    EXPECT_EQ(shown.terminal, c.formatter ? at_path(c.terminal, formatted) : c.terminal);
    EXPECT_EQ(shown.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Runs, ProgressBesideOutput, testing::ValuesIn(beside_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace qltest
