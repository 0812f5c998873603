// The FUSE side of dskport-mount: the kernel's calls turned into those of the
// open files (open_files.hpp), their arguments and answers converted, and stat
// filled. Requests are served one at a time: the volume is not shared between
// threads.

#define FUSE_USE_VERSION 31

#include "mount/fuse_adapter.hpp"

#include "fileops/host_file.hpp"
#include "floppy/format.hpp"
#include "mount/open_files.hpp"

#include <fuse.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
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

// How long the kernel may keep what a read-only mount told it: a day.
constexpr double read_only_cache_seconds = 24.0 * 60 * 60;

// The flag of renameat2 that reaches rename and is served (linux/fs.h).
constexpr unsigned rename_noreplace = 1U << 0;

std::optional<std::string_view> path_of(const char* path)
{
    if (path == nullptr) return std::nullopt;
    return path;
}

std::optional<handle_id> handle_of(const fuse_file_info* fi)
{
    if (fi == nullptr) return std::nullopt;
    return fi->fh;
}

file_ref which_file(const char* path, const fuse_file_info* fi)
{
    return {.path = path_of(path), .handle = handle_of(fi)};
}

open_mode mode_of(int flags)
{
    if ((flags & O_ACCMODE) == O_RDONLY) return open_mode::reading;
    return (flags & O_TRUNC) != 0 ? open_mode::truncating : open_mode::writing;
}

rename_mode rename_mode_of(unsigned flags)
{
    // RENAME_EXCHANGE, RENAME_WHITEOUT and whatever comes later.
    if ((flags & ~rename_noreplace) != 0) return rename_mode::unsupported;
    return (flags & rename_noreplace) != 0 ? rename_mode::no_replace : rename_mode::replace;
}

// The update date that utimens asks for; none for UTIME_OMIT.
std::optional<std::uint32_t> update_date_of(const timespec tv[2])
{
    const timespec modified = tv == nullptr ? timespec{0, UTIME_NOW} : tv[1];
    if (modified.tv_nsec == UTIME_OMIT) return std::nullopt;
    return modified.tv_nsec == UTIME_NOW ? ql_time_now() : ql_time_of(modified.tv_sec);
}

// An attribute's value or list of names as getxattr and listxattr answer: its
// size when asked with no room, ERANGE when the room is too small.
int answer_bytes(const std::string& bytes, char* into, std::size_t room)
{
    if (room == 0) return static_cast<int>(bytes.size());
    if (room < bytes.size()) return -ERANGE;
    std::copy(bytes.begin(), bytes.end(), into); // attribute values are bytes, not strings
    return static_cast<int>(bytes.size());
}

// A call that answers 0 and a handle: the handle goes into the file info.
template <typename call>
int handing_out(fuse_file_info* fi, call&& operation)
{
    handle_id handle = 0;
    const int r = std::forward<call>(operation)(handle);
    if (r == 0) fi->fh = handle;
    return r;
}

// The served volume: its open files, and what stat shows of them.
class fuse_volume {
public:
    explicit fuse_volume(mounted_volume& vol) : vol_(vol), files_(vol), uid_(::getuid()), gid_(::getgid()) {}

    open_files& files() { return files_; }
    bool writable() const { return vol_.writable(); }
    int get_attributes(const char* path, struct stat* st, fuse_file_info* fi) const;
    int read_folder(fuse_file_info* fi, void* buf, fuse_fill_dir_t filler, off_t offset) const;
    int statfs(struct statvfs* st) const;

private:
    void fill_stat(const mount_node& node, struct stat* st) const;

    mounted_volume& vol_;
    open_files files_;
    uid_t uid_;
    gid_t gid_;
};

void fuse_volume::fill_stat(const mount_node& node, struct stat* st) const
{
    *st = {};
    st->st_ino = static_cast<ino_t>(inode_of(node));
    st->st_uid = uid_;
    st->st_gid = gid_;
    const bool writable = vol_.writable();
    const mode_t permissions = node.is_directory ? (writable ? 0755 : 0555) : (writable ? 0644 : 0444);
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

int fuse_volume::get_attributes(const char* path, struct stat* st, fuse_file_info* fi) const
{
    file_status status;
    if (const int r = files_.status(which_file(path, fi), status); r != 0) return r;
    fill_stat(status.node, st);
    st->st_nlink += static_cast<nlink_t>(status.subfolders);
    return 0;
}

int fuse_volume::read_folder(fuse_file_info* fi, void* buf, fuse_fill_dir_t filler, off_t offset) const
{
    std::vector<mount_listing_entry> entries;
    if (const int r = files_.list_folder(fi->fh, entries); r != 0) return r;
    // A read-only mount's listing never changes: each entry is given its place
    // in it, which libfuse needs before it passes the entry's attributes on,
    // and the kernel keeps them with the name (see init), so that it need not
    // look each one up again. A writable mount's listing is given whole each
    // time, at place 0, without.
    const bool with_places = !vol_.writable();
    const fuse_fill_dir_flags flags = with_places ? FUSE_FILL_DIR_PLUS : fuse_fill_dir_flags{};
    off_t place = 0;
    bool gave = false;
    const auto give = [&](const char* name, const struct stat* st) {
        ++place;
        if (with_places && place <= offset) return true; // given by an earlier call
        gave = true;
        return filler(buf, name, st, with_places ? place : 0, flags) == 0;
    };
    if (!give(".", nullptr) || !give("..", nullptr)) return 0;
    for (const mount_listing_entry& e : entries) {
        struct stat st {};
        fill_stat(e.node, &st);
        if (!give(e.host_name.c_str(), &st)) return 0;
    }
    // A folder with a block that could not be read is listed as dskport lists
    // it: what is known, then the read error, at the call after the last entry
    // (such a disk is mounted read-only, so its entries have places).
    if (with_places && !gave && files_.folder_incomplete(fi->fh)) return -EIO;
    return 0;
}

int fuse_volume::statfs(struct statvfs* st) const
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

fuse_volume& served() { return *static_cast<fuse_volume*>(fuse_get_context()->private_data); }
open_files& served_files() { return served().files(); }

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

std::span<std::uint8_t> bytes_at(char* at, std::size_t size) { return {reinterpret_cast<std::uint8_t*>(at), size}; }
std::span<const std::uint8_t> bytes_at(const char* at, std::size_t size)
{
    return {reinterpret_cast<const std::uint8_t*>(at), size};
}

fuse_operations operations(bool writable)
{
    fuse_operations ops{};
    ops.init = [](fuse_conn_info*, fuse_config* cfg) -> void* {
        cfg->use_ino = 1;
        // Unlinked means gone at once: no .fuse_hidden files for open ones.
        // The calls on an open file or folder come without its path: the
        // handle says which it is, unlinked or not.
        cfg->hard_remove = 1;
        cfg->nullpath_ok = 1;
        auto* const served_volume = static_cast<fuse_volume*>(fuse_get_context()->private_data);
        if (served_volume->writable()) {
            // The kernel asks again each time: sizes and names change as files close.
            cfg->entry_timeout = 0;
            cfg->attr_timeout = 0;
            cfg->negative_timeout = 0;
        } else {
            // Nothing changes under a read-only mount (a writer of the image
            // waits for the mount's lock): the kernel may keep names,
            // attributes and file contents for as long as it likes.
            cfg->entry_timeout = read_only_cache_seconds;
            cfg->attr_timeout = read_only_cache_seconds;
            cfg->negative_timeout = read_only_cache_seconds;
            cfg->kernel_cache = 1;
        }
        return served_volume;
    };
    ops.destroy = [](void* data) { static_cast<fuse_volume*>(data)->files().store_all(); };
    ops.getattr = [](const char* path, struct stat* st, fuse_file_info* fi) {
        return guarded([&] { return served().get_attributes(path, st, fi); });
    };
    ops.opendir = [](const char* path, fuse_file_info* fi) {
        return named(path, [&] {
            return handing_out(fi, [&](handle_id& handle) { return served_files().open_folder(path, handle); });
        });
    };
    ops.readdir = [](const char*, void* buf, fuse_fill_dir_t filler, off_t offset, fuse_file_info* fi,
                     fuse_readdir_flags) {
        return guarded([&] { return served().read_folder(fi, buf, filler, offset); });
    };
    ops.releasedir = [](const char*, fuse_file_info* fi) {
        return guarded([&] {
            served_files().release_folder(fi->fh);
            return 0;
        });
    };
    ops.open = [](const char* path, fuse_file_info* fi) {
        return named(path, [&] {
            return handing_out(
                fi, [&](handle_id& handle) { return served_files().open(path, mode_of(fi->flags), handle); });
        });
    };
    // A create of a file that is there already opens it emptied.
    ops.create = [](const char* path, mode_t, fuse_file_info* fi) {
        return named(path, [&] {
            return handing_out(fi, [&](handle_id& handle) {
                return served_files().create(path, mode_of(fi->flags | O_TRUNC), handle);
            });
        });
    };
    ops.read = [](const char* path, char* into, std::size_t size, off_t offset, fuse_file_info* fi) {
        return guarded([&] { return served_files().read(which_file(path, fi), offset, bytes_at(into, size)); });
    };
    ops.write = [](const char* path, const char* from, std::size_t size, off_t offset, fuse_file_info* fi) {
        return guarded([&] { return served_files().write(which_file(path, fi), offset, bytes_at(from, size)); });
    };
    ops.truncate = [](const char* path, off_t size, fuse_file_info* fi) {
        return guarded([&] { return served_files().truncate(which_file(path, fi), size); });
    };
    // A read-only mount has nothing to store at a close: without a flush the
    // kernel stops asking for one.
    if (writable) {
        ops.flush = [](const char*, fuse_file_info* fi) {
            return guarded([&] { return served_files().flush(handle_of(fi)); });
        };
    }
    ops.fsync = [](const char*, int, fuse_file_info* fi) {
        return guarded([&] { return served_files().flush(handle_of(fi)); });
    };
    ops.release = [](const char*, fuse_file_info* fi) {
        return guarded([&] {
            served_files().release(fi->fh);
            return 0;
        });
    };
    ops.unlink = [](const char* path) { return named(path, [&] { return served_files().unlink(path); }); };
    ops.mkdir = [](const char* path, mode_t) { return named(path, [&] { return served_files().make_folder(path); }); };
    ops.rmdir = [](const char* path) { return named(path, [&] { return served_files().remove_folder(path); }); };
    ops.rename = [](const char* from, const char* to, unsigned flags) {
        if (from == nullptr || to == nullptr) return -ENOENT;
        return guarded([&] { return served_files().rename(from, to, rename_mode_of(flags)); });
    };
    ops.statfs = [](const char*, struct statvfs* st) { return guarded([&] { return served().statfs(st); }); };
    ops.utimens = [](const char* path, const timespec tv[2], fuse_file_info* fi) {
        return guarded([&] { return served_files().set_times(which_file(path, fi), update_date_of(tv)); });
    };
    ops.chmod = [](const char* path, mode_t, fuse_file_info*) {
        return guarded([&] { return served_files().accept_owner_or_mode(path_of(path)); });
    };
    ops.chown = [](const char* path, uid_t, gid_t, fuse_file_info*) {
        return guarded([&] { return served_files().accept_owner_or_mode(path_of(path)); });
    };
    ops.getxattr = [](const char* path, const char* name, char* value, std::size_t size) {
        return named(path, [&] {
            std::string bytes;
            const int r = served_files().get_attribute(path, name, bytes);
            return r != 0 ? r : answer_bytes(bytes, value, size);
        });
    };
    ops.setxattr = [](const char* path, const char* name, const char* value, std::size_t size, int) {
        return named(path, [&] { return served_files().set_attribute(path, name, bytes_at(value, size)); });
    };
    ops.listxattr = [](const char* path, char* list, std::size_t size) {
        return named(path, [&] {
            std::string names;
            const int r = served_files().list_attributes(path, names);
            return r != 0 ? r : answer_bytes(names, list, size);
        });
    };
    ops.removexattr = [](const char* path, const char* name) {
        return named(path, [&] { return served_files().remove_attribute(path, name); });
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
    const fuse_operations ops = operations(vol.writable());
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
