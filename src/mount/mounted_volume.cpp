#include "mount/mounted_volume.hpp"

#include "fileops/host_names.hpp"
#include "floppy/block_io.hpp"
#include "floppy/import.hpp"
#include "floppy/read_data.hpp"
#include "floppy/remove.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"
#include "floppy/volume.hpp"
#include "floppy/write_back.hpp"
#include "floppy/write_checks.hpp"
#include "media/open_medium.hpp"
#include "mount/ql_attributes.hpp"
#include "qlfs/bytes.hpp"
#include "qlfs/names.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <map>

namespace dskport {
namespace {

// The parts of a host path; empty ones (a doubled or trailing '/') name nothing.
std::vector<std::string_view> parts_of(std::string_view path)
{
    std::vector<std::string_view> parts;
    while (!path.empty()) {
        const std::size_t slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return parts;
}

bool is_directory_entry(const ql_tree& tree, const tree_entry& e)
{
    return entry_type(entry_of(tree, e)) == format::type_directory;
}

std::span<const std::uint8_t> bytes_of(std::string_view s)
{
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

} // namespace

// The host names of the folders of one opening of the volume, each found when
// a call first asks for it: a change opens the volume anew, and with it these.
class folder_names {
public:
    explicit folder_names(const ql_tree& tree) : tree_(tree) {}
    const ql_tree& tree() const { return tree_; }
    const std::vector<shown_entry>& of(std::size_t directory)
    {
        auto at = by_folder_.find(directory);
        if (at == by_folder_.end()) at = by_folder_.emplace(directory, shown_entries(tree_, directory)).first;
        return at->second;
    }

private:
    const ql_tree& tree_;
    std::map<std::size_t, std::vector<shown_entry>> by_folder_;
};

namespace {

// The live entry of the folder that shows as `host_name`, compared exactly.
const shown_entry* find_shown(folder_names& names, std::size_t directory, std::string_view host_name)
{
    const std::vector<shown_entry>& shown = names.of(directory);
    const auto found =
        std::find_if(shown.begin(), shown.end(), [&](const shown_entry& s) { return s.host_name == host_name; });
    return found == shown.end() ? nullptr : &*found;
}

// Whether a block of the folder could not be read: a name not found in it may
// be in that block, and is not known to be absent.
bool folder_unread(const ql_tree& tree, std::size_t directory)
{
    return std::any_of(tree.unread.begin(), tree.unread.end(),
                       [&](const unread_unit& u) { return u.directory == directory; });
}

// What a name not found in the folder answers.
int not_found_in(const ql_tree& tree, std::size_t directory) { return folder_unread(tree, directory) ? -EIO : -ENOENT; }

// The folder that `parts` lead to from the root.
int resolve_folder(folder_names& names, std::span<const std::string_view> parts, std::size_t& directory)
{
    const ql_tree& tree = names.tree();
    directory = root_directory;
    for (const std::string_view part : parts) {
        const shown_entry* const e = find_shown(names, directory, part);
        if (e == nullptr) return not_found_in(tree, directory);
        if (!is_directory_entry(tree, e->entry)) return -ENOTDIR;
        const std::optional<std::size_t> folder = folder_of(tree, e->entry);
        if (!folder) return -EIO;
        directory = *folder;
    }
    return 0;
}

// The last part of a path, the folder that holds it, and the entry it names there.
struct place {
    std::size_t folder = root_directory;
    std::string_view name;
    std::optional<tree_entry> entry;
    bool apart = false; // the entry is shown under a name chosen for it (shown_entries)
};

// The mount's root has no folder: `at_root` is the error of a call that names it.
int resolve_place(folder_names& names, std::string_view path, place& where, int at_root)
{
    const std::vector<std::string_view> parts = parts_of(path);
    if (parts.empty()) return at_root;
    if (const int r = resolve_folder(names, std::span(parts).first(parts.size() - 1), where.folder); r != 0) return r;
    where.name = parts.back();
    if (const shown_entry* const e = find_shown(names, where.folder, where.name)) {
        where.entry = e->entry;
        where.apart = e->apart;
    }
    // Every change that would make it is refused on such a disk.
    if (!where.entry && folder_unread(names.tree(), where.folder)) return -EIO;
    return 0;
}

// `capacity`: the most bytes a file of the medium can hold. A cartridge's
// tree holds in each entry the fields of the file's own header in block 0
// where that block reads, so the attributes are those of the header that
// counts there, as dskport's listing shows them.
mount_node node_of(const ql_tree& tree, std::uint64_t capacity, const tree_entry& e)
{
    const auto entry = entry_of(tree, e);
    mount_node node;
    node.number = e.number;
    node.is_directory = is_directory_entry(tree, e);
    // A length that needs more blocks than the disk has cannot be, and reads
    // fail (EIO): the size is then the most the disk could hold, not 0, so that
    // a program reads and meets the error rather than take an empty file.
    const std::uint64_t length = std::min<std::uint64_t>(entry_length(entry), capacity);
    if (!node.is_directory && length >= format::file_header_bytes) node.size = length - format::file_header_bytes;
    node.update_date = get_be32(entry.subspan(format::entry_update_date));
    node.info = entry_info(entry);
    return node;
}

// The whole QL name of an entry `host_name` in the folder, however long.
int whole_ql_name(const ql_tree& tree, std::size_t folder, std::string_view host_name, std::string& name)
{
    const std::optional<std::string> own = unescape_host_name(host_name);
    if (!own || own->empty()) return -EINVAL;
    name = prefix_of(tree, folder) + *own;
    return 0;
}

// The whole QL name of a new entry `host_name` in the folder.
int new_ql_name(const ql_tree& tree, std::size_t folder, std::string_view host_name, std::string& name)
{
    if (const int r = whole_ql_name(tree, folder, host_name, name); r != 0) return r;
    if (name.size() > format::max_name_bytes) return -ENAMETOOLONG;
    return 0;
}

// Whether the QL would take `name` for another entry: one of the folder with the
// same name but for case (other than `except`, the entries being replaced), or
// a name that the QL looks for in another directory (one that begins with the
// name of a directory of the folder and '_'). A name that the QL takes for one
// that an entry is shown apart by is taken too, so that the names shown stay.
bool name_taken(folder_names& names, std::size_t folder, std::string_view name, std::span<const std::int32_t> except)
{
    const ql_tree& tree = names.tree();
    const std::string prefix = prefix_of(tree, folder);
    for (const shown_entry& s : names.of(folder)) {
        if (std::find(except.begin(), except.end(), s.entry.number) != except.end()) continue;
        if (same_name_but_case(name_of(tree, s.entry), name)) return true;
        if (s.apart && same_name_but_case(bytes_of(prefix + s.own_name), name)) return true;
    }
    return target_directory(tree, name) != folder;
}

// dskport's own import opens a file's block 0 with a copy of its entry; a QL
// writes none there, and those bytes are whatever the block held before. The
// copy is kept in step only when its length and name are the entry's, so that it
// is surely one: bytes that merely lie there are not turned into a header.
bool holds_copy_of(std::span<const std::uint8_t> block, std::span<const std::uint8_t> entry)
{
    if (block.size() < format::entry_bytes || entry_name_length(entry) > format::max_name_bytes) return false;
    return entry_length(block) == entry_length(entry) && entry_name_length(block) == entry_name_length(entry) &&
           std::equal(entry.begin() + format::entry_name,
                      entry.begin() + static_cast<std::ptrdiff_t>(format::entry_name + entry_name_length(entry)),
                      block.begin() + format::entry_name);
}

using entry_edit = std::function<void(std::span<std::uint8_t>)>;

// Changes bytes of an entry in place, and the same bytes of its copy in the
// file's block 0 where it holds one; with `replaced`, that entry is removed in
// the same change (a rename over it). The copy is written first, then the
// entry, then the removal, then the map with the update counted (flush_volume):
// a run stopped between them leaves a copy that no longer matches, and the
// entry, which alone says what the file is; and under a replaced name the old
// file or the new one, never neither.
void change_entry(volume& vol, const tree_entry& e, const entry_edit& edit,
                  const std::optional<tree_entry>& replaced = std::nullopt)
{
    const auto entry = entry_of(vol.tree, e);
    std::int32_t written = no_block;
    if (entry_type(entry) != format::type_directory) {
        if (const std::int32_t b0 = vol.index().block_0_of(e.number); b0 != no_block) {
            std::vector<std::uint8_t> block(vol.block_bytes());
            read_block(vol, block, static_cast<std::uint16_t>(b0));
            if (holds_copy_of(block, entry)) {
                edit(std::span(block).first(format::entry_bytes));
                write_block(vol, block, static_cast<std::uint16_t>(b0));
                written = b0;
            }
        }
    }
    edit(entry);
    // The removal counts an update of its own, as an overwrite's does.
    if (replaced) {
        forget_file(vol, *replaced);
        count_update(vol.map);
    }
    count_update(vol.map);
    flush_volume(vol, written);
}

// What a store writes: the layout of `data` as an import reads a host file's.
host_layout layout_of(std::span<const std::uint8_t> data, const std::optional<ql_file_info>& info,
                      const std::optional<ql_file_info>& replaced)
{
    if (info) return host_layout{.info = *info, .data_offset = 0, .data_length = data.size()};
    const std::size_t head = std::min(data.size(), emulator_header_long);
    const std::size_t tail = std::min(data.size(), trailer_bytes);
    host_layout layout = read_host_layout(data.first(head), data.last(tail), data.size());
    const bool marked = layout.data_offset != 0 || carries_header(layout.info);
    if (!marked && replaced) layout.info = *replaced;
    return layout;
}

// A failure that ended an operation: its message where the operations' console
// sends it, and the errno that answers it.
int answer(const console& con, const failure& f)
{
    report_failure(con, f);
    return -errno_of(f.kind);
}

std::uint64_t floppy_capacity(const volume& vol) { return std::uint64_t{total_blocks(vol.map)} * vol.block_bytes(); }

} // namespace

int errno_of(failure_kind kind)
{
    switch (kind) {
    case failure_kind::write_protected: return EROFS;
    case failure_kind::no_room: return ENOSPC;
    case failure_kind::not_found:
    case failure_kind::unknown_number: return ENOENT;
    case failure_kind::directory_not_empty: return ENOTEMPTY;
    case failure_kind::usage:
    case failure_kind::drive_unusable:
    case failure_kind::drive_in_use:
    case failure_kind::not_a_ql_disk:
    case failure_kind::unsupported_geometry:
    case failure_kind::unreadable_block:
    case failure_kind::unwritable_block:
    case failure_kind::refused:
    case failure_kind::host_path_unusable:
    case failure_kind::damaged_file:
    case failure_kind::output_lost: return EIO;
    }
    return EIO;
}

// The operations' console: their reports (a new directory block, the sectors
// that a removal gave back) are not wanted, and the messages of their failures
// go to the caller's standard error.
struct mounted_volume::workshop {
    workshop(drive& d, const console& con) : unit(d), quiet{.out = reports, .err = con.err} {}

    drive& unit;
    discarding_stream reports;
    console quiet;
    bool broken = false; // the volume could not be read again after a change
};

mounted_volume::mounted_volume(drive& unit, bool writable, const console& con)
    : writable_(writable), con_(con), work_(std::make_unique<workshop>(unit, con))
{
    if (unit.layout().tracks) {
        vol_ = std::make_unique<volume>(unit, 0, work_->quiet);
        open_volume(*vol_);
        capacity_ = floppy_capacity(*vol_);
    } else {
        // Nothing but a floppy is written through the mount yet.
        writable_ = false;
        other_ = open_medium(unit, 0, work_->quiet, {}, false);
        capacity_ = other_->summary().good_sectors * sector_bytes;
    }
    names_ = std::make_unique<folder_names>(tree());
}

mounted_volume::~mounted_volume() = default;

const ql_tree& mounted_volume::tree() const { return vol_ ? vol_->tree : other_->tree(); }

bool mounted_volume::reopen()
{
    auto fresh = std::make_unique<volume>(work_->unit, 0, work_->quiet);
    try {
        open_volume(*fresh);
    } catch (const failure& f) {
        answer(work_->quiet, f);
        work_->broken = true;
        return false;
    }
    names_ = std::make_unique<folder_names>(fresh->tree);
    vol_ = std::move(fresh);
    capacity_ = floppy_capacity(*vol_);
    return true;
}

template <typename Operation>
int mounted_volume::run(Operation&& operation)
{
    int result = 0;
    try {
        std::forward<Operation>(operation)(*vol_);
    } catch (const failure& f) {
        result = answer(work_->quiet, f);
    }
    if (!reopen()) return -EIO;
    return result;
}

int mounted_volume::change_refused() const
{
    if (work_->broken) return -EIO;
    return writable_ ? 0 : -EROFS;
}

int mounted_volume::refused(const std::string& problem) const
{
    write_bytes(con_.err, "Cannot write to this disk: " + problem + "\n");
    return -EIO;
}

int mounted_volume::lookup(std::string_view path, mount_node& node) const
{
    if (work_->broken) return -EIO;
    const std::vector<std::string_view> parts = parts_of(path);
    if (parts.empty()) {
        node = mount_node{};
        node.is_directory = true;
        return 0;
    }
    place where;
    if (const int r = resolve_place(*names_, path, where, -EINVAL); r != 0) return r;
    if (!where.entry) return -ENOENT;
    node = node_of(tree(), capacity_, *where.entry);
    return 0;
}

int mounted_volume::list(std::string_view path, std::vector<mount_listing_entry>& entries) const
{
    if (work_->broken) return -EIO;
    const std::vector<std::string_view> parts = parts_of(path);
    std::size_t folder = root_directory;
    if (const int r = resolve_folder(*names_, parts, folder); r != 0) return r;
    entries.clear();
    for (const shown_entry& s : names_->of(folder))
        entries.push_back(mount_listing_entry{.host_name = s.host_name, .node = node_of(tree(), capacity_, s.entry)});
    return 0;
}

bool mounted_volume::folder_incomplete(std::string_view path) const
{
    if (work_->broken) return false;
    std::size_t folder = root_directory;
    return resolve_folder(*names_, parts_of(path), folder) == 0 && folder_unread(tree(), folder);
}

int mounted_volume::whole_name_of(std::string_view path, std::string& name) const
{
    if (work_->broken) return -EIO;
    place where;
    if (const int r = resolve_place(*names_, path, where, -EINVAL); r != 0) return r;
    return whole_ql_name(tree(), where.folder, where.name, name);
}

int mounted_volume::read(std::string_view path, std::vector<std::uint8_t>& data) const
{
    if (work_->broken) return -EIO;
    place where;
    if (const int r = resolve_place(*names_, path, where, -EISDIR); r != 0) return r;
    if (!where.entry) return -ENOENT;
    if (is_directory_entry(tree(), *where.entry)) return -EISDIR;
    memory_sink sink;
    try {
        if (vol_)
            extract_entry(*vol_, *where.entry, sink);
        else
            other_->extract_entry(*where.entry, sink, false);
    } catch (const failure& f) {
        return answer(work_->quiet, f);
    }
    data = sink.take();
    return 0;
}

int mounted_volume::store(std::string_view path, std::span<const std::uint8_t> data,
                          const std::optional<ql_file_info>& info, std::uint32_t update_date)
{
    if (const int r = change_refused(); r != 0) return r;
    place where;
    if (const int r = resolve_place(*names_, path, where, -EISDIR); r != 0) return r;
    std::string name;
    std::optional<ql_file_info> replaced;
    std::vector<std::int32_t> except;
    if (where.entry) {
        if (is_directory_entry(tree(), *where.entry)) return -EISDIR;
        // The new file takes the very name of the one it replaces, or, where
        // the QL took that name for another's and the folder shows the file
        // apart, the name it is shown by: the disk then holds what the folder shows.
        if (!where.apart) {
            name = as_string(name_of(tree(), *where.entry));
        } else if (const int r = new_ql_name(tree(), where.folder, where.name, name); r != 0) {
            return r;
        }
        replaced = entry_info(entry_of(tree(), *where.entry));
        except.push_back(where.entry->number);
    } else if (const int r = new_ql_name(tree(), where.folder, where.name, name); r != 0) {
        return r;
    }
    if (name_taken(*names_, where.folder, name, except)) {
        if (!where.entry) return -EEXIST;
        write_bytes(con_.err, "Cannot replace " + name + ": a QL would look for it in another directory\n");
        return -EIO;
    }
    // A file made a directory would have its data read as entries.
    if (info && info->type == format::type_directory) return -EINVAL;
    const host_layout layout = layout_of(data, info, replaced);
    if (layout.info.type == format::type_directory) {
        write_bytes(con_.err, "Cannot store " + name + ": its header makes it a directory\n");
        return -EINVAL;
    }
    if (const std::string problem = import_problem(*vol_); !problem.empty()) return refused(problem);
    if (!import_has_room(*vol_, name, layout.data_length)) return -ENOSPC;

    memory_source source(data.subspan(static_cast<std::size_t>(layout.data_offset)));
    if (const int r = run([&](volume& vol) { import_data(vol, name, source, layout, update_date); }); r != 0) return r;
    if (!where.entry) return 0;
    // The new entry is on the disk: only now are the old file's blocks given back.
    const std::int32_t old = where.entry->number;
    return run([&](volume& vol) { remove_file(vol, old); });
}

int mounted_volume::set_info(std::string_view path, const ql_file_info& info)
{
    if (const int r = change_refused(); r != 0) return r;
    place where;
    if (const int r = resolve_place(*names_, path, where, -EISDIR); r != 0) return r;
    if (!where.entry) return -ENOENT;
    if (is_directory_entry(tree(), *where.entry)) return -EISDIR;
    // A file made a directory would have its data read as entries.
    if (info.type == format::type_directory) return -EINVAL;
    if (const std::string problem = write_problem(*vol_); !problem.empty()) return refused(problem);
    const tree_entry e = *where.entry;
    return run([&](volume& vol) {
        change_entry(vol, e, [&](std::span<std::uint8_t> entry) { put_entry_info(entry, info); });
    });
}

int mounted_volume::set_update_date(std::string_view path, std::uint32_t update_date)
{
    if (const int r = change_refused(); r != 0) return r;
    place where;
    // The mount's root has no entry to hold a date.
    if (const int r = resolve_place(*names_, path, where, -EPERM); r != 0) return r;
    if (!where.entry) return -ENOENT;
    if (const std::string problem = write_problem(*vol_); !problem.empty()) return refused(problem);
    const tree_entry e = *where.entry;
    return run([&](volume& vol) {
        change_entry(vol, e, [&](std::span<std::uint8_t> entry) {
            put_be32(entry.subspan(format::entry_update_date), update_date);
        });
    });
}

int mounted_volume::remove(std::string_view path)
{
    if (const int r = change_refused(); r != 0) return r;
    place where;
    if (const int r = resolve_place(*names_, path, where, -EISDIR); r != 0) return r;
    if (!where.entry) return -ENOENT;
    if (is_directory_entry(tree(), *where.entry)) return -EISDIR;
    const std::int32_t n = where.entry->number;
    return run([&](volume& vol) { remove_file(vol, n); });
}

int mounted_volume::make_directory(std::string_view path)
{
    if (const int r = change_refused(); r != 0) return r;
    place where;
    if (const int r = resolve_place(*names_, path, where, -EEXIST); r != 0) return r;
    if (where.entry) return -EEXIST;
    std::string name;
    if (const int r = new_ql_name(tree(), where.folder, where.name, name); r != 0) return r;
    if (name_taken(*names_, where.folder, name, {})) return -EEXIST;
    if (const std::string problem = import_problem(*vol_); !problem.empty()) return refused(problem);
    if (!import_has_room(*vol_, name, 0)) return -ENOSPC;

    ql_file_info directory;
    directory.type = format::type_directory;
    const host_layout layout{.info = directory, .data_offset = 0, .data_length = 0};
    memory_source nothing({});
    return run([&](volume& vol) { import_data(vol, name, nothing, layout, 0); });
}

int mounted_volume::remove_directory(std::string_view path)
{
    if (const int r = change_refused(); r != 0) return r;
    place where;
    if (const int r = resolve_place(*names_, path, where, -EBUSY); r != 0) return r;
    if (!where.entry) return -ENOENT;
    if (!is_directory_entry(tree(), *where.entry)) return -ENOTDIR;
    const std::optional<std::size_t> folder = folder_of(tree(), *where.entry);
    if (!folder) return -EIO;
    if (holds_named_entry(tree(), *folder)) return -ENOTEMPTY;
    const std::int32_t n = where.entry->number;
    return run([&](volume& vol) { remove_file(vol, n); });
}

int mounted_volume::rename(std::string_view from, std::string_view to)
{
    if (const int r = change_refused(); r != 0) return r;
    place source;
    place target;
    if (const int r = resolve_place(*names_, from, source, -EBUSY); r != 0) return r;
    if (!source.entry) return -ENOENT;
    if (const int r = resolve_place(*names_, to, target, -EBUSY); r != 0) return r;
    if (source.folder != target.folder || is_directory_entry(tree(), *source.entry)) return -EXDEV;
    if (target.entry && target.entry->number == source.entry->number) return 0;
    if (target.entry && is_directory_entry(tree(), *target.entry)) return -EISDIR;
    std::string name;
    if (const int r = new_ql_name(tree(), target.folder, target.name, name); r != 0) return r;
    std::vector<std::int32_t> except{source.entry->number};
    if (target.entry) except.push_back(target.entry->number);
    if (name_taken(*names_, target.folder, name, except)) return -EEXIST;
    if (const std::string problem = write_problem(*vol_); !problem.empty()) return refused(problem);

    // One change: the source takes the name, then the target's entry is
    // cleared and its blocks freed. A file with no QL header of its own takes
    // the header of the one it replaces, as a store over it does: sed -i, an
    // editor's save and rsync write a new file and rename it over the old.
    const tree_entry moved = *source.entry;
    const std::optional<tree_entry> replaced = target.entry;
    std::optional<ql_file_info> taken;
    if (replaced && !carries_header(entry_info(entry_of(tree(), moved))))
        taken = entry_info(entry_of(tree(), *replaced));
    return run([&](volume& vol) {
        change_entry(
            vol, moved,
            [&](std::span<std::uint8_t> entry) {
                put_entry_name(entry, name);
                if (taken) put_entry_info(entry, *taken);
            },
            replaced);
    });
}

std::uint64_t mounted_volume::free_bytes() const
{
    if (!vol_) return other_->summary().free_sectors * sector_bytes;
    return std::uint64_t{header_word(vol_->map, format::free_sectors)} * sector_bytes;
}

std::uint64_t mounted_volume::total_bytes() const
{
    if (!vol_) return other_->summary().good_sectors * sector_bytes;
    return std::uint64_t{header_word(vol_->map, format::total_sectors)} * sector_bytes;
}

std::uint64_t mounted_volume::block_bytes() const { return vol_ ? vol_->block_bytes() : tree().unit_bytes; }

} // namespace dskport
