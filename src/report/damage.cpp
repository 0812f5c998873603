/*
 * Turns a predicate for unreadable sectors into report lines that say which directory entries,
 * file bytes and blocks are gone. open_as_read comes first: it tries to open a volume on the
 * readable sectors and yields either the volume or a reason. print_disk_damage takes that result
 * and either runs the printers for directories, files, ownerless numbers and unused sectors in
 * turn, or prints the reason with the lost image bytes. The printers collect their losses through
 * add_range, which keeps ranges sorted and joined, and record in one shared damage_named whether
 * they printed a line.
 */
#include "report/damage.hpp"

#include "console/console.hpp"
#include "floppy/block_io.hpp"
#include "floppy/tree.hpp"

#include <algorithm>
#include <string>

namespace dskport {
namespace {

// A range of one is still written as a pair, so {3,3} gives "3-3" and a parser meets the same form
// throughout the list.
std::string ranges_text(const byte_ranges& ranges)
{
    std::string text;
    for (const auto& [first, last] : ranges) {
        if (!text.empty()) text += ',';
        text += std::to_string(first) + '-' + std::to_string(last);
    }
    return text;
}

// "block 3", "blocks 0-1", "blocks 0-1,3-3": the lost blocks of a file.
std::string blocks_text(const byte_ranges& blocks)
{
    if (blocks.size() == 1 && blocks.front().first == blocks.front().second)
        return "block " + std::to_string(blocks.front().first);
    return "blocks " + ranges_text(blocks);
}

// A sector that sector_of can't place on the disk counts as lost, and the predicate is then not
// asked, since there is no address to give it.
bool sector_lost(const volume& vol, std::uint16_t block, int k, const unreadable_sector& unreadable)
{
    const auto where = sector_of(vol, block, k);
    return !where || unreadable(*where);
}

// One lost sector is enough, so a block that was partly read is reported as unreadable too.
bool block_lost(const volume& vol, std::uint16_t block, const unreadable_sector& unreadable)
{
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k)
        if (sector_lost(vol, block, k, unreadable)) return true;
    return false;
}

// " sector 1", " sectors 0,2", " sectors 0-1": the lost sectors of a block
// some of whose sectors were read; nothing for one that was lost whole.
std::string lost_sectors(const volume& vol, const unread_unit& u)
{
    if (whole_block_lost(vol, u)) return {};
    byte_ranges lost;
    // Sector numbers here count within the block, from 0, and neighbours join: sectors 0 and 1
    // become one range, 0 and 2 stay two.
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k)
        if (sector_lost(u, k)) add_range(lost, static_cast<std::uint64_t>(k), static_cast<std::uint64_t>(k));
    std::string text;
    for (const auto& [first, last] : lost) {
        text += text.empty() ? "" : ",";
        text += std::to_string(first);
        // Unlike ranges_text, a lone sector is written once: "0,2" rather than "0-0,2-2".
        if (last != first) text += '-' + std::to_string(last);
    }
    // The singular needs exactly one range holding one sector. Sectors 0 and 1 also form a single
    // range, but its ends differ, so it reads " sectors 0-1".
    return (lost.size() == 1 && lost.front().first == lost.front().second ? " sector " : " sectors ") + text;
}

void print_directories(std::ostream& out, const volume& vol, damage_named& named)
{
    for (const unread_unit& u : vol.tree.unread) {
        byte_ranges slots;
        // Slot ranges are half open and byte_ranges are inclusive, hence the - 1: slots 8 up to 16
        // are stored as 8-15.
        for (const slot_range& r : unknown_slots(vol.tree, u)) add_range(slots, r.first, r.end - 1);
        // A unit that leaves no slot in doubt gets no line and doesn't set named.any.
        if (slots.empty()) continue;
        const bool root = u.directory == root_directory;
        print(out, "directory %u block %u (disk block %u)%s unreadable, entries %s unknown",
              root ? 0u : unsigned{vol.tree.subdirs[u.directory].number}, unsigned{u.position}, unsigned{u.unit},
              lost_sectors(vol, u).c_str(), ranges_text(slots).c_str());
        if (!root) {
            write_bytes(out, ": ");
            write_bytes(out, directory_name(vol.tree, u.directory));
        }
        write_bytes(out, "\n");
        named.any = true;
    }
}

// The bytes of the file's data that lie in its unreadable sectors.
byte_ranges lost_data(const volume& vol, const tree_entry& e, const unreadable_sector& unreadable)
{
    // Read as signed, so a stored length with its top bit set is negative and gives no data,
    // instead of a file of over 2 GB. A length of 64 or less, the header space alone, gives none
    // either.
    const auto length = static_cast<std::int32_t>(entry_length(entry_of(vol.tree, e)));
    const std::uint64_t data_end = length > static_cast<std::int32_t>(format::file_header_bytes)
                                       ? static_cast<std::uint64_t>(length) - format::file_header_bytes
                                       : 0;
    const std::uint64_t block = vol.block_bytes();
    byte_ranges lost;
    // Offsets come from each block's position in the file, so they hold even if blocks are missing
    // from the chain or come in another order.
    for (const file_block& d : vol.index().blocks_of(e.number)) {
        for (int k = 0; k < vol.geometry.sectors_per_block; ++k) {
            // The sector's bytes of the file, less its 64-byte header.
            const std::uint64_t start = d.position * block + static_cast<std::uint64_t>(k) * sector_bytes;
            const std::uint64_t first = start > format::file_header_bytes ? start - format::file_header_bytes : 0;
            // With 512-byte sectors, sector 0 of the file holds data bytes 0-447 and sector 1
            // holds 448-959. For a length of 600, data_end is 536, so a lost sector 1 is reported
            // as 448-535.
            const std::uint64_t end = std::min(start + sector_bytes - format::file_header_bytes, data_end);
            // Sectors past the end of the data are passed over before the predicate is asked:
            // losing the slack of a file's last block costs the file nothing.
            if (start + sector_bytes <= format::file_header_bytes || first >= end) continue;
            if (sector_lost(vol, d.block, k, unreadable)) add_range(lost, first, end - 1);
        }
    }
    return lost;
}

void print_files(std::ostream& out, const volume& vol, const unreadable_sector& unreadable, damage_named& named)
{
    for (const tree_entry& e : vol.tree.entries) {
        // Directories are left to print_directories, which reports their losses as entries, not as
        // bytes.
        if (entry_type(entry_of(vol.tree, e)) == format::type_directory) continue;
        const byte_ranges lost = lost_data(vol, e, unreadable);
        if (lost.empty()) continue;
        print(out, "file %u bytes %s unreadable: ", unsigned{e.number}, ranges_text(lost).c_str());
        write_bytes(out, as_text(name_of(vol.tree, e)));
        write_bytes(out, "\n");
        named.any = true;
    }
}

// Numbers that own blocks but have no entry in the tree: a file whose entry
// lay in a directory sector that could not be read, named whether or not its
// blocks are whole (the check of the image, which holds zeros for that
// sector, keeps them as lost_N), or one that the map kept, named only when
// it lost blocks.
void print_owners_without_entry(std::ostream& out, const volume& vol, const unreadable_sector& unreadable,
                                damage_named& named)
{
    std::vector<std::uint8_t> in_tree(format::file_numbers, 0);
    for (const tree_entry& e : vol.tree.entries) in_tree[e.number] = 1;
    // Number 0 is the root directory and numbers from FN_MAP up are not files, so both ends are
    // left out.
    for (std::uint16_t n = 1; n < format::FN_MAP; ++n) {
        const std::span<const file_block> blocks = vol.index().blocks_of(n);
        if (in_tree[n] != 0 || blocks.empty()) continue;
        byte_ranges lost;
        // Records positions within the file, not disk block numbers; these are what blocks_text
        // prints.
        for (const file_block& d : blocks)
            if (block_lost(vol, d.block, unreadable)) add_range(lost, d.position, d.position);
        // An entry that may have been in an unread directory sector is worth a line even when all
        // the blocks were read, because the name is gone. Otherwise the number is reported only if
        // it lost blocks.
        if (may_lie_unread(vol, n)) {
            named.entries_lost = true;
            if (lost.empty())
                print(out, "file %u: its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_%u\n",
                      unsigned{n}, unsigned{n});
            else
                print(out,
                      "file %u: its entry is lost; %s unreadable: dskport-check -f keeps them as lost_%u, "
                      "zeros where unread\n",
                      unsigned{n}, blocks_text(lost).c_str(), unsigned{n});
        } else if (!lost.empty()) {
            print(out, "file %u %s unreadable, no entry known\n", unsigned{n}, blocks_text(lost).c_str());
        } else {
            // Skips the named.any below, as nothing was printed for this number.
            continue;
        }
        named.any = true;
    }
}

void print_unused(std::ostream& out, const volume& vol, image_geometry image, const unreadable_sector& unreadable,
                  damage_named& named)
{
    // A lost sector that belongs to something is not repeated here; only those that sectors_in_use
    // leaves at 0 are counted. Ranges are byte offsets in the image, so lost sectors 2 and 3 join
    // as 1024-2047.
    const std::vector<std::uint8_t> used = sectors_in_use(vol, image);
    byte_ranges lost;
    for (std::size_t s = 0; s < used.size(); ++s)
        if (used[s] == 0 && unreadable(image.address_of(s)))
            add_range(lost, std::uint64_t{s} * sector_bytes, (std::uint64_t{s} + 1) * sector_bytes - 1);
    if (lost.empty()) return;
    print(out, "unused image bytes %s unreadable\n", ranges_text(lost).c_str());
    named.any = true;
}

} // namespace

std::vector<std::uint8_t> sectors_in_use(const volume& vol, image_geometry image)
{
    std::vector<std::uint8_t> used(image.sectors(), 0);
    // The header's own sector, wherever the table puts block 0.
    if (!used.empty()) used[0] = 1;
    // Bounded by both the map's block count and the index's size, so that owner is not asked about
    // a block beyond either.
    const std::size_t blocks = std::min<std::size_t>(total_blocks(vol.map), vol.index().blocks());
    for (std::size_t b = 0; b < blocks; ++b) {
        if (!holds_something(vol.index().owner(static_cast<std::uint16_t>(b)))) continue;
        // A sector with no place on the disk, or whose place is outside the image, is passed over,
        // which keeps the index within `used`.
        for (int k = 0; k < vol.geometry.sectors_per_block; ++k)
            if (const auto where = sector_of(vol, static_cast<std::uint16_t>(b), k))
                if (const auto index = image.index_of(*where)) used[*index] = 1;
    }
    return used;
}

// Expects the ranges sorted and joined already, and leaves them so. Adding 448-959 to {0-447,
// 960-1407} first inserts it between them, then joins it with the one before (0-959) and with the
// one after, leaving 0-1407.
void add_range(byte_ranges& ranges, std::uint64_t first, std::uint64_t last)
{
    // Finds the first range that starts later, so a range with an equal start ends up before the
    // new one and is joined with it below.
    const auto after = std::find_if(ranges.begin(), ranges.end(), [&](const auto& r) { return r.first > first; });
    auto at = ranges.insert(after, {first, last});
    // Joined with the range before it, then with those after that it reaches.
    if (at != ranges.begin() && std::prev(at)->second + 1 >= at->first) {
        // The larger end is kept because the earlier range may already reach past the new one.
        std::prev(at)->second = std::max(std::prev(at)->second, at->second);
        // erase invalidates `at`, so it is taken again from the returned iterator, stepping back
        // to the joined range.
        at = std::prev(ranges.erase(at));
    }
    // A loop, since a long new range can swallow several of those that follow.
    while (std::next(at) != ranges.end() && at->second + 1 >= std::next(at)->first) {
        at->second = std::max(at->second, std::next(at)->second);
        ranges.erase(std::next(at));
    }
}

damage_named print_damage(std::ostream& out, const volume& vol, image_geometry image,
                          const unreadable_sector& unreadable, bool unused_too)
{
    damage_named named;
    print_directories(out, vol, named);
    print_files(out, vol, unreadable, named);
    print_owners_without_entry(out, vol, unreadable, named);
    if (unused_too) print_unused(out, vol, image, unreadable, named);
    return named;
}

void print_unknown_volume(std::ostream& out, std::string_view reason, const byte_ranges& unread)
{
    write_bytes(out, reason);
    write_bytes(out, ": files cannot be told apart\n");
    if (!unread.empty()) print(out, "image bytes %s unreadable\n", ranges_text(unread).c_str());
}

std::string unopened_reason(const failure& f, bool header_read)
{
    // Comes before the failure's kind: without the header, what the failure says about the disk
    // rests on data that was not read.
    if (!header_read) return "header unreadable";
    switch (f.kind) {
    case failure_kind::not_a_ql_disk: return "not a QL disk";
    case failure_kind::unsupported_geometry: {
        std::string why = f.message;
        constexpr std::string_view prefix = "Unsupported disk geometry: ";
        // The message becomes part of a one-line report, so its prefix and trailing newlines are
        // dropped: "Unsupported disk geometry: X\n" gives "unsupported disk geometry (X)".
        if (why.starts_with(prefix)) why.erase(0, prefix.size());
        while (!why.empty() && why.back() == '\n') why.pop_back();
        return "unsupported disk geometry (" + why + ")";
    }
    case failure_kind::unreadable_block: return "map block " + std::to_string(f.block.value_or(0)) + " unreadable";
    default: return "the volume cannot be opened";
    }
}

read_volume open_as_read(drive& unit, image_geometry geometry, std::function<bool(std::size_t)> readable,
                         const console& quiet)
{
    read_volume read;
    // Must be asked before `readable` is moved into the view on the next line. An image with no
    // sectors counts as having no readable header.
    const bool header_read = geometry.sectors() != 0 && readable(0);
    read.view = std::make_unique<masked_drive>(unit, std::move(readable));
    // The volume refers to the view, which therefore has to outlive it. Holding the view by
    // pointer keeps its address when the result is moved, and its place before `vol` in
    // read_volume means it is destroyed after it.
    read.vol = std::make_unique<volume>(*read.view, 0, quiet);
    try {
        open_volume(*read.vol, {}, unreadable_directories::go_on);
    } catch (const failure& f) {
        // Only a `failure` is turned into a reason; other exceptions reach the caller. A null
        // `vol` is what sends print_disk_damage to its other branch.
        read.vol.reset();
        read.reason = unopened_reason(f, header_read);
        read.unread = !header_read || f.kind == failure_kind::unreadable_block;
    }
    return read;
}

damage_named print_disk_damage(std::ostream& out, const volume* vol, std::string_view reason, image_geometry image,
                               const unreadable_sector& unreadable, bool unused_too)
{
    if (vol != nullptr) return print_damage(out, *vol, image, unreadable, unused_too);
    // Without a map, used and unused sectors can't be told apart, so all the lost ones are listed
    // and `unused_too` has no effect.
    byte_ranges lost;
    for (std::size_t s = 0; s < image.sectors(); ++s)
        if (unreadable(image.address_of(s)))
            add_range(lost, std::uint64_t{s} * sector_bytes, (std::uint64_t{s} + 1) * sector_bytes - 1);
    print_unknown_volume(out, reason, lost);
    // The reason line is printed even when no sector was lost, so `any` is true regardless.
    return {.any = true};
}

} // namespace dskport
