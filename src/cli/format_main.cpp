// dskport-format: writes an empty QL floppy volume onto an image file or a
// device, through the same disk code that dskport reads it with.

#include "cli/platform.hpp"
#include "cli/tool_options.hpp"
#include "disk/format_volume.hpp"
#include "disk/layouts.hpp"
#include "drive/host_drive.hpp"
#include "version.hpp"

#include <chrono>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

constexpr const char* program = "dskport-format";
const tool_usage usage{program, "[-l LABEL] [-c 40|80] [-H] [-f] PATH", 1};

struct format_options {
    std::string label;
    std::int16_t cylinders = 80;
    bool high_density = false;
    bool force = false;
    bool help = false;
    std::string path;
};

void print_help(std::ostream& to)
{
    print_usage_line(to, usage);
    print(to,
          "\nWrites an empty QL floppy volume onto the disk image or device PATH.\n"
          "A missing PATH becomes a new image file of the volume's size.\n\n"
          "  -l LABEL   volume label, at most 10 characters (default: blank)\n"
          "  -c 40|80   cylinders of a double-density disk (default: 80)\n"
          "  -H         high-density volume: 1.44 MB, 18 sectors per track\n"
          "  -f         overwrite an existing file of another size\n"
          "  -h         show this help\n\n"
          "%s from dskport version %s\n",
          program, version_text);
}

void take_label(const console& con, format_options& opts, std::string_view value)
{
    if (value.size() > format::disk_label_bytes)
        usage_error(con, usage, "label '" + std::string(value) + "' is longer than 10 characters");
    opts.label = value;
}

void take_cylinders(const console& con, format_options& opts, std::string_view value)
{
    if (value == "80")
        opts.cylinders = 80;
    else if (value == "40")
        opts.cylinders = 40;
    else
        usage_error(con, usage, "-c takes 40 or 80 cylinders, not '" + std::string(value) + "'");
}

// The layout that the options ask for, or null when there is none.
const floppy_layout* layout_asked(const format_options& opts)
{
    return find_layout(opts.high_density ? high_density_id : double_density_id, opts.cylinders);
}

format_options parse_format_options(std::span<const std::string_view> args, const console& con)
{
    format_options opts;
    const tool_command_line line = walk_tool_options(
        args, "lc",
        [&](char letter, std::string_view value) {
            switch (letter) {
            case 'H': opts.high_density = true; break;
            case 'f': opts.force = true; break;
            case 'l': take_label(con, opts, value); break;
            case 'c': take_cylinders(con, opts, value); break;
            default: usage_error(con, usage, std::string("unknown option -") + letter);
            }
        },
        [&](char letter) { usage_error(con, usage, std::string("option -") + letter + " needs a value"); });
    opts.help = line.help;
    if (opts.help) return opts;
    if (layout_asked(opts) == nullptr)
        usage_error(con, usage, "a high-density disk has 80 cylinders; -H cannot go with -c 40");
    opts.path = only_path(con, usage, line);
    return opts;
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

int run_format(std::span<const std::string_view> args, const console& con)
{
    try {
        const format_options opts = parse_format_options(args, con);
        if (opts.help) {
            print_help(con.out);
            return end_of_run(con, 0);
        }
        const floppy_layout& layout = *layout_asked(opts);
        format_target target = open_format_target(opts.path, layout.geometry(), opts.force);
        if (!target.unit)
            fail(con, 1, "%s: %s%s\n", program, target.problem.c_str(),
                 target.wrong_size_file ? "; use -f to overwrite it" : "");
        volume vol(*target.unit, 0, con);
        build_empty_volume(vol, layout, opts.label, new_disk_random());
        write_empty_volume(vol);
        print(con.out, "%s: %.4s volume, %u of %u sectors free\n", opts.path.c_str(), layout.id.data(),
              unsigned{header_word(vol.map, format::free_sectors)},
              unsigned{header_word(vol.map, format::total_sectors)});
    } catch (const run_ended& end) {
        return end_of_run(con, end.code);
    }
    return end_of_run(con, 0);
}

} // namespace
} // namespace dskport

int main(int argc, char** argv)
{
    using namespace dskport;
    const console con = prepare_console();
    const std::vector<std::string_view> args(argv, argv + argc);
    return run_format(args, con);
}
