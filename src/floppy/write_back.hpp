#pragma once
// The write-back of the map and the directories: a change made in memory
// reaches the disk in steps, with a flush of the drive between them, so that a
// run stopped after any sector write, or a cache that wrote the sectors of one
// step in any order, leaves a disk that dskport-check heals without losing a
// file.

#include "floppy/volume.hpp"

#include <cstdint>

namespace dskport {

// Notes the map and the directories as the disk now holds them (vol.written):
// the opening does, and each flush once it has written them.
void note_written_state(volume& vol);

// Writes every sector of the map, the root directory and the loaded
// subdirectories that differs from vol.written, in the steps that the two
// rules give: nothing points at what is not yet on the disk, and nothing is
// freed while something points at it. The caller has written the data blocks
// (`data_block` is the first of them, named if their flush fails; no_block when
// it wrote none); the steps, each flushed before the next:
//   1. what nothing points at yet: a directory's new block whole, and the
//      slots past a directory's end (a new entry there, a slot that the end is
//      to take in, zeroed);
//   2. live entries that keep their blocks (a new name, type or date), and in
//      the sectors that this writes, the entries cleared there;
//   3. entries cleared, directories cut shorter;
//   4. the map: its sectors from the last back when blocks are given (a
//      half-written entry keeps its first byte 0xFD and still reads free),
//      from the first on when blocks are freed (a half-written entry is free
//      at once), with a flush between two sectors across which an entry
//      changes on both sides; then the header's sector, with the free count,
//      the update count, the first map entries and the root's new end (after
//      a flush of the other map sectors when it moves the end);
//   5. entries that cover blocks that the map gives only now (a vacant slot
//      taken, a subdirectory's new length in its parent).
// Then notes the new state. The header's own sector is block 0's first: a
// table that puts logical sector 0 elsewhere is a damaged one, which no
// write goes through.
void flush_volume(volume& vol, std::int32_t data_block = no_block);

} // namespace dskport
