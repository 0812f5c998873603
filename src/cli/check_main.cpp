// dskport-check: finds where the map, the header and the directory tree of a
// QL floppy disagree, as an interrupted write can leave them, and with -f heals
// what it can without discarding data.

#include "check/check.hpp"
#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "disk/layouts.hpp"
#include "drive/host_drive.hpp"
#include "fileops/mapfile.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <vector>

#include <span>
#include <string>
#include <string_view>

namespace dskport {
namespace {

constexpr const char* program = "dskport-check";

struct check_options {
    bool repair = false;
    std::optional<std::string> mapfile;
    std::string path;
};

bool take_option(check_options& opts, const tool_usage&, char letter, std::string_view value)
{
    switch (letter) {
    case 'f': opts.repair = true; return true;
    case 'm': opts.mapfile = std::string(value); return true;
    default: return false;
    }
}

// The mapfile's text, whole.
std::string read_mapfile_text(const std::string& path)
{
    // A folder opens as a stream on some hosts, and reads as nothing.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        fail(failure_kind::host_path_unusable, "%s: cannot read %s: %s\n", program, path.c_str(),
             std::strerror(EISDIR));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    if (in) text << in.rdbuf();
    if (!in || in.bad())
        fail(failure_kind::host_path_unusable, "%s: cannot read %s: %s\n", program, path.c_str(), std::strerror(errno));
    return text.str();
}

// Which sectors of the image the mapfile says were read.
std::vector<bool> sectors_read(const std::string& path, image_geometry geometry)
{
    const mapfile_reading read = read_mapfile(read_mapfile_text(path));
    if (!read.map)
        fail(failure_kind::host_path_unusable, "%s: %s is no mapfile: %s\n", program, path.c_str(),
             read.problem.c_str());
    const std::vector<mapfile_block>& blocks = read.map->blocks;
    if (!blocks.empty() && blocks.back().pos + blocks.back().size > geometry.bytes())
        fail(failure_kind::host_path_unusable, "%s: %s covers %s bytes, more than the %s of the image\n", program,
             path.c_str(), std::to_string(blocks.back().pos + blocks.back().size).c_str(),
             std::to_string(geometry.bytes()).c_str());
    const std::vector<block_status> statuses = sector_statuses(*read.map, geometry.sectors());
    std::vector<bool> finished(statuses.size());
    for (std::size_t s = 0; s < statuses.size(); ++s) finished[s] = statuses[s] == block_status::finished;
    return finished;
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
    if (!opts.mapfile) return check_disk(*opened.unit, opts.repair, con);
    const std::vector<bool> finished = sectors_read(*opts.mapfile, opened.geometry);
    return check_damaged_disk(
        *opened.unit, opened.geometry, [&](std::size_t s) { return s < finished.size() && finished[s]; }, opts.repair,
        {.image = opts.path, .mapfile = *opts.mapfile}, con);
}

const tool<check_options> check_tool{
    .usage = {program, "[-f] [-m MAPFILE] PATH"},
    .help = "\nChecks the QL floppy disk image or device PATH: the free count, the block\n"
            "map and the directory tree against each other, one line per problem.\n\n"
            "  -f           repair what can be repaired without discarding data\n"
            "  -m MAPFILE   PATH is a rescued image: first say what was lost, file by\n"
            "               file, and take the sectors that the GNU ddrescue mapfile\n"
            "               MAPFILE does not mark finished as unreadable\n"
            "  -h, --help   show this help\n"
            "  --version    show the version\n\n"
            "Exit status: 0 no problem, 1 problems found and all repaired, 4 problems\n"
            "left, 8 the disk could not be opened, read or written, 16 a usage error.\n\n",
    .value_letters = "m",
    .take_option = take_option,
    .take_paths = take_paths,
    .run = check,
    .exit_code = check_exit_code,
};

} // namespace
} // namespace dskport

int main(int argc, char** argv) { return dskport::run_tool(dskport::check_tool, argc, argv); }
