#pragma once
// Every offset and constant of a microdrive cartridge and of the .mdv
// container that holds its dump, named once.
//
// The container is 255 records of 686 bytes, one a sector, in the order the
// tape passed them under the head (not sector order). Each record holds what
// the tape holds of one sector: its sector header, then the record (the
// record header and the 512 data bytes), then filler that no reader uses.

#include <cstddef>
#include <cstdint>

namespace dskport::mdv::format {

inline constexpr std::size_t record_bytes = 686;
inline constexpr std::size_t records = 255;
inline constexpr std::size_t container_bytes = record_bytes * records; // 174,930

// Every block on the tape opens with a preamble of zeros and two 0xFF bytes,
// by which the drive finds it.
inline constexpr std::uint8_t preamble_zero = 0x00;
inline constexpr std::uint8_t preamble_mark = 0xFF;
inline constexpr std::size_t preamble_marks = 2;

// The sector header.
inline constexpr std::size_t header_preamble = 0; // 10 × 0x00, 2 × 0xFF
inline constexpr std::size_t header_preamble_bytes = 12;
inline constexpr std::size_t header_flag = 12;   // byte: used_flag, else the record is unused
inline constexpr std::size_t sector_number = 13; // byte: 0 to 254
inline constexpr std::size_t medium_name = 14;   // 10 bytes, space padded
inline constexpr std::size_t medium_name_bytes = 10;
inline constexpr std::size_t medium_random = 24;   // word, the same in every sector of a cartridge
inline constexpr std::size_t header_checksum = 26; // over header_flag to medium_random
inline constexpr std::size_t header_summed = header_flag;
inline constexpr std::size_t header_summed_bytes = 14;

// The record header: which block of which file the sector holds.
inline constexpr std::size_t record_preamble = 28; // 10 × 0x00, 2 × 0xFF
inline constexpr std::size_t record_preamble_bytes = 12;
inline constexpr std::size_t record_file = 40;
inline constexpr std::size_t record_block = 41;
inline constexpr std::size_t record_checksum = 42; // over record_file and record_block
inline constexpr std::size_t record_summed = record_file;
inline constexpr std::size_t record_summed_bytes = 2;

// The data.
inline constexpr std::size_t data_preamble = 44; // 6 × 0x00, 2 × 0xFF
inline constexpr std::size_t data_preamble_bytes = 8;
inline constexpr std::size_t data = 52;
inline constexpr std::size_t data_bytes = 512;
inline constexpr std::size_t data_checksum = 564; // over the data
inline constexpr std::size_t filler = 566;
inline constexpr std::size_t filler_bytes = 120;
// What a QL-made dump holds there, and what a writer puts: no reader looks.
inline constexpr std::uint8_t filler_byte = 0x5A;

inline constexpr std::uint8_t used_flag = 0xFF;

// A checksum is 0x0F0F plus the sum of the covered bytes, modulo 65,536,
// stored low byte first: the one little-endian value of the format.
inline constexpr std::uint16_t checksum_base = 0x0F0F;

// A record the formatter wrote and nothing has written since: file
// free_file, block 0, data of 0xAA 0x55 pairs.
inline constexpr std::uint8_t formatted_even_byte = 0xAA;
inline constexpr std::uint8_t formatted_odd_byte = 0x55;

// Sectors. The formatter writes a sector 255 as well, but the map has no
// entry for it and the container no record: it is never used.
inline constexpr std::size_t sectors = 255; // 0 to 254
inline constexpr std::uint8_t highest_sector = 254;

// Sector 0 holds the map: a (file, block) pair for each sector, then the
// last-allocated word, twice the number of the sector allocated last.
inline constexpr std::uint8_t map_sector = 0;
inline constexpr std::size_t map_entry_bytes = 2;
inline constexpr std::size_t map_entry_file = 0;
inline constexpr std::size_t map_entry_block = 1;
inline constexpr std::size_t last_allocated = 510; // word

// File numbers of the map and of record headers.
inline constexpr std::uint8_t directory_file = 0x00;
inline constexpr std::uint8_t first_file = 0x01;
inline constexpr std::uint8_t last_file = 0xF7;
// The map's own entry, the first byte of its data, and the record header the
// formatter gives its sector.
inline constexpr std::uint8_t map_file = 0xF8;
// The record header of the map sector once a QL has rewritten the map.
inline constexpr std::uint8_t rewritten_map_file = 0x80;
inline constexpr std::uint8_t free_file = 0xFD;
// Left by the formatter on a sector that passed only one of its two verify
// passes: not counted good, and never allocated here.
inline constexpr std::uint8_t half_good_file = 0xFE;
// Bad or absent; the formatter also blots the highest usable sector so.
inline constexpr std::uint8_t bad_file = 0xFF;

// A file's blocks are numbered by one byte.
inline constexpr std::size_t max_blocks = 256;

// The directory is file 0: its first 64 bytes are its own header, whose first
// long is its length, and entry n at byte 64·n describes file n. Every file's
// block 0 starts with the file's own header, in the directory's entry layout.
inline constexpr std::size_t entries_per_sector = data_bytes / 64;

// Where a QL places the next block of a file: this many sectors further down
// the tape, the time the QL takes between two writes (sector numbers
// descend as the tape runs).
inline constexpr std::uint8_t allocation_step = 13;

// The QL formatter puts the directory in the highest free sector numbered
// below (good sectors − this), and fails a tape with fewer good sectors than
// min_good_sectors.
inline constexpr std::size_t directory_below_good = 8;
inline constexpr std::size_t min_good_sectors = 200;

// Other cartridge containers, recognised to be refused by name.
// MicroPicoDrive's .mpd: files of exactly this size.
inline constexpr std::size_t mpd_bytes = 160140;
// Q-emuLator's dumps: a 46-byte header before the .mdv container's records.
inline constexpr std::size_t qemulator_header_bytes = 46;

} // namespace dskport::mdv::format
