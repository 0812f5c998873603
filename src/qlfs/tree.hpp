#pragma once
// The level-2 directory tree that every QL medium shares: subdirectories are
// files of type 255 that hold entries like the root's, their own entries in
// their parent, and every entry stores the file's whole name from the root.
// The records, the loader that walks them from the root, and the look-ups
// that read only the tree. What differs from one medium to another (whether a
// slot holds a file, an entry's number, how a directory's file is read) is
// the medium's tree_rules.

#include "qlfs/entry.hpp"

#include <bitset>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

inline constexpr std::size_t root_directory = static_cast<std::size_t>(-1);

// No unit: where a medium gives a directory none, or none is wanted.
inline constexpr std::int32_t no_unit = -1;

// One live entry of the directory tree: a file or a directory, in the root or
// in a subdirectory. Numbers are 16 bits on every medium.
struct tree_entry {
    std::uint16_t number = 0;
    std::size_t directory = root_directory; // root_directory or an index of subdirs
    std::size_t offset = 0;                 // of the entry in that directory's data
    int depth = 0;                          // 0 in the root
};

// A directory file in memory. A unit is what the medium allocates: a floppy's
// block, a container's group, a cartridge's sector.
struct directory_file {
    std::uint16_t number = 0;            // its file number
    std::size_t parent = root_directory; // the directory that holds its entry: root_directory or an index of subdirs
    std::size_t entry_offset = 0;        // of that entry in the parent's data
    std::vector<std::uint8_t> data;      // whole units; those that could not be had read as zeros
    std::vector<std::int32_t> unit_at;   // the medium's unit of each unit of data, or no_unit
    std::string problem;                 // why it cannot be written safely; empty when it can
};

// The sectors of one unit, bit k for its sector k: a floppy's block has at
// most 12, a container's group 127.
inline constexpr std::size_t max_unit_sectors = 128;
using sector_set = std::bitset<max_unit_sectors>;

// A directory unit some of whose sectors could not be read by a tree load
// that goes on past them: unit `position` of `directory` (root_directory or
// an index of subdirs), which the medium holds in its unit `unit`. The bytes
// of its `lost` sectors read as zeros, so the entries in them are unknown:
// none of them is in the tree. Those of its other sectors were read.
struct unread_unit {
    std::size_t directory = root_directory;
    std::uint16_t position = 0;
    std::uint16_t unit = 0;
    sector_set lost;
};

struct ql_tree {
    directory_file root;
    std::uint32_t root_end = 0; // where the root's entries end, as the medium keeps it
    // The subdirectories reached from the root, and every live entry of the
    // tree in listing order: depth first, in slot order.
    std::vector<directory_file> subdirs;
    std::vector<tree_entry> entries;
    // The directory units that a load going on past unreadable units could
    // not read, in the order met; always empty after a load that stops at them.
    std::vector<unread_unit> unread;
    std::size_t unit_bytes = 0;
};

// What a directory unit with sectors that cannot be read does to loading the
// directories: ends the run at its first such sector (the failure names the
// unit), or is recorded in the tree's unread units and passed, the entries of
// those sectors unknown and those of its other sectors read, so that a
// damaged medium gives up all that can be read of it. As every program loads
// the tree, a unit of the root none of whose sectors can be read still ends
// the run, as it always did (the root's units hold the numbers of a floppy's
// root files and the ends of every run's look-ups); a rescue, and the check
// of what it made, go on past that too.
enum class unreadable_directories { end_the_run, go_on_unless_a_root_block_is_lost, go_on };

// What the loader asks of a medium.
class tree_rules {
public:
    tree_rules() = default;
    virtual ~tree_rules() = default;
    tree_rules(const tree_rules&) = delete;
    tree_rules& operator=(const tree_rules&) = delete;
    tree_rules(tree_rules&&) = delete;
    tree_rules& operator=(tree_rules&&) = delete;

    // Whether a slot holds a file.
    virtual bool is_live(std::span<const std::uint8_t> entry) const = 0;
    // The number of the live entry at `offset` of `directory`, or nothing when
    // the tree is not to take it (an entry that a damaged directory brings in).
    virtual std::optional<std::uint16_t> number_of(const ql_tree& t, std::size_t directory,
                                                   std::size_t offset) const = 0;
    // The directory file of the entry `e`, `length` bytes long, as far as it
    // can be read; its units that could not be read are added to t.unread,
    // with the index of t.subdirs that it is to take.
    virtual directory_file load_directory(ql_tree& t, const tree_entry& e, std::uint32_t length) = 0;
};

// Loads every subdirectory that t.root leads to and lists the live entries of
// the tree in t.entries, depth first, each subdirectory loaded where its entry
// is met, and only once (a loop on a damaged medium is not followed); what the
// tree held of subdirectories, and the unread units of those, goes first.
void load_tree(ql_tree& t, tree_rules& rules);

// The slots of a directory that the lost sectors of a recorded unit of it
// hold, as far as the directory's end reaches: runs from `first` to before
// `end`, in order, those that touch joined; none when the lost sectors lie
// past the end. A sector holds 8 slots, and slot 0, the header of the
// directory's file in its unit 0's sector 0, is no entry.
struct slot_range {
    std::size_t first = 0;
    std::size_t end = 0;
};
std::vector<slot_range> unknown_slots(const ql_tree& t, const unread_unit& unread);
bool sector_lost(const unread_unit& unread, int k);

// The bytes of a directory: the root's, or a subdirectory's file.
std::span<const std::uint8_t> directory_data(const ql_tree& t, std::size_t directory);
std::span<std::uint8_t> directory_data(ql_tree& t, std::size_t directory);
// Where that directory's entries end: the root's end, or the subdirectory's
// length field, cut to what was loaded.
std::uint32_t directory_end(const ql_tree& t, std::size_t directory);

// The 64 bytes of a tree entry.
std::span<const std::uint8_t> entry_of(const ql_tree& t, const tree_entry& e);
std::span<std::uint8_t> entry_of(ql_tree& t, const tree_entry& e);

// The entry's name, as many bytes as its name length word says, cut at the end
// of its directory's data.
std::span<const std::uint8_t> name_of(const ql_tree& t, const tree_entry& e);

// The bytes of the entry's name that listings and messages print: those of
// name_of, but no more than the 36 of the name field, so that a damaged length
// word cannot run a line across the entries after it.
std::span<const std::uint8_t> printed_name(const ql_tree& t, const tree_entry& e);
// What a message adds after such a name: " (name length N past 36)" where the
// length word passes the field; nothing for a name that fits it.
std::string name_damage(const ql_tree& t, const tree_entry& e);

// The index in t.subdirs of the loaded subdirectory with file number n.
std::optional<std::size_t> subdirectory_index(const ql_tree& t, std::uint16_t number);

// The subdirectory loaded from this very entry: a directory reached a second
// time (a loop on a damaged medium) has none.
std::optional<std::size_t> folder_of(const ql_tree& t, const tree_entry& e);

// Cuts the length of a directory, in its entry `e`, back to `length`, which
// the units that the medium gives it cover: the subdirectory loaded from that
// entry then ends there, with nothing missing.
void cut_directory(ql_tree& t, const tree_entry& e, std::uint32_t length);

// Whether the loaded subdirectory `directory` holds an entry with a name.
bool holds_named_entry(const ql_tree& t, std::size_t directory);

// A directory's whole name, however long.
std::string directory_name(const ql_tree& t, std::size_t directory);
// A directory's name as messages print it: printed_name, then name_damage.
std::string printed_directory_name(const ql_tree& t, std::size_t directory);

} // namespace dskport
