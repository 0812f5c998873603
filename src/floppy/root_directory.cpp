/*
 * Keeps the root directory as one flat buffer of 64-byte entries and fills it from the disk.
 * allocate_dir_buffer has to run before scan_map: it sizes the buffer from the header's end words
 * and empties the block table, to which scan_map only appends. The look-ups then reach entries in
 * that buffer by slot number or byte offset.
 */
#include "floppy/root_directory.hpp"

#include "floppy/block_io.hpp"

#include <algorithm>

namespace dskport {

std::uint16_t dir_length(const volume& vol)
{
    // The sum is made in 64 bits and cut to 16 at the end: 3 sectors and 128 bytes give 1664, but
    // 128 sectors and 0 bytes wrap to 0.
    return wrap16(std::int64_t{vol.dir_end_sectors} * std::int64_t{sector_bytes} + vol.dir_end_bytes);
}

void set_dir_end(volume& vol, std::uint16_t sectors, std::uint16_t bytes)
{
    vol.dir_end_sectors = sectors;
    vol.dir_end_bytes = bytes;
    vol.tree.root_end = dir_length(vol);
}

namespace {

// A template so that the const and the mutable dir_entry share one bounds check. A buffer of 1536
// bytes has 24 entries: k = 23 gives bytes 1472 to 1535, k = 24 or -1 nothing.
template <typename Buffer>
auto entry_in(Buffer& buffer, std::int64_t k) -> std::optional<decltype(std::span(buffer))>
{
    const auto entries = static_cast<std::int64_t>(buffer.size() / format::entry_bytes);
    if (k < 0 || k >= entries) return std::nullopt;
    return std::span(buffer).subspan(static_cast<std::size_t>(k) * format::entry_bytes, format::entry_bytes);
}

} // namespace

std::optional<std::span<const std::uint8_t>> dir_entry(const volume& vol, std::int64_t k)
{
    return entry_in(vol.tree.root.data, k);
}

std::optional<std::span<std::uint8_t>> dir_entry(volume& vol, std::int64_t k)
{
    return entry_in(vol.tree.root.data, k);
}

bool is_live(std::span<const std::uint8_t> entry) { return entry_length(entry) != 0 && entry_name_length(entry) != 0; }

// The caller passes an offset whose whole entry lies in the buffer; only the name length, which a
// damaged entry may overstate, is cut here.
std::span<const std::uint8_t> entry_name(const volume& vol, std::size_t offset)
{
    const std::span<const std::uint8_t> buffer(vol.tree.root.data);
    const std::size_t start = offset + format::entry_name;
    const std::size_t wanted = entry_name_length(buffer.subspan(offset));
    return buffer.subspan(start, std::min(wanted, buffer.size() - start));
}

void allocate_dir_buffer(volume& vol)
{
    // Full width: (sectors + 2) × block bytes overflows 16 bits for large directories.
    const std::size_t blocks = std::size_t{vol.dir_end_sectors} + 2;
    vol.tree.root.data.assign(blocks * vol.block_bytes(), 0);
    vol.tree.root.unit_at.assign(blocks, no_block);
    vol.tree.unit_bytes = vol.block_bytes();
    vol.tree.root_end = dir_length(vol);
    vol.dir_block_table.clear();
}

void scan_map(volume& vol, const map_block_seen& seen, unreadable_directories unreadable)
{
    const std::size_t bytes = vol.block_bytes();
    const std::uint16_t blocks = total_blocks(vol.map);
    vol.tree.unread.clear();
    for (std::uint16_t b = 0; b < blocks; ++b) {
        const map_entry e = vol.owner_of(b);
        if (e.file == format::FN_DIRECTORY) {
            vol.dir_block_table.push_back(directory_block{.block = b, .position = e.position});
            // A block that would lie past the buffer is not loaded and never written back.
            if (e.position < vol.tree.root.unit_at.size()) {
                const auto into = std::span(vol.tree.root.data).subspan(e.position * bytes, bytes);
                if (unreadable == unreadable_directories::end_the_run) {
                    read_block(vol, into, b);
                } else if (const sector_set lost = read_block_sectors(vol, into, b); lost.any()) {
                    // A block that lost only some sectors is recorded in either mode that goes on;
                    // one that lost all of them ends the run unless the mode is go_on.
                    if (lost == all_sectors(vol) && unreadable != unreadable_directories::go_on)
                        fail_at_unreadable_block(b);
                    vol.tree.unread.push_back({.position = e.position, .unit = b, .lost = lost});
                    if (seen) seen(vol, b, e);
                    // Skips the line that fills unit_at, so this position stays no_block although
                    // the block is in dir_block_table.
                    continue;
                }
                vol.tree.root.unit_at[e.position] = b;
            }
        }
        if (seen) seen(vol, b, e);
    }
}

} // namespace dskport
