#pragma once
// What a damaged disk has lost, file by file: for each part of the volume
// that holds something, the sectors of it that could not be read, in words
// that say what is gone. One line each, plain and parseable; a QL name, which
// may hold any byte, comes last, after ": ".
//
//   REASON: files cannot be told apart
//   [unused ]image bytes A-B[,C-D...] unreadable
//   directory N block P (disk block B)[ SECTORS] unreadable, entries F-L[,G-H...] unknown[: NAME]
//   file N bytes A-B[,C-D...] unreadable: NAME
//   file N: its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_N
//   file N: its entry is lost; blocks P-Q[,...] unreadable: dskport-check -f keeps them as lost_N, zeros where unread
//   file N blocks P-Q[,R-S...] unreadable, no entry known
//
// where one block alone is "block P".
// SECTORS, for a block some of whose sectors were read: "sector K", or
// "sectors K-L[,M...]" for several.
// Ranges are inclusive and in decimal. A directory is 0 for the root (whose
// entries are numbered as its files are) and its file number for a
// subdirectory (whose entries are numbered by slot); its line names the lost
// sectors of a block whose other sectors were read, and the entries of those
// alone (8 a sector; slot 0 of the directory's first sector is its header).
// A file's bytes are those of its data, as an extraction writes them,
// counted from 0. A file whose entry may have lain in a lost sector is "its
// entry is lost": the image holds zeros for that sector, where the check of
// the image finds a number without an entry, and keeps its blocks as lost_N.

#include "console/failure.hpp"
#include "drive/masked_drive.hpp"
#include "floppy/volume.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dskport {

// Whether the sector at this place on the disk could not be read.
using unreadable_sector = std::function<bool(physical_address where)>;

// Inclusive ranges, in order, those that touch joined.
using byte_ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
void add_range(byte_ranges& ranges, std::uint64_t first, std::uint64_t last);

// The sectors of `image` that `vol` uses, 1 each by its place in the image:
// the header's own and those of every block that the map gives to something.
std::vector<std::uint8_t> sectors_in_use(const volume& vol, image_geometry image);

// What a report named.
struct damage_named {
    bool any = false;          // some line was printed
    bool entries_lost = false; // some "its entry is lost" line
};

// The lines of the directories and files of `vol`, whose tree was loaded
// going on past unreadable directory blocks, in that order: directories in
// the order their blocks were met, files in tree order, then the file
// numbers that no entry has. With `unused_too`, a last line names the
// unreadable sectors of `image` that no block of the map holds or that the
// map leaves free.
damage_named print_damage(std::ostream& out, const volume& vol, image_geometry image,
                          const unreadable_sector& unreadable, bool unused_too);

// The lines for a disk whose volume could not be opened (`reason` says why),
// and the bytes of the image that could not be read, if any.
void print_unknown_volume(std::ostream& out, std::string_view reason, const byte_ranges& unread);

// Why a volume opened on what could be read of a disk could not be opened, in
// the words of the report's first line: "header unreadable" when the
// header's own sector was not read, else what the failure says ("map block 1
// unreadable", "not a QL disk", ...).
std::string unopened_reason(const failure& f, bool header_read);

// A disk as far as it was read: a view of `unit` that lends only the sectors
// that `readable` names, and the volume opened on it, its tree loaded going
// on past unreadable directory blocks; or, when it could not be opened, no
// volume and the reason (unopened_reason), and whether it was a sector that
// could not be read (of the header, or of the map).
struct read_volume {
    std::unique_ptr<masked_drive> view;
    std::unique_ptr<volume> vol;
    std::string reason;
    bool unread = false;
};
// `quiet` takes what the opening prints, and must outlive the volume.
read_volume open_as_read(drive& unit, image_geometry geometry, std::function<bool(std::size_t)> readable,
                         const console& quiet);

// The whole report of a disk some of whose sectors could not be read: the
// lines of print_damage for `vol`, its tree loaded going on past unreadable
// directory blocks, or, when no volume could be opened (`vol` null), those
// of print_unknown_volume with `reason` and every sector of `image` that
// `unreadable` names.
damage_named print_disk_damage(std::ostream& out, const volume* vol, std::string_view reason, image_geometry image,
                               const unreadable_sector& unreadable, bool unused_too);

} // namespace dskport
