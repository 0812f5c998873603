#include "check/problems.hpp"

#include "floppy/root_directory.hpp"
#include "floppy/write_checks.hpp"

#include <algorithm>

namespace dskport {
namespace {

using enum problem_code;
using enum repair_kind;

// Block-within-file numbers are called blocks in the lines, disk blocks are the
// allocation blocks of the disk; a {blocks} value reads "block 7" or "blocks
// 0-3, 7", and {are} goes with it ("is" or "are").
constexpr problem_row rows[] = {
    // {fault}: the first entry of the table that is wrong (sector_table_fault).
    {sector_table_damaged, "the sector table is damaged: {fault}", none, ""},
    {map_block_unmarked, "block 0 is not marked as the map", none, ""},
    {directory_block_named_twice,
     "the directory: block {position} is named {times} in the map, by disk blocks {disk_blocks}", none, ""},
    {directory_end_sector_overfull, "the directory end's last sector holds {bytes} bytes, more than 512", none, ""},
    {directory_end_past_65535, "the directory end at {end} bytes lies past 65535 bytes", none, ""},
    {directory_end_not_whole_entries, "the directory end at {end} bytes is not a whole number of entries", none, ""},
    {directory_end_past_its_blocks,
     "the directory end at {end} bytes lies past its blocks: {blocks} {are} missing from the map", none, ""},
    // What its entries say is not known: nothing is repaired around them.
    // {which}: "directory games", or "the directory" for the root's; {sectors}:
    // "sector 1", "sectors 0 and 2" of a block whose other sectors were read.
    {directory_block_unreadable, "{which}: its block {position} (disk block {disk_block}) cannot be read", none, ""},
    {directory_sectors_unreadable,
     "{which}: {sectors} of its block {position} (disk block {disk_block}) cannot be read", none, ""},
    {slot_number_out_of_range, "directory {directory}: slot {slot} has number {number}, outside 2048 to 3967", none,
     ""},
    {number_carried_twice, "two entries have file number {number}: {names}", none, ""},
    {directory_length_not_whole_entries, "file {number} ({name}): its length {length} is not 64 + a multiple of 64",
     none, ""},
    // An entry that no QL wrote: its other fields are not looked at. {kept}:
    // " and kept the 2 blocks as lost_7, file 7" where it owns blocks.
    {name_length_past_36, "file {number} ({name}): name length {length} past 36", clear_entry_keep_blocks,
     "cleared the entry of file {number} ({name}){kept}"},
    {entry_without_blocks, "file {number} ({name}) owns no block", clear_entry,
     "cleared the entry of file {number} ({name})"},
    {length_past_the_disk, "file {number} ({name}): its length {length} needs {needed} blocks, the disk has {total}",
     clear_entry_keep_blocks, "cleared the entry of file {number} ({name}){kept}"},
    {blocks_missing, "file {number} ({name}): {blocks} {are} missing from the map", none, ""},
    // The same line, for a file (not a directory), and for a directory whose
    // missing blocks are the last ones its length covers.
    {file_blocks_missing, "file {number} ({name}): {blocks} {are} missing from the map", clear_entry_keep_blocks,
     "cleared the entry of file {number} ({name}){kept}"},
    {directory_blocks_missing, "file {number} ({name}): {blocks} {are} missing from the map", cut_directory,
     "cut file {number} ({name}) back to {length} bytes, the end of its blocks"},
    {block_named_twice,
     "file {number} ({name}): block {position} is named {times} in the map, by disk blocks {disk_blocks}", none, ""},
    // Live entries of one directory whose names the QL takes for one, by
    // their file numbers: "entries 2, 3 and 5". {renamed}: "entry 3 to
    // notes.txt_2 and entry 5 to NOTES.TXT_3".
    {name_shared, "entries {numbers} share the name {name}: the QL reaches only the first", rename_entries,
     "renamed {renamed}"},
    // {in_disk_blocks}: ", in K disk blocks" where some block is named twice.
    {blocks_without_entry, "file {number} has no entry but owns {blocks}{in_disk_blocks}", keep_as_lost_file,
     "kept {kept} of file {number} as lost_{number}, file {new_number}{after}"},
    {free_count_wrong, "the header counts {header} free sectors, the map {map} ({free_blocks} free blocks)",
     set_free_count, "the free sector count is now {free}"},
};

} // namespace

std::span<const problem_row> problem_rows() { return rows; }

const problem_row& row_of(problem_code code) { return rows[static_cast<std::size_t>(code)]; }

bool is_leftover(problem_code code) { return code == blocks_without_entry || code == name_shared; }

std::string line_of(const problem& p) { return fill_in(row_of(p.code).text, p.values); }

std::uint32_t free_sectors_in_map(const volume& vol)
{
    return static_cast<std::uint32_t>(count_free_blocks(vol)) *
           static_cast<std::uint32_t>(vol.geometry.sectors_per_block);
}

std::optional<std::uint32_t> cut_back_length(const volume& vol, std::span<const std::uint8_t> entry,
                                             std::uint16_t number)
{
    const std::uint32_t length = entry_length(entry);
    const std::size_t bytes = vol.block_bytes();
    if (entry_type(entry) != format::type_directory || length < format::entry_bytes ||
        length % format::entry_bytes != 0 || bytes % format::entry_bytes != 0)
        return std::nullopt;
    const std::size_t needed = blocks_needed(length, bytes);
    if (needed > total_blocks(vol.map)) return std::nullopt;
    std::vector<int> times(needed, 0);
    for (const file_block& d : vol.index().blocks_of(number))
        if (d.position < needed) ++times[d.position];
    // Blocks 0 to K-1 each once, then none of those that the length covers.
    std::size_t kept = 0;
    while (kept < needed && times[kept] == 1) ++kept;
    if (kept == 0 || kept == needed ||
        std::any_of(times.begin() + static_cast<std::ptrdiff_t>(kept), times.end(), [](int t) { return t != 0; }))
        return std::nullopt;
    return static_cast<std::uint32_t>(kept * bytes);
}

} // namespace dskport
