// dskport-copy: whole QL disks, their files and directories copied to and from
// host folders, zip files and the other drive, with every file's QL header.

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "console/stop_signal.hpp"
#include "copy/copy_run.hpp"
#include "drive/host_drive.hpp"
#include "media/media.hpp"

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dskport {
namespace {

// Collects sources, a destination and flags into copy_options, then lets run_copy do the copying.
// run_copy gets two things from here: a way to open each disk it needs, through open_disk, and a
// pair of hooks by which Ctrl-C can end the run between files. The copy_tool table at the end ties
// the parsing functions and copy() to run_tool, and copy_exit_code gives usage errors a status
// apart from other failures.
constexpr const char* program = "dskport-copy";

// Neither letter takes a value, in keeping with the empty value_letters below, so that parameter
// stays unnamed. An unknown letter returns false and changes nothing.
bool take_option(copy_options& opts, const tool_usage&, char letter, std::string_view)
{
    switch (letter) {
    case 'o': opts.overwrite = true; return true;
    case 'H': opts.every_header = true; return true;
    default: return false;
    }
}

// The last path is the destination and those before it are sources, in the order given: of a:, b:
// and out/, the first two are sources.
void take_paths(copy_options& opts, const tool_usage& usage, std::span<const std::string_view> paths)
{
    // This must come before the subtraction below, which would wrap round to a huge count for an
    // empty list.
    if (paths.size() < 2) usage_error(usage, "SOURCE and DEST are needed");
    for (const std::string_view source : paths.first(paths.size() - 1)) opts.sources.emplace_back(source);
    opts.destination = paths.back();
}

// A drive as dskport opens it; an image named by its path fails, naming it,
// when it cannot be opened.
std::unique_ptr<drive> open_disk(const copy_endpoint& disk, bool writable, const console& con)
{
    // An empty image name marks an endpoint given as a drive; that case leaves its failures to
    // open_host_drive, while an image's are reported here.
    if (disk.image.empty()) return open_host_drive(disk.drive, writable, backing_with_cartridges, con);
    host_path opened = open_host_path(disk.image, writable, backing_with_cartridges);
    // Tested before the missing unit, so that a busy image gets its own message and failure kind;
    // copy_exit_code gives both the same status.
    if (opened.in_use) fail(failure_kind::drive_in_use, "%s is in use by another program\n", disk.image.c_str());
    if (!opened.unit)
        fail(failure_kind::drive_unusable, "cannot open %s: %s\n", disk.image.c_str(), opened.problem.c_str());
    // The unit is a member of a local and a unique_ptr, which cannot be copied, so ownership has
    // to be moved out explicitly.
    return std::move(opened.unit);
}

int copy(const copy_options& opts, const console& con)
{
    // Ctrl-C stops the copy after the file in hand, from its first file on.
    std::optional<stop_on_signals> stop;
    // The options arrive const, so the hooks go into a copy.
    copy_options run = opts;
    // The stop object is made only when begin is called, and until then nothing here handles the
    // signals. The begin hook holds a reference to the local above, which therefore has to outlive
    // run_copy; leaving this function destroys it.
    run.stop = {.begin = [&] { stop.emplace(); }, .asked = [] { return stop_on_signals::asked(); }};
    // The opener adds the console to what run_copy passes, the endpoint and whether it will be
    // written. It refers to con, so it must not be kept beyond this call.
    return run_copy(run, con, [&](const copy_endpoint& disk, bool writable) { return open_disk(disk, writable, con); });
}

const tool<copy_options> copy_tool{
    .usage = {program, "[-o] [-H] SOURCE... DEST"},
    .help = "\nCopies files, directories and whole disks between QL disks and host folders\n"
            "or zip files, with each file's QL header. A QL disk is a floppy or its image,\n"
            "a QXL.WIN container or, as SOURCE only, a microdrive cartridge (.mdv).\n"
            "SOURCE and DEST are each one of:\n\n"
            "  a: b:           a whole QL disk (drives as dskport's: DSKPORT_A, DSKPORT_B)\n"
            "  IMAGE:          the QL disk in the image file IMAGE (games.img:)\n"
            "  a:NAME          the file or directory of that whole QL name, or of that\n"
            "  IMAGE:NAME      path in the tree as folders (games/chess_exe); in a\n"
            "                  SOURCE with wildcards too ('a:*_exe', 'a:games/*')\n"
            "  FOLDER/         a host folder; as SOURCE, FOLDER/ copies what it holds,\n"
            "                  and FOLDER (no '/') the folder itself, made inside DEST\n"
            "                  (a:games/ and a:games alike)\n"
            "  FILE            a host file\n"
            "  FILE.zip        a zip file, as the QL's own Zip and UnZip make and read it\n"
            "  -               as DEST, standard output, for one file of a disk\n\n"
            "One side is a QL disk. Into a folder, a file that is not plain data gets\n"
            "the 30-byte emulator header; from a folder, the emulator header, the XTcc\n"
            "trailer and the SFA header are read. Ctrl-C stops the copy after the file\n"
            "in hand.\n\n"
            "  -o          replace what exists of the same name\n"
            "  -H          into a folder, give every file the emulator header\n"
            "  -h, --help  show this help\n"
            "  --version   show the version\n\n"
            "Exit status: 0 all copied, 1 something not copied, 2 a usage error.\n\n",
    .value_letters = "",
    .take_option = take_option,
    .take_paths = take_paths,
    .run = copy,
    .exit_code = copy_exit_code,
};

} // namespace
} // namespace dskport

int main(int argc, char** argv) { return dskport::run_tool(dskport::copy_tool, argc, argv); }
