#pragma once
// The conversion table (-c): where every logical sector of the disk lies.

#include "floppy/volume.hpp"

namespace dskport {

// The headings, then one line for each logical sector: its number, cylinder,
// side, sector within the track (from 0) and its place on a disk read cylinder
// by cylinder.
void print_sector_table(const volume& vol);

} // namespace dskport
