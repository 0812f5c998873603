/*
 * Builds the directory tree of an open volume in memory and answers questions about it. The root's
 * data comes from the map scan; a walk from there loads each subdirectory into vol.subdirs and
 * appends the entries it accepts to vol.tree. A directory is named by root_directory or by its
 * index in vol.subdirs, and an entry by its directory and byte offset, so lookups, names, lengths
 * and damage reports all go through the same buffers. Those indexes and offsets hold until
 * load_tree runs again. Damage found on the way is kept as text or as a list of unread blocks, for
 * callers to report.
 */
#include "directory/tree.hpp"

#include "console/failure.hpp"
#include "directory/directory.hpp"
#include "directory/write_back.hpp"
#include "disk/block_io.hpp"
#include "disk/open_disk.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace dskport {
namespace {

// Fills vol.subdirs, vol.tree and the subdirectories' part of vol.unreadable_directory_blocks in
// one pass. It appends only, so load_tree empties them first.
class tree_loader {
public:
    // One flag for each file number, shared by root and subdirectory entries, so a number has at
    // most one element in vol.subdirs.
    tree_loader(volume& vol, unreadable_directories unreadable)
        : vol_(vol), unreadable_(unreadable), loaded_(format::file_numbers, false)
    {}

    // Depth first, in slot order, each subdirectory loaded where its entry is
    // met. A subdirectory is loaded once (a loop on a damaged disk is not
    // followed), so the nesting ends with the numbers; a damaged disk may nest
    // far deeper than a QL's names allow, and the walk keeps its own stack.
    void walk()
    {
        struct place {
            std::size_t directory;
            std::size_t next; // offset of the next slot to look at
            int depth;
        };
        std::vector<place> pending{{root_directory, format::entry_bytes, 0}};
        while (!pending.empty()) {
            // A copy, because the push_back at the end of the loop may move the stack's elements.
            const place at = pending.back();
            const std::optional<std::size_t> found = next_live(at.directory, at.next);
            if (!found) {
                pending.pop_back();
                continue;
            }
            // The resume point is stored before a subdirectory is pushed: once that one is used up
            // and popped, its parent goes on with the slot after its entry.
            pending.back().next = *found + format::entry_bytes;
            const auto entry = directory_data(vol_, at.directory).subspan(*found, format::entry_bytes);
            // In the root the slot is the file number: with 64-byte entries, offset 192 is file 3.
            // An entry of a subdirectory carries its number itself.
            const std::int32_t number = at.directory == root_directory
                                            ? static_cast<std::int32_t>(*found / format::entry_bytes)
                                            : carried_number(entry);
            // A number outside the subdirectory range, or one whose block 0 the map does not know,
            // gives no tree entry. The range check comes first, so the map index is not asked
            // about a number such as -1, and the cast below loses nothing.
            if (at.directory != root_directory &&
                (!is_subdirectory_number(number) || vol_.index().block_0_of(number) == no_block))
                continue;
            const auto n = static_cast<std::uint16_t>(number);
            vol_.tree.push_back(
                tree_entry{.number = n, .directory = at.directory, .offset = *found, .depth = at.depth});
            // An entry that names a directory already loaded stays in the tree, but the walk does
            // not go below it a second time.
            if (entry_type(entry) != format::type_directory || loaded_[n]) continue;
            loaded_[n] = true;
            // The entry's length is passed by value, since loading appends to vol.subdirs, where
            // the entry's own directory may lie; the span is not used afterwards.
            load_subdirectory(n, at.directory, *found, entry_length(entry));
            // load_subdirectory appends exactly one element, even for a damaged directory, so the
            // last index is the new one.
            pending.push_back({vol_.subdirs.size() - 1, format::entry_bytes, at.depth + 1});
        }
    }

private:
    // The first live slot of the directory from offset `from` on, within its end.
    std::optional<std::size_t> next_live(std::size_t directory, std::size_t from) const
    {
        const std::uint32_t end = directory_end(vol_, directory);
        const auto data = directory_data(vol_, directory);
        // A slot that starts before the end counts even when the end cuts into it: with an end of
        // 100, the slot at 64 is still looked at. The second condition keeps the subspan within
        // the loaded data.
        for (std::size_t off = from; off < end && off + format::entry_bytes <= data.size(); off += format::entry_bytes)
            if (is_live(data.subspan(off, format::entry_bytes))) return off;
        return std::nullopt;
    }

    // Reads the directory's blocks where the map places them and appends the result to
    // vol.subdirs. Damage does not stop the load, except a read error under end_the_run;
    // sub.problem keeps the first fault found.
    void load_subdirectory(std::uint16_t number, std::size_t parent, std::size_t entry_offset, std::uint32_t length)
    {
        subdirectory sub;
        sub.number = number;
        sub.parent = parent;
        sub.entry_offset = entry_offset;
        const std::size_t bytes = vol_.block_bytes();
        const std::size_t blocks = total_blocks(vol_.map);
        std::size_t needed = blocks_needed(length, bytes);
        // The length comes from the disk and may be nonsense; the cap keeps the buffer no larger
        // than all the disk's blocks.
        if (needed > blocks) {
            sub.problem = "its length " + std::to_string(length) + " is more than the disk holds";
            needed = blocks;
        } else if (length < format::entry_bytes || length % format::entry_bytes != 0) {
            sub.problem = "its length " + std::to_string(length) + " is not 64 + a multiple of 64";
        }
        sub.data.assign(needed * bytes, 0);
        sub.block_at.assign(needed, no_block);
        // The index is made here, at the first subdirectory: a disk without
        // one, the usual kind, is spared it.
        for (const file_block& d : vol_.index().blocks_of(number)) {
            // The map may give the file more blocks than its length covers; those have no place in
            // the buffer.
            if (d.position >= needed) continue;
            // When two blocks claim one position, the first one met is kept.
            if (sub.block_at[d.position] != no_block) {
                if (sub.problem.empty())
                    sub.problem = "the map names its block " + std::to_string(d.position) + " twice";
                continue;
            }
            const auto into = std::span(sub.data).subspan(d.position * bytes, bytes);
            if (unreadable_ == unreadable_directories::end_the_run) {
                read_block(vol_, into, d.block);
            } else if (const sector_set lost = read_block_sectors(vol_, into, d.block); lost != 0) {
                // The size of vol.subdirs is the index this directory gets when it is appended
                // below. Nothing may be appended in between, or the record would point at another
                // directory.
                const unreadable_directory_block unread{
                    .directory = vol_.subdirs.size(), .position = d.position, .block = d.block, .lost = lost};
                vol_.unreadable_directory_blocks.push_back(unread);
                if (sub.problem.empty()) sub.problem = unread_block_text(vol_, unread);
            }
            // Set even when sectors were lost, so the block does not count as missing from the map
            // below.
            sub.block_at[d.position] = d.block;
        }
        // Positions still without a block are holes in the map's chain. Only the first is named,
        // and only when no earlier problem is noted.
        const auto missing = std::find(sub.block_at.begin(), sub.block_at.end(), no_block);
        if (missing != sub.block_at.end() && sub.problem.empty())
            sub.problem = "its block " + std::to_string(missing - sub.block_at.begin()) + " is missing from the map";
        vol_.subdirs.push_back(std::move(sub));
    }

    volume& vol_;
    unreadable_directories unreadable_;
    std::vector<bool> loaded_;
};

// Serves const and writable volumes alike. The index is not checked: it must be root_directory or
// lie within vol.subdirs. The span views the volume's own buffer, so it ends with a resize in
// cut_directory or a new load_tree.
template <typename Volume>
auto data_of(Volume& vol, std::size_t directory) -> decltype(std::span(vol.dir_buffer))
{
    if (directory == root_directory) return std::span(vol.dir_buffer);
    return std::span(vol.subdirs[directory].data);
}

} // namespace

// The order matters: the buffer must exist before scan_map reads the root's blocks into it, and
// the root must be loaded before load_tree walks it. When open_disk returns false, nothing is
// loaded.
void open_volume(volume& vol, const opening_reports& reports, unreadable_directories unreadable, damaged_table tables)
{
    if (!open_disk(vol, reports.sector_table, tables)) return;
    allocate_dir_buffer(vol);
    if (reports.map_heading) reports.map_heading(vol);
    scan_map(vol, reports.map_line, unreadable);
    load_tree(vol, unreadable);
    note_written_state(vol);
}

// May be called again on a loaded volume. Indexes into vol.subdirs and pointers into vol.tree from
// before are then void.
void load_tree(volume& vol, unreadable_directories unreadable)
{
    vol.subdirs.clear();
    vol.tree.clear();
    // The root's unreadable blocks, from the map scan, stay.
    std::erase_if(vol.unreadable_directory_blocks,
                  [](const unreadable_directory_block& u) { return u.directory != root_directory; });
    tree_loader(vol, unreadable).walk();
}

// Gives the slots lost with the block's unread sectors as half-open ranges, in rising order. With
// 8 slots a sector and 3 sectors a block, losing sector 0 of block 1 means sector 3 of the
// directory, slots 24 up to but not including 32.
std::vector<slot_range> unknown_slots(const volume& vol, const unreadable_directory_block& unread)
{
    constexpr std::size_t slots_a_sector = sector_bytes / format::entry_bytes;
    // A slot that the end cuts into is still looked at by the walk.
    const std::size_t slots = (directory_end(vol, unread.directory) + format::entry_bytes - 1) / format::entry_bytes;
    const std::size_t block_start =
        std::size_t{unread.position} * static_cast<std::size_t>(vol.geometry.sectors_per_block);
    std::vector<slot_range> unknown;
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k) {
        if (!sector_lost(unread, k)) continue;
        const std::size_t sector = block_start + static_cast<std::size_t>(k);
        // Slot 0, the directory file's own header, is no entry.
        const std::size_t first = std::max<std::size_t>(sector * slots_a_sector, 1);
        const std::size_t end = std::min((sector + 1) * slots_a_sector, slots);
        // True for a sector wholly past the directory's end, which holds no slots of interest.
        if (first >= end) continue;
        // Neighbouring lost sectors become one range: 8 to 16 and 16 to 24 give 8 to 24.
        if (!unknown.empty() && unknown.back().end == first)
            unknown.back().end = end;
        else
            unknown.push_back({first, end});
    }
    return unknown;
}

// Bit k of the set stands for sector k of the block, counted from 0.
bool sector_lost(const unreadable_directory_block& unread, int k)
{
    return (unread.lost >> static_cast<unsigned>(k) & 1U) != 0;
}

bool whole_block_lost(const volume& vol, const unreadable_directory_block& unread)
{
    return unread.lost == all_sectors(vol);
}

std::string unread_block_text(const volume& vol, const unreadable_directory_block& unread)
{
    const std::string block = "its block " + std::to_string(unread.position);
    if (whole_block_lost(vol, unread)) return block + " cannot be read";
    return lost_sectors_text(vol, unread) + " of " + block + " cannot be read";
}

std::string lost_sectors_text(const volume& vol, const unreadable_directory_block& unread)
{
    std::vector<int> lost;
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k)
        if (sector_lost(unread, k)) lost.push_back(k);
    // The list reads as "sector 2", "sectors 0 and 2" or "sectors 0, 1 and 2": the last number is
    // joined by "and", the ones before it by commas.
    std::string text = lost.size() == 1 ? "sector " : "sectors ";
    for (std::size_t i = 0; i < lost.size(); ++i) {
        if (i != 0) text += i + 1 == lost.size() ? " and " : ", ";
        text += std::to_string(lost[i]);
    }
    return text;
}

std::span<const std::uint8_t> directory_data(const volume& vol, std::size_t directory)
{
    return data_of(vol, directory);
}

std::span<std::uint8_t> directory_data(volume& vol, std::size_t directory) { return data_of(vol, directory); }

// A subdirectory's length is kept only in its entry in the parent, so a change there moves the end
// at once. It is capped at the loaded data, as a damaged length may claim more; loops that stop at
// this end therefore stay in the buffer.
std::uint32_t directory_end(const volume& vol, std::size_t directory)
{
    if (directory == root_directory) return dir_length(vol);
    const subdirectory& sub = vol.subdirs[directory];
    const auto own = directory_data(vol, sub.parent).subspan(sub.entry_offset, format::entry_bytes);
    return static_cast<std::uint32_t>(std::min<std::size_t>(entry_length(own), sub.data.size()));
}

std::span<const std::uint8_t> entry_of(const volume& vol, const tree_entry& e)
{
    return directory_data(vol, e.directory).subspan(e.offset, format::entry_bytes);
}

std::span<std::uint8_t> entry_of(volume& vol, const tree_entry& e)
{
    return directory_data(vol, e.directory).subspan(e.offset, format::entry_bytes);
}

// The length is cut only at the end of the directory's data, not at the end of the name field, so
// a damaged length can run into the bytes of later entries. Text for the user goes through
// printed_name instead.
std::span<const std::uint8_t> name_of(const volume& vol, const tree_entry& e)
{
    const auto data = directory_data(vol, e.directory);
    const std::size_t start = e.offset + format::entry_name;
    const std::size_t wanted = entry_name_length(data.subspan(e.offset));
    return data.subspan(start, std::min(wanted, data.size() - start));
}

std::span<const std::uint8_t> printed_name(const volume& vol, const tree_entry& e)
{
    const auto whole = name_of(vol, e);
    return whole.first(std::min(whole.size(), format::max_name_bytes));
}

// Empty for a sound length, so it can be appended to any printed name.
std::string name_damage(const volume& vol, const tree_entry& e)
{
    const std::uint16_t length = entry_name_length(entry_of(vol, e));
    if (length <= format::max_name_bytes) return {};
    return " (name length " + std::to_string(length) + " past 36)";
}

// The entry stores the number plus one: a stored 2049 is file 2048, and a stored 0 gives -1, which
// is_subdirectory_number rejects. The result is signed for that reason.
std::int32_t carried_number(std::span<const std::uint8_t> entry)
{
    return std::int32_t{get_be16(entry.subspan(format::entry_number))} - 1;
}

bool is_subdirectory_number(std::int32_t n)
{
    return n >= format::first_subdirectory_number && n <= format::last_subdirectory_number;
}

// Returns the first match in walk order when damage gives two entries one number. The pointer is
// into vol.tree and lasts only while the tree is unchanged.
const tree_entry* find_in_subdirectories(const volume& vol, std::int32_t n)
{
    const auto found = std::find_if(vol.tree.begin(), vol.tree.end(), [&](const tree_entry& e) {
        return e.directory != root_directory && e.number == n;
    });
    return found == vol.tree.end() ? nullptr : &*found;
}

// A subdirectory number is searched for in the tree; any other number is taken as a slot of the
// root. For the root only the bounds are checked, so the slot found may be an empty one, and depth
// is left at its default.
std::optional<tree_entry> locate_entry(const volume& vol, std::int32_t n)
{
    if (is_subdirectory_number(n)) {
        const tree_entry* e = find_in_subdirectories(vol, n);
        if (e == nullptr) return std::nullopt;
        return *e;
    }
    if (!dir_entry(vol, n)) return std::nullopt;
    return tree_entry{.number = static_cast<std::uint16_t>(n),
                      .directory = root_directory,
                      .offset = static_cast<std::size_t>(n) * format::entry_bytes};
}

std::optional<std::size_t> subdirectory_index(const volume& vol, std::uint16_t number)
{
    for (std::size_t i = 0; i < vol.subdirs.size(); ++i)
        if (vol.subdirs[i].number == number) return i;
    return std::nullopt;
}

// Shortens a file's length in its entry and, when the entry is that of a loaded directory, the
// loaded copy with it. The map is not touched here.
void cut_directory(volume& vol, const tree_entry& e, std::uint32_t length)
{
    put_be32(entry_of(vol, e).subspan(format::entry_length), length);
    const std::optional<std::size_t> index = subdirectory_index(vol, e.number);
    if (!index) return;
    subdirectory& sub = vol.subdirs[*index];
    // Two entries may carry the same number; only the one the directory was loaded through governs
    // its buffer.
    if (sub.parent != e.directory || sub.entry_offset != e.offset) return;
    const std::size_t blocks = blocks_needed(length, vol.block_bytes());
    // The buffer only shrinks, in whole blocks: with blocks of 1536 bytes, a length of 1600 keeps
    // 2. Growing it would need blocks that nothing here supplies.
    if (blocks >= sub.block_at.size()) return;
    sub.data.resize(blocks * vol.block_bytes());
    sub.block_at.resize(blocks);
    sub.problem.clear();
}

namespace {

// The place the directory was loaded from is enough to find its name again; depth keeps its
// default.
tree_entry entry_of_subdirectory(const subdirectory& sub)
{
    return tree_entry{.number = sub.number, .directory = sub.parent, .offset = sub.entry_offset};
}

} // namespace

std::string directory_name(const volume& vol, std::size_t directory)
{
    if (directory == root_directory) return "the root directory";
    return as_string(name_of(vol, entry_of_subdirectory(vol.subdirs[directory])));
}

// Unlike directory_name, this limits the name to what an entry can hold and adds a note when its
// stated length is too long.
std::string printed_directory_name(const volume& vol, std::size_t directory)
{
    if (directory == root_directory) return "the root directory";
    const tree_entry e = entry_of_subdirectory(vol.subdirs[directory]);
    return as_string(printed_name(vol, e)) + name_damage(vol, e);
}

// Describes only the first unread block, or gives an empty string when every directory block was
// read.
std::string unread_directory_problem(const volume& vol)
{
    if (vol.unreadable_directory_blocks.empty()) return {};
    const unreadable_directory_block& u = vol.unreadable_directory_blocks.front();
    const std::string directory =
        u.directory == root_directory ? "the directory" : "directory " + printed_directory_name(vol, u.directory);
    return directory + ": " + unread_block_text(vol, u);
}

// Needs at least one unread block, since it takes the front of the list. The message has a line
// for each, while the failure's block field holds the first.
void fail_at_unread_directories(const volume& vol)
{
    std::string message;
    for (const unreadable_directory_block& u : vol.unreadable_directory_blocks)
        message += "Disk read error in block " + std::to_string(u.block) + "\n";
    throw failure{.kind = failure_kind::unreadable_block,
                  .message = message,
                  .block = vol.unreadable_directory_blocks.front().block};
}

// Tells whether a number that was not found could still have an entry in an unread sector, so that
// a caller can tell "absent" from "unknown".
bool may_lie_unread(const volume& vol, std::int32_t n)
{
    // A subdirectory's entry may lie in any directory sector that could not
    // be read, or below a directory whose entry lay in one; a sector past
    // its directory's end holds none.
    if (is_subdirectory_number(n))
        return vol.index().block_0_of(n) != no_block &&
               std::ranges::any_of(vol.unreadable_directory_blocks,
                                   [&](const unreadable_directory_block& u) { return !unknown_slots(vol, u).empty(); });
    // A root entry's number is its slot, so here the lost slots can be tested exactly: a lost
    // range of 24 to 32 covers files 24 to 31.
    return std::ranges::any_of(vol.unreadable_directory_blocks, [&](const unreadable_directory_block& u) {
        if (u.directory != root_directory || n < 0) return false;
        return std::ranges::any_of(unknown_slots(vol, u), [&](const slot_range& slots) {
            return static_cast<std::size_t>(n) >= slots.first && static_cast<std::size_t>(n) < slots.end;
        });
    });
}

// Returns the first fault in the subdirectories, or an empty string. It reads the slots
// themselves, not vol.tree, because the walk leaves out entries with bad numbers.
std::string tree_problem(const volume& vol)
{
    std::vector<bool> seen(format::file_numbers, false);
    for (std::size_t d = 0; d < vol.subdirs.size(); ++d) {
        const subdirectory& sub = vol.subdirs[d];
        const std::string name = printed_directory_name(vol, d);
        if (!sub.problem.empty()) return "directory " + name + ": " + sub.problem;
        const std::uint32_t end = directory_end(vol, d);
        for (std::size_t off = format::entry_bytes; off + format::entry_bytes <= end; off += format::entry_bytes) {
            const auto entry = std::span(sub.data).subspan(off, format::entry_bytes);
            if (entry_name_length(entry) == 0) continue;
            const std::int32_t n = carried_number(entry);
            // Must come before seen is indexed: a stored number of 0 gives -1 here.
            if (!is_subdirectory_number(n))
                return "directory " + name + ": slot " + std::to_string(off / format::entry_bytes) + " has number " +
                       std::to_string(n) + ", outside 2048 to 3967";
            // The flags are shared by all subdirectories, so a number used in two different ones
            // is found too.
            if (seen[static_cast<std::size_t>(n)]) return "two entries have file number " + std::to_string(n);
            seen[static_cast<std::size_t>(n)] = true;
        }
    }
    return {};
}

namespace {

std::uint8_t ql_small_letter(std::uint8_t c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A' + 'a');
    // The accented capitals and their small letters are two runs in the same order, so the
    // distance from the start of one run gives the place in the other.
    if (c >= format::accented_capitals && c < format::accented_capitals + format::accented_letters)
        return static_cast<std::uint8_t>(c - format::accented_capitals + format::accented_small_letters);
    return c;
}

} // namespace

// Names of different lengths are never equal.
bool same_name_but_case(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return std::ranges::equal(a, b,
                              [](std::uint8_t x, std::uint8_t y) { return ql_small_letter(x) == ql_small_letter(y); });
}

bool same_name_but_case(std::span<const std::uint8_t> a, std::string_view b)
{
    return same_name_but_case(a, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// Two names fold to the same string exactly when same_name_but_case holds for them, so the result
// can serve as a lookup key.
std::string folded_name(std::span<const std::uint8_t> name)
{
    std::string folded(name.size(), '\0');
    std::transform(name.begin(), name.end(), folded.begin(),
                   [](std::uint8_t c) { return static_cast<char>(ql_small_letter(c)); });
    return folded;
}

// Starts after the header in slot 0 and looks at whole slots only; a slot whose name length is 0
// does not count.
bool holds_named_entry(const volume& vol, std::size_t directory)
{
    const std::uint32_t end = directory_end(vol, directory);
    const auto data = directory_data(vol, directory);
    for (std::size_t off = format::entry_bytes; off + format::entry_bytes <= end; off += format::entry_bytes)
        if (entry_name_length(data.subspan(off)) != 0) return true;
    return false;
}

} // namespace dskport
