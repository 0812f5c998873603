/*
 * Writes copied files and folders into a QXL.WIN container, one plan at a time. The constructor
 * reads the container into held_ and settles whether items go below base_ or one file takes the
 * name exact_. For each item, name_of makes the whole QL name, the checks run against held_, and
 * the plan made from held_ is applied to device_. held_ has to agree with the medium before the
 * next item, so it is read again when a plan fails. added_ keeps the names of this run, so that
 * two sources cannot end in one file.
 */
#include "copy/win_side.hpp"

#include "console/failure.hpp"
#include "drive/container_backing.hpp"
#include "fileops/host_names.hpp"
#include "floppy/write_checks.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/names.hpp"
#include "qxlwin/check.hpp"

#include <algorithm>
#include <array>
#include <limits>

namespace dskport {
namespace {

std::string text_of(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// A view of the name's own characters: the name must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view name)
{
    return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// A path of host names (`games/chess_exe`, `/games/`) as the whole QL name
// that its levels make.
std::string whole_name_of_path(std::string_view path)
{
    // Empty levels are skipped, so `/games/` gives the one level `games` and `/` gives none. A
    // level that cannot be unescaped is taken as it stands.
    std::vector<std::string> levels;
    std::size_t at = 0;
    while (at < path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        if (end > at) {
            const std::string host(path.substr(at, end - at));
            levels.push_back(unescape_host_name(host).value_or(host));
        }
        at = end + 1;
    }
    return joined(levels, "");
}

// The directory that the entry of this whole name opens.
std::optional<std::uint32_t> directory_named(const qxlwin::container& c, std::string_view name)
{
    // The root is directory 0 and has no entry to look up. A name without an entry and an entry
    // that opens no directory both give nothing.
    if (name.empty()) return 0;
    const std::optional<qxlwin::entry_ref> at = qxlwin::find_by_name(c, name);
    if (!at) return std::nullopt;
    return qxlwin::opened_directory(c, *at);
}

bool is_directory_entry(const qxlwin::container& c, qxlwin::entry_ref at)
{
    return entry_type(qxlwin::entry_bytes(c, at)) == format::type_directory;
}

[[noreturn]] void refuse(const std::string& message)
{
    // Thrown as it is, not handed to fail as a format, so that a '%' in a file's name stays a '%'.
    throw failure{.kind = failure_kind::refused, .message = message + "\n"};
}

qxlwin::container opened(qxlwin::sector_device& device)
{
    qxlwin::container c = qxlwin::open_container(device);
    if (const std::string problem = qxlwin::write_problem(c); !problem.empty()) refuse_write(problem);
    return c;
}

} // namespace

bool holds_container(drive& unit)
{
    // A drive with records or tracks is ruled out before any sector is read. A first sector that
    // cannot be read counts as no container, not as a failure.
    if (records_in(unit) != nullptr || unit.layout().tracks) return false;
    std::array<std::uint8_t, sector_bytes> first{};
    return unit.read_sector(0, first) == status_ok && qxlwin::is_container(first);
}

// held_ is read through device_, so device_ must stay declared before it in the class. A name that
// opens a directory sets base_, and any other can only be the name of a single file, kept in
// exact_. That file may exist already: put_file then decides by overwrite_.
win_destination::win_destination(drive& unit, const std::string& name, const std::string& label, bool single_file,
                                 bool overwrite)
    : device_(unit), held_(opened(device_)), label_(label), overwrite_(overwrite)
{
    if (name.empty()) return;
    const std::string whole = name.find('/') == std::string::npos ? name : whole_name_of_path(name);
    const std::optional<qxlwin::entry_ref> at = whole.empty() ? std::nullopt : qxlwin::find_by_name(held_, whole);
    if (at && qxlwin::opened_directory(held_, *at)) {
        base_ = text_of(qxlwin::stored_name(qxlwin::entry_bytes(held_, *at)));
        return;
    }
    if (whole.empty()) return; // `/`: the root
    // A last '/' asks for a directory, so a single file cannot take such a name either.
    if (!single_file || (at && is_directory_entry(held_, *at)) || name.back() == '/')
        fail(failure_kind::not_found, "no directory of that name is on the disk\n");
    // A file named by its path goes into a directory that is there.
    if (const std::size_t slash = name.find_last_of('/'); slash != std::string::npos && slash > 0) {
        const std::string above = whole_name_of_path(std::string_view(name).substr(0, slash));
        if (!above.empty() && !directory_named(held_, above))
            fail(failure_kind::not_found, "no directory of that name is on the disk\n");
    }
    exact_ = whole;
}

std::uint64_t win_destination::room() const
{
    // Counted in 64 bits. A file's header takes its bytes from the same groups as its data, and a
    // full disk gives 0 instead of wrapping.
    const std::uint64_t bytes = std::uint64_t{held_.head.free_groups} * held_.group_bytes();
    return bytes > format::file_header_bytes ? bytes - format::file_header_bytes : 0;
}

std::string win_destination::name_of(const copy_item& item, bool keeps_folders) const
{
    const std::span<const std::string> parts(item.parts);
    std::string name = exact_ ? *exact_ : joined(parts, base_);
    if (name.size() > format::max_name_bytes) refuse("its QL name " + name + " is longer than 36 characters");
    if (!keeps_folders || exact_) return name;
    // The folder above must be the directory that the whole name leads to. With directories
    // `games` and `games_chess`, a file `chess_exe` of the folder `games` can lead to the second,
    // and is refused. A folder not yet made gives nothing here and is refused too, so folders must
    // come before what they hold.
    const std::string above = parts.size() <= 1 ? base_ : joined(parts.first(parts.size() - 1), base_);
    if (directory_named(held_, above) != qxlwin::where_name_goes(held_, name))
        refuse("a QL would look for " + name + " in another directory");
    return name;
}

bool win_destination::copied_already(std::string_view name) const
{
    return std::any_of(added_.begin(), added_.end(),
                       [&](const std::string& added) { return same_name_but_case(bytes_of(added), name); });
}

std::string win_destination::unused_name_beside(const std::string& name) const
{
    const std::uint32_t d = qxlwin::where_name_goes(held_, name);
    // The directory's own name in front keeps the new name in that directory: `games_~0`, then
    // `games_~1`. The root has no entry and so no prefix.
    std::string prefix;
    if (const std::optional<qxlwin::entry_ref>& own = held_.directories[d].entry)
        prefix = text_of(qxlwin::stored_name(qxlwin::entry_bytes(held_, *own))) + "_";
    for (unsigned n = 0;; ++n) {
        std::string candidate = prefix + "~" + std::to_string(n);
        // A directory of a long name leaves no room beside: the root has it.
        if (candidate.size() > format::max_name_bytes) candidate = "~" + std::to_string(n);
        if (!qxlwin::find_by_name(held_, candidate) && !copied_already(candidate)) return candidate;
    }
}

void win_destination::apply_or_reopen(const qxlwin::write_plan& plan)
{
    try {
        qxlwin::apply(plan, device_);
    } catch (const failure&) {
        // The failure goes on to the caller, so the name is not added to added_. If the container
        // cannot be opened again, that failure replaces the first.
        held_ = qxlwin::open_container(device_);
        throw;
    }
}

void win_destination::make_folder(const copy_item& item, bool keeps_folders)
{
    const std::string name = name_of(item, keeps_folders);
    if (const std::optional<qxlwin::entry_ref> at = qxlwin::find_by_name(held_, name)) {
        if (is_directory_entry(held_, *at)) return;
        refuse(label_ + name + " exists and is not a directory");
    }
    // Asked before the plan is made: even a directory without entries may need groups.
    if (qxlwin::groups_for_new_file(held_, name, 0) > held_.head.free_groups)
        fail(failure_kind::no_room, "no room on the disk\n");
    const qxlwin::write_plan plan = qxlwin::make_directory(held_, name);
    apply_or_reopen(plan);
    added_.push_back(name);
}

void win_destination::put_file(const copy_item& item, const item_data& data, bool keeps_folders)
{
    const std::string name = name_of(item, keeps_folders);
    const std::string shown = label_ + name;
    if (data.info.type == format::type_directory) fail(failure_kind::refused, "its header makes it a directory\n");
    // Comes before the look at the disk, where a file of this run would be found as an old one
    // and, with overwrite_, be replaced by the next source.
    if (copied_already(name)) refuse(shown + " is copied already from another source");
    const std::optional<qxlwin::entry_ref> old = qxlwin::find_by_name(held_, name);
    if (old && is_directory_entry(held_, *old)) refuse(shown + " is a directory");
    // The entry that is there, which the QL may spell otherwise.
    if (old && !overwrite_)
        refuse(label_ + text_of(qxlwin::stored_name(qxlwin::entry_bytes(held_, *old))) + " exists; -o to replace it");
    // A file replaced keeps its groups until the new one is whole: the room
    // is what is free now.
    if (data.bytes.size() > std::numeric_limits<std::uint32_t>::max() - format::file_header_bytes ||
        qxlwin::groups_for_new_file(held_, name, data.bytes.size()) > held_.head.free_groups)
        fail(failure_kind::no_room, "no room on the disk for its %zu bytes\n", data.bytes.size());
    // A replacement is written under a spare name first, so a failure while writing it leaves the
    // old file under its own name.
    const std::string written = old ? unused_name_beside(name) : name;
    apply_or_reopen(qxlwin::create_file(held_, written, data.bytes, data.info, item.update_date));
    // The final name is recorded, not the spare one, and before the rename: even if that fails, a
    // later source of this name is refused.
    added_.push_back(name);
    if (!old) return;
    // The new file takes the name, and only then is the old one removed.
    const std::optional<qxlwin::entry_ref> made = qxlwin::find_by_name(held_, written);
    // The plan gave no entry, so the new file is looked up by the name it was written under.
    if (!made) fail(failure_kind::refused, "the file written is not in its directory\n");
    apply_or_reopen(qxlwin::rename_entry(held_, *made, name, *old));
}

} // namespace dskport
