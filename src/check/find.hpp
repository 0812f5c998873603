#pragma once
// The check's finding passes: they read the opened volume (its map through the
// map index, its directory tree) and report each problem as a record of
// problems.hpp, changing nothing. The passes run in this order, which is the
// order of the lines (docs/dskport-check.1 says so):
//   0. the sector table: a permutation of each cylinder's sectors; when it is
//      not, no other pass runs, since every sector was read through it;
//   1. the map: block 0 marked as the map;
//   2. the directory file: a block of it named twice, its end;
//   3. the directory blocks that could not be read, whole or in part (the
//      root's when the load went on past them);
//   4. the slots of the subdirectories: a number outside their range, one
//      number carried twice;
//   5. the live entries, directory by directory: a name length past 36 (and
//      nothing more of that entry), a directory's length, an entry without
//      blocks, a length past the disk's blocks, blocks missing or named twice;
//   6. the names: live entries of one directory that the QL takes for one,
//      directory by directory;
//   7. the file numbers that own blocks without a live entry (but for those
//      whose entries may lie in a directory sector that could not be read);
//   8. the free count.

#include "check/problems.hpp"
#include "floppy/volume.hpp"

#include <vector>

namespace dskport {

// On a volume that has been opened, its map scanned and its tree loaded.
std::vector<problem> find_problems(const volume& vol);

} // namespace dskport
