// dskport-check: finds where the map, the header and the directory tree of a
// QL floppy disagree, as an interrupted write can leave them, and with -f heals
// what it can without discarding data.

#include "check/check.hpp"
#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "drive/container_backing.hpp"
#include "drive/host_drive.hpp"
#include "fileops/damage_picture.hpp"
#include "fileops/mapfile.hpp"
#include "fileops/whole_file.hpp"
#include "media/media.hpp"

#include <array>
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

// Turns the command line into one check_options, opens the path it names and hands the open medium
// to the check that suits it: cartridge, container, plain floppy, or rescued floppy image with its
// mapfile. The check_tool table at the end gives run_tool the functions for options, paths and the
// run itself. check() relies on take_paths having filled in the path and refused a picture without
// a mapfile. Failures carry a failure_kind, from which check_exit_code picks the exit status.
constexpr const char* program = "dskport-check";

// An optional left empty means that the option was not given, so an empty file name still counts
// as given.
struct check_options {
    bool repair = false;
    std::optional<std::string> mapfile;
    std::optional<std::string> picture;
    std::string path;
};

// A repeated -m replaces the earlier mapfile. An unknown letter returns false and leaves the
// options untouched; a letter that takes a value must also stand in value_letters of check_tool.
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
    // With an error_code this test does not throw: a path that cannot be examined counts as no
    // folder, and the open below then reports it.
    if (std::filesystem::is_directory(path, ec))
        fail(failure_kind::host_path_unusable, "%s: cannot read %s: %s\n", program, path.c_str(),
             std::strerror(EISDIR));
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    // Inserting an empty file sets the fail state of text, not of in, so an empty mapfile passes
    // the test below and comes back as an empty string.
    if (in) text << in.rdbuf();
    if (!in || in.bad())
        fail(failure_kind::host_path_unusable, "%s: cannot read %s: %s\n", program, path.c_str(), std::strerror(errno));
    return text.str();
}

void take_picture(check_options& opts, const tool_usage&, std::string_view value) { opts.picture = std::string(value); }

constexpr std::array<long_option<check_options>, 1> long_options{{{"picture", take_picture}}};

// What the mapfile says of each sector of the image.
std::vector<block_status> mapfile_statuses(const std::string& path, image_geometry geometry)
{
    disk_mapfile read = read_disk_mapfile(read_mapfile_text(path), geometry.bytes(), path, "the image");
    if (!read.map) fail(failure_kind::host_path_unusable, "%s: %s\n", program, read.problem.c_str());
    // A member of a local is not moved by a plain return; without std::move the whole vector would
    // be copied.
    return std::move(read.sectors);
}

void take_paths(check_options& opts, const tool_usage& usage, std::span<const std::string_view> paths)
{
    // The path is set first because the loop below compares the picture with it.
    opts.path = only_path(usage, paths);
    if (opts.picture && !opts.mapfile) usage_error(usage, "--picture needs -m MAPFILE");
    // Reading *opts.mapfile here relies on the refusal just above. Both the picture's own path and
    // the one that fresh_path_of derives from it are compared with each input, so that drawing
    // cannot overwrite the image or its mapfile.
    if (opts.picture)
        for (const std::string& other : {opts.path, *opts.mapfile})
            if (same_file(*opts.picture, other) || same_file(fresh_path_of(*opts.picture), other))
                usage_error(usage, "--picture must name a file other than PATH and MAPFILE");
}

// The order of the tests matters: cartridges and containers are sent off first, so what follows
// deals with a floppy and its geometry.
int check(const check_options& opts, const console& con)
{
    // The repair flag also asks for write access, so a check without -f opens the path for reading
    // only.
    host_path opened = open_host_path(opts.path, opts.repair, backing_with_cartridges);
    if (opened.in_use)
        fail(failure_kind::drive_in_use, "%s: %s is in use by another program\n", program, opts.path.c_str());
    if (!opened.unit)
        fail(failure_kind::drive_unusable, "%s: cannot open %s: %s\n", program, opts.path.c_str(),
             opened.problem.c_str());
    // A drive of records is a microdrive cartridge's.
    if (records_in(*opened.unit) != nullptr) {
        // A usage failure even this late: the kind of medium is known only once it is open, and
        // check_exit_code still answers check_usage.
        if (opts.mapfile)
            fail(failure_kind::usage, "%s: -m takes a rescued floppy image; %s is a microdrive cartridge\n", program,
                 opts.path.c_str());
        return check_cartridge_disk(*opened.unit, opts.repair, con);
    }
    // A backing without tracks is a QXL.WIN container's.
    if (!opened.unit->layout().tracks) {
        if (opts.mapfile)
            fail(failure_kind::usage, "%s: -m takes a rescued floppy image; %s is a QXL.WIN container\n", program,
                 opts.path.c_str());
        return check_container_disk(*opened.unit, opts.repair, con);
    }
    if (!opts.mapfile) return check_disk(*opened.unit, opts.repair, con);
    const std::vector<block_status> statuses = mapfile_statuses(*opts.mapfile, opened.geometry);
    // Drawn before the check, whose repair may change the image: a picture
    // that cannot be written leaves the image as it was.
    if (opts.picture)
        write_whole_file(*opts.picture, rescued_image_picture(*opened.unit, opened.geometry, statuses), false, program);
    // The two tests sort each sector three ways. A finished one passes only the first, a
    // bad_sector one passes neither, and one with any other status passes only the second. A
    // sector past the end of the statuses counts with the last group: with 1440 statuses, sector
    // 1440 fails the first test and passes the second.
    return check_damaged_disk(
        *opened.unit, opened.geometry,
        [&](std::size_t s) { return s < statuses.size() && statuses[s] == block_status::finished; },
        [&](std::size_t s) {
            return s >= statuses.size() ||
                   (statuses[s] != block_status::finished && statuses[s] != block_status::bad_sector);
        },
        opts.repair, {.image = opts.path, .mapfile = *opts.mapfile}, con);
}

const tool<check_options> check_tool{
    .usage = {program, "[-f] [-m MAPFILE [--picture FILE]] PATH"},
    .help = "\nChecks PATH, a QL floppy image or device, a QXL.WIN container or a\n"
            "microdrive cartridge: the free count, the block map and the directory tree\n"
            "against each other, one line per problem.\n\n"
            "  -f           repair what can be repaired without discarding data\n"
            "  -m MAPFILE   PATH is a rescued image: first say what was lost, file by\n"
            "               file, and take the sectors that the GNU ddrescue mapfile\n"
            "               MAPFILE does not mark finished as unreadable\n"
            "  --picture FILE\n"
            "               with -m, first draw the disk into the SVG file FILE: a cell\n"
            "               per sector, coloured rescued, bad, unread, not tried or free\n"
            "               space\n"
            "  -h, --help   show this help\n"
            "  --version    show the version\n\n"
            "Exit status: 0 no problem, 1 problems found and all repaired, 4 problems\n"
            "left, 8 the disk could not be opened, read or written, 16 a usage error.\n\n",
    .value_letters = "m",
    .take_option = take_option,
    .take_paths = take_paths,
    .run = check,
    .exit_code = check_exit_code,
    .long_options = long_options,
};

} // namespace
} // namespace dskport

int main(int argc, char** argv) { return dskport::run_tool(dskport::check_tool, argc, argv); }
