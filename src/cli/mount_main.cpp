// dskport-mount: a QL floppy disk image or device as a folder of host files,
// through FUSE, so that every program on the PC reads and writes it.

#include "check/find.hpp"
#include "check/problems.hpp"
#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "drive/host_drive.hpp"
#include "floppy/tree.hpp"
#include "media/media.hpp"
#include "media/open_medium.hpp"
#include "mount/fuse_adapter.hpp"
#include "mount/mounted_volume.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace dskport {
namespace {

constexpr const char* program = "dskport-mount";

struct mount_options {
    bool read_only = false;
    bool foreground = false;
    std::string image;
    std::string mountpoint;
};

bool take_option(mount_options& opts, const tool_usage&, char letter, std::string_view)
{
    switch (letter) {
    case 'r': opts.read_only = true; return true;
    case 'f': opts.foreground = true; return true;
    default: return false;
    }
}

void take_paths(mount_options& opts, const tool_usage& usage, std::span<const std::string_view> paths)
{
    if (paths.size() < 2) usage_error(usage, "IMAGE and MOUNTPOINT are needed");
    if (paths.size() > 2) usage_error(usage, "more than IMAGE and MOUNTPOINT given");
    opts.image = paths[0];
    opts.mountpoint = paths[1];
}

[[noreturn]] void cannot_mount_on(const std::string& mountpoint, int error)
{
    fail(failure_kind::host_path_unusable, "%s: cannot mount on %s: %s\n", program, mountpoint.c_str(),
         std::strerror(error));
}

// The mountpoint as an absolute path: the server leaves its working directory
// once in the background, and unmounts by this name at the end.
std::string absolute_mountpoint(const std::string& mountpoint)
{
    struct stat st {};
    if (::stat(mountpoint.c_str(), &st) != 0) cannot_mount_on(mountpoint, errno);
    if (!S_ISDIR(st.st_mode)) cannot_mount_on(mountpoint, ENOTDIR);
    char resolved[PATH_MAX];
    if (::realpath(mountpoint.c_str(), resolved) == nullptr) cannot_mount_on(mountpoint, errno);
    return resolved;
}

// What the check of dskport-check finds, quietly: its lines, whether only
// leftovers (is_leftover), and why a directory block could not be read.
struct mount_findings {
    std::string lines;
    bool only_leftovers = true;
    std::string unread;
};

// A mount that would write stops at a damaged sector table as the check does,
// which then finds the table alone; a read-only one reads through it as its
// folder will, so that a disk it cannot read is refused here.
mount_findings examine(drive& unit, const console& quiet, bool writable)
{
    volume vol(unit, 0, quiet);
    open_volume(vol, {}, unreadable_directories::go_on_unless_a_root_block_is_lost,
                writable ? damaged_table::stop : damaged_table::read_through);
    mount_findings findings;
    for (const problem& p : find_problems(vol)) {
        findings.lines += line_of(p) + "\n";
        if (!is_leftover(p.code)) findings.only_leftovers = false;
    }
    findings.unread = unread_directory_problem(vol);
    return findings;
}

std::string_view medium_name(medium_kind kind)
{
    switch (kind) {
    case medium_kind::floppy: return "QL floppy";
    case medium_kind::qxl_win: return "QXL.WIN container";
    case medium_kind::cartridge: return "microdrive cartridge";
    }
    return "QL medium";
}

// A QXL.WIN container or a microdrive cartridge: opened as dskport opens it,
// quietly, so that one that cannot be read is refused here with its
// messages; served read-only, said so when a writable mount was asked for.
bool open_read_only(drive& unit, const mount_options& opts, bool writable, const console& con)
{
    std::ostringstream said;
    std::ostringstream messages;
    const console quiet{.out = said, .err = messages};
    std::unique_ptr<medium> opened;
    try {
        opened = open_medium(unit, 0, quiet, {}, false);
    } catch (const failure& f) {
        report_failure(quiet, f);
        write_bytes(con.err, messages.str());
        fail(f.kind, "%s: cannot read %s as a QL disk\n", program, opts.image.c_str());
    }
    if (writable)
        print(con.err, "%s: %s is a %s, which the mount does not write yet; mounting it read-only\n", program,
              opts.image.c_str(), medium_name(opened->kind()).data());
    return false;
}

// The check of dskport-check, quietly: a disk with problems is not written
// (its problems listed on standard error), one that cannot be read at all is
// not mounted (with the messages of the check that failed). A disk with a
// directory block that cannot be read is mounted read-only, as a
// write-protected one is: what could be read of it is all there. A leftover
// number alone keeps it writable. Whether the mount stays writable.
bool check_before_mounting(drive& unit, const mount_options& opts, bool writable, const console& con)
{
    if (!unit.layout().tracks) return open_read_only(unit, opts, writable, con);
    std::ostringstream said;
    std::ostringstream messages;
    const console quiet{.out = said, .err = messages};
    mount_findings checked;
    try {
        checked = examine(unit, quiet, writable);
    } catch (const failure& f) {
        report_failure(quiet, f);
        write_bytes(con.err, messages.str());
        fail(f.kind, "%s: cannot read %s as a QL disk\n", program, opts.image.c_str());
    }
    if (!checked.unread.empty() && writable) {
        write_bytes(con.err,
                    std::string(program) + ": " + opts.image + ": " + checked.unread + "; mounting it read-only\n");
        return false;
    }
    if (!checked.only_leftovers && writable) {
        write_bytes(con.err, checked.lines);
        fail(failure_kind::refused, "%s: %s has problems; run dskport-check -f first, or mount it with -r\n", program,
             opts.image.c_str());
    }
    return writable;
}

// The image, held for the whole mount: shared while read-only, exclusive
// while writable. A second mount of the image fails at once.
host_path open_image(const mount_options& opts, bool writable)
{
    host_path opened = open_host_path(opts.image, writable, backing_with_cartridges, lock_wait::none);
    if (opened.in_use)
        fail(failure_kind::drive_in_use, "%s: %s is in use by another program (mounted already?)\n", program,
             opts.image.c_str());
    if (!opened.unit)
        fail(failure_kind::drive_unusable, "%s: cannot open %s: %s\n", program, opts.image.c_str(),
             opened.problem.c_str());
    return opened;
}

int mount_image(const mount_options& opts, const console& con)
{
    const std::string mountpoint = absolute_mountpoint(opts.mountpoint);
    host_path opened = open_image(opts, !opts.read_only);
    bool writable = !opts.read_only && opened.writable;
    if (!opts.read_only && !writable)
        print(con.err, "%s: %s is write-protected; mounting it read-only\n", program, opts.image.c_str());
    // Nothing but a floppy is written through the mount: another medium is
    // held as a read-only mount holds it, shared, so that dskport reads it
    // while it is mounted. The exclusive lock goes before the shared one is asked for.
    if (writable && !opened.unit->layout().tracks) {
        opened = host_path{};
        opened = open_image(opts, false);
    }
    writable = check_before_mounting(*opened.unit, opts, writable, con);
    mounted_volume vol(*opened.unit, writable, con);
    return serve_fuse(vol, {mountpoint, program, opts.foreground});
}

const tool<mount_options> mount_tool{
    .usage = {program, "[-r] [-f] IMAGE MOUNTPOINT"},
    .help = "\nMakes IMAGE, a QL floppy image or device, a QXL.WIN container or a\n"
            "microdrive cartridge, the folder MOUNTPOINT:\n"
            "its files and subdirectories as host files and folders, the QL file\n"
            "type and dataspace as the extended attributes user.ql.type,\n"
            "user.ql.dataspace and user.ql.header. Unmount with fusermount3 -u.\n"
            "A QXL.WIN container or a microdrive cartridge (.mdv) is mounted\n"
            "read-only.\n\n"
            "  -r          read-only\n"
            "  -f          stay in the foreground\n"
            "  -h, --help  show this help\n"
            "  --version   show the version\n\n",
    .value_letters = "",
    .take_option = take_option,
    .take_paths = take_paths,
    .run = mount_image,
    .exit_code = mount_exit_code,
};

} // namespace
} // namespace dskport

int main(int argc, char** argv) { return dskport::run_tool(dskport::mount_tool, argc, argv); }
