/*
 * Packs map entries into their three bytes, classes them as free, erased or in use, and works out
 * the block count from header words.
 */
#include "floppy/map_block.hpp"

namespace dskport {

// Undoes decode_map_entry: file 0x012, position 0x345 gives the word 0x120 + 3 = 0x123, then 0x45,
// so bytes 01 23 45. Both numbers must fit 12 bits.
void encode_map_entry(std::span<std::uint8_t> e, std::uint16_t file, std::uint16_t position)
{
    put_be16(e, static_cast<std::uint16_t>(file * 16 + position / 256));
    e[2] = static_cast<std::uint8_t>(position % 256);
}

bool is_free_block(const map_entry& e)
{
    return e.file == format::FN_UNUSED || e.first_byte == format::free_first_byte;
}

bool is_erased(const map_entry& e) { return (e.first_byte & format::erased_mask) == format::erased_mask; }

bool holds_something(const map_entry& e) { return !is_erased(e) && e.file != format::FN_BAD; }

std::uint16_t total_blocks(const map_buffer& map)
{
    const std::uint16_t sectors =
        wrap16(std::int64_t{header_word(map, format::sectors_per_cylinder)} * header_word(map, format::cylinders));
    const std::uint16_t per_block = header_word(map, format::sectors_per_block);
    // An opened disk never has 0 here; a damaged one must not divide by it.
    if (per_block == 0) return 0;
    return static_cast<std::uint16_t>(sectors / per_block);
}

} // namespace dskport
