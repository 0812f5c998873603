#pragma once
// Opening a QL disk: the drive's reset and first reads, the identification check,
// the working geometry, the sector table and the map.

#include "floppy/volume.hpp"

#include <functional>
#include <string>

namespace dskport {

// Read first and its data unused: reading a sector far from the header lets a
// drive notice a changed disk.
inline constexpr physical_address change_probe_sector{.head = 0, .cylinder = 10, .sector = 1};

// The reset that every opening gives the drive before it reads the first
// sector: a drive that is not ready is said to be so, and the opening goes on.
void reset_for_opening(drive& unit, const console& con);

// Ends the run as an opening does on a first sector that no medium takes.
[[noreturn]] void fail_as_not_a_ql_disk();

// What an opening does with a sector table that sector_table_fault finds
// damaged: reads the map through it all the same, as a listing does, or stops
// once the table is built, with nothing read through it, for a check that
// reports the table and nothing else.
enum class damaged_table { read_through, stop };

// Fills the volume from the disk in its drive. Ends the run when the disk is not
// a QL disk this program can address; where block 0 read through a damaged
// table disagrees with the header, the reason given is the table's fault.
// `table_built`, when given, is called once the sector table is built, before
// block 0 is read through it: what it prints stands before a failure to read
// the map. Whether the map was read: not when the opening stopped at a damaged
// table, which leaves the map holding the header's sector alone.
bool open_disk(volume& vol, const std::function<void(const volume&)>& table_built = {},
               damaged_table tables = damaged_table::read_through);

// Fills vol.sector_table from the working geometry and interleave table.
void build_sector_table(volume& vol);

// Where the header's logical-to-physical table fails to place every sector of a
// cylinder once: an entry past the sectors of a track, two entries naming one
// physical sector, a skew from cylinder to cylinder outside the track, a
// logical sector 0 that is not the disk's first sector (where opening reads
// the header). The first such fault, as "entry 3 (0xF8) names sector 120 of
// side 1, past the 9 sectors of a track"; empty when the table is a
// permutation of each cylinder's sectors that starts at the first. Reads and
// writes through a damaged table reach other sectors than the ones meant, two
// logical sectors perhaps one physical.
std::string sector_table_fault(const volume& vol);

// Why the working geometry cannot be addressed by this program; empty when it can.
std::string geometry_problem(const volume& vol);

} // namespace dskport
