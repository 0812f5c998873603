#pragma once
// The command line of the tools beside dskport (dskport-format, dskport-check),
// in the usual style of Unix tools: options may be grouped (-fH), a value may
// follow its letter directly (-lWORK) or come as the next argument (-l WORK),
// -h and --help ask for help, --version for the version, "--" ends the
// options, and every other argument is a path.

#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

// Who a tool is on its usage lines: its name, and its one-line synopsis after
// "Usage: NAME ".
struct tool_usage {
    const char* program;
    const char* synopsis;
};

void print_usage_line(std::ostream& to, const tool_usage& usage);

// Fails (usage) with "NAME: REASON", the usage line and a pointer to -h, for
// standard error.
[[noreturn]] void usage_error(const tool_usage& usage, const std::string& reason);

struct tool_command_line {
    bool help = false;
    bool version = false;
    std::vector<std::string_view> paths;
};

// What the walk hands its caller: every option letter, with its value for the
// letters in `value_letters` (empty for the others); a value letter that ends
// the command line; a long option (--name) other than --help and --version,
// whole. The last two must not return.
struct tool_option_calls {
    std::function<void(char letter, std::string_view value)> take;
    std::function<void(char letter)> no_value;
    std::function<void(std::string_view option)> unknown_long;
};

tool_command_line walk_tool_options(std::span<const std::string_view> args, std::string_view value_letters,
                                    const tool_option_calls& calls);

// The one path that the tool works on; a usage error when there is none or more.
std::string_view only_path(const tool_usage& usage, std::span<const std::string_view> paths);

} // namespace dskport
