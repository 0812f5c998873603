#include "mount/open_files.hpp"

#include "fileops/host_file.hpp"
#include "mount/ql_attributes.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>
#include <utility>

namespace dskport {
namespace {

// What a state says of the file: made by the open that is still holding it,
// and never stored with contents since.
bool made_here(file_state state)
{
    return state == file_state::made || state == file_state::made_written || state == file_state::made_lost ||
           state == file_state::made_lost_written;
}

// A write failed: what the buffer holds is not what was written.
bool lost_a_write(file_state state)
{
    return state == file_state::made_lost || state == file_state::made_lost_written || state == file_state::lost ||
           state == file_state::lost_written;
}

// Written since the disk last saw the buffer, or since a flush last said that
// it could not.
bool written_since(file_state state)
{
    return state == file_state::made_written || state == file_state::made_lost_written ||
           state == file_state::written || state == file_state::lost_written;
}

// Whether a flush has something to do: store the buffer, or say that it cannot.
bool flush_due(file_state state) { return written_since(state) || lost_a_write(state); }

// The buffer changed: by a write, a truncation, an open with O_TRUNC.
file_state after_change(file_state state)
{
    switch (state) {
    case file_state::made: return file_state::made_written;
    case file_state::made_lost: return file_state::made_lost_written;
    case file_state::in_step: return file_state::written;
    case file_state::lost: return file_state::lost_written;
    case file_state::made_written:
    case file_state::made_lost_written:
    case file_state::written:
    case file_state::lost_written:
    case file_state::gone: break;
    }
    return state;
}

// A write could not be made (it would pass the size of the disk).
file_state after_failed_write(file_state state)
{
    switch (state) {
    case file_state::made: return file_state::made_lost;
    case file_state::made_written: return file_state::made_lost_written;
    case file_state::in_step: return file_state::lost;
    case file_state::written: return file_state::lost_written;
    case file_state::made_lost:
    case file_state::made_lost_written:
    case file_state::lost:
    case file_state::lost_written:
    case file_state::gone: break;
    }
    return state;
}

// The folder that a path's last part lies in: "/" for the mount's root.
std::string_view folder_of(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

std::string_view last_part(std::string_view path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The shape of the name that rsync gives the file it writes before renaming
// it to NAME: `.NAME.XXXXXX`, the six letters or digits of mkstemp. Gives NAME.
std::optional<std::string_view> final_name_of_temporary(std::string_view own)
{
    constexpr std::size_t random_letters = 6;
    constexpr std::size_t marks = 2; // the dot in front, the dot before the letters
    if (own.size() <= marks + random_letters || own.front() != '.') return std::nullopt;
    const std::string_view letters = own.substr(own.size() - random_letters);
    const bool random = std::all_of(letters.begin(), letters.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    });
    if (!random || own[own.size() - random_letters - 1] != '.') return std::nullopt;
    return own.substr(1, own.size() - marks - random_letters);
}

// What stat and the listing show of a held file: it has no entry.
mount_node node_of_held(const open_file& file)
{
    mount_node node;
    node.number = file.number;
    node.size = file.data.size();
    node.update_date = file.update_date.value_or(ql_time_now());
    node.info = file.info.value_or(ql_file_info{});
    return node;
}

} // namespace

std::uint32_t ql_time_now() { return ql_time_of(static_cast<std::int64_t>(std::time(nullptr))); }

std::uint64_t inode_of(const mount_node& node)
{
    return node.number < 0 ? 1 : static_cast<std::uint64_t>(node.number) + 1;
}

// A read-only mount is made with the kernel's "ro" too, which refuses most
// changes itself. This gate refuses every one, before the call looks for what
// it names (EROFS comes before ENOENT or EINVAL), and before it touches an open
// file's buffer, which the volume's own refusal never sees.
template <typename Change>
int open_files::changing(Change&& change)
{
    if (!vol_.writable()) return -EROFS;
    return std::forward<Change>(change)();
}

open_files::shared_file open_files::file_of(std::optional<handle_id> handle) const
{
    if (!handle) return nullptr;
    const auto it = by_handle_.find(*handle);
    return it == by_handle_.end() ? nullptr : it->second;
}

open_files::shared_file open_files::open_at(std::string_view path) const
{
    const auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : it->second;
}

open_files::shared_file open_files::file_of(const file_ref& which) const
{
    if (auto file = file_of(which.handle)) return file;
    return which.path ? open_at(*which.path) : nullptr;
}

handle_id open_files::keep_handle(const shared_file& file)
{
    const handle_id handle = next_handle_++;
    by_handle_[handle] = file;
    by_path_[file->path] = file;
    ++file->handles;
    return handle;
}

void open_files::drop_path(const std::string& path)
{
    const auto it = by_path_.find(path);
    if (it == by_path_.end()) return;
    it->second->state = file_state::gone;
    by_path_.erase(it);
}

// A new name too long for the QL, of a temporary file's shape, whose final
// name fits: its file is held until it is renamed to that name. Any other name
// too long is refused at the create, where cp and its kind see the error; a
// held file's close cannot refuse it, for rsync closes its file before the
// rename.
bool open_files::may_hold(std::string_view path) const
{
    std::string whole;
    if (vol_.whole_name_of(path, whole) != 0 || whole.size() <= format::max_name_bytes) return false;
    const std::optional<std::string_view> final_name = final_name_of_temporary(last_part(path));
    if (!final_name) return false;
    const std::string_view folder = folder_of(path);
    const std::string final_path =
        (folder == "/" ? std::string() : std::string(folder)) + "/" + std::string(*final_name);
    return vol_.whole_name_of(final_path, whole) == 0 && whole.size() <= format::max_name_bytes;
}

int open_files::hold(std::string_view path, handle_id& handle)
{
    auto file = std::make_shared<open_file>();
    file->path = path;
    file->state = file_state::made;
    file->from_empty = true;
    file->held = true;
    file->number = next_held_number_++;
    handle = keep_handle(file);
    return 0;
}

bool open_files::holds_files_in(std::string_view folder) const
{
    return std::any_of(by_path_.begin(), by_path_.end(),
                       [&](const auto& entry) { return entry.second->held && folder_of(entry.first) == folder; });
}

// No file is larger than the disk: a buffer need not grow past it. What the
// held files hold, which nothing else bounds, is no more than the disk together.
std::uint64_t open_files::largest_buffer(const open_file& file) const
{
    const std::uint64_t disk = vol_.total_bytes();
    if (!file.held) return disk;
    std::set<const open_file*> held;
    for (const auto& [path, other] : by_path_)
        if (other->held) held.insert(other.get());
    for (const auto& [handle, other] : by_handle_)
        if (other->held) held.insert(other.get()); // unlinked ones too, while open
    held.erase(&file);
    std::uint64_t others = 0;
    for (const open_file* other : held) others += other->data.size();
    return others >= disk ? 0 : disk - others;
}

int open_files::status(const file_ref& which, file_status& status) const
{
    const shared_file file = file_of(which);
    std::string where(which.path.value_or(""));
    if (!which.path && file) where = file->path;
    if (!which.path && !file && which.handle) {
        const auto folder = folders_.find(*which.handle);
        if (folder != folders_.end()) where = folder->second;
    }
    status = file_status{};
    mount_node& node = status.node;
    if (file && file->held) {
        node = node_of_held(*file);
    } else if (file && file->state == file_state::gone) {
        node.number = file->number;
    } else {
        if (where.empty()) return -ENOENT;
        if (const int r = vol_.lookup(where, node); r != 0) return r;
    }
    if (file) {
        node.size = file->data.size();
        if (file->update_date) node.update_date = *file->update_date;
    }
    if (node.is_directory) {
        std::vector<mount_listing_entry> entries;
        if (vol_.list(where, entries) == 0)
            status.subfolders = static_cast<std::size_t>(std::count_if(
                entries.begin(), entries.end(), [](const mount_listing_entry& e) { return e.node.is_directory; }));
    }
    return 0;
}

int open_files::open_folder(std::string_view path, handle_id& handle)
{
    mount_node node;
    if (const int r = vol_.lookup(path, node); r != 0) return r;
    if (!node.is_directory) return -ENOTDIR;
    handle = next_handle_++;
    folders_[handle] = path;
    return 0;
}

int open_files::list_folder(handle_id handle, std::vector<mount_listing_entry>& entries) const
{
    const auto folder = folders_.find(handle);
    if (folder == folders_.end()) return -EBADF;
    if (const int r = vol_.list(folder->second, entries); r != 0) return r;
    for (const auto& [path, file] : by_path_)
        if (file->held && folder_of(path) == folder->second)
            entries.push_back(
                mount_listing_entry{.host_name = std::string(last_part(path)), .node = node_of_held(*file)});
    return 0;
}

bool open_files::folder_incomplete(handle_id handle) const
{
    const auto folder = folders_.find(handle);
    return folder != folders_.end() && vol_.folder_incomplete(folder->second);
}

void open_files::release_folder(handle_id handle) { folders_.erase(handle); }

int open_files::open(std::string_view path, open_mode mode, handle_id& handle)
{
    const auto open_it = [&] {
        shared_file file = open_at(path);
        if (!file) {
            mount_node node;
            if (const int r = vol_.lookup(path, node); r != 0) return r;
            if (node.is_directory) return -EISDIR;
            file = std::make_shared<open_file>();
            file->path = path;
            file->number = node.number;
            if (mode != open_mode::truncating) {
                if (const int r = vol_.read(path, file->data); r != 0) return r;
            } else if (node.size != 0) {
                // Never loaded, the buffer is empty already; the disk holds
                // more, and the close stores it emptied.
                file->state = after_change(file->state);
            }
        }
        if (mode == open_mode::truncating) {
            if (!file->data.empty()) {
                file->data.clear();
                file->state = after_change(file->state);
            }
            file->from_empty = true;
        }
        handle = keep_handle(file);
        return 0;
    };
    return mode == open_mode::reading ? open_it() : changing(open_it);
}

int open_files::create(std::string_view path, open_mode mode_if_there, handle_id& handle)
{
    return changing([&] {
        const std::optional<ql_file_info> inherited = header_left_at(path);
        mount_node node;
        if (open_at(path) || vol_.lookup(path, node) == 0) return open(path, mode_if_there, handle);
        if (may_hold(path)) return hold(path, handle);
        if (const int r = vol_.store(path, {}, inherited, ql_time_now()); r != 0) return r;
        auto file = std::make_shared<open_file>();
        file->path = path;
        file->state = file_state::made;
        file->from_empty = true;
        if (vol_.lookup(path, node) == 0) file->number = node.number;
        handle = keep_handle(file);
        return 0;
    });
}

int open_files::read(const file_ref& which, std::int64_t offset, std::span<std::uint8_t> into) const
{
    const shared_file file = file_of(which);
    if (!file) return -EBADF;
    if (offset < 0) return -EINVAL;
    const auto start = static_cast<std::uint64_t>(offset);
    if (start >= file->data.size()) return 0;
    const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), file->data.size() - start));
    std::copy_n(file->data.begin() + static_cast<std::ptrdiff_t>(start), count, into.begin());
    return static_cast<int>(count);
}

int open_files::write(const file_ref& which, std::int64_t offset, std::span<const std::uint8_t> from)
{
    return changing([&] {
        const shared_file file = file_of(which);
        if (!file) return -EBADF;
        if (offset < 0) return -EINVAL;
        const auto start = static_cast<std::uint64_t>(offset);
        if (start + from.size() > largest_buffer(*file)) {
            file->state = after_failed_write(file->state);
            return -ENOSPC;
        }
        if (file->data.size() < start + from.size()) file->data.resize(start + from.size());
        std::copy(from.begin(), from.end(), file->data.begin() + static_cast<std::ptrdiff_t>(start));
        file->state = after_change(file->state);
        file->update_date.reset();
        return static_cast<int>(from.size());
    });
}

int open_files::truncate(const file_ref& which, std::int64_t size)
{
    return changing([&] {
        if (size < 0) return -EINVAL;
        if (static_cast<std::uint64_t>(size) > vol_.total_bytes()) return -ENOSPC;
        const auto length = static_cast<std::size_t>(size);
        if (const shared_file file = file_of(which)) {
            if (length > file->data.size() && length > largest_buffer(*file)) return -ENOSPC;
            if (file->data.size() != length) {
                file->data.resize(length);
                file->state = after_change(file->state);
                file->update_date.reset();
            }
            if (length == 0) file->from_empty = true;
            // truncate(2) on a path is done when it returns; ftruncate goes with the other writes.
            return which.handle ? 0 : store(*file);
        }
        if (!which.path) return -ENOENT;
        std::vector<std::uint8_t> data;
        if (const int r = vol_.read(*which.path, data); r != 0) return r;
        if (data.size() == length) return 0;
        data.resize(length);
        mount_node node;
        if (const int r = vol_.lookup(*which.path, node); r != 0) return r;
        // What is kept is stored as it is: a header at its front is data.
        return vol_.store(*which.path, data, node.info, ql_time_now());
    });
}

// The type that a store gives the file: the one set through its attributes;
// for a file written from empty none, for the volume to read from the bytes
// as an import does (or keep the replaced file's); else its entry's, the bytes
// stored as they are.
std::optional<ql_file_info> open_files::type_to_store(const open_file& file) const
{
    if (file.info) return file.info;
    if (file.from_empty) return std::nullopt;
    mount_node node;
    if (vol_.lookup(file.path, node) == 0) return node.info;
    return ql_file_info{};
}

int open_files::store(open_file& file)
{
    if (!flush_due(file.state)) return 0;
    if (file.held) {
        // Nothing of it reaches the disk before its rename; a buffer that a
        // write could not fill is taken away, as a made file is.
        if (!lost_a_write(file.state)) return 0;
        drop_path(file.path);
        return -ENOSPC;
    }
    // A buffer that a write could not fill is never stored.
    const int r = lost_a_write(file.state)
                      ? -ENOSPC
                      : vol_.store(file.path, file.data, type_to_store(file), file.update_date.value_or(ql_time_now()));
    if (r != 0) {
        if (made_here(file.state)) {
            vol_.remove(file.path);
            drop_path(file.path);
        } else if (lost_a_write(file.state)) {
            file.state = file_state::lost;
        }
        return r;
    }
    after_stored(file);
    return 0;
}

void open_files::after_stored(open_file& file)
{
    file.state = file_state::in_step;
    file.from_empty = false; // the entry has its type now
    // The volume may have stored less than the buffer held (an emulator header
    // at the front becomes the entry's own): the open file shows what it holds.
    mount_node node;
    if (vol_.lookup(file.path, node) == 0) {
        file.number = node.number;
        if (node.size != file.data.size()) vol_.read(file.path, file.data);
    }
}

// The header that the last change of the namespace left at `path`, taken
// out: any such change forgets it, so that only the file made next takes it.
std::optional<ql_file_info> open_files::header_left_at(std::string_view path)
{
    const std::optional<vacated_name> vacated = std::exchange(vacated_, std::nullopt);
    if (!vacated || vacated->path != path) return std::nullopt;
    return vacated->info;
}

// A held file renamed: stored under the new name, as a close stores a file.
int open_files::store_held(const shared_file& file, std::string_view to)
{
    if (lost_a_write(file->state)) return -ENOSPC;
    const int r = vol_.store(to, file->data, type_to_store(*file), file->update_date.value_or(ql_time_now()));
    if (r != 0) return r;
    drop_path(std::string(to)); // an open file of that name is replaced
    by_path_.erase(file->path);
    file->path = to;
    file->held = false;
    after_stored(*file);
    if (file->handles != 0) by_path_[file->path] = file;
    return 0;
}

int open_files::flush(std::optional<handle_id> handle)
{
    const shared_file file = file_of(handle);
    return file ? store(*file) : 0;
}

void open_files::release(handle_id handle)
{
    const auto it = by_handle_.find(handle);
    if (it == by_handle_.end()) return;
    const shared_file file = it->second;
    by_handle_.erase(it);
    if (--file->handles != 0) return;
    // A close always flushes first; this is for an open file the kernel let go
    // of without it. Its error reaches no program.
    store(*file);
    if (file->held && file->state != file_state::gone) return; // kept until its rename
    const auto at = by_path_.find(file->path);
    if (at != by_path_.end() && at->second == file) by_path_.erase(at);
}

int open_files::unlink(std::string_view path)
{
    return changing([&] {
        vacated_.reset();
        if (const shared_file file = open_at(path); file && file->held) {
            drop_path(file->path);
            return 0;
        }
        const int r = vol_.remove(path);
        if (r == 0) drop_path(std::string(path));
        return r;
    });
}

int open_files::make_folder(std::string_view path)
{
    return changing([&] {
        vacated_.reset();
        return vol_.make_directory(path);
    });
}

int open_files::remove_folder(std::string_view path)
{
    return changing([&] {
        vacated_.reset();
        if (holds_files_in(path)) return -ENOTEMPTY;
        return vol_.remove_directory(path);
    });
}

int open_files::rename(std::string_view from, std::string_view to, rename_mode mode)
{
    return changing([&] {
        vacated_.reset();
        if (mode == rename_mode::unsupported) return -EINVAL;
        mount_node node;
        if (mode == rename_mode::no_replace && (open_at(to) || vol_.lookup(to, node) == 0)) return -EEXIST;
        if (const shared_file file = open_at(from)) {
            if (file->held) return store_held(file, to);
            if (const int r = store(*file); r != 0) return r;
        }
        mount_node moved;
        const bool header = vol_.lookup(from, moved) == 0 && !moved.is_directory && carries_header(moved.info);
        if (const int r = vol_.rename(from, to); r != 0) return r;
        if (header) vacated_ = vacated_name{.path = std::string(from), .info = moved.info};
        drop_path(std::string(to));
        const auto it = by_path_.find(from);
        if (it != by_path_.end()) {
            const shared_file file = it->second;
            by_path_.erase(it);
            file->path = to;
            by_path_[file->path] = file;
        }
        return 0;
    });
}

int open_files::set_times(const file_ref& which, std::optional<std::uint32_t> update_date)
{
    return changing([&] {
        if (!update_date) return 0;
        if (const shared_file file = file_of(which)) {
            // Stored with the contents when they are still to be stored (cp -p
            // sets the time before it closes the file).
            file->update_date = update_date;
            if (written_since(file->state) || file->state == file_state::gone || file->held) return 0;
            return vol_.set_update_date(file->path, *update_date);
        }
        if (!which.path) return -ENOENT;
        mount_node node;
        if (const int r = vol_.lookup(*which.path, node); r != 0) return r;
        if (node.is_directory) return 0; // a folder's entry keeps its date
        return vol_.set_update_date(*which.path, *update_date);
    });
}

int open_files::accept_owner_or_mode(std::optional<std::string_view> path)
{
    return changing([&] {
        if (!path || open_at(*path)) return 0;
        mount_node node;
        return vol_.lookup(*path, node);
    });
}

int open_files::read_info(std::string_view path, ql_file_info& info) const
{
    const shared_file file = open_at(path);
    if (file && (file->info || file->held)) {
        info = file->info.value_or(ql_file_info{}); // a held file is plain data until it is said otherwise
        return 0;
    }
    mount_node node;
    if (const int r = vol_.lookup(path, node); r != 0) return r;
    if (node.number < 0) return -ENODATA; // the mount's root is no file
    info = node.info;
    return 0;
}

// The change goes to the disk now, and with the contents of a file that is
// open and still to be stored, when they are.
int open_files::change_info(std::string_view path, const ql_file_info& info)
{
    if (info.type == format::type_directory) return -EINVAL; // a file does not become a directory
    if (const shared_file file = open_at(path)) {
        file->info = info;
        if (written_since(file->state) || file->held) return 0;
    }
    return vol_.set_info(path, info);
}

int open_files::get_attribute(std::string_view path, std::string_view name, std::string& value) const
{
    const ql_attribute* const attribute = find_ql_attribute(name);
    if (attribute == nullptr) return -ENODATA;
    ql_file_info info;
    if (const int r = read_info(path, info); r != 0) return r;
    value = attribute_value(*attribute, info);
    return 0;
}

int open_files::set_attribute(std::string_view path, std::string_view name, std::span<const std::uint8_t> value)
{
    const ql_attribute* const attribute = find_ql_attribute(name);
    if (attribute == nullptr) return -ENOTSUP;
    return changing([&] {
        ql_file_info info;
        if (const int r = read_info(path, info); r != 0) return r;
        if (info.type == format::type_directory) return -EPERM; // a folder's entry is the volume's to keep
        if (!take_attribute_value(*attribute, value, info)) return -EINVAL;
        return change_info(path, info);
    });
}

int open_files::list_attributes(std::string_view path, std::string& names) const
{
    names.clear();
    ql_file_info info;
    const int r = read_info(path, info);
    if (r == -ENODATA) return 0;
    if (r != 0) return r;
    if (!lists_ql_attributes(info)) return 0;
    for (const ql_attribute& attribute : ql_attributes) {
        names += attribute.name;
        names += '\0';
    }
    return 0;
}

// Taking an attribute away clears the bytes it shows.
int open_files::remove_attribute(std::string_view path, std::string_view name)
{
    const ql_attribute* const attribute = find_ql_attribute(name);
    if (attribute == nullptr) return -ENODATA;
    return changing([&] {
        ql_file_info info;
        if (const int r = read_info(path, info); r != 0) return r;
        if (info.type == format::type_directory) return -EPERM;
        clear_attribute(*attribute, info);
        return change_info(path, info);
    });
}

void open_files::store_all()
{
    // A store that fails takes its file out of by_path_.
    std::vector<shared_file> open;
    for (const auto& [path, file] : by_path_) open.push_back(file);
    for (const shared_file& file : open) store(*file);
}

} // namespace dskport
