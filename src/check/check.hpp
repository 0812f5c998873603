#pragma once
// The whole-disk check: every way in which the block map, the volume header and
// the directory tree disagree, found and reported one line each, and the repair
// of those that can be healed without discarding data. It reads what the rest
// of the program reads (the volume opened, the map scanned, the tree loaded) and
// writes through the same block transfers, in an order that an interruption
// cannot turn into a block owned twice.
//
// Its parts: problems.hpp, the table of every problem (code, line, repair);
// find.hpp, the passes that find them; repair.hpp, the repair that walks them.

#include "console/console.hpp"
#include "drive/drive.hpp"
#include "floppy/volume.hpp"

#include <cstddef>
#include <functional>
#include <string>

namespace dskport {

// Exit codes, those of fsck.
inline constexpr int check_clean = 0;         // no problem found
inline constexpr int check_repaired = 1;      // problems found, every one repaired
inline constexpr int check_problems_left = 4; // problems left: not asked to repair, or not repairable
inline constexpr int check_failed = 8;        // the disk could not be opened, read or written
inline constexpr int check_usage = 16;        // a usage error

struct check_counts {
    std::size_t found = 0;    // problems reported
    std::size_t repaired = 0; // of those, repaired
    // Found without a repair: some that a repair heals, on a disk that can be written.
    bool repairable = false;
};

// On a volume that has been opened, its map scanned and its tree loaded: prints
// one line per problem on standard output. With `repair` it then heals what it
// can (an owner-less file's blocks become a root file lost_N, an entry without
// any block is cleared, so is that of a file whose blocks are partly missing,
// its blocks kept as lost_N, a subdirectory whose last blocks are missing is
// cut back to the others, the free count is set from the map), printing a line per
// repair once the disk holds it, and a line on standard error for each lost_N
// file it finds no room for. A disk that dskport would not write is not
// repaired at all.
// A failed transfer ends the run (a failure).
check_counts check_volume(volume& vol, bool repair);

// The check of the disk in `unit`, from its opening: returns the exit code of a
// check that ran to its end (clean, repaired or problems left). A repair that
// wrote something is followed by a second check of the disk as written, which
// prints "left: " and the line of each problem it finds: only when it finds
// none are the problems repaired. A disk that cannot be opened, read or
// written ends it with a failure, as a lost standard output does.
int check_disk(drive& unit, bool repair, const console& con);

// check_disk for a QXL.WIN container, a drive without tracks: its header,
// its chains, its free list, the groups in no chain and its directories'
// entries, each problem a line of the container's table
// (qxlwin/problems.hpp), healed with `repair` as its rows say; then checked
// again, as check_disk does. A drive that holds no container ends as a
// floppy that is no QL disk ends.
int check_container_disk(drive& unit, bool repair, const console& con);

// check_disk for a microdrive cartridge, a records_drive: each finding of
// the cartridge's check a line of its table (mdv/problems.hpp), its notes
// after "note: " (they leave the check clean); healed with `repair` through
// the cartridge's own healing, then checked again, as check_disk does.
int check_cartridge_disk(drive& unit, bool repair, const console& con);

// What the check of check_disk without a repair found, for a program that
// goes by it: its exit code, and why the disk cannot be written because a
// directory block of it could not be read (unread_directory_problem; empty
// when every one was read). Fails as check_disk does.
struct check_findings {
    int code = check_clean;
    std::string unread;
};
check_findings examine_disk(drive& unit, const console& con);

// The paths of a rescued image and its mapfile, as the command line gave
// them: the last line of its check names them.
struct rescued_image {
    std::string image;
    std::string mapfile;
};

// The check of an image some of whose sectors were never read, as a rescue's
// mapfile says (`readable(i)` of sector i of `geometry`'s order, and
// `untried(i)` when the rescue, run again, would read it without more
// retries: never tried, or failed with its track and not read alone): first the
// damage report of dskport-rescue, file by file, then the check of
// check_disk on a view of `unit` in which those sectors answer a read error,
// as a failing disk's do, so that nothing is repaired around what was never
// read; a sector that the repair writes is read from then on. The check goes
// on past a directory block none of whose sectors was read, the root's too,
// which the report has named. When the report names damage, a last line says
// what to do next ("next: dskport-rescue ...": as before while a sector in
// use is untried, else with more retries), and the exit code is
// check_problems_left at least: no repair brings the lost bytes back; the
// check is left out when the header or the map was not read. Else it is
// check_disk's.
int check_damaged_disk(drive& unit, image_geometry geometry, const std::function<bool(std::size_t)>& readable,
                       const std::function<bool(std::size_t)>& untried, bool repair, const rescued_image& paths,
                       const console& con);

} // namespace dskport
