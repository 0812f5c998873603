// dskport-format: writes an empty QL floppy volume onto an image file or a
// device, through the same disk code that dskport reads it with.

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "drive/host_drive.hpp"
#include "drive/lent_drive.hpp"
#include "drive/unread_fill.hpp"
#include "floppy/format_volume.hpp"
#include "floppy/layouts.hpp"
#include "floppy/tree.hpp"
#include "media/media.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

namespace dskport {
namespace {

constexpr const char* program = "dskport-format";

struct format_options {
    std::string label;
    std::int16_t cylinders = 80;
    bool high_density = false;
    bool force = false;
    std::string path;
};

void take_label(const tool_usage& usage, format_options& opts, std::string_view value)
{
    if (value.size() > format::disk_label_bytes)
        usage_error(usage, "label '" + std::string(value) + "' is longer than 10 characters");
    opts.label = value;
}

void take_cylinders(const tool_usage& usage, format_options& opts, std::string_view value)
{
    if (value == "80")
        opts.cylinders = 80;
    else if (value == "40")
        opts.cylinders = 40;
    else
        usage_error(usage, "-c takes 40 or 80 cylinders, not '" + std::string(value) + "'");
}

// The layout that the options ask for, or null when there is none.
const floppy_layout* layout_asked(const format_options& opts)
{
    return find_layout(opts.high_density ? high_density_id : double_density_id, opts.cylinders);
}

bool take_option(format_options& opts, const tool_usage& usage, char letter, std::string_view value)
{
    switch (letter) {
    case 'H': opts.high_density = true; return true;
    case 'f': opts.force = true; return true;
    case 'l': take_label(usage, opts, value); return true;
    case 'c': take_cylinders(usage, opts, value); return true;
    default: return false;
    }
}

void take_paths(format_options& opts, const tool_usage& usage, std::span<const std::string_view> paths)
{
    if (layout_asked(opts) == nullptr)
        usage_error(usage, "a high-density disk has 80 cylinders; -H cannot go with -c 40");
    opts.path = only_path(usage, paths);
}

// The word by which a QL tells one disk from another: a fresh one for each volume.
std::uint16_t new_disk_random()
{
    try {
        std::random_device source;
        return static_cast<std::uint16_t>(source());
    } catch (const std::exception&) {
        return static_cast<std::uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
}

// What a QL volume that is there already holds, which a format would lose.
struct volume_held {
    std::string label;     // without the spaces that pad it
    std::size_t files = 0; // live entries of the whole tree, directories among them
    // Blocks that the map gives to files: those of the entries, and those of
    // numbers whose entry is lost, which dskport-check -f can still give back.
    std::size_t blocks_in_use = 0;
    bool read = true; // false: its directories could not all be read

    bool blank() const { return read && files == 0 && blocks_in_use == 0; }
};

std::size_t blocks_in_use(const volume& vol)
{
    std::size_t used = 0;
    for (std::uint16_t b = 0; b < total_blocks(vol.map); ++b) {
        const map_entry e = vol.owner_of(b);
        if (holds_something(e) && e.file != format::FN_DIRECTORY && e.file != format::FN_MAP) ++used;
    }
    return used;
}

// The QL volume on the drive, read without a word, or nothing when the drive
// holds no QL disk (a blank file, another format, a sector 0 that cannot be read).
// It is read as every program reads a disk: a sector that holds Greaseweazle's
// fill is one that could not be read.
std::optional<volume_held> volume_on(drive& target)
{
    std::ostringstream ignored;
    const console quiet{ignored, ignored};
    const std::unique_ptr<drive> unit = with_unread_fill_as_error(std::make_unique<lent_drive>(target));
    volume vol(*unit, 0, quiet);
    volume_held held;
    try {
        open_volume(vol, {}, unreadable_directories::end_the_run);
        held.files = vol.tree.entries.size();
        held.blocks_in_use = blocks_in_use(vol);
    } catch (const failure& f) {
        if (f.kind == failure_kind::not_a_ql_disk) return std::nullopt;
        held.read = false;
    }
    const std::string_view label = as_text(std::span(vol.map).subspan(format::disk_label, format::disk_label_bytes));
    held.label = label.substr(0, label.find_last_not_of(std::string_view(" \0", 2)) + 1);
    return held;
}

// A volume with files, blocks of files, or files that cannot be told is
// formatted only with -f.
void refuse_volume_with_files(const std::string& path, const std::optional<volume_held>& held)
{
    if (!held || held->blank()) return;
    const std::string volume = held->label.empty() ? "a QL volume" : "the QL volume " + held->label;
    std::string what;
    if (!held->read)
        what = ", whose files cannot be read";
    else if (held->files == 0)
        what = formatted(" with no files but %zu block%s in use", held->blocks_in_use,
                         held->blocks_in_use == 1 ? "" : "s");
    else
        what = formatted(" with %zu file%s", held->files, held->files == 1 ? "" : "s");
    fail(failure_kind::refused, "%s: %s holds %s%s; use -f to format it anyway\n", program, path.c_str(),
         volume.c_str(), what.c_str());
}

int format_disk(const format_options& opts, const console& con)
{
    const floppy_layout& layout = *layout_asked(opts);
    format_target target = open_format_target(opts.path, layout.geometry(), opts.force);
    if (!target.unit && target.wrong_size_file) {
        // A file of another size may hold a volume of another layout: -f would
        // lose its files, not only resize it, and the refusal says so first.
        host_path existing = open_host_path(opts.path, false, backing_of);
        if (existing.unit) refuse_volume_with_files(opts.path, volume_on(*existing.unit));
    }
    if (!target.unit)
        fail(failure_kind::drive_unusable, "%s: %s%s\n", program, target.problem.c_str(),
             target.wrong_size_file ? "; use -f to overwrite it" : "");
    // Read under the lock that the format then writes under.
    if (!opts.force) refuse_volume_with_files(opts.path, volume_on(*target.unit));
    volume vol(*target.unit, 0, con);
    build_empty_volume(vol, layout, opts.label, new_disk_random());
    write_empty_volume(vol);
    print(con.out, "%s: %.4s volume, %u of %u sectors free\n", opts.path.c_str(), layout.id.data(),
          unsigned{header_word(vol.map, format::free_sectors)}, unsigned{header_word(vol.map, format::total_sectors)});
    return format_done;
}

const tool<format_options> format_tool{
    .usage = {program, "[-l LABEL] [-c 40|80] [-H] [-f] PATH"},
    .help = "\nWrites an empty QL floppy volume onto the disk image or device PATH.\n"
            "A missing PATH becomes a new image file of the volume's size.\n\n"
            "  -l LABEL    volume label, at most 10 characters (default: blank)\n"
            "  -c 40|80    cylinders of a double-density disk (default: 80)\n"
            "  -H          high-density volume: 1.44 MB, 18 sectors per track\n"
            "  -f          format PATH even when it holds a QL volume with files, or\n"
            "              is a file of another size (which then takes the new size)\n"
            "  -h, --help  show this help\n"
            "  --version   show the version\n\n",
    .value_letters = "lc",
    .take_option = take_option,
    .take_paths = take_paths,
    .run = format_disk,
    .exit_code = format_exit_code,
};

} // namespace
} // namespace dskport

int main(int argc, char** argv) { return dskport::run_tool(dskport::format_tool, argc, argv); }
