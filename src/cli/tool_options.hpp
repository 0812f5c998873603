#pragma once
// The command line of the tools beside dskport (dskport-format, dskport-check),
// in the usual style of Unix tools: options may be grouped (-fH), a value may
// follow its letter directly (-lWORK) or come as the next argument (-l WORK),
// -h and --help ask for help, --version for the version, a long option that
// the tool knows takes its value after "=" or as the next argument
// (--picture=F, --picture F), "--" ends the options, and every other argument
// is a path.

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

// The long options that a tool knows (--NAME, other than --help and
// --version) each take a value: `known` says which names (without the dashes)
// it knows, `take` is called with each and its value, `no_value` for one whose
// value is missing or empty, and must not return.
struct long_value_options {
    std::function<bool(std::string_view name)> known = [](std::string_view) { return false; };
    std::function<void(std::string_view name, std::string_view value)> take;
    std::function<void(std::string_view name)> no_value;
};

// What the walk hands its caller: every option letter, with its value for the
// letters in `value_letters` (empty for the others); a value letter that ends
// the command line; the long options that the tool knows; any other long
// option (--name), whole. `no_value` and `unknown_long` must not return.
struct tool_option_calls {
    std::function<void(char letter, std::string_view value)> take;
    std::function<void(char letter)> no_value;
    std::function<void(std::string_view option)> unknown_long;
    long_value_options long_options{};
};

tool_command_line walk_tool_options(std::span<const std::string_view> args, std::string_view value_letters,
                                    const tool_option_calls& calls);

// The one path that the tool works on; a usage error when there is none or more.
std::string_view only_path(const tool_usage& usage, std::span<const std::string_view> paths);

} // namespace dskport
