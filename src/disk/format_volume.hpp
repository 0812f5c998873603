#pragma once
// Writing an empty QL volume: the volume header, the interleave tables, the block
// map and an empty directory, every sector through the same sector table that
// opening a disk builds.

#include "disk/volume.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace dskport {

// One of the QL's floppy formats, as its own operating system lays it out.
struct volume_layout {
    std::string_view id; // "QL5A" (double density) or "QL5B" (high density)
    std::int16_t sectors_per_track;
    std::int16_t cylinders;
    std::int16_t sector_offset; // skew from one cylinder to the next
    // Logical-to-physical table, one entry per sector of a cylinder: bit 7 the
    // side, the rest the sector index within the track.
    std::span<const std::uint8_t> interleave;
};

// 720K (80 cylinders) or 360K (40 cylinders): 9 sectors per track, 3:1
// interleave, offset 5, the table followed by its inverse.
volume_layout double_density_layout(std::int16_t cylinders);
// 1.44 MB: 18 sectors per track, 2:1 interleave, offset 2, a 36-entry table and
// no inverse.
volume_layout high_density_layout();

// The size of a raw image of the layout.
std::uint64_t layout_bytes(const volume_layout& layout);

// Fills the volume record with an empty volume of the layout: the map buffer
// (header, tables and map), the working geometry and the sector table. The label
// (at most 10 bytes, more are cut) is padded with spaces; `random` is the word
// by which a QL tells this disk from others.
void build_empty_volume(volume& vol, const volume_layout& layout, std::string_view label, std::uint16_t random);

// How many blocks at the start of the disk hold the map.
std::uint16_t map_blocks(const volume& vol);

// Writes every block of the volume that build_empty_volume filled: the map
// blocks, an empty first directory block and zeroed blocks for the rest. A
// failed transfer ends the run as any block transfer does.
void write_empty_volume(volume& vol);

} // namespace dskport
