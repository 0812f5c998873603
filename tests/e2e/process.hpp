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
    std::string out; // everything written to standard output
    std::string err; // everything written to standard error
    int code = -1;   // exit status, or 128 + signal number
    bool timed_out = false;
};

// Where the child's standard output goes; only a pipe's bytes are collected.
enum class output_to {
    pipe,
    dev_full,    // every write fails with ENOSPC
    closed,      // the child has no descriptor 1
    gone_reader, // a pipe whose reading end is closed before the child starts
};

struct process_options {
    std::string program;                                         // file executed; empty: argv[0]
    std::filesystem::path cwd;                                   // empty: the test's own working directory
    std::chrono::milliseconds timeout{std::chrono::seconds(60)}; // then SIGKILL
    output_to out = output_to::pipe;
    bool ignore_sigpipe = false; // the child starts with SIGPIPE ignored; else at its default
};

// Runs argv with exactly `environment` (NAME=value strings) and standard input
// from /dev/null. A program that cannot be started gives code 127 and the
// reason in err.
run_result run_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                       const process_options& options = {});

// A program named without a slash as found along PATH, as a shell would find
// it; the name itself when it is not there.
std::string find_program(const std::string& name);

// The current environment without DSKPORT_A and DSKPORT_B, with `overrides` set.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides);

// The dskport binary under test: the file named by DSKPORT_TEST_BINARY when it
// is set (the Windows build's dskport.exe, say), else this build's own.
std::string dskport_binary();

// The words put before the binary when run_dskport starts it: DSKPORT_TEST_LAUNCHER
// split at spaces ("wine" to run dskport.exe), none when it is unset.
std::vector<std::string> dskport_launcher();

// The binary under test is a Windows program (its name ends in .exe). Tests of
// what only a Linux host has (loop devices, ptys, /dev paths, errno texts) skip
// themselves then:  if (testing_windows_binary()) GTEST_SKIP() << "why";
bool testing_windows_binary();

// Runs the program as "dskport" args..., in the environment described above,
// through the launcher when there is one.
run_result run_dskport(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                       const std::string& binary = dskport_binary());

// The dskport-format binary under test (DSKPORT_TEST_FORMAT_BINARY, else this
// build's), and a run of it as "dskport-format" args... in the environment
// described above, through the launcher when there is one.
std::string dskport_format_binary();
run_result run_dskport_format(const std::vector<std::string>& args);

// The dskport-check binary under test (DSKPORT_TEST_CHECK_BINARY, else this
// build's), and a run of it as "dskport-check" args... in the environment
// described above, through the launcher when there is one.
std::string dskport_check_binary();
run_result run_dskport_check(const std::vector<std::string>& args);

// The dskport-copy binary under test (DSKPORT_TEST_COPY_BINARY, else this
// build's; empty when it was not built), and a run of it as "dskport-copy"
// args... started in `cwd` with `env` set, through the launcher when there is one.
std::string dskport_copy_binary();
run_result run_dskport_copy(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {});

// The dskport-rescue binary under test (DSKPORT_TEST_RESCUE_BINARY, else this
// build's), and a run of it as "dskport-rescue" args... started in `cwd`,
// through the launcher when there is one.
std::string dskport_rescue_binary();
run_result run_dskport_rescue(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout = std::chrono::seconds(60));

// The same, started in directory `cwd`.
run_result run_dskport_in(const std::filesystem::path& cwd, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {});

// The same with the standard output, SIGPIPE and working directory of
// `options` (its program is the one under test).
run_result run_dskport_with(const process_options& options, const std::vector<std::string>& args,
                            const std::map<std::string, std::string>& env = {});
run_result run_dskport_format_with(const process_options& options, const std::vector<std::string>& args);

} // namespace qltest
