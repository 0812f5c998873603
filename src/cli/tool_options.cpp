/*
 * Walks a tool's command line once, left to right, handing options to the caller's callbacks as
 * they are met and collecting paths, help and version requests in the result. Long options are
 * tried before an argument is read as a cluster of letters. Bad input is reported through
 * callbacks or usage_error, which end the walk by not returning.
 */
#include "cli/tool_options.hpp"

#include "console/console.hpp"

namespace dskport {

namespace {

std::string usage_line(const tool_usage& usage) { return formatted("Usage: %s %s\n", usage.program, usage.synopsis); }

// Takes args[i] when it is a long option that the tool knows, with its value
// (i then at the value's argument); false for any other argument.
bool took_long_option(std::span<const std::string_view> args, std::size_t& i, const long_value_options& options)
{
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) return false;
    const std::size_t equals = arg.find('=');
    // For "--picture=a.svg" the equals sign is at 9, so the name is the 7 characters from 2;
    // without one, npos takes the rest.
    const std::string_view name = arg.substr(2, equals == std::string_view::npos ? equals : equals - 2);
    if (!options.known(name)) return false;
    std::string_view value;
    if (equals != std::string_view::npos)
        value = arg.substr(equals + 1);
    else if (i + 1 < args.size())
        value = args[++i];
    // Catches "--name=", an empty next argument and a missing one alike.
    if (value.empty()) options.no_value(name);
    options.take(name, value);
    return true;
}

} // namespace

void print_usage_line(std::ostream& to, const tool_usage& usage) { write_bytes(to, usage_line(usage)); }

void usage_error(const tool_usage& usage, const std::string& reason)
{
    fail(failure_kind::usage, "%s: %s\n%sTry '%s -h' for more information.\n", usage.program, reason.c_str(),
         usage_line(usage).c_str(), usage.program);
}

std::string_view only_path(const tool_usage& usage, std::span<const std::string_view> paths)
{
    if (paths.empty()) usage_error(usage, "no PATH given");
    if (paths.size() > 1) usage_error(usage, "more than one PATH given");
    return paths.front();
}

tool_command_line walk_tool_options(std::span<const std::string_view> args, std::string_view value_letters,
                                    const tool_option_calls& calls)
{
    tool_command_line line;
    bool options_ended = false;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        // A lone "-" and an empty argument count as paths, as does everything after "--".
        if (options_ended || arg.size() < 2 || arg[0] != '-') {
            line.paths.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            continue;
        }
        if (arg == "--help") {
            line.help = true;
            continue;
        }
        if (arg == "--version") {
            line.version = true;
            continue;
        }
        if (took_long_option(args, i, calls.long_options)) continue;
        // Must not return, or the loop below would read the second dash as a letter.
        if (arg.starts_with("--")) calls.unknown_long(arg);
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const char letter = arg[k];
            if (letter == 'h') {
                line.help = true;
                continue;
            }
            if (value_letters.find(letter) == std::string_view::npos) {
                calls.take(letter, {});
                continue;
            }
            // With "r" a value letter, "-ar5" takes a, then r with "5"; "-r 5" finds nothing left
            // here and uses the next argument.
            std::string_view value = arg.substr(k + 1);
            if (value.empty()) {
                // no_value must not return, since the next line would read past the last argument.
                if (i + 1 == args.size()) calls.no_value(letter);
                value = args[++i];
            }
            calls.take(letter, value);
            break;
        }
    }
    return line;
}

} // namespace dskport
