#pragma once

#include "disk/volume.hpp"
#include "fileops/byte_sink.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dskport {

// The number of the first live entry whose whole name is `name` byte for byte,
// the root's entries first, then those of subdirectories in listing order; 0
// when there is none.
std::uint16_t find_file_by_name(const volume& vol, std::string_view name);

// Writes the data of file n (its bytes after the 64-byte file header) to `to`,
// after an emulator header when asked and the file is not plain data. Fails
// with unknown_number when no live entry has the number, and with damaged_file
// at the first block of the file that the map lacks.
void extract_file(volume& vol, std::int32_t n, byte_sink& to, bool with_header = false);

} // namespace dskport
