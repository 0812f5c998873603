/*
 * Decides whether a disk may be changed, by testing the loaded volume and returning the first
 * reason against it as text, where an empty string means no objection. The write check goes from
 * the sector table through the map and the root directory to the tree, and the import check runs
 * it first and then adds the rules for the directory's end. A caller hands a reason to the
 * refusal, which throws it. The remaining functions tell an import which blocks are free and
 * whether the root directory needs another.
 */
#include "floppy/write_checks.hpp"

#include "console/failure.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"

namespace dskport {
namespace {

// The root's blocks must be numbered from 0 without a repeat or a gap. Positions 0, 1 and 3 make
// `loaded` 2, and finding 3 set after it reports block 2 as missing.
std::string directory_block_problem(const volume& vol)
{
    std::vector<bool> seen(vol.tree.root.unit_at.size(), false);
    for (const directory_block& d : vol.dir_block_table) {
        // Tested before `seen` is indexed, since a position comes from the map and may be any
        // number.
        if (d.position >= seen.size())
            return "directory block " + std::to_string(d.position) + " in block " + std::to_string(d.block) +
                   " lies past the directory";
        if (seen[d.position]) return "the map names directory block " + std::to_string(d.position) + " twice";
        seen[d.position] = true;
    }
    std::size_t loaded = 0;
    while (loaded < seen.size() && seen[loaded]) ++loaded;
    // Blocks absent at the end are no gap: positions 0 and 1 of three pass here, and
    // import_problem compares the length with the blocks there are.
    for (std::size_t p = loaded; p < seen.size(); ++p)
        if (seen[p]) return "directory block " + std::to_string(loaded) + " is missing from the map";
    return {};
}

// Opening reads every further map block that block 0 names; one named twice
// would be read twice and written back once, leaving a stale copy behind.
std::string map_block_problem(const volume& vol)
{
    std::vector<bool> seen(vol.map_block_at.size(), false);
    const std::uint16_t blocks = total_blocks(vol.map);
    for (std::uint16_t b = 0; b < blocks; ++b) {
        const map_entry e = vol.owner_of(b);
        // An entry beyond the map's known blocks is passed over without a report, which also keeps
        // the index into `seen` in range.
        if (e.file != format::FN_MAP || e.position >= seen.size()) continue;
        if (seen[e.position]) return "the map names map block " + std::to_string(e.position) + " twice";
        seen[e.position] = true;
    }
    return {};
}

// Counts only the unbroken run from position 0, so a block after a gap adds nothing to what the
// directory is taken to cover.
std::size_t loaded_directory_blocks(const volume& vol)
{
    std::size_t loaded = 0;
    while (loaded < vol.tree.root.unit_at.size() && vol.tree.root.unit_at[loaded] != no_block) ++loaded;
    return loaded;
}

} // namespace

std::string sector_table_problem(const volume& vol)
{
    const std::string fault = sector_table_fault(vol);
    return fault.empty() ? fault : "the sector table is damaged: " + fault;
}

std::string write_problem(const volume& vol)
{
    if (std::string table = sector_table_problem(vol); !table.empty()) return table;
    if (std::string unread = unread_directory_problem(vol); !unread.empty()) return unread;
    if (vol.geometry.sectors_per_block != format::usual_sectors_per_block)
        return "sectors per block is " + std::to_string(vol.geometry.sectors_per_block) + ", not 3";
    const map_entry first = vol.owner_of(0);
    // With a total of 0 the loop in map_block_problem would run no times and find nothing wrong,
    // so that case is refused here.
    if (total_blocks(vol.map) == 0 || first.file != format::FN_MAP || first.position != 0)
        return "block 0 is not marked as the map";
    if (std::string problem = map_block_problem(vol); !problem.empty()) return problem;
    if (std::string problem = directory_block_problem(vol); !problem.empty()) return problem;
    return tree_problem(vol);
}

std::string import_problem(const volume& vol)
{
    if (std::string problem = write_problem(vol); !problem.empty()) return problem;
    const std::size_t length = dir_length(vol);
    // The sum on the right is taken in full width: 128 sectors and 0 bytes give 65536, which a
    // length kept in 16 bits cannot equal.
    if (length != std::size_t{vol.dir_end_sectors} * sector_bytes + vol.dir_end_bytes)
        return "directory end lies past 65535 bytes";
    // Each import moves the end on by 64, from a last sector of 1 to 512 bytes.
    if (vol.dir_end_bytes > sector_bytes)
        return "directory end of " + std::to_string(vol.dir_end_bytes) + " bytes in its last sector";
    // An empty directory is refused as well, because the length must reach at least one entry.
    if (length < format::entry_bytes || length % format::entry_bytes != 0)
        return "directory end of " + std::to_string(length) + " bytes is not a whole number of entries";
    // The entry may go anywhere up to the directory's end: all of it must lie in
    // blocks that are written back, or in the block that the import adds.
    const std::size_t bytes = vol.block_bytes();
    // A length equal to the covered bytes passes: with blocks of 1536 bytes, two blocks allow
    // 3072, where directory_growth_position then asks for a third, but 3136 is refused.
    const std::size_t covered = loaded_directory_blocks(vol) * bytes;
    if (covered < length) return "directory of " + std::to_string(length) + " bytes is longer than its blocks";
    return {};
}

void refuse_write(const std::string& reason)
{
    // Whole: a directory's name in the reason may hold a NUL.
    throw failure{.kind = failure_kind::refused, .message = "Cannot write to this disk: " + reason + "\n"};
}

std::size_t count_free_blocks(const volume& vol) { return vol.index().count_free_blocks(1); }

std::int32_t first_free_block(const volume& vol, std::uint16_t from) { return vol.index().first_free_block(from); }

std::int32_t directory_growth_position(const volume& vol)
{
    const std::size_t length = dir_length(vol);
    const std::size_t bytes = vol.block_bytes();
    // Only a length that fills its last block exactly needs a new one: with blocks of 1536 bytes,
    // 1536 gives position 1, while 1600 leaves a part-filled block with room.
    if (length == 0 || bytes == 0 || length % bytes != 0) return no_block;
    const std::size_t position = length / bytes;
    // A block may already stand past the directory's end, and then the import uses it and adds
    // none.
    if (position < vol.tree.root.unit_at.size() && vol.tree.root.unit_at[position] != no_block) return no_block;
    return static_cast<std::int32_t>(position);
}

} // namespace dskport
