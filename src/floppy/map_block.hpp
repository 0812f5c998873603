#pragma once
// The map block: volume header and block map, and the block rules shared by
// every operation on the disk.

#include "floppy/format.hpp"
#include "qlfs/fields.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace dskport {

using map_buffer = std::array<std::uint8_t, format::map_buffer_bytes>;

// No disk block: where the map gives none, or none is wanted.
inline constexpr std::int32_t no_block = -1;

struct map_entry {
    std::uint16_t file;     // 12 bits
    std::uint16_t position; // block within the file, 12 bits
    std::uint8_t first_byte;
    bool operator==(const map_entry&) const = default;
};

// Inline: every walk of the map and every build of its index decodes each entry.
inline map_entry decode_map_entry(std::span<const std::uint8_t> e)
{
    return map_entry{
        .file = static_cast<std::uint16_t>(e[0] << 4 | e[1] >> 4),
        .position = static_cast<std::uint16_t>((e[1] & 0x0F) << 8 | e[2]),
        .first_byte = e[0],
    };
}
void encode_map_entry(std::span<std::uint8_t> e, std::uint16_t file, std::uint16_t position);

// A block the import may take: file 0xFDF, or any entry whose first byte is 0xFD.
bool is_free_block(const map_entry& e);
// The map listing's wider test: first byte 0xFD or 0xFF.
bool is_erased(const map_entry& e);
// A block that holds something: a file's, a directory's, the map's, or one
// whose number no entry has. Free blocks, those marked bad and those that do
// not exist hold nothing.
bool holds_something(const map_entry& e);

// Header words as the disk holds them.
inline std::uint16_t header_word(const map_buffer& map, std::size_t offset)
{
    return get_be16(std::span(map).subspan(offset));
}
// A header word as the reports print it with "%i": read as a signed number.
inline int signed_header_word(const map_buffer& map, std::size_t offset)
{
    return static_cast<std::int16_t>(header_word(map, offset));
}
inline void set_header_word(map_buffer& map, std::size_t offset, std::uint16_t v)
{
    put_be16(std::span(map).subspan(offset), v);
}

// A QL takes a disk for the one it knows while header bytes 0 to 0x13 match its
// copy, and then keeps its cached map: every change of ours counts as an update
// so that it reads the disk anew. The count is 32-bit and wraps.
inline void count_update(map_buffer& map)
{
    const auto count = std::span(map).subspan(format::update_count);
    put_be32(count, get_be32(count) + 1u);
}

// (sectors per cylinder × cylinders) / sectors per block, read from the header
// each time: the product is 16-bit, the division unsigned.
std::uint16_t total_blocks(const map_buffer& map);

// Where the entry of block b begins, for a stride of sectors-per-block bytes.
inline std::size_t map_entry_offset(std::uint16_t block, int stride)
{
    return format::block_map + static_cast<std::size_t>(block) * static_cast<std::size_t>(stride);
}

} // namespace dskport
