#include "copy/disk_side.hpp"

#include "console/failure.hpp"
#include "directory/tree.hpp"
#include "directory/write_back.hpp"
#include "disk/block_io.hpp"
#include "disk/fields.hpp"
#include "fileops/byte_sink.hpp"
#include "fileops/extract.hpp"
#include "fileops/import.hpp"
#include "fileops/remove.hpp"
#include "fileops/tree_names.hpp"
#include "fileops/write_checks.hpp"

#include <algorithm>
#include <cctype>
#include <tuple>

namespace dskport {
namespace {

bool is_directory(const volume& vol, const tree_entry& e)
{
    return entry_type(entry_of(vol, e)) == format::type_directory;
}

std::string whole_name(const volume& vol, const tree_entry& e) { return std::string(as_text(name_of(vol, e))); }

// The live entry of that whole name, letters compared as the QL compares them;
// one spelt exactly so comes first.
std::optional<tree_entry> find_whole(const volume& vol, std::string_view name)
{
    std::optional<tree_entry> found;
    for (const tree_entry& e : vol.tree) {
        if (!same_name_but_case(name_of(vol, e), name)) continue;
        if (as_text(name_of(vol, e)) == name) return e;
        if (!found) found = e;
    }
    return found;
}

std::string joined(std::span<const std::string> parts, std::string_view before)
{
    std::string name(before);
    for (const std::string& part : parts) {
        if (!name.empty()) name += '_';
        name += part;
    }
    return name;
}

std::string in_capitals(std::string_view name)
{
    std::string capitals(name);
    for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return capitals;
}

std::string drive_name(std::uint16_t number) { return number == 0 ? "a:" : "b:"; }

using sector_key = std::tuple<int, int, int>;

// The physical sectors of a block, as the sector table lays it out.
void add_sectors_of(const volume& vol, std::int32_t block, std::set<sector_key>& to)
{
    if (block == no_block) return;
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k) {
        const std::optional<physical_address> where = sector_of(vol, static_cast<std::uint16_t>(block), k);
        if (!where) return;
        to.emplace(where->head, where->cylinder, where->sector);
    }
}

// The sectors that the volume flush writes itself: the map, the root
// directory, every subdirectory, the header's own sector.
std::set<sector_key> flushed_sectors(const volume& vol)
{
    std::set<sector_key> sectors{{0, 0, 1}};
    for (const std::int32_t b : vol.map_block_at) add_sectors_of(vol, b, sectors);
    for (const std::int32_t b : vol.dir_block_at) add_sectors_of(vol, b, sectors);
    for (const subdirectory& sub : vol.subdirs)
        for (const std::int32_t b : sub.block_at) add_sectors_of(vol, b, sectors);
    return sectors;
}

// The sectors of the blocks that the map lists as free, by their place on the
// disk (cylinder by cylinder, head 0 before head 1), and the layout that says so.
std::vector<bool> free_sectors(const volume& vol, image_geometry& layout)
{
    layout = image_geometry{.cylinders = vol.geometry.cylinders, .sectors_per_track = vol.geometry.sectors_per_track};
    const auto per_track = static_cast<std::size_t>(std::max(layout.sectors_per_track, 0));
    std::vector<bool> free(static_cast<std::size_t>(std::max(layout.cylinders, 0)) * 2 * per_track, false);
    const map_index& index = vol.index();
    const auto sectors = static_cast<std::size_t>(vol.geometry.sectors_per_block);
    for (std::size_t b = 0; b < index.blocks(); ++b) {
        if (!is_free_block(index.owner(static_cast<std::uint16_t>(b)))) continue;
        for (std::size_t k = 0; k < sectors; ++k) {
            const std::size_t s = b * sectors + k;
            if (s >= vol.sector_table.size()) break;
            const sector_address& a = vol.sector_table[s];
            if (a.side < 0 || a.side > 1 || a.sector < 0 || static_cast<std::size_t>(a.sector) >= per_track) continue;
            const std::size_t place =
                (static_cast<std::size_t>(a.cylinder) * 2 + static_cast<std::size_t>(a.side)) * per_track +
                static_cast<std::size_t>(a.sector);
            if (a.cylinder >= 0 && place < free.size()) free[place] = true;
        }
    }
    return free;
}

// The disk block that holds a physical sector, for messages; no_block when the
// sector table has none.
std::int32_t block_at(const volume& vol, physical_address where)
{
    for (std::size_t s = 0; s < vol.sector_table.size(); ++s) {
        const sector_address& a = vol.sector_table[s];
        if (a.side == where.head && a.cylinder == where.cylinder && a.sector + 1 == where.sector)
            return static_cast<std::int32_t>(s / static_cast<std::size_t>(vol.geometry.sectors_per_block));
    }
    return no_block;
}

} // namespace

disk_source::disk_source(drive& unit, std::uint16_t number, const std::string& name, const std::string& label,
                         const console& con)
    : quiet_{.out = reports_, .err = con.err}, vol_(std::make_unique<volume>(unit, number, quiet_)), label_(label)
{
    open_volume(*vol_);
    if (name.empty()) return;
    top_ = find_whole(*vol_, name);
    // It may be in a directory block that could not be read.
    if (!top_ && !vol_->unreadable_directory_blocks.empty()) fail_at_unread_directories(*vol_);
    if (!top_) fail(failure_kind::not_found, "no file or directory of that name is on the disk\n");
}

disk_source::~disk_source() = default;

bool disk_source::one_file() const { return top_ && !is_directory(*vol_, *top_); }

std::vector<copy_item> disk_source::items()
{
    const volume& vol = *vol_;
    std::vector<copy_item> items;
    // The parts of each loaded subdirectory that is copied, by its index, and its label.
    std::vector<std::optional<std::vector<std::string>>> inside(vol.subdirs.size());
    std::vector<std::string> labels(vol.subdirs.size());
    for (std::size_t at = 0; at < vol.tree.size(); ++at) {
        const tree_entry& e = vol.tree[at];
        std::optional<std::vector<std::string>> above;
        const bool is_top =
            top_ && e.number == top_->number && e.directory == top_->directory && e.offset == top_->offset;
        if (is_top || (!top_ && e.directory == root_directory))
            above.emplace();
        else if (e.directory != root_directory && e.directory < inside.size())
            above = inside[e.directory];
        if (!above) continue;
        copy_item item;
        item.parts = std::move(*above);
        item.parts.push_back(own_name(vol, e, prefix_of(vol, e.directory)));
        item.directory = is_directory(vol, e);
        item.update_date = get_be32(entry_of(vol, e).subspan(format::entry_update_date));
        // A damaged name length would run the message on for thousands of bytes.
        item.label = label_ + as_string(printed_name(vol, e)) + name_damage(vol, e);
        // The entry itself: on a damaged disk another may carry its number.
        item.index = at;
        if (item.directory) {
            if (const std::optional<std::size_t> folder = folder_of(vol, e)) {
                inside[*folder] = item.parts;
                labels[*folder] = item.label;
            }
        }
        items.push_back(std::move(item));
        if (is_top && !items.back().directory) break;
    }
    // The files of a copied directory's block that could not be read are not
    // copied, and no name of them is known: the block is reported in their
    // place (the root's when the whole disk is copied).
    for (const unreadable_directory_block& u : vol.unreadable_directory_blocks) {
        const bool root = u.directory == root_directory;
        if (root ? top_.has_value() : !inside[u.directory]) continue;
        copy_item lost;
        if (!root) lost.parts = *inside[u.directory];
        lost.refusal = "Disk read error in block " + std::to_string(u.block);
        lost.label = root ? label_ : labels[u.directory];
        items.push_back(std::move(lost));
    }
    return items;
}

item_data disk_source::read(const copy_item& item, std::uint64_t room)
{
    if (item.index >= vol_->tree.size()) fail(failure_kind::unknown_number, "it is no longer in the directory\n");
    const tree_entry& e = vol_->tree[item.index];
    const auto entry = entry_of(*vol_, e);
    const std::uint32_t length = entry_length(entry);
    const std::uint64_t data_length = length > format::file_header_bytes ? length - format::file_header_bytes : 0;
    if (data_length > room)
        fail(failure_kind::no_room, "%llu bytes, more than the destination's room\n",
             static_cast<unsigned long long>(data_length));
    memory_sink sink;
    extract_entry(*vol_, e, sink);
    return item_data{.info = entry_info(entry), .bytes = sink.take()};
}

disk_destination::disk_destination(drive& unit, std::uint16_t number, const std::string& name, bool single_file,
                                   bool overwrite, const console& con)
    : hold_(unit), number_(number), overwrite_(overwrite), quiet_{.out = reports_, .err = con.err},
      vol_(std::make_unique<volume>(hold_, number, quiet_))
{
    open_volume(*vol_);
    on_disk_ = vol_->written;
    if (const std::string problem = import_problem(*vol_); !problem.empty()) refuse_write(problem);
    // The data of the files goes to the disk as it is written, into blocks
    // that the disk lists as free until the end.
    image_geometry layout{};
    std::vector<bool> free = free_sectors(*vol_, layout);
    hold_.pass_through(layout, std::move(free));
    if (name.empty()) return;
    const std::optional<tree_entry> e = find_whole(*vol_, name);
    if (e && is_directory(*vol_, *e) && folder_of(*vol_, *e)) {
        base_ = whole_name(*vol_, *e);
        return;
    }
    if (!single_file || (e && is_directory(*vol_, *e)))
        fail(failure_kind::not_found, "no directory of that name is on the disk\n");
    exact_ = name;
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
        fail(failure_kind::refused, "its QL name %s is longer than 36 characters\n", where.name.c_str());
    where.folder = target_directory(*vol_, where.name);
    if (!keeps_folders || exact_) return where;
    const std::string above = parts.size() <= 1 ? base_ : joined(parts.first(parts.size() - 1), base_);
    std::optional<std::size_t> expected = root_directory;
    if (!above.empty()) {
        const std::optional<tree_entry> e = find_whole(*vol_, above);
        expected = e && is_directory(*vol_, *e) ? folder_of(*vol_, *e) : std::nullopt;
    }
    if (expected != where.folder)
        fail(failure_kind::refused, "a QL would look for %s in another directory\n", where.name.c_str());
    return where;
}

std::optional<tree_entry> disk_destination::existing(const place& where)
{
    for (const tree_entry& e : vol_->tree)
        if (e.directory == where.folder && same_name_but_case(name_of(*vol_, e), where.name)) return e;
    return std::nullopt;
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
        if (is_directory(*vol_, *e)) return;
        fail(failure_kind::refused, "%s%s exists and is not a directory\n", drive_name(number_).c_str(),
             where.name.c_str());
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
    added_.insert(in_capitals(where.name));
    // The new directory is in the tree only when the volume is read again.
    reopen();
}

void disk_destination::put_file(const copy_item& item, const item_data& data, bool keeps_folders)
{
    const place where = place_of(item, keeps_folders);
    const std::string shown = drive_name(number_) + where.name;
    if (data.info.type == format::type_directory) fail(failure_kind::refused, "its header makes it a directory\n");
    if (added_.contains(in_capitals(where.name)))
        fail(failure_kind::refused, "%s is copied already from another source\n", shown.c_str());
    const std::optional<tree_entry> old = existing(where);
    if (old && is_directory(*vol_, *old)) fail(failure_kind::refused, "%s is a directory\n", shown.c_str());
    if (old && !overwrite_) fail(failure_kind::refused, "%s exists; -o to replace it\n", shown.c_str());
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
    added_.insert(in_capitals(where.name));
    if (old) replaced_.push_back(old->number);
}

void disk_destination::commit()
{
    if (!changed_) return;
    const std::set<sector_key> flushed = flushed_sectors(*vol_);
    physical_address failed_at{};
    std::optional<physical_address> first_written;
    const std::uint8_t status = hold_.write_held(
        [&](physical_address where) {
            return flushed.contains({where.head, where.cylinder, where.sector});
        },
        failed_at, first_written);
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
