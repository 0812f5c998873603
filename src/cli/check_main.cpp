// dskport-check: finds where the map, the header and the directory tree of a
// QL floppy disagree, as an interrupted write can leave them, and with -f heals
// what it can without discarding data.

#include "check/check.hpp"
#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "disk/layouts.hpp"
#include "drive/host_drive.hpp"

#include <span>
#include <string>
#include <string_view>

namespace dskport {
namespace {

constexpr const char* program = "dskport-check";

struct check_options {
    bool repair = false;
    std::string path;
};

bool take_option(check_options& opts, const tool_usage&, char letter, std::string_view)
{
    if (letter != 'f') return false;
    opts.repair = true;
    return true;
}

void take_paths(check_options& opts, const tool_usage& usage, std::span<const std::string_view> paths)
{
    opts.path = only_path(usage, paths);
}

int check(const check_options& opts, const console& con)
{
    host_path opened = open_host_path(opts.path, opts.repair, geometry_for_size);
    if (opened.in_use)
        fail(failure_kind::drive_in_use, "%s: %s is in use by another program\n", program, opts.path.c_str());
    if (!opened.unit)
        fail(failure_kind::drive_unusable, "%s: cannot open %s: %s\n", program, opts.path.c_str(),
             opened.problem.c_str());
    return check_disk(*opened.unit, opts.repair, con);
}

const tool<check_options> check_tool{
    .usage = {program, "[-f] PATH"},
    .help = "\nChecks the QL floppy disk image or device PATH: the free count, the block\n"
            "map and the directory tree against each other, one line per problem.\n\n"
            "  -f   repair what can be repaired without discarding data\n"
            "  -h   show this help\n\n"
            "Exit status: 0 no problem, 1 problems found and all repaired, 4 problems\n"
            "left, 8 the disk could not be opened, read or written, 16 a usage error.\n\n",
    .value_letters = "",
    .take_option = take_option,
    .take_paths = take_paths,
    .run = check,
    .exit_code = check_exit_code,
};

} // namespace
} // namespace dskport

int main(int argc, char** argv) { return dskport::run_tool(dskport::check_tool, argc, argv); }
