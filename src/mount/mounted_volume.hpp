#pragma once
// A QL disk seen as a tree of host files and folders: what dskport-mount serves.
// A floppy is served read and write; a QXL.WIN container or a microdrive
// cartridge read-only, through the medium's tree and its files' bytes, with
// the same host names and attributes. It knows nothing of FUSE: paths in, bytes and errno values out, so that the
// whole of it runs on a memory drive in the tests.
//
// Paths are host paths from the mount's root ("/", "/games", "/games/chess_exe").
// A file inside a subdirectory appears under its name without the directory's
// prefix: the QL name `games_chess_exe` in directory `games` is `chess_exe` in
// the folder `games`. A byte of a QL name that cannot stand in a host name shows
// as %XX (`/` as %2F, NUL as %00), and `%` as %25, so that every name survives
// the round trip. Later entries of a folder whose names the QL takes for an
// earlier one's (it compares names without their case, and reaches the first)
// are shown apart, as their name and "_2", or the first number that the QL
// takes for no other name of the folder; a file stored under such a name
// takes it on the disk, and a new name that the QL takes for it is refused.
//
// Every change reaches the disk before its call returns, through the same
// import, removal and write-back as dskport's own command lines, in their safe
// order, with the update count bumped. Every call returns 0 or a negative errno.
// One call at a time: the calls share the volume and the operations' console.

#include "console/console.hpp"
#include "drive/drive.hpp"
#include "fileops/host_file.hpp"
#include "fileops/host_names.hpp"
#include "qlfs/tree.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

struct volume;
class folder_names;
class medium;

// What a file or folder of the tree is, for stat and for the extended attributes.
struct mount_node {
    std::int32_t number = -1; // the QL file number; -1 for the mount's root
    bool is_directory = false;
    std::uint64_t size = 0;        // a file's data length (its length field less 64); 0 for a folder
    std::uint32_t update_date = 0; // entry bytes 52 to 55, QL time
    ql_file_info info;             // entry bytes 4 to 13
};

struct mount_listing_entry {
    std::string host_name; // escaped, without its folder
    mount_node node;
};

// The errno that answers a failure of this kind: EROFS for a write-protected
// disk, ENOSPC for one without room, ENOENT for a file that is not there,
// ENOTEMPTY for a directory that holds files, EIO for every other.
int errno_of(failure_kind kind);

class mounted_volume {
public:
    // Opens the volume on `unit` as dskport does (map, directory, tree). Messages
    // of the operations (the reasons for an EIO) go to con.err. Throws the
    // failure, for the caller to print, when the disk cannot be opened at all;
    // the caller has checked it before. A unit without tracks holds another
    // medium (open_medium), which is served read-only whatever `writable` says.
    mounted_volume(drive& unit, bool writable, const console& con);
    ~mounted_volume();
    mounted_volume(const mounted_volume&) = delete;
    mounted_volume& operator=(const mounted_volume&) = delete;

    bool writable() const { return writable_; }

    // -ENOENT when nothing has that path, -ENOTDIR when a folder on the way is a
    // file. A folder some block of which could not be read lists the entries
    // of the others; a name not found in it is -EIO, for it may be in that
    // block (the volume is opened as dskport opens it, going on past a
    // subdirectory's unreadable blocks).
    int lookup(std::string_view path, mount_node& node) const;
    // The live entries of the folder `path`, in slot order.
    int list(std::string_view path, std::vector<mount_listing_entry>& entries) const;
    // Whether a block of the folder `path` could not be read, so that its
    // listing lacks the entries that block holds.
    bool folder_incomplete(std::string_view path) const;
    // The whole QL name that a new entry at `path` would be given: its folder's
    // prefix and its own name unescaped, however long. -EINVAL for the mount's
    // root and for a host name that stands for no QL name.
    int whole_name_of(std::string_view path, std::string& name) const;
    // The whole data of the file `path` (without its 64-byte header).
    int read(std::string_view path, std::vector<std::uint8_t>& data) const;

    // Creates the file `path`, or replaces the data of the one there, with `data`.
    // A new file's type and type bytes are `info` when given; otherwise those of
    // an emulator header at the front of `data` or an XTcc trailer at its end, as
    // an import reads a host file (the header then not stored); otherwise those
    // of the file being replaced; otherwise plain data. The update date is
    // `update_date` (QL time). The new entry is on the disk before the old
    // file's blocks are freed. -ENOSPC when the disk has no room (nothing
    // changed), -ENAMETOOLONG when the whole QL name passes 36 bytes, -EEXIST
    // when another entry of the folder has the same name but for case, -EISDIR
    // for a folder, -EROFS on a read-only mount.
    int store(std::string_view path, std::span<const std::uint8_t> data, const std::optional<ql_file_info>& info,
              std::uint32_t update_date);
    // Sets entry bytes 4 to 13 of the file `path` (and of its header copy, where
    // the file's block 0 holds one).
    int set_info(std::string_view path, const ql_file_info& info);
    // Sets the update date of the file `path`.
    int set_update_date(std::string_view path, std::uint32_t update_date);

    // Removes the file `path`; -EISDIR for a folder.
    int remove(std::string_view path);
    // Makes an empty directory, a type-255 entry as MAKE_DIR leaves one (nothing
    // moved into it); -EEXIST as for store.
    int make_directory(std::string_view path);
    // Removes the empty folder `path`: -ENOTEMPTY while it holds a named entry,
    // -ENOTDIR for a file.
    int remove_directory(std::string_view path);
    // Renames a file within its folder, replacing a file of the new name in
    // the same change (the name taken before the old entry is cleared); a
    // file with no QL header of its own (ql_attributes.hpp) takes the replaced
    // file's, as a store does. -EXDEV when `to` lies in another folder, or
    // `from` is a folder (whose entries' whole names would all change: mv
    // then copies and removes).
    int rename(std::string_view from, std::string_view to);

    // The free space, for statfs.
    std::uint64_t free_bytes() const;
    std::uint64_t total_bytes() const;
    std::uint64_t block_bytes() const;

private:
    // What the operations run with: the drive, and their console.
    struct workshop;

    // The tree served: the floppy's volume's, or the other medium's.
    const ql_tree& tree() const;

    // Reads the volume again from the drive after a change; false (and every
    // later call an EIO) when it cannot be read.
    bool reopen();
    // Runs one of dskport's own operations on the volume, then reopens it: 0, or
    // the errno of the failure that ended it (errno_of), negated.
    template <typename Operation>
    int run(Operation&& operation);
    // -EIO once the volume could not be read again, -EROFS on a read-only mount.
    int change_refused() const;
    // -EIO with the reason on standard error when dskport would not write this disk.
    int refused(const std::string& problem) const;

    bool writable_;
    const console& con_;
    std::unique_ptr<workshop> work_;
    std::unique_ptr<volume> vol_;         // a floppy's
    std::unique_ptr<medium> other_;       // a container's or a cartridge's, when vol_ is empty
    std::uint64_t capacity_ = 0;          // the most bytes a file of the medium can hold
    std::unique_ptr<folder_names> names_; // the host names of the tree's folders
};

} // namespace dskport
