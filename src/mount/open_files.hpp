#pragma once
// The files and folders that the mount holds open, over the mounted volume and
// apart from FUSE: the tables of handles and paths, and each open file's life
// from its open to its last close.
//
// A QL file is written whole (one import replacing the old entry), so an open
// file is a buffer in memory, loaded when it is opened and stored when it is
// flushed (close flushes first, so that close reports the error) or fsynced.
// Every open of one path shares one buffer, so that two descriptors of a file
// see each other's writes.
//
// A name too long for the QL is refused (ENAMETOOLONG at the create), but for
// one of a temporary file's shape whose final name fits: rsync writes
// `.NAME.XXXXXX` and renames it to NAME, 8 bytes shorter. Such a file is held
// here with no entry on the disk, seen by stat, lookup and the listing of its
// folder, and takes writes, dates, attributes and fsync, until a rename gives
// it a name that fits: then it is stored, as one import (over a file of that
// name, in the volume's safe order of an overwrite). One that is never renamed
// is lost at the end of the mount. What held files hold together is no more
// than the disk can.
//
// The calls are the file system's own, in its terms: paths, handles, offsets
// and bytes in; 0 (or a count of bytes) or a negative errno out. One call at a
// time: the tables are not shared between threads.

#include "mount/mounted_volume.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

using handle_id = std::uint64_t;

// Which file a call means. The kernel names a file by its path, and one that
// is open by its handle as well; an open file that has been unlinked has its
// handle only. The handle, where it names an open file, wins.
struct file_ref {
    std::optional<std::string_view> path;
    std::optional<handle_id> handle;
};

enum class open_mode {
    reading,
    writing,
    truncating, // writing, from empty (O_TRUNC)
};

enum class rename_mode {
    replace,
    no_replace,  // RENAME_NOREPLACE: EEXIST when the new name is taken
    unsupported, // any other flag (RENAME_EXCHANGE): EINVAL
};

// An open file's life. A file that an open makes is on the disk at once,
// empty, so that it can be looked at before it is closed, and is taken away
// again when its contents cannot be stored (the disk is full), so that a failed
// copy leaves nothing behind. A write that fails leaves a buffer that is not
// what was written: it is never stored, and every flush says ENOSPC. The date
// and the attributes set while the buffer waits to be stored (a `_written`
// state) wait with it; otherwise they go to the disk at once.
enum class file_state {
    made,              // made by this open, nothing written yet: the disk holds it empty
    made_written,      // made by this open and written: stored at the next flush, or taken away
    made_lost,         // made by this open, and a write failed: taken away at the next flush
    made_lost_written, // the same, and written besides
    in_step,           // the disk holds what the buffer holds (opened, or stored since)
    written,           // written since it was opened or stored: stored at the next flush
    lost,              // a write failed: the disk keeps the file as it was stored
    lost_written,      // the same, and written since it was opened or last flushed
    gone,              // unlinked, replaced or taken away while open: never stored again
};

// The numbers that files held in memory are given, for their inodes: past
// every QL file number, whose entries carry them in 16 bits.
inline constexpr std::int32_t first_held_number = 0x10000;

struct open_file {
    std::string path; // where the path table has it; its last path once gone
    std::vector<std::uint8_t> data;
    file_state state = file_state::in_step;
    std::optional<ql_file_info> info;         // set through the attributes while open
    std::optional<std::uint32_t> update_date; // set through utimens while open
    std::int32_t number = -1;
    unsigned handles = 0; // the opens that hold it
    // Made, opened with O_TRUNC or truncated to 0, and not stored since: an
    // emulator header at its front or a trailer at its end gives its type, as
    // when a host file is imported. Any other file's bytes are stored as they
    // are, with the type that its entry has.
    bool from_empty = false;
    // Its name is too long for the QL: held here, open or not, with no entry
    // on the disk, until it is renamed to a name that fits or unlinked.
    bool held = false;
};

// What stat shows of a file or folder.
struct file_status {
    mount_node node;            // with an open file's size and date as its buffer has them
    std::size_t subfolders = 0; // of a folder, for its link count
};

// The QL date of the present moment.
std::uint32_t ql_time_now();

// The inode that stat shows: 1 for the mount's root, N + 1 for the file
// numbered N (root slots from 1, entries of subdirectories from 2048, held
// files from first_held_number), so that no two meet.
std::uint64_t inode_of(const mount_node& node);

class open_files {
public:
    explicit open_files(mounted_volume& vol) : vol_(vol) {}

    // What stat shows of `which`; its handle may be an open folder's (stat of
    // a folder by its handle alone).
    int status(const file_ref& which, file_status& status) const;

    int open_folder(std::string_view path, handle_id& handle);
    // The entries of an open folder, as the volume lists them, and the files
    // held in it after them; -EBADF for a handle that is no open folder's.
    int list_folder(handle_id handle, std::vector<mount_listing_entry>& entries) const;
    // Whether the open folder's listing lacks entries that could not be read.
    bool folder_incomplete(handle_id handle) const;
    void release_folder(handle_id handle);

    int open(std::string_view path, open_mode mode, handle_id& handle);
    // Makes a new file (on the disk, empty, or held: see above), or opens the
    // one there in `mode_if_there`. A new file under a name that the last
    // rename took a file with a QL header away from is made with that header
    // (see rename).
    int create(std::string_view path, open_mode mode_if_there, handle_id& handle);
    // Counts of bytes read or written.
    int read(const file_ref& which, std::int64_t offset, std::span<std::uint8_t> into) const;
    int write(const file_ref& which, std::int64_t offset, std::span<const std::uint8_t> from);
    // A path alone is truncated on the disk before the call returns; a handle's
    // buffer is stored with its other writes.
    int truncate(const file_ref& which, std::int64_t size);
    // Stores what the buffer of the open file holds when it differs from the disk.
    int flush(std::optional<handle_id> handle);
    // Lets go of a handle; the last one of a file stores it first.
    void release(handle_id handle);

    int unlink(std::string_view path);
    int make_folder(std::string_view path);
    int remove_folder(std::string_view path);
    // An open file's unsaved contents go with it under the new name; a held
    // file is stored under it. A file with no QL header of its own that
    // replaces another takes that one's (mounted_volume::rename); the next
    // file made under the old name of a file with a header takes that header.
    int rename(std::string_view from, std::string_view to, rename_mode mode);

    // The update date from now on, or none to leave it as it is (UTIME_OMIT).
    int set_times(const file_ref& which, std::optional<std::uint32_t> update_date);
    // A QL file has neither owner nor permissions: cp -a and rsync -a set
    // them, and must not fail for it.
    int accept_owner_or_mode(std::optional<std::string_view> path);

    // The attributes of ql_attributes.hpp; `value` and `names` as the kernel
    // takes them (the names each ending with a NUL).
    int get_attribute(std::string_view path, std::string_view name, std::string& value) const;
    int set_attribute(std::string_view path, std::string_view name, std::span<const std::uint8_t> value);
    int list_attributes(std::string_view path, std::string& names) const;
    int remove_attribute(std::string_view path, std::string_view name);

    // At the end of the mount: what open files still hold goes to the disk
    // (held files go nowhere).
    void store_all();

private:
    using shared_file = std::shared_ptr<open_file>;

    // The read-only gate of the mount: every call that would change a file, a
    // buffer or the disk passes through it first.
    template <typename Change>
    int changing(Change&& change);

    shared_file file_of(std::optional<handle_id> handle) const;
    shared_file open_at(std::string_view path) const;
    shared_file file_of(const file_ref& which) const;
    handle_id keep_handle(const shared_file& file);
    void drop_path(const std::string& path);
    bool may_hold(std::string_view path) const;
    int hold(std::string_view path, handle_id& handle);
    bool holds_files_in(std::string_view folder) const;
    std::uint64_t largest_buffer(const open_file& file) const;
    std::optional<ql_file_info> type_to_store(const open_file& file) const;
    int store(open_file& file);
    void after_stored(open_file& file);
    int store_held(const shared_file& file, std::string_view to);
    std::optional<ql_file_info> header_left_at(std::string_view path);
    int read_info(std::string_view path, ql_file_info& info) const;
    int change_info(std::string_view path, const ql_file_info& info);

    mounted_volume& vol_;
    handle_id next_handle_ = 1;
    std::int32_t next_held_number_ = first_held_number;
    std::map<handle_id, shared_file> by_handle_;
    std::map<std::string, shared_file, std::less<>> by_path_; // the open files not gone, and the held ones
    std::map<handle_id, std::string> folders_; // open folders, by handle: their calls come without a path
    // The name that the last rename took a file with a QL header away from,
    // and that header: an editor that renames the old file to its backup name
    // and writes the new one under the old name (vim with backupcopy=no)
    // makes the new file next, and it takes the header. Any other change of
    // the namespace (a file made elsewhere, an unlink, a folder made or
    // removed, another rename) forgets it.
    struct vacated_name {
        std::string path;
        ql_file_info info;
    };
    std::optional<vacated_name> vacated_;
};

} // namespace dskport
