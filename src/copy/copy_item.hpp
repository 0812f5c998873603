#pragma once
// What dskport-copy moves: the files and folders of a source, each named by the
// QL names of its path below the source's top, and the two sides that every
// kind of source and destination (a QL disk, a host folder, a zip file) offers.

#include "floppy/root_directory.hpp"

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

struct copy_item {
    // The QL name of each level below the source's top, unescaped: the file
    // `games_chess_exe` of a disk's directory `games` is {"games", "chess_exe"}.
    std::vector<std::string> parts;
    bool directory = false;
    std::uint32_t update_date = 0; // QL time
    // Why the source cannot give this item (a zip member that is encrypted, or
    // named outside the zip's tree); empty when it can.
    std::string refusal;
    std::string label;     // how messages name it: the path that the user sees
    std::size_t index = 0; // the source's own handle for it
};

// The whole QL name of these parts below the directory `before` (empty for
// the root): {"arcade", "big_bin"} below `games` is `games_arcade_big_bin`.
inline std::string joined(std::span<const std::string> parts, std::string_view before)
{
    std::string name(before);
    for (const std::string& part : parts) {
        if (!name.empty()) name += '_';
        name += part;
    }
    return name;
}

// A file's contents: its header fields and its data, the header taken off.
struct item_data {
    ql_file_info info;
    std::vector<std::uint8_t> bytes;
};

inline constexpr std::uint64_t unlimited_room = std::numeric_limits<std::uint64_t>::max();

class copy_source {
public:
    copy_source() = default;
    virtual ~copy_source() = default;
    copy_source(const copy_source&) = delete;
    copy_source& operator=(const copy_source&) = delete;

    // Every file and folder, a folder before what it holds.
    virtual std::vector<copy_item> items() = 0;
    // The contents of a file item. Fails, naming nothing (the caller names the
    // item), when they cannot be read, or hold more than `room` bytes of data:
    // a source that knows the size first refuses before it reads.
    virtual item_data read(const copy_item& item, std::uint64_t room) = 0;
    // Whether a name that a QL would look for in another directory than the
    // item's folder is refused (a folder's tree), or goes where the QL looks
    // (a zip file's members, as the QL's UnZip puts them).
    virtual bool keeps_folders() const { return true; }
};

class copy_destination {
public:
    copy_destination() = default;
    virtual ~copy_destination() = default;
    copy_destination(const copy_destination&) = delete;
    copy_destination& operator=(const copy_destination&) = delete;

    // The most data bytes that one more file may have.
    virtual std::uint64_t room() const { return unlimited_room; }
    // Each fails, with the reason alone, when the item is not copied; nothing
    // is then written for it.
    virtual void make_folder(const copy_item& item, bool keeps_folders) = 0;
    virtual void put_file(const copy_item& item, const item_data& data, bool keeps_folders) = 0;
    // Puts what was copied in place for good.
    virtual void finish() = 0;
};

} // namespace dskport
