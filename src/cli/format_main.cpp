// dskport-format: writes an empty QL medium, through the same code that the
// programs read it with: a floppy volume onto an image file or a device, a
// QXL.WIN container or a microdrive cartridge image into a file.

#include "cli/exit_codes.hpp"
#include "cli/format_media.hpp"
#include "cli/runner.hpp"
#include "drive/host_drive.hpp"
#include "floppy/format_volume.hpp"
#include "floppy/layouts.hpp"
#include "mdv/blank_cartridge.hpp"
#include "mdv/cartridge.hpp"
#include "mdv/volume.hpp"
#include "qxlwin/format_container.hpp"

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>

namespace dskport {
namespace {

constexpr const char* program = "dskport-format";

// The media that it formats: a floppy volume, a QXL.WIN container, a
// microdrive cartridge image.
enum class medium_type : std::uint8_t { flp, win, mdv };

struct format_options {
    medium_type type = medium_type::flp;
    std::string label;
    std::int16_t cylinders = 80;
    bool cylinders_given = false;
    bool high_density = false;
    bool force = false;
    std::optional<std::uint64_t> size; // -s, in bytes
    std::string size_text;             // as given
    std::string path;
};

void take_type(const tool_usage& usage, format_options& opts, std::string_view value)
{
    if (value == "flp")
        opts.type = medium_type::flp;
    else if (value == "win")
        opts.type = medium_type::win;
    else if (value == "mdv")
        opts.type = medium_type::mdv;
    else
        usage_error(usage, "-t takes flp, win or mdv, not '" + std::string(value) + "'");
}

void take_cylinders(const tool_usage& usage, format_options& opts, std::string_view value)
{
    if (value == "80")
        opts.cylinders = 80;
    else if (value == "40")
        opts.cylinders = 40;
    else
        usage_error(usage, "-c takes 40 or 80 cylinders, not '" + std::string(value) + "'");
    opts.cylinders_given = true;
}

// A size in bytes, or in K, M or G of 1024, 1024² or 1024³ bytes: 40M.
void take_size(const tool_usage& usage, format_options& opts, std::string_view value)
{
    const auto refuse = [&] {
        usage_error(usage, "-s takes a size in bytes, or in K, M or G (40M), not '" + std::string(value) + "'");
    };
    std::string_view digits = value;
    unsigned shift = 0;
    if (!digits.empty()) {
        const char unit = static_cast<char>(digits.back() & ~0x20); // the letter in either case
        shift = unit == 'K' ? 10U : unit == 'M' ? 20U : unit == 'G' ? 30U : 0U;
        if (shift != 0) digits.remove_suffix(1);
    }
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        refuse();
    // A number past what 64 bits hold stays at the most they hold: larger
    // than any container, and refused as such, never wrapped into one.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t number = 0;
    for (const char c : digits) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        number = number > (most - digit) / 10 ? most : number * 10 + digit;
    }
    opts.size = number > (most >> shift) ? most : number << shift;
    opts.size_text = value;
}

// The layout that the options ask for, or null when there is none.
const floppy_layout* layout_asked(const format_options& opts)
{
    return find_layout(opts.high_density ? high_density_id : double_density_id, opts.cylinders);
}

bool take_option(format_options& opts, const tool_usage& usage, char letter, std::string_view value)
{
    switch (letter) {
    case 't': take_type(usage, opts, value); return true;
    case 'H': opts.high_density = true; return true;
    case 'f': opts.force = true; return true;
    case 'l': opts.label = value; return true;
    case 'c': take_cylinders(usage, opts, value); return true;
    case 's': take_size(usage, opts, value); return true;
    default: return false;
    }
}

const char* type_name(medium_type type)
{
    switch (type) {
    case medium_type::win: return "win";
    case medium_type::mdv: return "mdv";
    case medium_type::flp: break;
    }
    return "flp";
}

// The options that belong to one type alone, each refused with another.
void check_options_fit_type(const tool_usage& usage, const format_options& opts)
{
    const std::string type = type_name(opts.type);
    if (opts.type != medium_type::flp && (opts.cylinders_given || opts.high_density))
        usage_error(usage, std::string(opts.cylinders_given ? "-c" : "-H") +
                               " is for a floppy (-t flp): it does not go with -t " + type);
    if (opts.type != medium_type::win && opts.size)
        usage_error(usage, "-s is the size of a QXL.WIN container (-t win): it does not go with -t " + type);
    if (opts.type == medium_type::win && !opts.size) usage_error(usage, "-t win needs the container's size: -s SIZE");
}

void check_label(const tool_usage& usage, const format_options& opts)
{
    const std::size_t most = opts.type == medium_type::win   ? qxlwin::format::medium_name_bytes
                             : opts.type == medium_type::mdv ? mdv::format::medium_name_bytes
                                                             : format::disk_label_bytes;
    if (opts.label.size() > most)
        usage_error(usage, formatted("label '%s' is longer than %zu characters", opts.label.c_str(), most));
}

// The largest container: the most groups of the largest groups.
constexpr std::uint64_t largest_container_bytes =
    std::uint64_t{qxlwin::format::max_groups} * qxlwin::format::max_sectors_per_group * sector_bytes;

// The container of the size asked for, rounded down to whole groups.
qxlwin::container_layout container_asked(const tool_usage& usage, const format_options& opts)
{
    if (*opts.size > largest_container_bytes)
        usage_error(usage, formatted("-s %s is larger than a QXL.WIN container can be: at most %llu bytes",
                                     opts.size_text.c_str(), static_cast<unsigned long long>(largest_container_bytes)));
    const std::optional<qxlwin::container_layout> layout = qxlwin::layout_for(*opts.size / sector_bytes);
    if (!layout) {
        std::uint64_t smallest = sector_bytes;
        while (!qxlwin::layout_for(smallest / sector_bytes)) smallest += sector_bytes;
        usage_error(usage, formatted("-s %s is smaller than a QXL.WIN container can be: at least %llu bytes",
                                     opts.size_text.c_str(), static_cast<unsigned long long>(smallest)));
    }
    return *layout;
}

void take_paths(format_options& opts, const tool_usage& usage, std::span<const std::string_view> paths)
{
    check_options_fit_type(usage, opts);
    check_label(usage, opts);
    if (opts.type == medium_type::flp && layout_asked(opts) == nullptr)
        usage_error(usage, "a high-density disk has 80 cylinders; -H cannot go with -c 40");
    if (opts.type == medium_type::win) container_asked(usage, opts);
    opts.path = only_path(usage, paths);
}

// The word by which a QL tells one disk from another: a fresh one for each volume.
std::uint16_t new_disk_random()
{
    // std::random_device may throw where the host has no source of random numbers. The clock's
    // count then serves, so that formatting does not fail for want of one. Both are cut to their
    // low 16 bits: 0x12345678 gives 0x5678.
    try {
        std::random_device source;
        return static_cast<std::uint16_t>(source());
    } catch (const std::exception&) {
        return static_cast<std::uint16_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
}

int format_floppy(const format_options& opts, const console& con)
{
    const floppy_layout& layout = *layout_asked(opts);
    format_target target = open_format_target(opts.path, layout.geometry(), opts.force);
    if (!target.unit && target.wrong_size_file) {
        // A file of another size may hold a volume of another layout: -f would
        // lose its files, not only resize it, and the refusal says so first.
        refuse_volume_with_files(program, opts.path, volume_in(program, opts.path));
    }
    if (!target.unit)
        fail(failure_kind::drive_unusable, "%s: %s%s\n", program, target.problem.c_str(),
             target.wrong_size_file ? "; use -f to overwrite it" : "");
    // Read under the lock that the format then writes under.
    if (!opts.force) refuse_volume_with_files(program, opts.path, volume_on(*target.unit));
    volume vol(*target.unit, 0, con);
    build_empty_volume(vol, layout, opts.label, new_disk_random());
    write_empty_volume(vol);
    print(con.out, "%s: %.4s volume, %u of %u sectors free\n", opts.path.c_str(), layout.id.data(),
          unsigned{header_word(vol.map, format::free_sectors)}, unsigned{header_word(vol.map, format::total_sectors)});
    return format_done;
}

// A QXL.WIN container as the QL's operating system formats one, its update
// count the system's random word in the high word.
int format_container_file(const format_options& opts, const console& con)
{
    const qxlwin::container_layout layout = *qxlwin::layout_for(*opts.size / sector_bytes);
    const file_medium_target target{.program = program,
                                    .path = opts.path,
                                    .bytes = layout.sectors() * sector_bytes,
                                    .force = opts.force,
                                    .what = "a QXL.WIN container"};
    const auto name = std::span(reinterpret_cast<const std::uint8_t*>(opts.label.data()), opts.label.size());
    write_container_file(target, qxlwin::format_container(layout, name, std::uint32_t{new_disk_random()} << 16));
    const std::uint64_t free_sectors =
        (std::uint64_t{layout.groups} - layout.map_groups - 1) * std::uint64_t{layout.sectors_per_group};
    print(con.out, "%s: QLWA volume, %llu of %llu sectors free\n", opts.path.c_str(),
          static_cast<unsigned long long>(free_sectors), static_cast<unsigned long long>(layout.sectors()));
    return format_done;
}

// A cartridge image as the QL formats a cartridge whose every sector is good.
int format_cartridge_file(const format_options& opts, const console& con)
{
    const file_medium_target target{.program = program,
                                    .path = opts.path,
                                    .bytes = mdv::format::container_bytes,
                                    .force = opts.force,
                                    .what = "a cartridge image"};
    const std::vector<std::uint8_t> image = mdv::blank_cartridge(opts.label, new_disk_random());
    write_cartridge_file(target, image);
    mdv::memory_container backing(image);
    const mdv::cartridge unit(backing);
    const mdv::cartridge_volume vol(unit);
    std::size_t good = 0;
    for (std::size_t s = 0; s < mdv::format::sectors; ++s)
        if (vol.map().entry(static_cast<std::uint8_t>(s)).file != mdv::format::bad_file) ++good;
    print(con.out, "%s: microdrive cartridge, %zu of %zu sectors free\n", opts.path.c_str(), vol.map().free_sectors(),
          good);
    return format_done;
}

int format_medium(const format_options& opts, const console& con)
{
    switch (opts.type) {
    case medium_type::win: return format_container_file(opts, con);
    case medium_type::mdv: return format_cartridge_file(opts, con);
    case medium_type::flp: break;
    }
    return format_floppy(opts, con);
}

const tool<format_options> format_tool{
    .usage = {program, "[-t flp|win|mdv] [-l LABEL] [-c 40|80] [-H] [-s SIZE] [-f] PATH"},
    .help = "\nWrites an empty QL medium onto PATH: a floppy volume onto a disk image or\n"
            "device (-t flp, the default), a QXL.WIN container (-t win) or a microdrive\n"
            "cartridge image (-t mdv) into a file. A missing PATH becomes a new file of\n"
            "the medium's size.\n\n"
            "  -t TYPE     flp, win or mdv (default: flp)\n"
            "  -l LABEL    volume label, at most 10 characters, 20 for a container\n"
            "              (default: blank)\n"
            "  -c 40|80    cylinders of a double-density disk (default: 80)\n"
            "  -H          high-density volume: 1.44 MB, 18 sectors per track\n"
            "  -s SIZE     size of a container, in bytes or in K, M or G (40M), rounded\n"
            "              down to whole groups: 4K to 4261347840 bytes\n"
            "  -f          format PATH even when it holds a QL volume with files, or\n"
            "              is a file of another size (which then takes the new size)\n"
            "  -h, --help  show this help\n"
            "  --version   show the version\n\n",
    .value_letters = "tlcs",
    .take_option = take_option,
    .take_paths = take_paths,
    .run = format_medium,
    .exit_code = format_exit_code,
};

} // namespace
} // namespace dskport

int main(int argc, char** argv) { return dskport::run_tool(dskport::format_tool, argc, argv); }
