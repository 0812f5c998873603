#pragma once
// Moving whole allocation blocks between memory and the disk through the sector
// table. A transfer that fails ends the run with a failure naming the block.

#include "floppy/volume.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace dskport {

// Where sector k of disk block `block` lies, as the sector table places it;
// nothing when the table has no entry for it.
std::optional<physical_address> sector_of(const volume& vol, std::uint16_t block, int k);

// The index on `unit`'s backing of a place on its tracks; nothing when the
// backing has no tracks, or not that place.
std::optional<sector_index> index_on_tracks(const drive& unit, physical_address where);

// The index that a transfer of the sector at that place asks `unit` for. A
// place that the backing does not have is asked for all the same, as the BIOS
// asks the controller, and the drive answers it status_sector_not_found (and
// counts the command as any other): past the last cylinder at the index that
// it would have if the tracks went on, its own, so that two such places are
// never taken for one; elsewhere (a sector that no track has) at no_place.
sector_index index_at(const drive& unit, physical_address where);
inline constexpr sector_index no_place = std::numeric_limits<sector_index>::max();

void read_block(volume& vol, std::span<std::uint8_t> buffer, std::uint16_t block);
// The same, but a sector that cannot be read ends nothing: false then, with the
// block's bytes in `buffer` zeroed.
bool read_block_if_readable(volume& vol, std::span<std::uint8_t> buffer, std::uint16_t block);
// The same, but every sector is tried: each that cannot be read is zeroed in
// `buffer` and the others are read. The sectors that could not be read (none
// when the block was read whole).
sector_set read_block_sectors(volume& vol, std::span<std::uint8_t> buffer, std::uint16_t block);
// Every sector of a block of this volume.
sector_set all_sectors(const volume& vol);
void write_block(volume& vol, std::span<const std::uint8_t> buffer, std::uint16_t block);

// Ends the run as a read of the block that fails ends it: "Disk read error in
// block N".
[[noreturn]] void fail_at_unreadable_block(std::uint16_t block);

// Writes the working geometry and directory end into the header in the map
// buffer, which the volume's flush writes with block 0's first sector (the
// disk's first, where opening reads the header, on any table that a write
// goes through).
void store_header(volume& vol, std::uint16_t new_dir_end_bytes);

// Writes sector k of block `block` from `buffer` (at least k + 1 sectors).
void write_block_sector(volume& vol, std::span<const std::uint8_t> buffer, std::uint16_t block, int k);

// Asks the drive to push what was written to the medium.
void flush_drive(volume& vol, std::uint16_t last_block);

} // namespace dskport
