// Every input kept in fuzz/regressions/<target>/ (one that once made the program
// read or write out of bounds, hang or abort) and in fuzz/corpus/<target>/ runs
// through the same code as the fuzz target. Under the asan preset a fault is a
// sanitizer report; in every build an input that does not finish within the
// limit ends the test binary with a message naming it. A target with no kept
// regression (its folder missing or empty) skips its regression replay.

#include "cartridge_runs.hpp"
#include "runs.hpp"
#include "win_runs.hpp"

#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#ifndef _WIN32
#include <csignal>
#include <cstring>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;

constexpr unsigned seconds_per_input = 60;

struct replay_set {
    const char* target;
    const char* kept_in; // under fuzz/
};

void PrintTo(const replay_set& set, std::ostream* os) { *os << "fuzz/" << set.kept_in << "/" << set.target; }

std::vector<fs::path> inputs_in(const fs::path& dir)
{
    std::vector<fs::path> found;
    if (fs::is_directory(dir))
        for (const auto& entry : fs::directory_iterator(dir))
            if (entry.is_regular_file() && entry.path().filename().string()[0] != '.') found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

#ifndef _WIN32
char running[4096]; // the input being replayed, for the alarm's message

void took_too_long(int)
{
    constexpr char prefix[] = "input did not finish in time (a hang?): ";
    ::write(STDERR_FILENO, prefix, sizeof prefix - 1);
    ::write(STDERR_FILENO, running, std::strlen(running));
    ::write(STDERR_FILENO, "\n", 1);
    ::_exit(1);
}
#endif

void replay(const replay_set& set, const fs::path& input)
{
    SCOPED_TRACE(input.string());
    const std::vector<std::uint8_t> bytes = qltest::read_binary(input);
#ifndef _WIN32
    std::strncpy(running, input.string().c_str(), sizeof running - 1);
    std::signal(SIGALRM, took_too_long);
    ::alarm(seconds_per_input);
#endif
    const std::string target = set.target;
    if (target == "disk")
        dskport::fuzzing::run_disk(bytes, dskport::fuzzing::make_host_file());
    else if (target == "disk_hd")
        dskport::fuzzing::run_disk(bytes, dskport::fuzzing::make_host_file(), dskport::fuzzing::hd_image_bytes);
    else if (target == "check")
        dskport::fuzzing::run_check(bytes);
    else if (target == "mdv")
        dskport::fuzzing::run_cartridge(bytes);
    else if (target == "win")
        dskport::fuzzing::run_win(bytes);
    else
        dskport::fuzzing::run_command_line(bytes);
#ifndef _WIN32
    ::alarm(0);
#endif
}

class FuzzReplay : public ::testing::TestWithParam<replay_set> {};

TEST_P(FuzzReplay, EveryInputFinishes)
{
    const replay_set set = GetParam();
    const std::vector<fs::path> inputs = inputs_in(fs::path(DSKPORT_FUZZ_DIR) / set.kept_in / set.target);
    if (std::string(set.kept_in) == "corpus") {
        ASSERT_FALSE(inputs.empty()) << "the seed corpus is missing";
    }
    // No regression has been kept for this target yet: a pass would claim a
    // replay that did not happen.
    if (inputs.empty()) GTEST_SKIP() << "fuzz/" << set.kept_in << "/" << set.target << " holds no input to replay";
    for (const fs::path& input : inputs) replay(set, input);
}

INSTANTIATE_TEST_SUITE_P(Inputs, FuzzReplay,
                         ::testing::Values(replay_set{"disk", "regressions"}, replay_set{"disk_hd", "regressions"},
                                           replay_set{"check", "regressions"}, replay_set{"cmdline", "regressions"},
                                           replay_set{"mdv", "regressions"}, replay_set{"win", "regressions"},
                                           replay_set{"disk", "corpus"}, replay_set{"disk_hd", "corpus"},
                                           replay_set{"check", "corpus"}, replay_set{"cmdline", "corpus"},
                                           replay_set{"mdv", "corpus"}, replay_set{"win", "corpus"}),
                         [](const ::testing::TestParamInfo<replay_set>& p) {
                             return std::string(p.param.target) + "_" + p.param.kept_in;
                         });

} // namespace
