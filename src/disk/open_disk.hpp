#pragma once
// Opening a QL disk: the drive's reset and first reads, the identification check,
// the working geometry, the sector table and the map.

#include "disk/volume.hpp"

#include <functional>
#include <string>

namespace dskport {

// Read first and its data unused: reading a sector far from the header lets a
// drive notice a changed disk.
inline constexpr physical_address change_probe_sector{.head = 0, .cylinder = 10, .sector = 1};

// Fills the volume from the disk in its drive. Ends the run when the disk is not
// a QL disk this program can address. `table_built`, when given, is called once
// the sector table is built, before block 0 is read through it: what it prints
// stands before a failure to read the map.
void open_disk(volume& vol, const std::function<void(const volume&)>& table_built = {});

// Fills vol.sector_table from the working geometry and interleave table.
void build_sector_table(volume& vol);

// Why the working geometry cannot be addressed by this program; empty when it can.
std::string geometry_problem(const volume& vol);

} // namespace dskport
