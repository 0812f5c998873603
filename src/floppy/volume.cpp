#include "floppy/volume.hpp"

#include <algorithm>

namespace dskport {

const map_index& volume::index() const
{
    // A header whose words give the map another length (store_header writes the
    // working cylinders back) makes another map: it is read anew.
    if (!index_ || index_->blocks() != total_blocks(map)) index_.emplace(map, geometry.sectors_per_block);
    return *index_;
}

void volume::set_map_entry(std::uint16_t b, std::uint16_t file, std::uint16_t position)
{
    std::array<std::uint8_t, format::map_entry_bytes> bytes{};
    encode_map_entry(bytes, file, position);
    write_map_entry(b, bytes);
}

void volume::free_map_entry(std::uint16_t b) { write_map_entry(b, format::freed_entry); }

void volume::write_map_entry(std::uint16_t b, std::span<const std::uint8_t, format::map_entry_bytes> bytes)
{
    std::copy(bytes.begin(), bytes.end(),
              map.begin() + static_cast<std::ptrdiff_t>(map_entry_offset(b, geometry.sectors_per_block)));
    // An index not made yet reads the map as it is when it is made.
    if (!index_) return;
    // The entries that share a byte with b's: b's alone at a stride of 3 or more.
    const int reach = static_cast<int>(format::map_entry_bytes - 1) / std::max<int>(geometry.sectors_per_block, 1);
    if (reach == 0) {
        index_->update(b, decode_map_entry(bytes));
        return;
    }
    const int last = std::min(int{b} + reach, int{total_blocks(map)} - 1);
    for (int c = std::max(int{b} - reach, 0); c <= last; ++c) {
        const auto block = static_cast<std::uint16_t>(c);
        index_->update(block, owner_of(block));
    }
}

} // namespace dskport
