#pragma once
// A picture of a disk as far as a rescue read it, in SVG for a browser: a cell
// for each sector, the cylinders across and each side's sectors down, coloured
// by what the mapfile says of the sector and what the map says it holds; each
// cell's title names the sector, its disk block and what owns that, and a
// legend below gives each colour with its count. The same disk and mapfile
// give the same bytes.
//
// A title reads, the name last after ": " as in the damage report:
//
//   cylinder C side H sector S: STATUS; disk block B sector K, block P of file N: NAME
//   ... disk block B sector K, block P of directory N: NAME
//   ... disk block B sector K, block P of the directory   (the root's)
//   ... disk block B sector K, block P of the map
//   ... disk block B sector K, block P of file N, no entry known
//   ... disk block B sector K, free          (or: marked bad, unused)
//   ... in no block                          (the header's own sector: the volume header)
//   ... REASON: files cannot be told apart   (no volume could be opened)
//
// A byte of a QL name that is not printable ASCII shows as %XX.

#include "drive/drive.hpp"
#include "fileops/mapfile.hpp"
#include "report/damage.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace dskport {

// What the picture shows of a sector, from the mapfile's status of it and
// whether the map gives it to something (the header's own sector, a block of
// a file, a directory or the map, or of a number without an entry; so does
// every sector when no map could be read):
//
//   rescued     read ('+')
//   bad         read alone, and it failed ('-'); in an image, also a sector
//               marked read that holds Greaseweazle's fill
//   unread      it holds something, and it failed in a read of several
//               sectors but was not yet read alone ('*', '/'): it may yet read
//   not tried   it holds something, and was never read ('?')
//   free space  it holds nothing (a free block, one marked bad, or no block),
//               and was never read alone ('?', '*', '/'): nothing is lost
enum class sector_shown : std::uint8_t { rescued, bad, unread, not_tried, free_space };
inline constexpr std::size_t sector_shown_kinds = 5;

// Each sector of `image` as the picture shows it, from `statuses` (the
// mapfile's, one a sector in the image's order) and the volume of `read`.
std::vector<sector_shown> sectors_shown(image_geometry image, std::span<const block_status> statuses,
                                        const read_volume& read);

// The whole SVG text of the picture.
std::string damage_picture(image_geometry image, std::span<const block_status> statuses, const read_volume& read);

// The picture of an image that a rescue made (dskport-check -m): the image in
// `unit`, with the mapfile's `statuses`; a sector that they mark read but
// that `unit` answers with an error (Greaseweazle's fill) is bad.
std::string rescued_image_picture(drive& unit, image_geometry image, std::vector<block_status> statuses);

} // namespace dskport
