/*
 * Turns a program body into an exit code: a failure thrown inside it is caught in one place,
 * printed and mapped to a code. The usage errors raised here are such failures, so they take the
 * same path. run_main prepares the console before the program sees its arguments.
 */
#include "cli/runner.hpp"

#include "cli/platform.hpp"
#include "version.hpp"

#include <string>
#include <vector>

namespace dskport {

int run_guarded(const console& con, exit_code_for exit_code, const std::function<int()>& body)
{
    int code = 0;
    try {
        code = body();
    } catch (const failure& f) {
        report_failure(con, f);
        code = exit_code(f.kind);
    }
    // Outside the try block, so output is flushed and checked after a failure as well as after a
    // normal end.
    return end_of_run(con, code, exit_code(failure_kind::output_lost));
}

void print_tool_help(std::ostream& to, const tool_usage& usage, const char* help)
{
    print_usage_line(to, usage);
    write_bytes(to, help);
    print(to, "%s from dskport version %s\n", usage.program, version_text);
}

void unknown_option(const tool_usage& usage, char letter)
{
    // Starts from a std::string because adding a char to a bare literal would move the pointer,
    // not append.
    usage_error(usage, std::string("unknown option -") + letter);
}

void unknown_long_option(const tool_usage& usage, std::string_view option)
{
    usage_error(usage, "unknown option " + std::string(option));
}

void print_version(std::ostream& to, const char* program) { print(to, "%s %s\n", program, version_text); }

void missing_value(const tool_usage& usage, char letter)
{
    usage_error(usage, std::string("option -") + letter + " needs a value");
}

void missing_value(const tool_usage& usage, std::string_view long_name)
{
    usage_error(usage, "option --" + std::string(long_name) + " needs a value");
}

int run_main(int argc, char** argv, const program_run& program)
{
    const console con = prepare_console();
    // Views into argv, which outlasts the run.
    const std::vector<std::string_view> args(argv, argv + argc);
    return program(args, con);
}

} // namespace dskport
