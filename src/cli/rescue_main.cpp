// dskport-rescue: copies a failing QL floppy to an image file, what matters
// first, with a mapfile in GNU ddrescue's format, and says what was lost, file
// by file.

#include "cli/exit_codes.hpp"
#include "cli/platform.hpp"
#include "cli/runner.hpp"
#include "console/stop_signal.hpp"
#include "drive/host_drive.hpp"
#include "fileops/whole_file.hpp"
#include "media/media.hpp"
#include "rescue/mapfile_file.hpp"
#include "rescue/rescue.hpp"

#include <array>
#include <ctime>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

namespace dskport {
namespace {

constexpr const char* program = "dskport-rescue";
constexpr tool_usage usage_line{program, "[-r RETRIES] [-a] [--picture FILE] SOURCE IMAGE MAPFILE"};

bool take_option(rescue_options& opts, const tool_usage& usage, char letter, std::string_view value)
{
    switch (letter) {
    case 'a': opts.all = true; return true;
    case 'r': {
        unsigned retries = 0;
        const bool digits =
            !value.empty() && value.size() <= 3 && value.find_first_not_of("0123456789") == std::string_view::npos;
        if (digits)
            for (const char c : value) retries = retries * 10 + static_cast<unsigned>(c - '0');
        if (!digits || retries > most_retries)
            usage_error(usage, "-r takes a number of retries from 0 to 255, not '" + std::string(value) + "'");
        opts.retries = retries;
        return true;
    }
    default: return false;
    }
}

void take_picture(rescue_options& opts, const tool_usage&, std::string_view value) { opts.picture = value; }

constexpr std::array<long_option<rescue_options>, 1> long_options{{{"picture", take_picture}}};

void take_paths(rescue_options& opts, const tool_usage& usage, std::span<const std::string_view> paths)
{
    if (paths.size() != 3) usage_error(usage, "SOURCE, IMAGE and MAPFILE are needed");
    opts.source = paths[0];
    opts.image = paths[1];
    opts.mapfile = paths[2];
}

// The size of the image file that is there already; 0 when there is none. A
// device holds what the source's size says.
std::uint64_t bytes_held(const std::string& path, std::uint64_t wanted)
{
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return 0;
    if (!std::filesystem::is_regular_file(status)) return wanted;
    const std::uint64_t size = std::filesystem::file_size(path, ec);
    if (ec) return 0;
    if (size > wanted)
        fail(failure_kind::drive_unusable, "%s: %s is %llu bytes, more than the %llu of the source\n", program,
             path.c_str(), static_cast<unsigned long long>(size), static_cast<unsigned long long>(wanted));
    return size;
}

std::string local_time_now()
{
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return {text, length};
}

// The status on a terminal that draws it in place; in a file (or on a
// console that cannot draw it), a line for each pass; through a pipe, or to
// a device such as /dev/null, only the end's lines, as a script reads them.
work_shown work_shown_on(const console& con)
{
    if (take_terminal_sequences(con.err_is_terminal)) return work_shown::status;
    return con.err_is_terminal || error_is_a_file() ? work_shown::pass_lines : work_shown::counts_only;
}

int rescue(const rescue_options& opts, const console& con)
{
    // Each save of the mapfile writes its fresh file first and renames it over
    // the mapfile: that file must be none of the others either.
    const std::string fresh = fresh_mapfile_path(opts.mapfile);
    if (same_file(opts.source, opts.image) || same_file(opts.source, opts.mapfile) ||
        same_file(opts.image, opts.mapfile) || same_file(opts.source, fresh) || same_file(opts.image, fresh))
        usage_error(usage_line, "SOURCE, IMAGE and MAPFILE must be three different files");
    if (!opts.picture.empty())
        for (const std::string& other : {opts.source, opts.image, opts.mapfile, fresh})
            if (same_file(opts.picture, other) || same_file(fresh_path_of(opts.picture), other))
                usage_error(usage_line, "--picture must name a file other than SOURCE, IMAGE and MAPFILE");
    host_path source = open_rescue_source(opts.source, floppy_backing);
    if (source.in_use)
        fail(failure_kind::drive_in_use, "%s: %s is in use by another program\n", program, opts.source.c_str());
    if (!source.unit)
        fail(failure_kind::drive_unusable, "%s: cannot open %s: %s\n", program, opts.source.c_str(),
             source.problem.c_str());
    const std::uint64_t before = bytes_held(opts.image, source.geometry.bytes());
    mapfile_file map(opts.mapfile);
    // Judged before the image is opened: the mapfile of another disk leaves
    // the image as it was.
    earlier_mapfile(opts, map, source.geometry, before);
    // A shorter image file (one that ddrescue began) is made the source's size.
    format_target image = open_format_target(opts.image, source.geometry, true);
    if (!image.unit) fail(failure_kind::drive_unusable, "%s: %s\n", program, image.problem.c_str());
    // Ctrl-C asks the rescue to stop, from here to the end of the run.
    const stop_on_signals stop;
    rescue_target target{.source = *source.unit,
                         .image = *image.unit,
                         .geometry = source.geometry,
                         .image_bytes_before = before,
                         .map = map,
                         .stop_asked = [] { return stop_on_signals::asked(); },
                         .time_of_day = local_time_now,
                         .shown = work_shown_on(con)};
    return rescue_disk(opts, target, con);
}

const tool<rescue_options> rescue_tool{
    .usage = usage_line,
    .help = "\nCopies the QL floppy disk SOURCE (a device such as /dev/sdb or /dev/fd0, or an\n"
            "image file) to the image file IMAGE, reading past the host's cache: first the\n"
            "volume header and the map, then the directories, then the files one by one,\n"
            "a track at a time and then the sectors of a failed track one by one. MAPFILE,\n"
            "in GNU ddrescue's format, says what is read; the same command again goes on\n"
            "where a stopped rescue (Ctrl-C) left off, also from a mapfile that ddrescue\n"
            "wrote. At the end, standard output names each file that lost bytes, and\n"
            "which bytes.\n\n"
            "  -r RETRIES   read each bad sector again up to RETRIES more times (default 3)\n"
            "  -a           read the free space too (a whole image, deleted files included)\n"
            "  --picture FILE\n"
            "               at the end, draw the disk into the SVG file FILE: a cell per\n"
            "               sector, coloured rescued, bad, unread, not tried or free space\n"
            "  -h, --help   show this help\n"
            "  --version    show the version\n\n"
            "Exit status: 0 every sector it set out to read was read, 1 some could not be\n"
            "read (IMAGE and MAPFILE are written all the same), 8 SOURCE, IMAGE or MAPFILE\n"
            "could not be used, 16 a usage error.\n\n",
    .value_letters = "r",
    .take_option = take_option,
    .take_paths = take_paths,
    .run = rescue,
    .exit_code = rescue_exit_code,
    .long_options = long_options,
};

} // namespace
} // namespace dskport

int main(int argc, char** argv) { return dskport::run_tool(dskport::rescue_tool, argc, argv); }
