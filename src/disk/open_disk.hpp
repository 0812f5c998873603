#pragma once
// Opening a QL disk: the drive's reset and first reads, the identification check,
// the working geometry, the sector table and the map.

#include "disk/volume.hpp"

#include <string>

namespace dskport {

// Fills the volume from the disk in its drive; prints the conversion table when
// asked. Ends the run when the disk is not a QL disk this program can address.
void open_disk(volume& vol, bool print_table);

// Fills vol.sector_table from the working geometry and interleave table.
void build_sector_table(volume& vol, bool print_table);

// Why the working geometry cannot be addressed by this program; empty when it can.
std::string geometry_problem(const volume& vol);

} // namespace dskport
