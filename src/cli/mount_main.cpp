// dskport-mount: a QL floppy disk image or device as a folder of host files,
// through FUSE, so that every program on the PC reads and writes it.

#include "check/check.hpp"
#include "cli/platform.hpp"
#include "cli/tool_options.hpp"
#include "disk/layouts.hpp"
#include "drive/host_drive.hpp"
#include "mount/fuse_adapter.hpp"
#include "mount/mounted_volume.hpp"
#include "version.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

namespace dskport {
namespace {

constexpr const char* program = "dskport-mount";
constexpr int mount_failed = 1;
const tool_usage usage{program, "[-r] [-f] IMAGE MOUNTPOINT", mount_failed};

struct mount_options {
    bool read_only = false;
    bool foreground = false;
    bool help = false;
    std::string image;
    std::string mountpoint;
};

void print_help(std::ostream& to)
{
    print_usage_line(to, usage);
    print(to,
          "\nMakes the QL floppy disk image or device IMAGE the folder MOUNTPOINT:\n"
          "its files and subdirectories as host files and folders, the QL file\n"
          "type and dataspace as the extended attributes user.ql.type,\n"
          "user.ql.dataspace and user.ql.header. Unmount with fusermount3 -u.\n\n"
          "  -r   read-only\n"
          "  -f   stay in the foreground\n"
          "  -h   show this help\n\n"
          "%s from dskport version %s\n",
          program, version_text);
}

mount_options parse_mount_options(std::span<const std::string_view> args, const console& con)
{
    mount_options opts;
    const tool_command_line line = walk_tool_options(
        args, "",
        [&](char letter, std::string_view) {
            switch (letter) {
            case 'r': opts.read_only = true; break;
            case 'f': opts.foreground = true; break;
            default: usage_error(con, usage, std::string("unknown option -") + letter);
            }
        },
        [](char) {});
    opts.help = line.help;
    if (opts.help) return opts;
    if (line.paths.size() < 2) usage_error(con, usage, "IMAGE and MOUNTPOINT are needed");
    if (line.paths.size() > 2) usage_error(con, usage, "more than IMAGE and MOUNTPOINT given");
    opts.image = line.paths[0];
    opts.mountpoint = line.paths[1];
    return opts;
}

// The mountpoint as an absolute path: the server leaves its working directory
// once in the background, and unmounts by this name at the end.
std::string absolute_mountpoint(const console& con, const std::string& mountpoint)
{
    struct stat st {};
    if (::stat(mountpoint.c_str(), &st) != 0)
        fail(con, mount_failed, "%s: cannot mount on %s: %s\n", program, mountpoint.c_str(), std::strerror(errno));
    if (!S_ISDIR(st.st_mode))
        fail(con, mount_failed, "%s: cannot mount on %s: %s\n", program, mountpoint.c_str(), std::strerror(ENOTDIR));
    char resolved[PATH_MAX];
    if (::realpath(mountpoint.c_str(), resolved) == nullptr)
        fail(con, mount_failed, "%s: cannot mount on %s: %s\n", program, mountpoint.c_str(), std::strerror(errno));
    return resolved;
}

// The check of dskport-check, quietly: a disk with problems is not written
// (its problems listed on standard error), one that cannot be read at all is
// not mounted.
void check_before_mounting(drive& unit, const mount_options& opts, bool writable, const console& con)
{
    std::ostringstream found;
    std::ostringstream messages;
    const console quiet{found, messages};
    const int checked = check_disk(unit, false, quiet);
    if (checked == check_failed) {
        write_bytes(con.err, messages.str());
        fail(con, mount_failed, "%s: cannot read %s as a QL disk\n", program, opts.image.c_str());
    }
    if (checked != check_clean && writable) {
        write_bytes(con.err, found.str());
        fail(con, mount_failed, "%s: %s has problems; run dskport-check -f first, or mount it with -r\n", program,
             opts.image.c_str());
    }
}

int run_mount(std::span<const std::string_view> args, const console& con)
{
    try {
        const mount_options opts = parse_mount_options(args, con);
        if (opts.help) {
            print_help(con.out);
            return end_of_run(con, 0);
        }
        const std::string mountpoint = absolute_mountpoint(con, opts.mountpoint);
        // Held for the whole mount: shared while read-only, exclusive while
        // writable. A second mount of the image fails at once.
        host_path opened = open_host_path(opts.image, !opts.read_only, geometry_for_size, lock_wait::none);
        if (opened.in_use)
            fail(con, mount_failed, "%s: %s is in use by another program (mounted already?)\n", program,
                 opts.image.c_str());
        if (!opened.unit)
            fail(con, mount_failed, "%s: cannot open %s: %s\n", program, opts.image.c_str(), opened.problem.c_str());
        const bool writable = !opts.read_only && opened.writable;
        if (!opts.read_only && !writable)
            print(con.err, "%s: %s is write-protected; mounting it read-only\n", program, opts.image.c_str());
        check_before_mounting(*opened.unit, opts, writable, con);
        mounted_volume vol(*opened.unit, writable, con);
        return end_of_run(con, serve_fuse(vol, {mountpoint, program, opts.foreground}));
    } catch (const run_ended& end) {
        return end_of_run(con, end.code);
    }
}

} // namespace
} // namespace dskport

int main(int argc, char** argv)
{
    using namespace dskport;
    const console con = prepare_console();
    const std::vector<std::string_view> args(argv, argv + argc);
    return run_mount(args, con);
}
