#pragma once
// The directory tree of a level-2 disk: subdirectories are files of type 255
// that hold entries like the root's, their own entries in their parent. Every
// operation that looks for a file by name or number walks this tree.

#include "directory/directory.hpp"
#include "disk/open_disk.hpp"
#include "disk/volume.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

// What a run prints while the disk is opened, each part called at its place in
// the opening so that it stands before a failure that comes later: the
// conversion table once the sector table is built, before block 0 is read; the
// map listing's heading before the map scan, and its line for each block as
// the scan passes it.
struct opening_reports {
    std::function<void(const volume& vol)> sector_table;
    std::function<void(const volume& vol)> map_heading;
    map_block_seen map_line;
};

// Everything a run knows of the disk, in the run order's first steps: the
// opening, the directory buffer, the map scan and the tree, with the reports
// that are asked for; then notes them as the disk holds them (vol.written).
// An opening that stops at a damaged sector table (damaged_table::stop)
// leaves the volume with its header and table alone: no map, no directory.
void open_volume(volume& vol, const opening_reports& reports = {},
                 unreadable_directories unreadable = unreadable_directories::go_on_unless_a_root_block_is_lost,
                 damaged_table tables = damaged_table::read_through);

// After the map scan: loads every subdirectory that the root leads to and lists
// the live entries of the tree in vol.tree. An entry inside a subdirectory is
// taken only when it is plausible (a subdirectory number whose block 0 the map
// holds), so that a damaged directory file cannot bring garbage in. Going on
// past unreadable sectors, a block of a subdirectory with such sectors is
// recorded (after the root's, which the map scan records) and its problem
// says which cannot be read.
void load_tree(volume& vol,
               unreadable_directories unreadable = unreadable_directories::go_on_unless_a_root_block_is_lost);

// Why a directory of the tree cannot be written back: the first of its
// blocks with sectors that could not be read, as "directory games: its block
// 0 cannot be read", or "directory games: sector 1 of its block 0 cannot be
// read" when the others were read ("the directory: ..." for the root's);
// empty when every one was read. A write-back of such a directory would put
// zeros where its unknown entries are, and what the map gives them would
// seem to belong to no one.
std::string unread_directory_problem(const volume& vol);

// What could not be read of a recorded block: "its block 2 cannot be read"
// when none of its sectors could be, else "sector 1 of its block 2 cannot be
// read" ("sectors 0 and 2 of ...").
std::string unread_block_text(const volume& vol, const unreadable_directory_block& unread);
// "sector 1", "sectors 0 and 2": the lost sectors of a recorded block.
std::string lost_sectors_text(const volume& vol, const unreadable_directory_block& unread);
bool sector_lost(const unreadable_directory_block& unread, int k);
bool whole_block_lost(const volume& vol, const unreadable_directory_block& unread);

// Ends the run as a read of each directory block that could not be read
// would have ended it: "Disk read error in block N", a line for each, the
// failure naming the first. Called with some recorded.
[[noreturn]] void fail_at_unread_directories(const volume& vol);

// Whether the live entry of file n may lie in a directory sector that could
// not be read: a root slot that such a sector of the root holds, or, while
// some directory sector within its directory's end could not be read, a
// subdirectory number whose block 0 the map holds (an entry of any
// subdirectory may carry it, and a lost entry of the root may be a
// directory's). A look-up that does not find such a number cannot say that
// it is not there.
bool may_lie_unread(const volume& vol, std::int32_t n);

// The slots of a directory that the lost sectors of a recorded block of it
// hold, as far as the directory's end reaches: runs from `first` to before
// `end`, in order, those that touch joined; none when the lost sectors lie
// past the end. A sector holds 8 slots, and slot 0, the header of the
// directory's file in its block 0's sector 0, is no entry. A root slot's
// number is its file's number.
struct slot_range {
    std::size_t first = 0;
    std::size_t end = 0;
};
std::vector<slot_range> unknown_slots(const volume& vol, const unreadable_directory_block& unread);

// The bytes of a directory: the root's buffer, or a subdirectory's file.
std::span<const std::uint8_t> directory_data(const volume& vol, std::size_t directory);
std::span<std::uint8_t> directory_data(volume& vol, std::size_t directory);
// Where that directory's entries end: the root's directory end, or the
// subdirectory's length field, cut to what was loaded.
std::uint32_t directory_end(const volume& vol, std::size_t directory);

// The 64 bytes of a tree entry.
std::span<const std::uint8_t> entry_of(const volume& vol, const tree_entry& e);
std::span<std::uint8_t> entry_of(volume& vol, const tree_entry& e);

// The entry's name, as many bytes as its name length word says, cut at the end
// of its directory's data.
std::span<const std::uint8_t> name_of(const volume& vol, const tree_entry& e);

// The bytes of the entry's name that listings and messages print: those of
// name_of, but no more than the 36 of the name field, so that a damaged length
// word cannot run a line across the entries after it.
std::span<const std::uint8_t> printed_name(const volume& vol, const tree_entry& e);
// What a message adds after such a name: " (name length N past 36)" where the
// length word passes the field; nothing for a name that fits it.
std::string name_damage(const volume& vol, const tree_entry& e);

// The number that an entry inside a subdirectory carries (the word at 0x3A less
// one), or -1 when the word is 0.
std::int32_t carried_number(std::span<const std::uint8_t> entry);
bool is_subdirectory_number(std::int32_t n);

// The live entry with file number n in a subdirectory, or nothing. Root slots
// are found by dir_entry.
const tree_entry* find_in_subdirectories(const volume& vol, std::int32_t n);

// Where the entry of file n lies: a root slot for the numbers below 0x800 (as
// far as the directory buffer reaches), a live entry of a subdirectory for
// 0x800 to 0xF7F; nothing otherwise.
std::optional<tree_entry> locate_entry(const volume& vol, std::int32_t n);

// The index in vol.subdirs of the loaded subdirectory with file number n.
std::optional<std::size_t> subdirectory_index(const volume& vol, std::uint16_t number);

// Cuts the length of a directory, in its entry `e`, back to `length`, which
// the blocks that the map gives it cover: the subdirectory loaded from that
// entry then ends there, with nothing missing.
void cut_directory(volume& vol, const tree_entry& e, std::uint32_t length);

// Why the subdirectories cannot be written safely (a block missing or named
// twice, a length that is no whole number of entries, an entry number outside
// the subdirectory range, two entries with one number); empty when they can.
std::string tree_problem(const volume& vol);

// Names as the QL compares them: without regard to case, in the QL's own
// character set, where the letters are A to Z with a to z and the accented
// capitals 0xA0 to 0xAB (Ä the first) with their small letters 0x80 to 0x8B
// (ä the first); no other byte has a case. Every program that asks whether
// the QL would take one name for another asks this.
bool same_name_but_case(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool same_name_but_case(std::span<const std::uint8_t> a, std::string_view b);
// The name with each letter as its small letter: two names are the same but
// for case when these are equal, so that a name is looked up among many at once.
std::string folded_name(std::span<const std::uint8_t> name);

// Whether the loaded subdirectory `directory` holds an entry with a name.
bool holds_named_entry(const volume& vol, std::size_t directory);

// A directory's whole name, however long.
std::string directory_name(const volume& vol, std::size_t directory);
// A directory's name as messages print it: printed_name, then name_damage.
std::string printed_directory_name(const volume& vol, std::size_t directory);

} // namespace dskport
