#pragma once
// The directory tree of a level-2 floppy, as the shared tree's rules read it:
// a root entry's number is its slot, a subdirectory's entry carries its number
// (0x800 + the disk block of its block 0), and a subdirectory's file is the
// blocks that the map gives that number. Every operation that looks for a file
// by number walks this tree; the opening loads it.

#include "floppy/open_disk.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/volume.hpp"
#include "qlfs/tree.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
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
std::string unread_block_text(const volume& vol, const unread_unit& unread);
// "sector 1", "sectors 0 and 2": the lost sectors of a recorded block.
std::string lost_sectors_text(const volume& vol, const unread_unit& unread);
bool whole_block_lost(const volume& vol, const unread_unit& unread);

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
// it is not there. A root slot's number is its file's number.
bool may_lie_unread(const volume& vol, std::int32_t n);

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

// Why the subdirectories cannot be written safely (a block missing or named
// twice, a length that is no whole number of entries, an entry number outside
// the subdirectory range, two entries with one number); empty when they can.
std::string tree_problem(const volume& vol);

} // namespace dskport
