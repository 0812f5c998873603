#include "cli/format_media.hpp"

#include "console/failure.hpp"
#include "drive/host_drive.hpp"
#include "drive/lent_drive.hpp"
#include "drive/unread_fill.hpp"
#include "floppy/tree.hpp"
#include "mdv/cartridge.hpp"
#include "mdv/containers.hpp"
#include "mdv/volume.hpp"
#include "media/media.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/sectors.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <system_error>

namespace dskport {
namespace {

namespace fs = std::filesystem;

// A backing of whole sectors without tracks, as a container is.
backing_verdict whole_sectors(std::uint64_t bytes)
{
    return {.sectors = backing_layout{.sectors = bytes / sector_bytes, .tracks = std::nullopt}, .refusal = {}};
}

// A label as it is shown: without the spaces (or NULs) that pad it.
std::string shown_label(std::span<const std::uint8_t> stored)
{
    const std::string_view label = as_text(stored);
    return std::string(label.substr(0, label.find_last_not_of(std::string_view(" \0", 2)) + 1));
}

std::size_t blocks_in_use(const volume& vol)
{
    std::size_t used = 0;
    for (std::uint16_t b = 0; b < total_blocks(vol.map); ++b) {
        const map_entry e = vol.owner_of(b);
        if (holds_something(e) && e.file != format::FN_DIRECTORY && e.file != format::FN_MAP) ++used;
    }
    return used;
}

std::optional<volume_held> floppy_volume_on(drive& unit)
{
    std::ostringstream ignored;
    const console quiet{ignored, ignored};
    volume vol(unit, 0, quiet);
    volume_held held;
    try {
        open_volume(vol, {}, unreadable_directories::end_the_run);
        held.files = vol.tree.entries.size();
        held.in_use = blocks_in_use(vol);
    } catch (const failure& f) {
        if (f.kind == failure_kind::not_a_ql_disk) return std::nullopt;
        held.read = false;
    }
    held.label = shown_label(std::span(vol.map).subspan(format::disk_label, format::disk_label_bytes));
    return held;
}

// A container's files, and the groups that its chains give to files (its
// entries' and lost ones').
std::optional<volume_held> container_volume_on(qxlwin::sector_device& device)
{
    volume_held held;
    held.unit = "group";
    try {
        const qxlwin::container c = qxlwin::open_container(device);
        held.label = shown_label(qxlwin::medium_name(c.head));
        held.files = qxlwin::tree(c).size();
        for (const qxlwin::directory& d : c.directories)
            if (!d.unread_sectors.empty() || d.cut != qxlwin::directory_cut::none) held.read = false;
        for (const qxlwin::chain_owner& owner : qxlwin::group_owners(c))
            if (owner.kind == qxlwin::owner_kind::entry || owner.kind == qxlwin::owner_kind::lost) ++held.in_use;
    } catch (const failure& f) {
        if (f.kind == failure_kind::not_a_ql_disk) return std::nullopt;
        held.read = false;
    }
    return held;
}

// A file's number, not the directory's.
bool holds_a_file(std::uint8_t file) { return file != mdv::format::directory_file && mdv::is_file_number(file); }

// A cartridge's files, and the sectors that its map gives to files. One
// without a map holds no volume, unless records of files are left on it.
std::optional<volume_held> cartridge_volume_in(std::vector<std::uint8_t> bytes)
{
    volume_held held;
    held.unit = "sector";
    try {
        mdv::memory_container backing(std::move(bytes));
        const mdv::cartridge unit(backing);
        held.label = shown_label(unit.medium().name);
        const std::unique_ptr<mdv::cartridge_volume> vol = mdv::volume_if_any(unit);
        if (!vol) {
            const auto& records = unit.records();
            if (std::none_of(records.begin(), records.end(),
                             [](const mdv::stored_record& r) { return holds_a_file(r.header.file); }))
                return std::nullopt;
            held.read = false;
            return held;
        }
        held.files = vol->live_files().size();
        held.read = vol->directory_problem().empty() && vol->unread_directory_blocks().empty();
        for (std::size_t s = 0; s < mdv::format::sectors; ++s)
            if (holds_a_file(vol->map().entry(static_cast<std::uint8_t>(s)).file)) ++held.in_use;
    } catch (const failure& f) {
        if (f.kind == failure_kind::not_a_ql_disk) return std::nullopt;
        held.read = false;
    }
    return held;
}

// A path as the host's file system takes it: the program's strings are UTF-8.
fs::path host_fs_path(const std::string& path) { return {std::u8string(path.begin(), path.end())}; }

bool begins_qlwa(std::span<const std::uint8_t> first)
{
    return first.size() >= qxlwin::format::id_bytes.size() && qxlwin::is_container(first);
}

std::vector<std::uint8_t> whole_file(const std::string& path)
{
    std::ifstream in(host_fs_path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

[[noreturn]] void target_unusable(const file_medium_target& target, const std::string& problem)
{
    fail(failure_kind::drive_unusable, "%s: %s\n", target.program, problem.c_str());
}

} // namespace

std::optional<volume_held> volume_on(drive& target)
{
    const std::unique_ptr<drive> unit = with_unread_fill_as_error(std::make_unique<lent_drive>(target));
    std::array<std::uint8_t, sector_bytes> first{};
    if (unit->layout().sectors != 0 && unit->read_sector(0, first) == status_ok && begins_qlwa(first)) {
        qxlwin::drive_sectors device(*unit);
        return container_volume_on(device);
    }
    return floppy_volume_on(*unit);
}

namespace {

// The backing of `bytes` bytes that begins with `first`, laid out as what it
// holds: a container as its whole sectors, a floppy by its size, a cartridge
// (no whole number of sectors) as the whole sectors in it, its bytes to be
// read apart; anything else as its whole sectors too, for a format to take.
backing_verdict held_layout(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device, bool& cartridge)
{
    if (begins_qlwa(first)) return whole_sectors(bytes);
    if (!device && mdv::identify_container(bytes, first) == mdv::cartridge_container::mdv) {
        cartridge = true;
        return whole_sectors(bytes);
    }
    backing_verdict floppy = floppy_backing(bytes, first, device);
    return floppy.sectors ? floppy : whole_sectors(bytes);
}

// The volume in the file opened at `path`, on `unit`, its bytes read apart
// for a cartridge.
std::optional<volume_held> volume_in_file(const std::string& path, drive& unit, bool cartridge)
{
    if (cartridge) return cartridge_volume_in(whole_file(path));
    return volume_on(unit);
}

[[noreturn]] void in_use(const char* program, const std::string& path)
{
    fail(failure_kind::drive_in_use, "%s: %s is in use by another program\n", program, path.c_str());
}

} // namespace

std::optional<volume_held> volume_in(const char* program, const std::string& path)
{
    bool cartridge = false;
    host_path opened =
        open_host_path(path, false, [&](std::uint64_t bytes, std::span<const std::uint8_t> first, bool device) {
            return held_layout(bytes, first, device, cartridge);
        });
    if (opened.in_use) in_use(program, path);
    if (!opened.unit) return std::nullopt;
    return volume_in_file(path, *opened.unit, cartridge);
}

void refuse_volume_with_files(const char* program, const std::string& path, const std::optional<volume_held>& held)
{
    if (!held || held->blank()) return;
    const std::string volume = held->label.empty() ? "a QL volume" : "the QL volume " + held->label;
    std::string what;
    if (!held->read)
        what = ", whose files cannot be read";
    else if (held->files == 0)
        what = formatted(" with no files but %zu %s%s in use", held->in_use, held->unit, held->in_use == 1 ? "" : "s");
    else
        what = formatted(" with %zu file%s", held->files, held->files == 1 ? "" : "s");
    fail(failure_kind::refused, "%s: %s holds %s%s; use -f to format it anyway\n", program, path.c_str(),
         volume.c_str(), what.c_str());
}

namespace {

// A folder or a device takes no container and no cartridge.
void refuse_other_than_a_file(const file_medium_target& target, bool& exists)
{
    std::error_code error;
    const fs::file_status status = fs::status(host_fs_path(target.path), error);
    exists = status.type() != fs::file_type::not_found;
    if (!exists) return;
    if (error) target_unusable(target, "cannot open " + target.path + ": " + error.message());
    if (fs::is_directory(status)) target_unusable(target, "cannot open " + target.path + ": Is a directory");
    if (!fs::is_regular_file(status))
        target_unusable(target, target.path + " is not a file; " + target.what + " is made as a file");
}

// The file at the target's path, locked for writing from before the guard
// reads what it holds to after the new medium is on it, so that nothing
// comes between: a missing one is made. Without -f, what it holds is read
// and guarded, and a file of another size refused; the drive then holds its
// sectors as they are, which are the target's. With -f (or a file just
// made) the drive holds the target's sectors, which the file is made to
// hold. Either way the file is then all zeros at the target's size (what
// stood in it gone; a file of zeros takes no room where the host keeps files
// sparse).
std::unique_ptr<drive> zeroed_target(const file_medium_target& target)
{
    bool exists = false;
    refuse_other_than_a_file(target, exists);
    const fs::path path = host_fs_path(target.path);
    if (!exists) {
        const std::ofstream made(path, std::ios::binary);
        if (!made) target_unusable(target, "cannot create " + target.path);
    }
    const bool guarded = exists && !target.force;
    bool cartridge = false;
    std::uint64_t size = 0;
    host_path opened =
        open_host_path(target.path, true, [&](std::uint64_t bytes, std::span<const std::uint8_t> first, bool device) {
            size = bytes;
            if (!guarded) return whole_sectors(target.bytes);
            return held_layout(bytes, first, device, cartridge);
        });
    if (opened.in_use) in_use(target.program, target.path);
    if (!opened.unit || !opened.writable)
        target_unusable(target, "cannot open " + target.path + ": " +
                                    (opened.unit ? std::string("Permission denied") : opened.problem));
    if (guarded) {
        refuse_volume_with_files(target.program, target.path, volume_in_file(target.path, *opened.unit, cartridge));
        if (size != target.bytes)
            target_unusable(target, formatted("%s is %llu bytes, not %llu; use -f to overwrite it", target.path.c_str(),
                                              static_cast<unsigned long long>(size),
                                              static_cast<unsigned long long>(target.bytes)));
    }
    std::error_code error;
    fs::resize_file(path, 0, error);
    if (!error) fs::resize_file(path, target.bytes, error);
    if (error) target_unusable(target, "cannot resize " + target.path + ": " + error.message());
    return std::move(opened.unit);
}

} // namespace

void write_container_file(const file_medium_target& target, const qxlwin::write_plan& plan)
{
    const std::unique_ptr<drive> unit = zeroed_target(target);
    qxlwin::drive_sectors device(*unit);
    qxlwin::apply(plan, device);
}

void write_cartridge_file(const file_medium_target& target, std::span<const std::uint8_t> image)
{
    const std::unique_ptr<drive> unit = zeroed_target(target);
    // The bytes past the last whole sector go in apart, before the sectors,
    // whose flush then takes them to the medium too.
    const std::size_t whole = image.size() / sector_bytes * sector_bytes;
    std::fstream tail(host_fs_path(target.path), std::ios::binary | std::ios::in | std::ios::out);
    tail.seekp(static_cast<std::streamoff>(whole));
    tail.write(reinterpret_cast<const char*>(image.data() + whole), static_cast<std::streamsize>(image.size() - whole));
    tail.close();
    if (!tail) target_unusable(target, "cannot write " + target.path);
    qxlwin::drive_sectors device(*unit);
    if (device.write_sectors(0, whole / sector_bytes, image.first(whole)) != status_ok || unit->flush() != status_ok)
        target_unusable(target, "cannot write " + target.path);
}

} // namespace dskport
