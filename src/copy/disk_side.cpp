#include "copy/disk_side.hpp"

#include "console/failure.hpp"
#include "copy/name_pattern.hpp"
#include "drive/container_backing.hpp"
#include "fileops/host_names.hpp"
#include "floppy/block_io.hpp"
#include "floppy/import.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/read_data.hpp"
#include "floppy/remove.hpp"
#include "floppy/tree.hpp"
#include "floppy/write_back.hpp"
#include "floppy/write_checks.hpp"
#include "media/open_medium.hpp"
#include "qlfs/bytes.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/names.hpp"
#include "qxlwin/container.hpp"

#include <algorithm>
#include <array>
#include <cctype>

namespace dskport {
namespace {

bool is_directory(const ql_tree& t, const tree_entry& e)
{
    return entry_type(entry_of(t, e)) == format::type_directory;
}

std::string whole_name(const ql_tree& t, const tree_entry& e) { return std::string(as_text(name_of(t, e))); }

// The live entry of that whole name, letters compared as the QL compares them;
// one spelt exactly so comes first.
std::optional<tree_entry> find_whole(const ql_tree& t, std::string_view name)
{
    std::optional<tree_entry> found;
    for (const tree_entry& e : t.entries) {
        if (!same_name_but_case(name_of(t, e), name)) continue;
        if (as_text(name_of(t, e)) == name) return e;
        if (!found) found = e;
    }
    return found;
}

bool same_entry(const tree_entry& a, const tree_entry& b)
{
    return a.number == b.number && a.directory == b.directory && a.offset == b.offset;
}

std::span<const std::uint8_t> bytes_of(std::string_view name)
{
    return {reinterpret_cast<const std::uint8_t*>(name.data()), name.size()};
}

// The sectors of a block, by the index that a transfer of each asks for.
void add_sectors_of(const volume& vol, std::int32_t block, std::set<sector_index>& to)
{
    if (block == no_block) return;
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k) {
        const std::optional<physical_address> where = sector_of(vol, static_cast<std::uint16_t>(block), k);
        if (!where) return;
        to.insert(index_at(vol.unit, *where));
    }
}

// The sectors that the volume flush writes itself: the map, the root
// directory, every subdirectory, the header's own sector.
std::set<sector_index> flushed_sectors(const volume& vol)
{
    std::set<sector_index> sectors{index_at(vol.unit, {.head = 0, .cylinder = 0, .sector = 1})};
    for (const std::int32_t b : vol.map_block_at) add_sectors_of(vol, b, sectors);
    for (const std::int32_t b : vol.tree.root.unit_at) add_sectors_of(vol, b, sectors);
    for (const directory_file& sub : vol.tree.subdirs)
        for (const std::int32_t b : sub.unit_at) add_sectors_of(vol, b, sectors);
    return sectors;
}

// The sectors of the blocks that the map lists as free, by the index that a
// transfer of each asks for (past the backing too, where the map's blocks go
// on past it).
std::vector<bool> free_sectors(const volume& vol)
{
    std::vector<bool> free(vol.unit.layout().sectors, false);
    const map_index& index = vol.index();
    const auto sectors = static_cast<std::size_t>(vol.geometry.sectors_per_block);
    for (std::size_t b = 0; b < index.blocks(); ++b) {
        if (!is_free_block(index.owner(static_cast<std::uint16_t>(b)))) continue;
        for (std::size_t k = 0; k < sectors; ++k) {
            if (b * sectors + k >= vol.sector_table.size()) break;
            const auto where = sector_of(vol, static_cast<std::uint16_t>(b), static_cast<int>(k));
            const sector_index s = where ? index_at(vol.unit, *where) : no_place;
            if (s == no_place) continue;
            if (s >= free.size()) free.resize(s + 1, false);
            free[s] = true;
        }
    }
    return free;
}

// The disk block that holds a sector, for messages; no_block when the sector
// table has none.
std::int32_t block_at(const volume& vol, sector_index s)
{
    for (std::size_t k = 0; k < vol.sector_table.size(); ++k) {
        const sector_address& a = vol.sector_table[k];
        if (index_at(vol.unit, {.head = a.side, .cylinder = a.cylinder, .sector = a.sector + 1}) == s)
            return static_cast<std::int32_t>(k / static_cast<std::size_t>(vol.geometry.sectors_per_block));
    }
    return no_block;
}

std::vector<std::string_view> levels_of(std::string_view path)
{
    std::vector<std::string_view> levels;
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/')) {
        levels.push_back(path.substr(0, slash));
        path.remove_prefix(slash + 1);
    }
    levels.push_back(path);
    return levels;
}

// Whether the first levels of a pattern match the levels of a path, one by one.
bool levels_match(std::span<const std::string_view> pattern, std::span<const std::string> path)
{
    if (path.size() > pattern.size()) return false;
    for (std::size_t i = 0; i < path.size(); ++i)
        if (!matches_pattern(pattern[i], path[i])) return false;
    return true;
}

// The host name of each entry in its folder, by its place in the tree's entries, as
// dskport-mount shows it: an entry whose name the QL takes for an earlier
// one's apart (notes.txt_2). What a copy reads is named so.
std::vector<std::string> shown_host_names(const std::vector<shown_entry>& shown)
{
    std::vector<std::string> names;
    names.reserve(shown.size());
    for (const shown_entry& s : shown) names.push_back(s.host_name);
    return names;
}

// The same, each by its own name: where a copy writes, a name is compared with
// those that the disk holds, as an import compares it.
std::vector<std::string> own_host_names(const ql_tree& t)
{
    std::vector<std::string> names;
    names.reserve(t.entries.size());
    for (const tree_entry& e : t.entries) names.push_back(shown_name(t, e, prefix_of(t, e.directory)));
    return names;
}

// Each entry's path in the tree as folders, by its place in the tree's entries: the
// host names of its directories and its own (`names`). Nothing for an entry
// whose directory the walk did not reach.
struct tree_paths {
    std::vector<std::optional<std::vector<std::string>>> of_entry;
    std::vector<std::optional<std::vector<std::string>>> of_folder; // by subdirectory index
};

tree_paths paths_of(const ql_tree& t, std::span<const std::string> names)
{
    tree_paths paths{.of_entry = std::vector<std::optional<std::vector<std::string>>>(t.entries.size()),
                     .of_folder = std::vector<std::optional<std::vector<std::string>>>(t.subdirs.size())};
    for (std::size_t at = 0; at < t.entries.size(); ++at) {
        const tree_entry& e = t.entries[at];
        std::vector<std::string> path;
        if (e.directory != root_directory) {
            if (e.directory >= paths.of_folder.size() || !paths.of_folder[e.directory]) continue;
            path = *paths.of_folder[e.directory];
        }
        path.push_back(names[at]);
        if (is_directory(t, e))
            if (const std::optional<std::size_t> folder = folder_of(t, e)) paths.of_folder[*folder] = path;
        paths.of_entry[at] = std::move(path);
    }
    return paths;
}

// The entry of a path without wildcards, as a whole name is looked up: the
// first spelt exactly so, else the first that the QL takes for it.
std::optional<std::size_t> entry_at(const tree_paths& paths, std::span<const std::string_view> levels)
{
    std::optional<std::size_t> first;
    for (std::size_t at = 0; at < paths.of_entry.size(); ++at) {
        const std::optional<std::vector<std::string>>& path = paths.of_entry[at];
        if (!path || path->size() != levels.size() || !levels_match(levels, *path)) continue;
        if (std::equal(path->begin(), path->end(), levels.begin())) return at;
        if (!first) first = at;
    }
    return first;
}

// What the medium says of each directory unit that it could not read, in
// the order of the tree's list: each a line of the failure that ends a run at
// them ("Disk read error in block 812", "... in group 812"), in the medium's
// own words; where its lines are not one a unit, all of them for each.
std::vector<std::string> unread_unit_lines(const medium& m)
{
    const std::size_t units = m.tree().unread.size();
    if (units == 0) return {};
    std::string message;
    try {
        m.fail_at_unread_directories();
    } catch (const failure& f) {
        message = f.message;
    }
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < message.size();) {
        const std::size_t end = std::min(message.find('\n', start), message.size());
        if (end > start) lines.push_back(message.substr(start, end - start));
        start = end + 1;
    }
    if (lines.size() == units) return lines;
    std::string all;
    for (const std::string& line : lines) all += (all.empty() ? "" : " ") + line;
    return std::vector<std::string>(units, all);
}

// A floppy destination writes to floppies alone (a QXL.WIN container has a
// destination of its own). A cartridge's records are refused before anything
// is read of them or written; a backing without tracks is no QL disk.
void refuse_other_media(drive& unit)
{
    if (records_in(unit) != nullptr)
        fail(failure_kind::refused, "writing to a microdrive cartridge is not supported yet; it can be a SOURCE\n");
    if (unit.layout().tracks) return;
    fail_as_not_a_ql_disk();
}

// Refuses the file with `message`, whole: a QL name in it may hold a NUL.
[[noreturn]] void refuse(const std::string& message)
{
    throw failure{.kind = failure_kind::refused, .message = message + "\n"};
}

} // namespace

disk_source::disk_source(drive& unit, std::uint16_t number, const std::string& name, const std::string& label,
                         const console& con)
    : quiet_{.out = reports_, .err = con.err}, medium_(open_medium(unit, number, quiet_, {}, false)), label_(label),
      source_(label + name)
{
    choose(name);
}

disk_source::~disk_source() = default;

void disk_source::choose(const std::string& given)
{
    const ql_tree& t = medium_->tree();
    // A '/' at the start is the top of the tree: what follows is a path from
    // the root, and "/" alone is the whole disk.
    const std::size_t start = std::min(given.find_first_not_of('/'), given.size());
    const std::string name = given.substr(start);
    if (name.empty()) {
        whole_disk_ = true;
        for (std::size_t at = 0; at < t.entries.size(); ++at)
            if (t.entries[at].directory == root_directory) tops_.insert(at);
        return;
    }
    const bool by_path = start > 0 || name.find('/') != std::string::npos;
    if (by_path || is_name_pattern(name)) {
        choose_matching(name.back() == '/' ? name + "*" : name, by_path);
        return;
    }
    std::optional<tree_entry> top = find_whole(t, name);
    // A name that is no whole name on the disk may be the one that the tree
    // shows a root entry by (notes.txt_2, apart from notes.txt).
    if (!top) {
        const std::string_view level(name);
        const tree_paths paths = paths_of(t, shown_host_names(shown_tree(t)));
        if (const std::optional<std::size_t> at = entry_at(paths, std::span(&level, 1))) top = t.entries[*at];
    }
    // It may be in a directory block that could not be read.
    if (!top && !t.unread.empty()) medium_->fail_at_unread_directories();
    if (!top) fail(failure_kind::not_found, "no file or directory of that name is on the disk\n");
    for (std::size_t at = 0; at < t.entries.size(); ++at) {
        if (!same_entry(t.entries[at], *top)) continue;
        tops_.insert(at);
        return;
    }
}

void disk_source::choose_matching(const std::string& pattern, bool by_path)
{
    const ql_tree& t = medium_->tree();
    const bool wild = is_name_pattern(pattern);
    const std::vector<std::string_view> levels = levels_of(pattern);
    const tree_paths paths = paths_of(t, shown_host_names(shown_tree(t)));
    if (!wild) {
        if (const std::optional<std::size_t> at = entry_at(paths, levels)) tops_.insert(*at);
    } else {
        for (std::size_t at = 0; at < t.entries.size(); ++at) {
            const std::optional<std::vector<std::string>>& path = paths.of_entry[at];
            if (!path) continue;
            // Whole names, and a root entry by the name the tree shows it
            // by too, as a name without wildcards is looked up.
            const bool matched = by_path ? path->size() == levels.size() && levels_match(levels, *path)
                                         : matches_pattern(pattern, whole_name(t, t.entries[at])) ||
                                               (path->size() == 1 && matches_pattern(pattern, path->front()));
            if (matched) tops_.insert(at);
        }
    }
    for (const unread_unit& u : t.unread) {
        if (u.directory == root_directory || u.directory >= paths.of_folder.size()) continue;
        // A block of a directory whose path the pattern leads into could
        // have held a match; for a pattern of whole names, one of a
        // directory whose names it could match the beginning of (many_).
        const std::optional<std::vector<std::string>>& folder = paths.of_folder[u.directory];
        const bool could_hide = by_path ? folder && folder->size() < levels.size() && levels_match(levels, *folder)
                                        : may_match_a_beginning(pattern, prefix_of(t, u.directory));
        if (could_hide) may_hide_.insert(u.directory);
    }
    if (tops_.empty() && !may_hide_.empty()) medium_->fail_at_unread_directories();
    if (tops_.empty()) fail(failure_kind::not_found, "no file or directory of that name is on the disk\n");
    if (!wild) may_hide_.clear();
}

bool disk_source::one_file() const
{
    return tops_.size() == 1 && !is_directory(medium_->tree(), medium_->tree().entries[*tops_.begin()]);
}

std::vector<copy_item> disk_source::items()
{
    const ql_tree& t = medium_->tree();
    const std::vector<shown_entry> shown = shown_tree(t);
    std::vector<copy_item> items;
    // The parts of each loaded subdirectory that is copied, by its index, and its label.
    std::vector<std::optional<std::vector<std::string>>> inside(t.subdirs.size());
    std::vector<std::string> labels(t.subdirs.size());
    for (std::size_t at = 0; at < t.entries.size(); ++at) {
        const tree_entry& e = t.entries[at];
        // An entry inside a directory copied comes with it, whether it was
        // named too or not.
        std::optional<std::vector<std::string>> above;
        if (e.directory != root_directory && e.directory < inside.size() && inside[e.directory])
            above = inside[e.directory];
        else if (tops_.contains(at))
            above.emplace();
        if (!above) continue;
        copy_item item;
        item.parts = std::move(*above);
        // Each file of a folder gets a name of its own, as the mount shows it.
        item.parts.push_back(shown[at].own_name);
        item.directory = is_directory(t, e);
        item.update_date = get_be32(entry_of(t, e).subspan(format::entry_update_date));
        // A damaged name length would run the message on for thousands of bytes.
        item.label = label_ + as_string(printed_name(t, e)) + name_damage(t, e);
        // The entry itself: on a damaged disk another may carry its number.
        item.index = at;
        if (item.directory) {
            if (const std::optional<std::size_t> folder = folder_of(t, e)) {
                inside[*folder] = item.parts;
                labels[*folder] = item.label;
            }
        }
        items.push_back(std::move(item));
    }
    // The files of a copied directory's block that could not be read are not
    // copied, and no name of them is known: the block is reported in their
    // place (the root's when the whole disk is copied); so is the block of a
    // directory not copied whose files a pattern may have matched.
    const std::vector<std::string> unread_lines = unread_unit_lines(*medium_);
    for (std::size_t k = 0; k < t.unread.size(); ++k) {
        const unread_unit& u = t.unread[k];
        const bool root = u.directory == root_directory;
        if (root && !whole_disk_) continue;
        if (!root && u.directory >= inside.size()) continue;
        const bool copied = !root && inside[u.directory].has_value();
        if (!root && !copied && !may_hide_.contains(u.directory)) continue;
        copy_item lost;
        if (copied) lost.parts = *inside[u.directory];
        lost.refusal = unread_lines[k];
        lost.label = root ? label_ : copied ? labels[u.directory] : source_;
        items.push_back(std::move(lost));
    }
    return items;
}

item_data disk_source::read(const copy_item& item, std::uint64_t room)
{
    const ql_tree& t = medium_->tree();
    if (item.index >= t.entries.size()) fail(failure_kind::unknown_number, "it is no longer in the directory\n");
    const tree_entry& e = t.entries[item.index];
    const auto entry = entry_of(t, e);
    const std::uint32_t length = entry_length(entry);
    const std::uint64_t data_length = length > format::file_header_bytes ? length - format::file_header_bytes : 0;
    if (data_length > room)
        fail(failure_kind::no_room, "%llu bytes, more than the destination's room\n",
             static_cast<unsigned long long>(data_length));
    memory_sink sink;
    medium_->extract_entry(e, sink, false);
    return item_data{.info = entry_info(entry), .bytes = sink.take()};
}

disk_destination::disk_destination(drive& unit, std::uint16_t number, const std::string& name, const std::string& label,
                                   bool single_file, bool overwrite, const console& con)
    : hold_(unit), number_(number), label_(label), overwrite_(overwrite), quiet_{.out = reports_, .err = con.err},
      vol_(std::make_unique<volume>(hold_, number, quiet_))
{
    refuse_other_media(unit);
    open_volume(*vol_);
    on_disk_ = vol_->written;
    if (const std::string problem = import_problem(*vol_); !problem.empty()) refuse_write(problem);
    // The data of the files goes to the disk as it is written, into blocks
    // that the disk lists as free until the end.
    hold_.pass_through(free_sectors(*vol_));
    if (name.empty()) return;
    std::optional<tree_entry> e;
    std::string whole = name;
    if (name.find('/') == std::string::npos) {
        e = find_whole(vol_->tree, name);
    } else {
        // A path in the tree as folders: a directory, or the one file copied
        // under the last name in the directory above it.
        const std::vector<std::string_view> levels =
            levels_of(std::string_view(name).substr(0, name.find_last_not_of('/') + 1));
        const tree_paths paths = paths_of(vol_->tree, own_host_names(vol_->tree));
        if (const std::optional<std::size_t> at = entry_at(paths, levels)) e = vol_->tree.entries[*at];
        if (e) {
            whole = whole_name(vol_->tree, *e);
        } else if (single_file && name.back() != '/' && levels.size() > 1) {
            const std::span<const std::string_view> above(levels.data(), levels.size() - 1);
            const std::optional<std::size_t> at = entry_at(paths, above);
            if (!at || !is_directory(vol_->tree, vol_->tree.entries[*at]))
                fail(failure_kind::not_found, "no directory of that name is on the disk\n");
            const std::string last(levels.back());
            whole = whole_name(vol_->tree, vol_->tree.entries[*at]) + "_" + unescape_host_name(last).value_or(last);
        }
    }
    if (e && is_directory(vol_->tree, *e) && folder_of(vol_->tree, *e)) {
        base_ = whole_name(vol_->tree, *e);
        return;
    }
    if (!single_file || (e && is_directory(vol_->tree, *e)) || name.back() == '/')
        fail(failure_kind::not_found, "no directory of that name is on the disk\n");
    exact_ = whole;
}

disk_destination::~disk_destination() = default;

std::uint64_t disk_destination::room() const
{
    return std::uint64_t{header_word(vol_->map, format::free_sectors)} * sector_bytes;
}

disk_destination::place disk_destination::place_of(const copy_item& item, bool keeps_folders) const
{
    const std::span<const std::string> parts(item.parts);
    place where{.name = exact_ ? *exact_ : joined(parts, base_), .folder = root_directory};
    if (where.name.size() > format::max_name_bytes)
        refuse("its QL name " + where.name + " is longer than 36 characters");
    where.folder = target_directory(vol_->tree, where.name);
    if (!keeps_folders || exact_) return where;
    const std::string above = parts.size() <= 1 ? base_ : joined(parts.first(parts.size() - 1), base_);
    std::optional<std::size_t> expected = root_directory;
    if (!above.empty()) {
        const std::optional<tree_entry> e = find_whole(vol_->tree, above);
        expected = e && is_directory(vol_->tree, *e) ? folder_of(vol_->tree, *e) : std::nullopt;
    }
    if (expected != where.folder) refuse("a QL would look for " + where.name + " in another directory");
    return where;
}

std::optional<tree_entry> disk_destination::existing(const place& where)
{
    for (const tree_entry& e : vol_->tree.entries)
        if (e.directory == where.folder && same_name_but_case(name_of(vol_->tree, e), where.name)) return e;
    return std::nullopt;
}

bool disk_destination::copied_already(std::string_view name) const
{
    return std::any_of(added_.begin(), added_.end(),
                       [&](const std::string& added) { return same_name_but_case(bytes_of(added), name); });
}

void disk_destination::reopen()
{
    auto fresh = std::make_unique<volume>(hold_, number_, quiet_);
    open_volume(*fresh);
    vol_ = std::move(fresh);
}

void disk_destination::make_folder(const copy_item& item, bool keeps_folders)
{
    const place where = place_of(item, keeps_folders);
    if (const std::optional<tree_entry> e = existing(where)) {
        if (is_directory(vol_->tree, *e)) return;
        refuse(label_ + where.name + " exists and is not a directory");
    }
    if (!import_has_room(*vol_, where.name, 0)) fail(failure_kind::no_room, "no room on the disk\n");
    ql_file_info directory;
    directory.type = format::type_directory;
    const host_layout layout{.info = directory, .data_offset = 0, .data_length = 0};
    memory_source nothing({});
    try {
        import_data(*vol_, where.name, nothing, layout, item.update_date);
    } catch (const failure&) {
        reopen();
        throw;
    }
    changed_ = true;
    added_.push_back(where.name);
    // The new directory is in the tree only when the volume is read again.
    reopen();
}

void disk_destination::put_file(const copy_item& item, const item_data& data, bool keeps_folders)
{
    const place where = place_of(item, keeps_folders);
    const std::string shown = label_ + where.name;
    if (data.info.type == format::type_directory) fail(failure_kind::refused, "its header makes it a directory\n");
    if (copied_already(where.name)) refuse(shown + " is copied already from another source");
    const std::optional<tree_entry> old = existing(where);
    if (old && is_directory(vol_->tree, *old)) refuse(shown + " is a directory");
    // The entry that is there, which the QL may spell otherwise.
    if (old && !overwrite_) refuse(label_ + as_string(printed_name(vol_->tree, *old)) + " exists; -o to replace it");
    if (!import_has_room(*vol_, where.name, data.bytes.size()))
        fail(failure_kind::no_room, "no room on the disk for its %zu bytes\n", data.bytes.size());
    memory_source bytes(data.bytes);
    const host_layout layout{.info = data.info, .data_offset = 0, .data_length = data.bytes.size()};
    try {
        import_data(*vol_, where.name, bytes, layout, item.update_date);
    } catch (const failure&) {
        // What the import changed in memory is not to reach the disk.
        reopen();
        throw;
    }
    changed_ = true;
    added_.push_back(where.name);
    if (old) replaced_.push_back(old->number);
}

void disk_destination::commit()
{
    if (!changed_) return;
    const std::set<sector_index> flushed = flushed_sectors(*vol_);
    sector_index failed_at = 0;
    std::optional<sector_index> first_written;
    const std::uint8_t status =
        hold_.write_held([&](sector_index s) { return flushed.contains(s); }, failed_at, first_written);
    if (status == status_write_protected) fail(failure_kind::write_protected, "Disk is write-protected\n");
    if (status != status_ok) {
        const std::int32_t block = block_at(*vol_, failed_at);
        fail_at(failure_kind::unwritable_block, static_cast<std::uint32_t>(std::max(block, 0)),
                "Disk write error in block %i\n", static_cast<int>(block));
    }
    hold_.let_go();
    const std::int32_t first_data = first_written ? block_at(*vol_, *first_written) : no_block;
    // The data is written: the directories and the map follow as after one
    // import, each sector that differs from what the disk held before the
    // copy.
    vol_->written = on_disk_;
    flush_volume(*vol_, first_data);
    changed_ = false;
}

void disk_destination::remove_replaced()
{
    if (replaced_.empty()) return;
    for (const std::uint16_t n : replaced_) {
        // The old entry is still where the copy found it: a new file takes a
        // vacant slot, or a number of its own block 0.
        if (const std::optional<tree_entry> old = locate_entry(*vol_, n)) {
            forget_file(*vol_, *old);
            count_update(vol_->map);
        }
    }
    flush_volume(*vol_);
    replaced_.clear();
}

void disk_destination::finish()
{
    commit();
    // Only now, with the new entries on the disk, are the files they replace
    // removed, all of them in one write-back: their entries cleared, then
    // their blocks given back.
    remove_replaced();
}

} // namespace dskport
