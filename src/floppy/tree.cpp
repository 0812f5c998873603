/*
 * Opens a floppy into a volume and answers questions about its directory tree. open_volume runs
 * the steps in a fixed order: the map scan needs the allocated root buffer, and the tree needs
 * both the map and the root's entries. The shared loader walks the tree and calls back into
 * floppy_tree_rules for what is particular to a floppy. Damage found on the way is kept in each
 * subdirectory's problem text and in the tree's unread list, which the later functions turn into
 * messages, refusals or a failure.
 */
#include "floppy/tree.hpp"

#include "console/failure.hpp"
#include "floppy/block_io.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/write_back.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace dskport {
namespace {

// The floppy's rules for the shared loader. An entry inside a subdirectory
// is taken only when it carries a subdirectory number whose block 0 the map
// holds.
class floppy_tree_rules final : public tree_rules {
public:
    floppy_tree_rules(volume& vol, unreadable_directories unreadable) : vol_(vol), unreadable_(unreadable) {}

    bool is_live(std::span<const std::uint8_t> entry) const override { return dskport::is_live(entry); }

    std::optional<std::uint16_t> number_of(const ql_tree& t, std::size_t directory, std::size_t offset) const override
    {
        // A root entry's number comes from its place alone: offset 320 is slot 5, so file 5.
        if (directory == root_directory) return static_cast<std::uint16_t>(offset / format::entry_bytes);
        const std::int32_t number = carried_number(directory_data(t, directory).subspan(offset, format::entry_bytes));
        if (!is_subdirectory_number(number) || vol_.index().block_0_of(number) == no_block) return std::nullopt;
        return static_cast<std::uint16_t>(number);
    }

    // Reads a subdirectory's blocks into one buffer, each at its position within the file. Faults
    // do not stop the load, except a failed read under end_the_run: the first one found stays in
    // sub.problem, which tree_problem reports later, and what could be read remains usable for
    // look-ups.
    directory_file load_directory(ql_tree& t, const tree_entry& e, std::uint32_t length) override
    {
        directory_file sub;
        sub.number = e.number;
        sub.parent = e.directory;
        sub.entry_offset = e.offset;
        const std::size_t bytes = vol_.block_bytes();
        const std::size_t blocks = total_blocks(vol_.map);
        std::size_t needed = blocks_needed(length, bytes);
        if (needed > blocks) {
            sub.problem = "its length " + std::to_string(length) + " is more than the disk holds";
            // The cap keeps a damaged 32-bit length from asking for a buffer larger than the whole
            // disk.
            needed = blocks;
        } else if (length < format::entry_bytes || length % format::entry_bytes != 0) {
            sub.problem = "its length " + std::to_string(length) + " is not 64 + a multiple of 64";
        }
        sub.data.assign(needed * bytes, 0);
        sub.unit_at.assign(needed, no_block);
        // The index is made here, at the first subdirectory: a disk without
        // one, the usual kind, is spared it.
        for (const file_block& d : vol_.index().blocks_of(e.number)) {
            // A map entry past the file's length has no room in the buffer, so it is passed over
            // without being a problem.
            if (d.position >= needed) continue;
            // The first block in index order keeps the position; a second one is not read, or it
            // would overwrite the first one's bytes.
            if (sub.unit_at[d.position] != no_block) {
                if (sub.problem.empty())
                    sub.problem = "the map names its block " + std::to_string(d.position) + " twice";
                continue;
            }
            const auto into = std::span(sub.data).subspan(d.position * bytes, bytes);
            if (unreadable_ == unreadable_directories::end_the_run) {
                read_block(vol_, into, d.block);
            } else if (const sector_set lost = read_block_sectors(vol_, into, d.block); lost.any()) {
                // The directory is not in subdirs yet: the present size is the index it gets when
                // it is appended next.
                const unread_unit unread{
                    .directory = t.subdirs.size(), .position = d.position, .unit = d.block, .lost = lost};
                t.unread.push_back(unread);
                if (sub.problem.empty()) sub.problem = unread_block_text(vol_, unread);
            }
            // Set even when sectors were lost: the map does name this block, so the search below
            // must not call it missing.
            sub.unit_at[d.position] = d.block;
        }
        const auto missing = std::find(sub.unit_at.begin(), sub.unit_at.end(), no_block);
        if (missing != sub.unit_at.end() && sub.problem.empty())
            sub.problem = "its block " + std::to_string(missing - sub.unit_at.begin()) + " is missing from the map";
        return sub;
    }

private:
    volume& vol_;
    unreadable_directories unreadable_;
};

} // namespace

void open_volume(volume& vol, const opening_reports& reports, unreadable_directories unreadable, damaged_table tables)
{
    if (!open_disk(vol, reports.sector_table, tables)) return;
    allocate_dir_buffer(vol);
    if (reports.map_heading) reports.map_heading(vol);
    scan_map(vol, reports.map_line, unreadable);
    load_tree(vol, unreadable);
    // Comes last, because flushes compare against this state: it has to hold the map and the
    // directories as they were loaded, before any operation changes them.
    note_written_state(vol);
}

void load_tree(volume& vol, unreadable_directories unreadable)
{
    floppy_tree_rules rules(vol, unreadable);
    load_tree(vol.tree, rules);
}

bool whole_block_lost(const volume& vol, const unread_unit& unread) { return unread.lost == all_sectors(vol); }

std::string unread_block_text(const volume& vol, const unread_unit& unread)
{
    const std::string block = "its block " + std::to_string(unread.position);
    if (whole_block_lost(vol, unread)) return block + " cannot be read";
    return lost_sectors_text(vol, unread) + " of " + block + " cannot be read";
}

// Sectors are counted from 0 within the block; losing 0, 1 and 3 gives "sectors 0, 1 and 3".
std::string lost_sectors_text(const volume& vol, const unread_unit& unread)
{
    std::vector<int> lost;
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k)
        if (sector_lost(unread, k)) lost.push_back(k);
    std::string text = lost.size() == 1 ? "sector " : "sectors ";
    for (std::size_t i = 0; i < lost.size(); ++i) {
        if (i != 0) text += i + 1 == lost.size() ? " and " : ", ";
        text += std::to_string(lost[i]);
    }
    return text;
}

// Widened to 32 bits before the subtraction, so a word of 0 gives -1, which is_subdirectory_number
// turns down, and not 65535. A word of 0x0801 gives 2048.
std::int32_t carried_number(std::span<const std::uint8_t> entry)
{
    return std::int32_t{get_be16(entry.subspan(format::entry_number))} - 1;
}

bool is_subdirectory_number(std::int32_t n)
{
    return n >= format::first_subdirectory_number && n <= format::last_subdirectory_number;
}

// The pointer leads into vol.tree.entries and lasts only until that vector changes; locate_entry
// hands out a copy instead. Should two entries carry the same number, the first in listing order
// is taken.
const tree_entry* find_in_subdirectories(const volume& vol, std::int32_t n)
{
    const auto found = std::find_if(vol.tree.entries.begin(), vol.tree.entries.end(), [&](const tree_entry& e) {
        return e.directory != root_directory && e.number == n;
    });
    return found == vol.tree.entries.end() ? nullptr : &*found;
}

std::optional<tree_entry> locate_entry(const volume& vol, std::int32_t n)
{
    if (is_subdirectory_number(n)) {
        const tree_entry* e = find_in_subdirectories(vol, n);
        if (e == nullptr) return std::nullopt;
        return *e;
    }
    // Checks only that the slot lies in the buffer, not that it holds a file: an empty slot is
    // returned too, and the caller has to look at its length, as remove_file does. A negative n is
    // turned down here, before the casts below.
    if (!dir_entry(vol, n)) return std::nullopt;
    return tree_entry{.number = static_cast<std::uint16_t>(n),
                      .directory = root_directory,
                      .offset = static_cast<std::size_t>(n) * format::entry_bytes};
}

std::string unread_directory_problem(const volume& vol)
{
    if (vol.tree.unread.empty()) return {};
    // The map scan records the root's blocks before any subdirectory is loaded, so a loss in the
    // root is the one named.
    const unread_unit& u = vol.tree.unread.front();
    const std::string directory =
        u.directory == root_directory ? "the directory" : "directory " + printed_directory_name(vol.tree, u.directory);
    return directory + ": " + unread_block_text(vol, u);
}

void fail_at_unread_directories(const volume& vol)
{
    std::string message;
    for (const unread_unit& u : vol.tree.unread) message += "Disk read error in block " + std::to_string(u.unit) + "\n";
    throw failure{.kind = failure_kind::unreadable_block, .message = message, .block = vol.tree.unread.front().unit};
}

bool may_lie_unread(const volume& vol, std::int32_t n)
{
    // A subdirectory's entry may lie in any directory sector that could not
    // be read, or below a directory whose entry lay in one; a sector past
    // its directory's end holds none.
    if (is_subdirectory_number(n))
        return vol.index().block_0_of(n) != no_block && std::ranges::any_of(vol.tree.unread, [&](const unread_unit& u) {
                   return !unknown_slots(vol.tree, u).empty();
               });
    return std::ranges::any_of(vol.tree.unread, [&](const unread_unit& u) {
        // The test for a negative n has to precede the casts below, which would make a huge slot
        // number of it.
        if (u.directory != root_directory || n < 0) return false;
        return std::ranges::any_of(unknown_slots(vol.tree, u), [&](const slot_range& slots) {
            return static_cast<std::size_t>(n) >= slots.first && static_cast<std::size_t>(n) < slots.end;
        });
    });
}

// Returns the first fault met, going through the subdirectories in load order. The root's own
// entries are not examined, as their numbers follow from their slots and cannot clash.
std::string tree_problem(const volume& vol)
{
    // One table for all subdirectories, so that a number used in two different directories is
    // found as well as one used twice in the same.
    std::vector<bool> seen(format::file_numbers, false);
    for (std::size_t d = 0; d < vol.tree.subdirs.size(); ++d) {
        const directory_file& sub = vol.tree.subdirs[d];
        const std::string name = printed_directory_name(vol.tree, d);
        // Tested before the slots: with a block missing or unread, the entries in its range would
        // be zeros or incomplete.
        if (!sub.problem.empty()) return "directory " + name + ": " + sub.problem;
        const std::uint32_t end = directory_end(vol.tree, d);
        // Starts at slot 1, leaving out the first 64 bytes of the file: an end of 192 has slots 1
        // and 2 examined.
        for (std::size_t off = format::entry_bytes; off + format::entry_bytes <= end; off += format::entry_bytes) {
            const auto entry = std::span(sub.data).subspan(off, format::entry_bytes);
            // The name alone decides here, unlike is_live: an entry with a name but a length of 0
            // still has its number checked.
            if (entry_name_length(entry) == 0) continue;
            const std::int32_t n = carried_number(entry);
            if (!is_subdirectory_number(n))
                return "directory " + name + ": slot " + std::to_string(off / format::entry_bytes) + " has number " +
                       std::to_string(n) + ", outside 2048 to 3967";
            // Indexing by n relies on the range test above, which has already returned for -1 and
            // other numbers outside the table's use.
            if (seen[static_cast<std::size_t>(n)]) return "two entries have file number " + std::to_string(n);
            seen[static_cast<std::size_t>(n)] = true;
        }
    }
    return {};
}

} // namespace dskport
