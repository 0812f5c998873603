#pragma once
// The floppy layouts that the program knows, one row each. The size of a raw
// image finds its row, and with it how the image's sectors are addressed; the
// formatter writes the rows that a QL formats; and the largest of those bounds
// the disks that opening accepts. A new layout is a new row.

#include "drive/drive.hpp"
#include "floppy/format.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dskport {

// What a QL writes at the start of the volume header.
inline constexpr std::string_view double_density_id = "QL5A";
inline constexpr std::string_view high_density_id = "QL5B";

// 3:1 interleave of 9 sectors on each side: logical sectors 0, 1, 2 of a
// cylinder are physical sectors 0, 3, 6 of side 0, and so on.
inline constexpr std::array<std::uint8_t, 18> dd_interleave = {
    0x00, 0x03, 0x06, 0x80, 0x83, 0x86, 0x01, 0x04, 0x07, 0x81, 0x84, 0x87, 0x02, 0x05, 0x08, 0x82, 0x85, 0x88,
};

// 2:1 interleave of 18 sectors on each side: the even sectors of side 0, then
// of side 1, then the odd ones in the same order.
inline constexpr std::array<std::uint8_t, 36> hd_interleave = {
    0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x80, 0x82, 0x84, 0x86, 0x88, 0x8A, 0x8C, 0x8E, 0x90,
    0x01, 0x03, 0x05, 0x07, 0x09, 0x0B, 0x0D, 0x0F, 0x11, 0x81, 0x83, 0x85, 0x87, 0x89, 0x8B, 0x8D, 0x8F, 0x91,
};

struct floppy_layout {
    // The volume header's identification; empty for a layout whose images the
    // program addresses but on which it writes no volume.
    std::string_view id;
    std::int16_t cylinders;
    std::int16_t sectors_per_track;
    std::int16_t sectors_per_block;
    std::int16_t sector_offset; // skew from one cylinder to the next
    // Logical-to-physical table, one entry per sector of a cylinder: bit 7 the
    // side, the rest the sector index within the track. Empty with the id.
    std::span<const std::uint8_t> interleave;

    constexpr int sectors() const { return int{cylinders} * sectors_per_track * format::sides; }
    constexpr std::uint64_t bytes() const { return geometry().bytes(); }
    constexpr image_geometry geometry() const { return {cylinders, sectors_per_track}; }
    constexpr bool is_ql_format() const { return !id.empty(); }
};

inline constexpr std::array floppy_layouts = {
    // 720K, the formatter's default.
    floppy_layout{.id = double_density_id,
                  .cylinders = 80,
                  .sectors_per_track = 9,
                  .sectors_per_block = format::usual_sectors_per_block,
                  .sector_offset = 5,
                  .interleave = dd_interleave},
    // 360K.
    floppy_layout{.id = double_density_id,
                  .cylinders = 40,
                  .sectors_per_track = 9,
                  .sectors_per_block = format::usual_sectors_per_block,
                  .sector_offset = 5,
                  .interleave = dd_interleave},
    // 1.44 MB: the 36-entry table runs over where a double-density header
    // keeps the inverse table.
    floppy_layout{.id = high_density_id,
                  .cylinders = 80,
                  .sectors_per_track = 18,
                  .sectors_per_block = format::usual_sectors_per_block,
                  .sector_offset = 2,
                  .interleave = hd_interleave},
    // 2.88 MB: its images are addressed as the drive holds them, but 72 sectors
    // a cylinder pass the header's table, so no volume of it is written or opened.
    floppy_layout{.id = {},
                  .cylinders = 80,
                  .sectors_per_track = 36,
                  .sectors_per_block = 0,
                  .sector_offset = 0,
                  .interleave = {}},
};

// The header holds one table entry for each sector of a cylinder.
inline constexpr int max_sectors_per_track = static_cast<int>(format::max_table_entries) / format::sides;

// No disk that the program opens has more logical sectors than the largest
// layout that a QL formats.
inline constexpr int max_logical_sectors = [] {
    int most = 0;
    for (const floppy_layout& l : floppy_layouts)
        if (l.is_ql_format()) most = std::max(most, l.sectors());
    return most;
}();

// How a raw image of `bytes` bytes is addressed: as the layout of that size,
// else, for any other whole number of double-density cylinders, as that many
// of them; nothing when no floppy has that size.
std::optional<image_geometry> geometry_for_size(std::uint64_t bytes);

// The layout that a QL formats with this identification and cylinder count.
const floppy_layout* find_layout(std::string_view id, int cylinders);

} // namespace dskport
