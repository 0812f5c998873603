#pragma once
// Every offset and constant of the QXL.WIN container (identifier QLWA), named
// once. A container is a hard-disk volume kept as consecutive 512-byte sectors
// (sector n at byte 512·n), allocated in groups of consecutive sectors; its
// first sectors hold the header and the group map. The 64-byte directory entry
// is the one that every QL medium shares (qlfs/entry.hpp names its fields);
// what only this medium gives a meaning to is named here.

#include "qlfs/entry.hpp"

#include <array>
#include <cstddef>
#include <cstdint>

namespace dskport::qxlwin::format {

// The header: the first 64 bytes of sector 0.
inline constexpr std::size_t id = 0x00; // 4 bytes
inline constexpr std::array<std::uint8_t, 4> id_bytes = {'Q', 'L', 'W', 'A'};
inline constexpr std::size_t medium_name_length = 0x04; // word, 0 to 20
inline constexpr std::size_t medium_name = 0x06;
inline constexpr std::size_t medium_name_bytes = 20;
inline constexpr std::uint8_t medium_name_fill = ' ';
inline constexpr std::size_t spare = 0x1A; // word, 0
// A long by which a QL tells one state of the medium from another: it compares
// sector 0 up to and including this field with its own copy, so every change
// of the map counts one more.
inline constexpr std::size_t update_count = 0x1C;
inline constexpr std::size_t interleave = 0x20;        // word, 0
inline constexpr std::size_t sectors_per_group = 0x22; // word
// The geometry of a real disk: 0 in a container.
inline constexpr std::size_t sectors_per_track = 0x24;
inline constexpr std::size_t heads = 0x26;
inline constexpr std::size_t cylinders = 0x28;
inline constexpr std::size_t groups = 0x2A;          // word: the groups of the medium
inline constexpr std::size_t free_groups = 0x2C;     // word: the length of the free list
inline constexpr std::size_t sectors_per_map = 0x2E; // word
inline constexpr std::size_t maps = 0x30;            // word, 1
inline constexpr std::size_t first_free = 0x32;      // word: the head of the free list, 0 for none
inline constexpr std::size_t root_group = 0x34;      // word: the root directory's first group
// Long: the root directory's length in bytes, its own 64-byte header space
// included, as every directory's length is.
inline constexpr std::size_t root_length = 0x36;
// Long: a partition's first sector on a real disk, 0 in a container, whose
// sectors are numbered from its own start.
inline constexpr std::size_t first_sector = 0x3A;
inline constexpr std::size_t park_cylinder = 0x3E; // word, 0
inline constexpr std::size_t header_bytes = 0x40;

// The group map follows the header and runs on across the next sectors: one
// word a group, group g's at byte 0x40 + 2·g of the container, holding the
// next group of its chain, or 0 for a chain's last group. Group 0 is always
// the map's own, so 0 never needs to name a group.
inline constexpr std::size_t map = 0x40;
inline constexpr std::size_t map_word_bytes = 2;
inline constexpr std::uint16_t end_of_chain = 0;
inline constexpr std::uint32_t max_groups = 65535; // a group number is a word

// The operating system's formatter: groups of at least 4 sectors, and no more
// than 127 (a group of 128 sectors, 65536 bytes, would not fit the word that
// the system keeps a group's size in). It gives a container 65536 sectors per
// group and one more: sectors / 65536 + 1.
inline constexpr std::uint16_t min_sectors_per_group = 4;
inline constexpr std::uint16_t max_sectors_per_group = 127;
inline constexpr std::uint32_t sectors_per_group_step = 65536;

// Directories: a directory is a file whose first 64 bytes are a header space
// that nothing keeps up, then 64-byte entries, entry k at byte 64·k; a slot
// is vacant when its name length is 0.
inline constexpr std::size_t directory_header_bytes = dskport::format::entry_bytes;
// The word at 0x3A of an entry: on this medium the file's ID, its first group
// (the floppy keeps a file number there).
inline constexpr std::size_t entry_file_id = dskport::format::entry_number;
inline constexpr std::size_t entry_version = 0x38;     // word: one more each time the file is written
inline constexpr std::size_t entry_backup_date = 0x3C; // long

// A new file's entry: its length is the 64 bytes of header space alone.
inline constexpr std::uint32_t empty_file_length = dskport::format::file_header_bytes;

} // namespace dskport::qxlwin::format
