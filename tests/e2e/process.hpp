#pragma once
// Runs a program as a child process and collects what it prints, for tests that
// drive the built dskport binary from the outside.

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace qltest {

struct run_result {
    std::string out;  // everything written to standard output
    std::string err;  // everything written to standard error
    int code = -1;    // exit status, or 128 + signal number
    bool timed_out = false;
};

struct process_options {
    std::string program;            // file executed; empty: argv[0]
    std::filesystem::path cwd;      // empty: the test's own working directory
    std::chrono::milliseconds timeout{std::chrono::seconds(60)}; // then SIGKILL
};

// Runs argv with exactly `environment` (NAME=value strings) and standard input
// from /dev/null. A program that cannot be started gives code 127 and the
// reason in err.
run_result run_process(const std::vector<std::string>& argv,
                       const std::vector<std::string>& environment,
                       const process_options& options = {});

// The current environment without DSKPORT_A and DSKPORT_B, with `overrides` set.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides);

// The dskport binary of this build.
std::string dskport_binary();

// Runs the program as "dskport" args..., in the environment described above.
run_result run_dskport(const std::vector<std::string>& args,
                       const std::map<std::string, std::string>& env = {},
                       const std::string& binary = dskport_binary());

// The dskport-format binary of this build, and a run of it as
// "dskport-format" args... in the environment described above.
std::string dskport_format_binary();
run_result run_dskport_format(const std::vector<std::string>& args);

// The same, started in directory `cwd`.
run_result run_dskport_in(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

} // namespace qltest
