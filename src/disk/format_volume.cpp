/*
 * Builds an empty QL volume in memory and then writes it out block by block. A layout supplies the
 * disk's shape. build_empty_volume turns it into a header and block map in vol.map, the working
 * geometry and the sector table, and write_empty_volume sends that through write_block and flushes
 * the drive. The volume record is the only link between the two, so the build must come first.
 * Within the build each step reads what an earlier one stored: the geometry copies a table out of
 * the header, and the map takes its size from both.
 */
#include "disk/format_volume.hpp"

#include "console/progress.hpp"
#include "disk/block_io.hpp"
#include "disk/open_disk.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace dskport {
namespace {

// 3:1 interleave of 9 sectors on each side: logical sectors 0, 1, 2 of a
// cylinder are physical sectors 0, 3, 6 of side 0, and so on.
constexpr std::array<std::uint8_t, 18> dd_interleave = {
    0x00, 0x03, 0x06, 0x80, 0x83, 0x86, 0x01, 0x04, 0x07, 0x81, 0x84, 0x87, 0x02, 0x05, 0x08, 0x82, 0x85, 0x88,
};

// 2:1 interleave of 18 sectors on each side: the even sectors of side 0, then
// of side 1, then the odd ones in the same order.
constexpr std::array<std::uint8_t, 36> hd_interleave = {
    0x00, 0x02, 0x04, 0x06, 0x08, 0x0A, 0x0C, 0x0E, 0x10, 0x80, 0x82, 0x84, 0x86, 0x88, 0x8A, 0x8C, 0x8E, 0x90,
    0x01, 0x03, 0x05, 0x07, 0x09, 0x0B, 0x0D, 0x0F, 0x11, 0x81, 0x83, 0x85, 0x87, 0x89, 0x8B, 0x8D, 0x8F, 0x91,
};

constexpr std::uint8_t side_bit = 0x80;
constexpr std::uint8_t not_existent_byte = 0xFF;
constexpr std::uint8_t spare_fill = 0xFF;
constexpr std::uint16_t empty_directory_bytes = format::entry_bytes; // the directory's own header

// Where logical sector `logical` of a cylinder lies, as a position in the
// cylinder (side × sectors per track + sector): the inverse table's index.
std::size_t cylinder_position(std::uint8_t entry, std::int16_t sectors_per_track)
{
    const std::size_t side = (entry & side_bit) != 0 ? 1 : 0;
    // An entry of 0x83 at 9 sectors per track is side 1, sector 3, so position 1 * 9 + 3 = 12.
    return side * static_cast<std::size_t>(sectors_per_track) + (entry & 0x7Fu);
}

void put_header(volume& vol, const volume_layout& layout, std::string_view label, std::uint16_t random)
{
    map_buffer& map = vol.map;
    std::copy_n(layout.id.begin(), std::min(layout.id.size(), format::disk_id_bytes), map.begin() + format::disk_id);
    // The whole field is blanked before the label is copied over it, so GAMES ends up followed by
    // five spaces.
    std::fill_n(map.begin() + format::disk_label, format::disk_label_bytes, std::uint8_t{' '});
    std::copy_n(label.begin(), std::min(label.size(), format::disk_label_bytes), map.begin() + format::disk_label);
    set_header_word(map, format::disk_random, random);
    put_be32(std::span(map).subspan(format::update_count), 0);

    // Double density with 80 cylinders gives 9 * 2 = 18 sectors per cylinder and 1440 in all; high
    // density gives 36 and 2880, so both fit a 16-bit header word.
    const auto per_cylinder = static_cast<std::uint16_t>(layout.sectors_per_track * format::sides);
    const auto sectors = static_cast<std::uint16_t>(per_cylinder * layout.cylinders);
    set_header_word(map, format::good_sectors, sectors);
    set_header_word(map, format::total_sectors, sectors);
    set_header_word(map, format::sectors_per_track, static_cast<std::uint16_t>(layout.sectors_per_track));
    set_header_word(map, format::sectors_per_cylinder, per_cylinder);
    set_header_word(map, format::cylinders, static_cast<std::uint16_t>(layout.cylinders));
    set_header_word(map, format::sectors_per_block, format::usual_sectors_per_block);
    // The directory end is kept as whole sectors plus bytes: none and one entry's length, which
    // leaves only slot 0, the header, and no files.
    set_header_word(map, format::dir_end_sectors, 0);
    set_header_word(map, format::dir_end_bytes, empty_directory_bytes);
    set_header_word(map, format::sector_offset, static_cast<std::uint16_t>(layout.sector_offset));

    std::fill(map.begin() + format::header_spare, map.begin() + format::block_map, spare_fill);
    std::copy(layout.interleave.begin(), layout.interleave.end(), map.begin() + format::log_to_phys);
    // Only a table of at most dd_table_entries gets an inverse. In the 9-sector table logical
    // sector 3 is 0x80, position 9, so inverse[9] becomes 3.
    if (layout.interleave.size() <= format::dd_table_entries) {
        const auto inverse = std::span(map).subspan(format::phys_to_log, format::dd_table_entries);
        for (std::size_t i = 0; i < layout.interleave.size(); ++i)
            inverse[cylinder_position(layout.interleave[i], layout.sectors_per_track)] = static_cast<std::uint8_t>(i);
    }
}

// The working copies that opening would take from this header.
void take_geometry(volume& vol, const volume_layout& layout)
{
    vol.geometry = disk_geometry{
        .sectors_per_block = format::usual_sectors_per_block,
        .sector_offset = layout.sector_offset,
        .sectors_per_track = layout.sectors_per_track,
        .cylinders = layout.cylinders,
        .sides = format::sides,
    };
    vol.dir_end_sectors = 0;
    vol.dir_end_bytes = empty_directory_bytes;
    vol.table_entries = layout.interleave.size();
    std::copy(layout.interleave.begin(), layout.interleave.end(), vol.log_to_phys.begin());
    // Read back from the map, so put_header must have run. The bytes are copied as they stand,
    // also for a layout that had no inverse written.
    std::copy_n(vol.map.begin() + format::phys_to_log, format::dd_table_entries, vol.phys_to_log.begin());
}

// Map blocks first, then directory block 0, every other block unused; entries
// past the last block of the disk, up to the end of the map blocks, do not exist.
void put_map(volume& vol)
{
    const std::uint16_t blocks = total_blocks(vol.map);
    const std::uint16_t maps = map_blocks(vol);
    const int stride = vol.geometry.sectors_per_block;
    // map_blocks rounds up, so this end is never before the end of the last real entry and the
    // fill below cannot run backwards.
    const std::size_t map_end = std::size_t{maps} * vol.block_bytes();
    for (std::uint16_t b = 0; b < blocks; ++b) {
        if (b < maps)
            vol.set_map_entry(b, format::FN_MAP, b);
        else if (b == maps)
            vol.set_map_entry(b, format::FN_DIRECTORY, 0);
        else
            vol.free_map_entry(b);
    }
    std::fill(vol.map.begin() + static_cast<std::ptrdiff_t>(map_entry_offset(blocks, stride)),
              vol.map.begin() + static_cast<std::ptrdiff_t>(map_end), not_existent_byte);
    // The map blocks and the one directory block are taken: 480 blocks with one map block leave
    // 478 free. The header counts them in sectors, hence the multiplication.
    const std::uint16_t free_blocks = static_cast<std::uint16_t>(blocks - maps - 1);
    set_header_word(vol.map, format::free_sectors,
                    static_cast<std::uint16_t>(free_blocks * format::usual_sectors_per_block));
    // One slot for each block the map buffer can hold. Those in use point to the same block number
    // on disk, the rest stay no_block.
    vol.map_block_at.assign(format::map_buffer_bytes / vol.block_bytes(), no_block);
    for (std::uint16_t b = 0; b < maps; ++b) vol.map_block_at[b] = b;
}

} // namespace

volume_layout double_density_layout(std::int16_t cylinders)
{
    // The interleave is a view of a constant table that lasts for the whole run, so the layout can
    // be returned and copied freely.
    return volume_layout{
        .id = "QL5A", .sectors_per_track = 9, .cylinders = cylinders, .sector_offset = 5, .interleave = dd_interleave};
}

volume_layout high_density_layout()
{
    return volume_layout{
        .id = "QL5B", .sectors_per_track = 18, .cylinders = 80, .sector_offset = 2, .interleave = hd_interleave};
}

std::uint64_t layout_bytes(const volume_layout& layout)
{
    // Widened to 64 bits before multiplying. Double density with 80 cylinders comes to 512 * 9 * 2
    // * 80 = 737280 bytes.
    return std::uint64_t{sector_bytes} * static_cast<std::uint64_t>(layout.sectors_per_track) * format::sides *
           static_cast<std::uint64_t>(layout.cylinders);
}

// Rounds the end of the last map entry up to whole blocks: with 1536-byte blocks an end of 1536
// needs one block, 1537 needs two. The header's sector total and the working geometry must already
// be set.
std::uint16_t map_blocks(const volume& vol)
{
    const std::size_t bytes = vol.block_bytes();
    const std::size_t map_end = map_entry_offset(total_blocks(vol.map), vol.geometry.sectors_per_block);
    return static_cast<std::uint16_t>((map_end + bytes - 1) / bytes);
}

void build_empty_volume(volume& vol, const volume_layout& layout, std::string_view label, std::uint16_t random)
{
    // Clears whatever the buffer held before, so header fields that are not set afterwards read as
    // zero.
    vol.map.fill(0);
    put_header(vol, layout, label, random);
    take_geometry(vol, layout);
    // The layouts are fixed; this only guards against a mistake in them.
    if (const std::string problem = geometry_problem(vol); !problem.empty())
        fail(vol.con, 1, "Cannot lay out this volume: %s\n", problem.c_str());
    put_map(vol);
    build_sector_table(vol, false);
}

void write_empty_volume(volume& vol)
{
    const std::size_t bytes = vol.block_bytes();
    const std::uint16_t blocks = total_blocks(vol.map);
    const std::uint16_t maps = map_blocks(vol);
    // One zeroed block serves for the directory and every unused block; the directory's length
    // stands in the volume header, not here.
    const std::vector<std::uint8_t> empty(bytes, 0);
    progress_line progress(vol.con, "formatting", blocks);
    for (std::uint16_t b = 0; b < blocks; ++b) {
        if (b < maps)
            write_block(vol, std::span(vol.map).subspan(b * bytes, bytes), b);
        else
            write_block(vol, empty, b);
        progress.block_done();
    }
    flush_drive(vol, static_cast<std::uint16_t>(blocks - 1));
}

} // namespace dskport
