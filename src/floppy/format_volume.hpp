#pragma once
// Writing an empty QL volume: the volume header, the interleave tables, the block
// map and an empty directory, every sector through the same sector table that
// opening a disk builds.

#include "floppy/layouts.hpp"
#include "floppy/volume.hpp"

#include <cstdint>
#include <string_view>

namespace dskport {

// Fills the volume record with an empty volume of the layout, as a QL formats
// it: the map buffer (header, tables and map), the working geometry and the
// sector table. A table of up to 18 entries is followed by its inverse. The
// label (at most 10 bytes, more are cut) is padded with spaces; `random` is the
// word by which a QL tells this disk from others.
void build_empty_volume(volume& vol, const floppy_layout& layout, std::string_view label, std::uint16_t random);

// How many blocks at the start of the disk hold the map.
std::uint16_t map_blocks(const volume& vol);

// Writes every block of the volume that build_empty_volume filled: the map
// blocks, an empty first directory block and zeroed blocks for the rest. A
// failed transfer ends the run as any block transfer does.
void write_empty_volume(volume& vol);

} // namespace dskport
