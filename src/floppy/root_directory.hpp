#pragma once
// The directory file (file 0) in memory: its entries, its length, and the map
// scan that loads it. The write-back is write_back.hpp's.

#include "floppy/volume.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

namespace dskport {

// dir_end_sectors × 512 + dir_end_bytes, 16-bit: a byte count of 512 is a full
// last sector, not the start of the next.
std::uint16_t dir_length(const volume& vol);

// Moves the directory's end: the working copies of the header's two words,
// and the tree's end with them.
void set_dir_end(volume& vol, std::uint16_t sectors, std::uint16_t bytes);

// The 64 bytes of entry k, or nothing when the entry lies outside the root's buffer.
std::optional<std::span<std::uint8_t>> dir_entry(volume& vol, std::int64_t k);
std::optional<std::span<const std::uint8_t>> dir_entry(const volume& vol, std::int64_t k);

// A slot that holds a file: a length and a name (a deleted file's slot has
// neither).
bool is_live(std::span<const std::uint8_t> entry);
// The name bytes of the entry at byte `offset` of the root's buffer: as many as the name
// length word says, cut at the end of the buffer.
std::span<const std::uint8_t> entry_name(const volume& vol, std::size_t offset);

// One zeroed buffer of (dir_end_sectors + 2) blocks; an import that adds a
// directory block past it makes it longer.
void allocate_dir_buffer(volume& vol);

// Told of each block as the map scan passes it, after the block is read when it
// belongs to the directory: a listing printed as the scan goes stops where a
// read fails.
using map_block_seen = std::function<void(const volume& vol, std::uint16_t block, const map_entry& e)>;

// Walks the block map once: loads every directory block at its place in
// the root's buffer, telling `seen` (when given) of every block.
void scan_map(volume& vol, const map_block_seen& seen = {},
              unreadable_directories unreadable = unreadable_directories::end_the_run);

} // namespace dskport
