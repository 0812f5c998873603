// dskport-check: finds where the map, the header and the directory tree of a
// QL floppy disagree, as an interrupted write can leave them, and with -f heals
// what it can without discarding data.

#include "check/check.hpp"
#include "cli/platform.hpp"
#include "cli/tool_options.hpp"
#include "disk/layouts.hpp"
#include "drive/host_drive.hpp"
#include "version.hpp"

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

constexpr const char* program = "dskport-check";
const tool_usage usage{program, "[-f] PATH", check_usage};

struct check_options {
    bool repair = false;
    bool help = false;
    std::string path;
};

void print_help(std::ostream& to)
{
    print_usage_line(to, usage);
    print(to,
          "\nChecks the QL floppy disk image or device PATH: the free count, the block\n"
          "map and the directory tree against each other, one line per problem.\n\n"
          "  -f   repair what can be repaired without discarding data\n"
          "  -h   show this help\n\n"
          "Exit status: 0 no problem, 1 problems found and all repaired, 4 problems\n"
          "left, 8 the disk could not be opened, read or written, 16 a usage error.\n\n"
          "%s from dskport version %s\n",
          program, version_text);
}

check_options parse_check_options(std::span<const std::string_view> args, const console& con)
{
    check_options opts;
    const tool_command_line line = walk_tool_options(
        args, "",
        [&](char letter, std::string_view) {
            if (letter != 'f') usage_error(con, usage, std::string("unknown option -") + letter);
            opts.repair = true;
        },
        [](char) {});
    opts.help = line.help;
    if (opts.help) return opts;
    opts.path = only_path(con, usage, line);
    return opts;
}

int run_check(std::span<const std::string_view> args, const console& con)
{
    try {
        const check_options opts = parse_check_options(args, con);
        if (opts.help) {
            print_help(con.out);
            return end_of_run(con, check_clean, check_failed);
        }
        host_path opened = open_host_path(opts.path, opts.repair, geometry_for_size);
        if (opened.in_use) fail(con, check_failed, "%s: %s is in use by another program\n", program, opts.path.c_str());
        if (!opened.unit)
            fail(con, check_failed, "%s: cannot open %s: %s\n", program, opts.path.c_str(), opened.problem.c_str());
        return end_of_run(con, check_disk(*opened.unit, opts.repair, con), check_failed);
    } catch (const run_ended& end) {
        return end_of_run(con, end.code, check_failed);
    }
}

} // namespace
} // namespace dskport

int main(int argc, char** argv)
{
    using namespace dskport;
    const console con = prepare_console();
    const std::vector<std::string_view> args(argv, argv + argc);
    return run_check(args, con);
}
