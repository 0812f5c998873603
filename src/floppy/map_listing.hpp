#pragma once
// The block map listing (-m): one line for each allocation block, printed as the
// map scan passes it.

#include "floppy/volume.hpp"

#include <cstdint>

namespace dskport {

// The heading, before the first block's line.
void print_map_heading(const volume& vol);

// Block b's line: its number, the file number and block within file of its map
// entry, and what that file number means.
void print_map_line(const volume& vol, std::uint16_t b, const map_entry& e);

} // namespace dskport
