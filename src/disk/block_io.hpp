#pragma once
// Moving whole allocation blocks between memory and the disk through the sector
// table. A transfer that fails ends the run with a message naming the block.

#include "disk/volume.hpp"

#include <cstdint>
#include <span>

namespace dskport {

void read_block(volume& vol, std::span<std::uint8_t> buffer, std::uint16_t block);
void write_block(volume& vol, std::span<const std::uint8_t> buffer, std::uint16_t block);

// Writes the working geometry and directory end into the header, then the
// header's own sector (head 0, cylinder 0, sector 1) straight to the disk.
void store_header(volume& vol, std::uint16_t new_dir_end_bytes);

// Asks the drive to push what was written to the medium.
void flush_drive(volume& vol, std::uint16_t last_block);

} // namespace dskport
