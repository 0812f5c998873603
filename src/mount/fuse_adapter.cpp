// The FUSE side of dskport-mount. The kernel hands over paths; the volume answers
// with bytes and errno values. A QL file is written whole (one import replacing
// the old entry), so an open file is a buffer in memory, loaded when it is
// opened and stored when it is closed (flush, so that close reports the error)
// or fsynced. Requests are served one at a time: the volume is not shared
// between threads.

#define FUSE_USE_VERSION 31

#include "mount/fuse_adapter.hpp"

#include "disk/fields.hpp"
#include "fileops/host_file.hpp"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace dskport {
namespace {

// The extended attributes that carry entry bytes 4 to 13.
constexpr std::string_view type_attribute = "user.ql.type";
constexpr std::string_view dataspace_attribute = "user.ql.dataspace";
constexpr std::string_view header_attribute = "user.ql.header";
constexpr std::size_t header_attribute_bytes = 10; // access, type, eight type-dependent bytes

// The flags of renameat2 that reach rename (linux/fs.h).
constexpr unsigned rename_noreplace = 1U << 0;
constexpr unsigned rename_exchange = 1U << 1;

// An open file's contents while it is open. Every open of one path shares one
// buffer, so that two descriptors of a file see each other's writes.
struct open_file {
    std::string path;
    std::vector<std::uint8_t> data;
    bool dirty = false;                       // differs from what the disk holds
    bool created = false;                     // made by this open: taken away again when its contents cannot be stored
    bool stored = false;                      // stored with its contents at least once
    bool gone = false;                        // unlinked or replaced while open: never stored again
    bool broken = false;                      // a write failed: what the buffer holds is not what was written
    std::optional<ql_file_info> info;         // set through the extended attributes while open
    std::optional<std::uint32_t> update_date; // set through utimens while open
    std::int32_t number = -1;
    unsigned handles = 0;
};

std::uint32_t ql_time_now() { return ql_time_of(static_cast<std::int64_t>(std::time(nullptr))); }

// The root is inode 1; a file numbered N (root slots from 1, entries of
// subdirectories from 2048) is N + 1, so that no two meet.
ino_t inode_of(std::int32_t number) { return number < 0 ? 1 : static_cast<ino_t>(number) + 1; }

// An executable's dataspace: the long at the start of the type-dependent bytes.
std::uint32_t dataspace_of(const ql_file_info& info) { return get_be32(info.type_info); }
void set_dataspace(ql_file_info& info, std::uint32_t dataspace) { put_be32(info.type_info, dataspace); }

std::array<std::uint8_t, header_attribute_bytes> header_bytes_of(const ql_file_info& info)
{
    std::array<std::uint8_t, header_attribute_bytes> raw{};
    raw[0] = info.access;
    raw[1] = info.type;
    std::copy(info.type_info.begin(), info.type_info.end(), raw.begin() + 2);
    return raw;
}

// A decimal number of at most `limit`, the whole text; nothing otherwise.
std::optional<std::uint32_t> decimal_of(std::string_view text, std::uint32_t limit)
{
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    // getfattr and setfattr users may leave a line end.
    while (end != text.data() && (end[-1] == '\n' || end[-1] == '\0')) --end;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (error != std::errc() || stop != end || stop == text.data() || value > limit) return std::nullopt;
    return value;
}

// Plain data carries nothing: such a file lists no attribute, as its
// extraction with -x writes no emulator header.
bool carries_header(const ql_file_info& info) { return !(info == ql_file_info{}); }

class fuse_volume {
public:
    explicit fuse_volume(mounted_volume& vol) : vol_(vol), uid_(::getuid()), gid_(::getgid()) {}

    int get_attributes(const char* path, struct stat* st, fuse_file_info* fi);
    int open_folder(const char* path, fuse_file_info* fi);
    int read_folder(fuse_file_info* fi, void* buf, fuse_fill_dir_t filler);
    int release_folder(fuse_file_info* fi);
    int open(const char* path, fuse_file_info* fi);
    int create(const char* path, fuse_file_info* fi);
    int read(const char* path, char* into, std::size_t size, off_t offset, fuse_file_info* fi);
    int write(const char* path, const char* from, std::size_t size, off_t offset, fuse_file_info* fi);
    int truncate(const char* path, off_t size, fuse_file_info* fi);
    int flush(fuse_file_info* fi);
    int release(fuse_file_info* fi);
    int unlink(const char* path);
    int make_folder(const char* path);
    int remove_folder(const char* path);
    int rename(const char* from, const char* to, unsigned flags);
    int statfs(struct statvfs* st);
    int set_times(const char* path, const timespec tv[2], fuse_file_info* fi);
    int accept_owner_or_mode(const char* path);
    int get_attribute(const char* path, std::string_view name, char* value, std::size_t size);
    int set_attribute(const char* path, std::string_view name, std::span<const std::uint8_t> value);
    int list_attributes(const char* path, char* list, std::size_t size);
    int remove_attribute(const char* path, std::string_view name);
    // At the end of the mount: what open files still hold goes to the disk.
    void store_everything();

private:
    std::shared_ptr<open_file> handle_of(const fuse_file_info* fi) const;
    std::shared_ptr<open_file> open_at(std::string_view path) const;
    std::shared_ptr<open_file> file_of(const char* path, const fuse_file_info* fi) const;
    std::uint64_t keep_handle(const std::shared_ptr<open_file>& file);
    int store(open_file& file);
    void drop_path(const std::string& path);
    void fill_stat(const mount_node& node, struct stat* st) const;
    int read_info(const char* path, ql_file_info& info) const;
    int change_info(const char* path, const ql_file_info& info);
    bool writable() const { return vol_.writable(); }

    mounted_volume& vol_;
    uid_t uid_;
    gid_t gid_;
    std::uint64_t next_handle_ = 1;
    std::map<std::uint64_t, std::shared_ptr<open_file>> by_handle_;
    std::map<std::string, std::shared_ptr<open_file>, std::less<>> by_path_; // the open files not gone
    std::map<std::uint64_t, std::string> folders_; // open folders, by handle: their calls come without a path
};

std::shared_ptr<open_file> fuse_volume::handle_of(const fuse_file_info* fi) const
{
    if (fi == nullptr) return nullptr;
    const auto it = by_handle_.find(fi->fh);
    return it == by_handle_.end() ? nullptr : it->second;
}

std::shared_ptr<open_file> fuse_volume::open_at(std::string_view path) const
{
    const auto it = by_path_.find(path);
    return it == by_path_.end() ? nullptr : it->second;
}

std::shared_ptr<open_file> fuse_volume::file_of(const char* path, const fuse_file_info* fi) const
{
    if (auto file = handle_of(fi)) return file;
    return path == nullptr ? nullptr : open_at(path);
}

std::uint64_t fuse_volume::keep_handle(const std::shared_ptr<open_file>& file)
{
    const std::uint64_t handle = next_handle_++;
    by_handle_[handle] = file;
    by_path_[file->path] = file;
    ++file->handles;
    return handle;
}

void fuse_volume::drop_path(const std::string& path)
{
    const auto it = by_path_.find(path);
    if (it == by_path_.end()) return;
    it->second->gone = true;
    by_path_.erase(it);
}

void fuse_volume::fill_stat(const mount_node& node, struct stat* st) const
{
    *st = {};
    st->st_ino = inode_of(node.number);
    st->st_uid = uid_;
    st->st_gid = gid_;
    const mode_t permissions = node.is_directory ? (writable() ? 0755 : 0555) : (writable() ? 0644 : 0444);
    st->st_mode = (node.is_directory ? S_IFDIR : S_IFREG) | permissions;
    st->st_nlink = node.is_directory ? 2 : 1;
    st->st_size = static_cast<off_t>(node.size);
    const auto block = static_cast<std::uint64_t>(std::max<std::uint64_t>(vol_.block_bytes(), 1));
    st->st_blksize = static_cast<blksize_t>(block);
    if (!node.is_directory) {
        // The file's 64-byte header shares its first block.
        const std::uint64_t blocks = (node.size + format::file_header_bytes + block - 1) / block;
        st->st_blocks = static_cast<blkcnt_t>(blocks * block / 512);
    }
    const auto when = static_cast<time_t>(unix_time_of(node.update_date));
    st->st_mtim.tv_sec = when;
    st->st_atim.tv_sec = when;
    st->st_ctim.tv_sec = when;
}

int fuse_volume::get_attributes(const char* path, struct stat* st, fuse_file_info* fi)
{
    const auto file = file_of(path, fi);
    std::string where = path == nullptr ? "" : path;
    if (path == nullptr && file) where = file->path;
    if (path == nullptr && !file && fi != nullptr && folders_.contains(fi->fh)) where = folders_.at(fi->fh);
    mount_node node;
    if (file && file->gone) {
        node.number = file->number;
    } else {
        if (where.empty()) return -ENOENT;
        if (const int r = vol_.lookup(where, node); r != 0) return r;
    }
    if (file) {
        node.size = file->data.size();
        if (file->update_date) node.update_date = *file->update_date;
    }
    fill_stat(node, st);
    if (node.is_directory) {
        std::vector<mount_listing_entry> entries;
        if (vol_.list(where, entries) == 0)
            st->st_nlink += static_cast<nlink_t>(std::count_if(
                entries.begin(), entries.end(), [](const mount_listing_entry& e) { return e.node.is_directory; }));
    }
    return 0;
}

int fuse_volume::open_folder(const char* path, fuse_file_info* fi)
{
    mount_node node;
    if (const int r = vol_.lookup(path, node); r != 0) return r;
    if (!node.is_directory) return -ENOTDIR;
    fi->fh = next_handle_++;
    folders_[fi->fh] = path;
    return 0;
}

int fuse_volume::release_folder(fuse_file_info* fi)
{
    folders_.erase(fi->fh);
    return 0;
}

int fuse_volume::read_folder(fuse_file_info* fi, void* buf, fuse_fill_dir_t filler)
{
    const auto folder = folders_.find(fi->fh);
    if (folder == folders_.end()) return -EBADF;
    std::vector<mount_listing_entry> entries;
    if (const int r = vol_.list(folder->second, entries); r != 0) return r;
    filler(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    filler(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    for (const mount_listing_entry& e : entries) {
        struct stat st {};
        fill_stat(e.node, &st);
        if (filler(buf, e.host_name.c_str(), &st, 0, fuse_fill_dir_flags{}) != 0) break;
    }
    return 0;
}

int fuse_volume::open(const char* path, fuse_file_info* fi)
{
    const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
    const bool truncates = writes && (fi->flags & O_TRUNC) != 0;
    if (writes && !writable()) return -EROFS;
    auto file = open_at(path);
    if (!file) {
        mount_node node;
        if (const int r = vol_.lookup(path, node); r != 0) return r;
        if (node.is_directory) return -EISDIR;
        file = std::make_shared<open_file>();
        file->path = path;
        file->number = node.number;
        if (!truncates) {
            if (const int r = vol_.read(path, file->data); r != 0) return r;
        }
    }
    if (truncates && !file->data.empty()) {
        file->data.clear();
        file->dirty = true;
    }
    fi->fh = keep_handle(file);
    return 0;
}

// The new file is on the disk at once, empty, so that it can be looked at
// before it is closed; its contents follow when it is.
int fuse_volume::create(const char* path, fuse_file_info* fi)
{
    if (!writable()) return -EROFS;
    mount_node node;
    if (vol_.lookup(path, node) == 0) {
        fi->flags |= O_TRUNC;
        return open(path, fi);
    }
    if (const int r = vol_.store(path, {}, std::nullopt, ql_time_now()); r != 0) return r;
    auto file = std::make_shared<open_file>();
    file->path = path;
    file->created = true;
    if (vol_.lookup(path, node) == 0) file->number = node.number;
    fi->fh = keep_handle(file);
    return 0;
}

int fuse_volume::read(const char* path, char* into, std::size_t size, off_t offset, fuse_file_info* fi)
{
    const auto file = file_of(path, fi);
    if (!file) return -EBADF;
    if (offset < 0) return -EINVAL;
    const auto start = static_cast<std::uint64_t>(offset);
    if (start >= file->data.size()) return 0;
    const std::size_t count = std::min<std::uint64_t>(size, file->data.size() - start);
    std::memcpy(into, file->data.data() + start, count);
    return static_cast<int>(count);
}

int fuse_volume::write(const char* path, const char* from, std::size_t size, off_t offset, fuse_file_info* fi)
{
    if (!writable()) return -EROFS;
    const auto file = file_of(path, fi);
    if (!file) return -EBADF;
    if (offset < 0) return -EINVAL;
    const auto start = static_cast<std::uint64_t>(offset);
    // No file is larger than the disk: the buffer need not grow past it.
    if (start + size > vol_.total_bytes()) {
        file->broken = true;
        return -ENOSPC;
    }
    if (file->data.size() < start + size) file->data.resize(start + size);
    std::memcpy(file->data.data() + start, from, size);
    file->dirty = true;
    file->update_date.reset();
    return static_cast<int>(size);
}

int fuse_volume::truncate(const char* path, off_t size, fuse_file_info* fi)
{
    if (!writable()) return -EROFS;
    if (size < 0) return -EINVAL;
    if (static_cast<std::uint64_t>(size) > vol_.total_bytes()) return -ENOSPC;
    const auto length = static_cast<std::size_t>(size);
    if (const auto file = file_of(path, fi)) {
        if (file->data.size() != length) {
            file->data.resize(length);
            file->dirty = true;
            file->update_date.reset();
        }
        // truncate(2) on a path is done when it returns; ftruncate goes with the other writes.
        return fi == nullptr ? store(*file) : 0;
    }
    if (path == nullptr) return -ENOENT;
    std::vector<std::uint8_t> data;
    if (const int r = vol_.read(path, data); r != 0) return r;
    if (data.size() == length) return 0;
    data.resize(length);
    return vol_.store(path, data, std::nullopt, ql_time_now());
}

// Stores what the buffer holds when it differs from the disk. A file that this
// open made and whose contents cannot be stored (the disk is full) is taken
// away again, so that the failed copy leaves nothing behind.
int fuse_volume::store(open_file& file)
{
    if (file.gone || (!file.dirty && !file.broken)) return 0;
    // A buffer that a write could not fill is never stored.
    const int r =
        file.broken ? -ENOSPC : vol_.store(file.path, file.data, file.info, file.update_date.value_or(ql_time_now()));
    if (r != 0) {
        const bool discarded = file.created && !file.stored;
        if (file.broken || discarded) file.dirty = false;
        if (discarded) {
            vol_.remove(file.path);
            drop_path(file.path);
        }
        return r;
    }
    file.dirty = false;
    file.stored = true;
    // The volume may have stored less than the buffer held (an emulator header
    // at the front becomes the entry's own): the open file shows what it holds.
    mount_node node;
    if (vol_.lookup(file.path, node) == 0) {
        file.number = node.number;
        if (node.size != file.data.size()) vol_.read(file.path, file.data);
        if (!file.info) file.info = node.info;
    }
    return 0;
}

int fuse_volume::flush(fuse_file_info* fi)
{
    const auto file = handle_of(fi);
    return file ? store(*file) : 0;
}

int fuse_volume::release(fuse_file_info* fi)
{
    const auto it = by_handle_.find(fi->fh);
    if (it == by_handle_.end()) return 0;
    const auto file = it->second;
    by_handle_.erase(it);
    if (--file->handles != 0) return 0;
    // A close always flushes first; this is for an open file the kernel let go
    // of without it. Its error reaches no program.
    store(*file);
    const auto at = by_path_.find(file->path);
    if (at != by_path_.end() && at->second == file) by_path_.erase(at);
    return 0;
}

int fuse_volume::unlink(const char* path)
{
    if (!writable()) return -EROFS;
    const int r = vol_.remove(path);
    if (r == 0) drop_path(path);
    return r;
}

int fuse_volume::make_folder(const char* path)
{
    if (!writable()) return -EROFS;
    return vol_.make_directory(path);
}

int fuse_volume::remove_folder(const char* path)
{
    if (!writable()) return -EROFS;
    return vol_.remove_directory(path);
}

int fuse_volume::rename(const char* from, const char* to, unsigned flags)
{
    if (!writable()) return -EROFS;
    if ((flags & rename_exchange) != 0) return -EINVAL;
    if ((flags & ~rename_noreplace) != 0) return -EINVAL;
    mount_node node;
    if ((flags & rename_noreplace) != 0 && vol_.lookup(to, node) == 0) return -EEXIST;
    // An open file's unsaved contents go with it under the new name.
    if (const auto file = open_at(from)) {
        if (const int r = store(*file); r != 0) return r;
    }
    if (const int r = vol_.rename(from, to); r != 0) return r;
    drop_path(to);
    const auto it = by_path_.find(std::string_view(from));
    if (it != by_path_.end()) {
        auto file = it->second;
        by_path_.erase(it);
        file->path = to;
        by_path_[file->path] = file;
    }
    return 0;
}

int fuse_volume::statfs(struct statvfs* st)
{
    *st = {};
    const std::uint64_t block = std::max<std::uint64_t>(vol_.block_bytes(), 1);
    st->f_bsize = block;
    st->f_frsize = block;
    st->f_blocks = vol_.total_bytes() / block;
    st->f_bfree = vol_.free_bytes() / block;
    st->f_bavail = st->f_bfree;
    // The longest whole QL name: inside a folder the room is less by the
    // folder's prefix, which the volume checks.
    st->f_namemax = format::max_name_bytes;
    return 0;
}

int fuse_volume::set_times(const char* path, const timespec tv[2], fuse_file_info* fi)
{
    if (!writable()) return -EROFS;
    const timespec modified = tv == nullptr ? timespec{0, UTIME_NOW} : tv[1];
    if (modified.tv_nsec == UTIME_OMIT) return 0;
    const std::uint32_t date = modified.tv_nsec == UTIME_NOW ? ql_time_now() : ql_time_of(modified.tv_sec);
    const auto file = file_of(path, fi);
    if (file) {
        // Stored with the contents when they are still to be stored (cp -p
        // sets the time before it closes the file).
        file->update_date = date;
        if (file->dirty || file->gone) return 0;
        return vol_.set_update_date(file->path, date);
    }
    if (path == nullptr) return -ENOENT;
    mount_node node;
    if (const int r = vol_.lookup(path, node); r != 0) return r;
    if (node.is_directory) return 0; // a folder's entry keeps its date
    return vol_.set_update_date(path, date);
}

// A QL file has neither owner nor permissions: cp -a and rsync -a set them, and
// must not fail for it.
int fuse_volume::accept_owner_or_mode(const char* path)
{
    if (!writable()) return -EROFS;
    if (path == nullptr) return 0;
    mount_node node;
    return vol_.lookup(path, node);
}

int fuse_volume::read_info(const char* path, ql_file_info& info) const
{
    const auto file = open_at(path);
    if (file && file->info) {
        info = *file->info;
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
int fuse_volume::change_info(const char* path, const ql_file_info& info)
{
    if (info.type == format::type_directory) return -EINVAL; // a file does not become a directory
    if (const auto file = open_at(path)) {
        file->info = info;
        if (file->dirty) return 0;
    }
    return vol_.set_info(path, info);
}

int fuse_volume::get_attribute(const char* path, std::string_view name, char* value, std::size_t size)
{
    if (name != type_attribute && name != dataspace_attribute && name != header_attribute) return -ENODATA;
    ql_file_info info;
    if (const int r = read_info(path, info); r != 0) return r;
    std::string text;
    if (name == type_attribute) text = std::to_string(info.type);
    if (name == dataspace_attribute) text = std::to_string(dataspace_of(info));
    if (name == header_attribute) {
        const auto raw = header_bytes_of(info);
        text.assign(raw.begin(), raw.end());
    }
    if (size == 0) return static_cast<int>(text.size());
    if (size < text.size()) return -ERANGE;
    std::copy(text.begin(), text.end(), value); // attribute values are bytes, not strings
    return static_cast<int>(text.size());
}

int fuse_volume::set_attribute(const char* path, std::string_view name, std::span<const std::uint8_t> value)
{
    if (name != type_attribute && name != dataspace_attribute && name != header_attribute) return -ENOTSUP;
    if (!writable()) return -EROFS;
    ql_file_info info;
    if (const int r = read_info(path, info); r != 0) return r;
    if (info.type == format::type_directory) return -EPERM; // a folder's entry is the volume's to keep
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    if (name == type_attribute) {
        const auto type = decimal_of(text, std::numeric_limits<std::uint8_t>::max());
        if (!type) return -EINVAL;
        info.type = static_cast<std::uint8_t>(*type);
    } else if (name == dataspace_attribute) {
        const auto dataspace = decimal_of(text, std::numeric_limits<std::uint32_t>::max());
        if (!dataspace) return -EINVAL;
        set_dataspace(info, *dataspace);
    } else {
        if (value.size() != header_attribute_bytes) return -EINVAL;
        info.access = value[0];
        info.type = value[1];
        std::copy(value.begin() + 2, value.end(), info.type_info.begin());
    }
    return change_info(path, info);
}

int fuse_volume::list_attributes(const char* path, char* list, std::size_t size)
{
    ql_file_info info;
    const int r = read_info(path, info);
    if (r == -ENODATA) return 0;
    if (r != 0) return r;
    std::string names;
    if (info.type != format::type_directory && carries_header(info))
        for (const std::string_view name : {type_attribute, dataspace_attribute, header_attribute}) {
            names += name;
            names += '\0';
        }
    if (size == 0) return static_cast<int>(names.size());
    if (size < names.size()) return -ERANGE;
    std::copy(names.begin(), names.end(), list); // the names end with their own NULs
    return static_cast<int>(names.size());
}

// Taking an attribute away clears the bytes it shows.
int fuse_volume::remove_attribute(const char* path, std::string_view name)
{
    if (name != type_attribute && name != dataspace_attribute && name != header_attribute) return -ENODATA;
    if (!writable()) return -EROFS;
    ql_file_info info;
    if (const int r = read_info(path, info); r != 0) return r;
    if (info.type == format::type_directory) return -EPERM;
    if (name == type_attribute) info.type = 0;
    if (name == dataspace_attribute) set_dataspace(info, 0);
    if (name == header_attribute) info = {};
    return change_info(path, info);
}

void fuse_volume::store_everything()
{
    // A store that fails takes its file out of by_path_.
    std::vector<std::shared_ptr<open_file>> open;
    for (const auto& [path, file] : by_path_) open.push_back(file);
    for (const auto& file : open) store(*file);
}

fuse_volume& served() { return *static_cast<fuse_volume*>(fuse_get_context()->private_data); }

// A C++ exception must not cross into libfuse's C frames.
template <typename call>
int guarded(call&& operation)
{
    try {
        return operation();
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    } catch (...) {
        return -EIO;
    }
}

// The calls that name a path: one that the file system no longer knows by a
// name (an open file unlinked) comes without it.
template <typename call>
int named(const char* path, call&& operation)
{
    if (path == nullptr) return -ENOENT;
    return guarded(std::forward<call>(operation));
}

fuse_operations operations()
{
    fuse_operations ops{};
    ops.init = [](fuse_conn_info*, fuse_config* cfg) -> void* {
        cfg->use_ino = 1;
        // Unlinked means gone at once: no .fuse_hidden files for open ones.
        // The calls on an open file or folder come without its path: the
        // handle says which it is, unlinked or not.
        cfg->hard_remove = 1;
        cfg->nullpath_ok = 1;
        // The kernel asks again each time: sizes and names change as files close.
        cfg->entry_timeout = 0;
        cfg->attr_timeout = 0;
        cfg->negative_timeout = 0;
        return fuse_get_context()->private_data;
    };
    ops.destroy = [](void* data) { static_cast<fuse_volume*>(data)->store_everything(); };
    ops.getattr = [](const char* path, struct stat* st, fuse_file_info* fi) {
        return guarded([&] { return served().get_attributes(path, st, fi); });
    };
    ops.opendir = [](const char* path, fuse_file_info* fi) {
        return named(path, [&] { return served().open_folder(path, fi); });
    };
    ops.readdir = [](const char*, void* buf, fuse_fill_dir_t filler, off_t, fuse_file_info* fi, fuse_readdir_flags) {
        return guarded([&] { return served().read_folder(fi, buf, filler); });
    };
    ops.releasedir = [](const char*, fuse_file_info* fi) {
        return guarded([&] { return served().release_folder(fi); });
    };
    ops.open = [](const char* path, fuse_file_info* fi) {
        return named(path, [&] { return served().open(path, fi); });
    };
    ops.create = [](const char* path, mode_t, fuse_file_info* fi) {
        return named(path, [&] { return served().create(path, fi); });
    };
    ops.read = [](const char* path, char* into, std::size_t size, off_t offset, fuse_file_info* fi) {
        return guarded([&] { return served().read(path, into, size, offset, fi); });
    };
    ops.write = [](const char* path, const char* from, std::size_t size, off_t offset, fuse_file_info* fi) {
        return guarded([&] { return served().write(path, from, size, offset, fi); });
    };
    ops.truncate = [](const char* path, off_t size, fuse_file_info* fi) {
        return guarded([&] { return served().truncate(path, size, fi); });
    };
    ops.flush = [](const char*, fuse_file_info* fi) { return guarded([&] { return served().flush(fi); }); };
    ops.fsync = [](const char*, int, fuse_file_info* fi) { return guarded([&] { return served().flush(fi); }); };
    ops.release = [](const char*, fuse_file_info* fi) { return guarded([&] { return served().release(fi); }); };
    ops.unlink = [](const char* path) { return named(path, [&] { return served().unlink(path); }); };
    ops.mkdir = [](const char* path, mode_t) { return named(path, [&] { return served().make_folder(path); }); };
    ops.rmdir = [](const char* path) { return named(path, [&] { return served().remove_folder(path); }); };
    ops.rename = [](const char* from, const char* to, unsigned flags) {
        return from == nullptr || to == nullptr ? -ENOENT : guarded([&] { return served().rename(from, to, flags); });
    };
    ops.statfs = [](const char*, struct statvfs* st) { return guarded([&] { return served().statfs(st); }); };
    ops.utimens = [](const char* path, const timespec tv[2], fuse_file_info* fi) {
        return guarded([&] { return served().set_times(path, tv, fi); });
    };
    ops.chmod = [](const char* path, mode_t, fuse_file_info*) {
        return guarded([&] { return served().accept_owner_or_mode(path); });
    };
    ops.chown = [](const char* path, uid_t, gid_t, fuse_file_info*) {
        return guarded([&] { return served().accept_owner_or_mode(path); });
    };
    ops.getxattr = [](const char* path, const char* name, char* value, std::size_t size) {
        return named(path, [&] { return served().get_attribute(path, name, value, size); });
    };
    ops.setxattr = [](const char* path, const char* name, const char* value, std::size_t size, int) {
        const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(value), size);
        return named(path, [&] { return served().set_attribute(path, name, bytes); });
    };
    ops.listxattr = [](const char* path, char* list, std::size_t size) {
        return named(path, [&] { return served().list_attributes(path, list, size); });
    };
    ops.removexattr = [](const char* path, const char* name) {
        return named(path, [&] { return served().remove_attribute(path, name); });
    };
    return ops;
}

// libfuse's own arguments: the mount options, as its command line takes them.
class fuse_arguments {
public:
    explicit fuse_arguments(const std::string& program, bool read_only)
    {
        std::string options = "default_permissions,fsname=dskport,subtype=dskport";
        if (read_only) options += ",ro";
        words_ = {program, "-o", options};
        for (std::string& w : words_) pointers_.push_back(w.data());
        args_.argc = static_cast<int>(pointers_.size());
        args_.argv = pointers_.data();
    }
    fuse_args* get() { return &args_; }

private:
    std::vector<std::string> words_;
    std::vector<char*> pointers_;
    fuse_args args_{};
};

} // namespace

int serve_fuse(mounted_volume& vol, const fuse_serving& how)
{
    fuse_volume served_volume(vol);
    const fuse_operations ops = operations();
    fuse_arguments args(how.program, !vol.writable());
    fuse* const f = fuse_new(args.get(), &ops, sizeof ops, &served_volume);
    if (f == nullptr) {
        std::fprintf(stderr, "%s: cannot start the file system\n", how.program.c_str());
        return 1;
    }
    if (fuse_mount(f, how.mountpoint.c_str()) != 0) {
        std::fprintf(stderr, "%s: cannot mount on %s\n", how.program.c_str(), how.mountpoint.c_str());
        fuse_destroy(f);
        return 1;
    }
    fuse_session* const session = fuse_get_session(f);
    int code = 1;
    if (fuse_daemonize(how.foreground ? 1 : 0) == 0 && fuse_set_signal_handlers(session) == 0) {
        // A positive result is the signal that ended the loop: a stop, not a failure.
        code = fuse_loop(f) < 0 ? 1 : 0;
        fuse_remove_signal_handlers(session);
    }
    fuse_unmount(f);
    fuse_destroy(f);
    return code;
}

} // namespace dskport
