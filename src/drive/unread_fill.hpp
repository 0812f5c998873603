#pragma once
// The fill that Greaseweazle writes into a sector image in place of a sector
// that it could not read from the flux: the 16 bytes "-=[BAD SECTOR]=-", 32
// times. An image made so holds no error of its own, only that fill; a drive
// on it answers a read of such a sector as the disk it came from answered, with
// a read error, so that every layer above treats it as the bad sector it was.

#include "drive/drive.hpp"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace dskport {

inline constexpr std::string_view unread_fill_pattern = "-=[BAD SECTOR]=-";

// Whether the sector holds nothing but the fill.
bool holds_unread_fill(std::span<const std::uint8_t, sector_bytes> sector);

// `backing`, whose reads of a sector that holds the fill answer
// status_crc_error instead; a run that holds one fails as a whole, as a run
// with a bad sector in it fails on a disk. Writes pass on unchanged.
std::unique_ptr<drive> with_unread_fill_as_error(std::unique_ptr<drive> backing);

} // namespace dskport
