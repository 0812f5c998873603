#pragma once
// The skeleton that every program shares: the one try/catch of a run, the
// message of the failure that ends it printed once, the program's exit code for
// its kind, and standard output flushed and checked at the end. For the tools
// beside dskport, also the record of what a tool is (its name and synopsis, its
// help, its options, its run) that run_tool runs: a new tool is a record, and a
// main that hands it to run_tool.

#include "cli/tool_options.hpp"
#include "console/console.hpp"

#include <algorithm>
#include <functional>
#include <span>
#include <string_view>

namespace dskport {

// A program's exit code for a failure of this kind (exit_codes.hpp).
using exit_code_for = int (*)(failure_kind kind);

// Runs `body`, which returns the exit code of a run that ends without a
// failure. A failure that ends it is printed (report_failure) and answered
// with `exit_code`. Either way end_of_run then flushes standard output: a
// write there that failed at any time gives the code for output_lost.
int run_guarded(const console& con, exit_code_for exit_code, const std::function<int()>& body);

// A long option of a tool, --NAME VALUE or --NAME=VALUE: its name without the
// dashes, and how its value is taken into the options.
template <typename Options>
struct long_option {
    std::string_view name;
    void (*take)(Options& opts, const tool_usage& usage, std::string_view value);
};

template <typename Options>
struct tool {
    tool_usage usage;
    // What -h prints between the usage line and the footer that names the
    // version: from the blank line after the usage line to a blank line.
    const char* help;
    // The option letters that take a value.
    const char* value_letters;
    // Takes an option letter, with its value for a value letter, into the
    // options: false for a letter that the tool does not know.
    bool (*take_option)(Options& opts, const tool_usage& usage, char letter, std::string_view value);
    // Takes the paths once every option is in; a usage error when they do not fit.
    void (*take_paths)(Options& opts, const tool_usage& usage, std::span<const std::string_view> paths);
    // The run; its exit code when it ends without a failure.
    int (*run)(const Options& opts, const console& con);
    exit_code_for exit_code;
    // Its long options, each of which takes a value; most tools have none.
    std::span<const long_option<Options>> long_options{};
};

// The parts of run_tool that do not depend on a tool's options.
void print_tool_help(std::ostream& to, const tool_usage& usage, const char* help);
[[noreturn]] void unknown_option(const tool_usage& usage, char letter);
[[noreturn]] void unknown_long_option(const tool_usage& usage, std::string_view option);
[[noreturn]] void missing_value(const tool_usage& usage, char letter);
[[noreturn]] void missing_value(const tool_usage& usage, std::string_view long_name);
// "PROGRAM VERSION", the one project version: what every program's
// --version prints.
void print_version(std::ostream& to, const char* program);
// The exit code of every program after its help or its version.
inline constexpr int help_shown = 0;

// What the walk of the options is told of a tool's long options.
template <typename Options>
long_value_options long_options_of(const tool<Options>& t, Options& opts)
{
    const auto find = [&t](std::string_view name) {
        return std::find_if(t.long_options.begin(), t.long_options.end(),
                            [&](const long_option<Options>& o) { return o.name == name; });
    };
    return {.known = [find, &t](std::string_view name) { return find(name) != t.long_options.end(); },
            .take = [find, &opts, &t](std::string_view name,
                                      std::string_view value) { find(name)->take(opts, t.usage, value); },
            .no_value = [&t](std::string_view name) { missing_value(t.usage, name); }};
}

// The whole tool: the options walked (tool_options.hpp), the help or the
// version when asked for (the help when both are), else the paths and the run.
// args[0] is the program's name.
template <typename Options>
int run_tool(const tool<Options>& t, std::span<const std::string_view> args, const console& con)
{
    return run_guarded(con, t.exit_code, [&] {
        Options opts{};
        const tool_command_line line =
            walk_tool_options(args, t.value_letters,
                              {.take =
                                   [&](char letter, std::string_view value) {
                                       if (!t.take_option(opts, t.usage, letter, value))
                                           unknown_option(t.usage, letter);
                                   },
                               .no_value = [&](char letter) { missing_value(t.usage, letter); },
                               .unknown_long = [&](std::string_view option) { unknown_long_option(t.usage, option); },
                               .long_options = long_options_of(t, opts)});
        if (line.help) {
            print_tool_help(con.out, t.usage, t.help);
            return help_shown;
        }
        if (line.version) {
            print_version(con.out, t.usage.program);
            return help_shown;
        }
        t.take_paths(opts, t.usage, line.paths);
        return t.run(opts, con);
    });
}

// What main does: the host's console made ready (prepare_console), and the
// program run with the arguments as views; returns its exit code.
using program_run = std::function<int(std::span<const std::string_view> args, const console& con)>;
int run_main(int argc, char** argv, const program_run& program);

template <typename Options>
int run_tool(const tool<Options>& t, int argc, char** argv)
{
    return run_main(argc, argv,
                    [&](std::span<const std::string_view> args, const console& con) { return run_tool(t, args, con); });
}

} // namespace dskport
