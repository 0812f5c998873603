#pragma once
// Every offset and constant of the QL floppy format, named once; those of the
// directory entry, which every QL medium shares, are qlfs/entry.hpp's.

#include "qlfs/entry.hpp"

#include <cstddef>
#include <cstdint>

namespace dskport::format {

// Volume header, at the start of allocation block 0 (the map block).
inline constexpr std::size_t disk_id = 0x00; // 4 bytes, "QL" then format letters
inline constexpr std::size_t disk_id_bytes = 4;
inline constexpr std::size_t disk_label = 0x04; // 10 bytes
inline constexpr std::size_t disk_label_bytes = 10;
// A random word and an update count by which a QL tells one disk from another:
// the formatter writes them, and every change that dskport makes counts one update.
inline constexpr std::size_t disk_random = 0x0E;
inline constexpr std::size_t update_count = 0x10; // long
inline constexpr std::size_t free_sectors = 0x14;
inline constexpr std::size_t good_sectors = 0x16;
inline constexpr std::size_t total_sectors = 0x18;
inline constexpr std::size_t sectors_per_track = 0x1A;
inline constexpr std::size_t sectors_per_cylinder = 0x1C;
inline constexpr std::size_t cylinders = 0x1E;
inline constexpr std::size_t sectors_per_block = 0x20;
inline constexpr std::size_t dir_end_sectors = 0x22;
inline constexpr std::size_t dir_end_bytes = 0x24;
inline constexpr std::size_t sector_offset = 0x26;
inline constexpr std::size_t log_to_phys = 0x28;
inline constexpr std::size_t phys_to_log = 0x3A;
inline constexpr std::size_t header_spare = 0x4C; // 20 bytes, 0xFF on a QL-formatted disk
inline constexpr std::size_t block_map = 0x60;

inline constexpr std::uint8_t id_q = 0x51;
inline constexpr std::uint8_t id_l = 0x4C;

// A double-density disk has an 18-entry interleave table and its inverse; a
// high-density one has a 36-entry table that runs over where the inverse would be.
inline constexpr std::size_t dd_table_entries = 18;
inline constexpr std::size_t max_table_entries = 36;
inline constexpr int sides = 2;

// The map block buffer: 12 sectors, room for a map of up to 2016 blocks.
inline constexpr std::size_t map_buffer_bytes = 6144;
inline constexpr int max_sectors_per_block = 12;

// The block arithmetic of import and removal, and QL disks themselves, use 3.
inline constexpr int usual_sectors_per_block = 3;
inline constexpr std::size_t map_entry_bytes = 3;
// A map entry's file number and its block-within-file number are 12 bits each.
inline constexpr std::size_t file_numbers = std::size_t{1} << 12;
inline constexpr std::size_t file_positions = std::size_t{1} << 12;

// A file inside a subdirectory has the number 0x800 + the disk block of its
// block 0: these never meet a root slot's number, nor the map's special ones.
inline constexpr std::uint16_t first_subdirectory_number = 0x800;
inline constexpr std::uint16_t last_subdirectory_number = 0xF7F;

// Special file numbers of the block map.
inline constexpr std::uint16_t FN_DIRECTORY = 0x000;
inline constexpr std::uint16_t FN_MAP = 0xF80;
inline constexpr std::uint16_t FN_UNUSED = 0xFDF;
inline constexpr std::uint16_t FN_BAD = 0xFEF;
inline constexpr std::uint16_t FN_NOT_EXISTENT = 0xFFF;

// What a removal writes into every map entry of the file: file 0xFDF, block 0.
inline constexpr std::uint8_t freed_entry[map_entry_bytes] = {0xFD, 0xF0, 0x00};
// A first entry byte of 0xFD marks a block free whatever follows; the map listing
// calls an entry erased when this mask leaves 0xFD (0xFD or 0xFF).
inline constexpr std::uint8_t free_first_byte = 0xFD;
inline constexpr std::uint8_t erased_mask = 0xFD;

} // namespace dskport::format
