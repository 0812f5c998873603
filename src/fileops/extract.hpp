#pragma once

#include "disk/volume.hpp"

#include <cstdint>
#include <string_view>

namespace dskport {

// The number of the first live entry whose name is `name` byte for byte, or 0.
std::uint16_t find_file_by_name(const volume& vol, std::string_view name);

// Writes the data of file n (its bytes after the 64-byte file header) to
// standard output. Ends the run when a block of the file is not in the map.
void extract_file(volume& vol, std::int32_t n);

} // namespace dskport
