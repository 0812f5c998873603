#pragma once
// Every problem that dskport-check reports, one row each: its code, the line
// that reports it, with {placeholders} for what the finding fills in, and
// whether and how the repair heals it. The finding passes (find.hpp) turn a
// disk into problem records; the repair (repair.hpp) walks the records and does
// what each one's row says. docs/dskport-check.1 lists the same lines, and a
// test holds the manual page to the rows.
//
// A new problem is a code below, its row in problems.cpp (in the codes' order)
// and a report of it in a finding pass; a problem that the repair heals in a
// new way is also a value of repair_kind and its case in repair.cpp.

#include "floppy/volume.hpp"
#include "qlfs/problems.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

enum class problem_code : std::uint8_t {
    sector_table_damaged,
    map_block_unmarked,
    directory_block_named_twice,
    directory_end_sector_overfull,
    directory_end_past_65535,
    directory_end_not_whole_entries,
    directory_end_past_its_blocks,
    directory_block_unreadable,
    directory_sectors_unreadable,
    slot_number_out_of_range,
    number_carried_twice,
    directory_length_not_whole_entries,
    name_length_past_36,
    entry_without_blocks,
    length_past_the_disk,
    blocks_missing,
    file_blocks_missing,
    directory_blocks_missing,
    block_named_twice,
    name_shared,
    blocks_without_entry,
    free_count_wrong,
};

// How the repair heals a problem; it heals them kind by kind, in this order. A
// cleared entry leaves its slot to a lost_N file, and the free count is set
// from the map as the other repairs leave it.
enum class repair_kind : std::uint8_t {
    none,                    // reported only: which of the blocks is right cannot be known
    cut_directory,           // a subdirectory's length is cut back to the end of its blocks
    clear_entry,             // the entry is cleared, as a QL deletes a file
    clear_entry_keep_blocks, // the entry is cleared and its blocks become the root file lost_N
    keep_as_lost_file,       // the number's blocks become the root file lost_N
    rename_entries,          // the entries after the first of one name take free names
    set_free_count,          // the header's free count becomes the map's
};

struct problem_row {
    problem_code code;
    std::string_view text;
    repair_kind repair;
    std::string_view repaired; // the repair's line after "repaired: "; empty when it makes none
};

// Every row, in the order of the codes.
std::span<const problem_row> problem_rows();
const problem_row& row_of(problem_code code);

// One problem found: its code, the values of its line, and what its repair
// works on: the entry (cut_directory, clear_entry, clear_entry_keep_blocks; its
// number too), the file number (keep_as_lost_file) or the entries of one
// directory, in slot order (rename_entries).
struct problem {
    problem_code code;
    problem_values values;
    tree_entry subject{};
    std::vector<tree_entry> entries{};
};

// A problem that leaves the disk as writable as dskport finds it: a number
// that owns blocks but has no entry, which a QL leaves behind (a deletion or
// a file whose entry never reached the disk), and which dskport's import
// never gives a new file and dskport-check -f keeps as lost_N; two entries
// that the QL takes for one name, which dskport -w makes, and which are
// shown apart.
bool is_leftover(problem_code code);

// The problem's line, as the check prints it.
std::string line_of(const problem& p);

// The sectors of the free blocks of the map, counted from block 1: what the
// header's free count should say.
std::uint32_t free_sectors_in_map(const volume& vol);

// The length to which the subdirectory of the live entry `entry` (file
// `number`), whose length covers blocks that the map does not give it, can be
// cut back: the end of its blocks 0 to K-1, when the map gives it those, each
// once, and none of those that the length covers after them (the entries past
// that point are not on the disk). Nothing when it cannot.
std::optional<std::uint32_t> cut_back_length(const volume& vol, std::span<const std::uint8_t> entry,
                                             std::uint16_t number);

} // namespace dskport
