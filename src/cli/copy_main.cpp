// dskport-copy: whole QL disks, their files and directories copied to and from
// host folders, zip files and the other drive, with every file's QL header.

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "copy/copy_run.hpp"
#include "drive/host_drive.hpp"
#include "media/media.hpp"

#include <span>
#include <string>
#include <string_view>

namespace dskport {
namespace {

constexpr const char* program = "dskport-copy";

bool take_option(copy_options& opts, const tool_usage&, char letter, std::string_view)
{
    switch (letter) {
    case 'o': opts.overwrite = true; return true;
    case 'H': opts.every_header = true; return true;
    default: return false;
    }
}

void take_paths(copy_options& opts, const tool_usage& usage, std::span<const std::string_view> paths)
{
    if (paths.size() < 2) usage_error(usage, "SOURCE and DEST are needed");
    for (const std::string_view source : paths.first(paths.size() - 1)) opts.sources.emplace_back(source);
    opts.destination = paths.back();
}

int copy(const copy_options& opts, const console& con)
{
    return run_copy(opts, con, [&](std::uint16_t number, bool writable) {
        return open_host_drive(number, writable, backing_of, con);
    });
}

const tool<copy_options> copy_tool{
    .usage = {program, "[-o] [-H] SOURCE... DEST"},
    .help = "\nCopies files, directories and whole disks between QL disks and host folders\n"
            "or zip files, with each file's QL header. SOURCE and DEST are each one of:\n\n"
            "  a: b:           a whole QL disk (drives as dskport's: DSKPORT_A, DSKPORT_B)\n"
            "  a:NAME          the file or directory of that whole QL name\n"
            "  FOLDER/         a host folder (a folder named without the '/' is copied\n"
            "                  itself, with it only what it holds)\n"
            "  FILE            a host file\n"
            "  FILE.zip        a zip file, as the QL's own Zip and UnZip make and read it\n\n"
            "One side is a QL disk. Into a folder, a file that is not plain data gets\n"
            "the 30-byte emulator header; from a folder, the emulator header, the XTcc\n"
            "trailer and the SFA header are read.\n\n"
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
