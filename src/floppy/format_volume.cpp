/*
 * Lays out an empty volume in memory and then writes it to the drive, block by block. Building
 * runs in a fixed order: the header comes first because the block count is read back from it, then
 * the working geometry, which gives the block size, then a geometry check, the block map and the
 * sector table. Writing changes nothing in the map and takes its bytes from that record, so the
 * build has to come first. Blocks holding the map come from the map buffer, and the rest are
 * written as zeros.
 */
#include "floppy/format_volume.hpp"

#include "console/failure.hpp"
#include "console/progress.hpp"
#include "floppy/block_io.hpp"
#include "floppy/open_disk.hpp"

#include <algorithm>
#include <vector>

namespace dskport {
namespace {

constexpr std::uint8_t side_bit = 0x80;
// Marks map bytes past the disk's last block; the header's spare bytes happen to use the same
// value for a different purpose.
constexpr std::uint8_t not_existent_byte = 0xFF;
constexpr std::uint8_t spare_fill = 0xFF;
constexpr std::uint16_t empty_directory_bytes = format::entry_bytes; // the directory's own header

// Where logical sector `logical` of a cylinder lies, as a position in the
// cylinder (side × sectors per track + sector): the inverse table's index.
std::size_t cylinder_position(std::uint8_t entry, std::int16_t sectors_per_track)
{
    // With 9 sectors per track, entry 0x83 is side 1, sector 3, so its position is 1 * 9 + 3 = 12.
    const std::size_t side = (entry & side_bit) != 0 ? 1 : 0;
    return side * static_cast<std::size_t>(sectors_per_track) + (entry & 0x7Fu);
}

void put_header(volume& vol, const floppy_layout& layout, std::string_view label, std::uint16_t random)
{
    map_buffer& map = vol.map;
    std::copy_n(layout.id.begin(), std::min(layout.id.size(), format::disk_id_bytes), map.begin() + format::disk_id);
    // The whole field is blanked before the label is copied, so a short label ends in spaces
    // rather than in the zeros the buffer was cleared to.
    std::fill_n(map.begin() + format::disk_label, format::disk_label_bytes, std::uint8_t{' '});
    std::copy_n(label.begin(), std::min(label.size(), format::disk_label_bytes), map.begin() + format::disk_label);
    set_header_word(map, format::disk_random, random);
    put_be32(std::span(map).subspan(format::update_count), 0);

    // For 9 sectors per track and 80 cylinders this gives 18 per cylinder and 1440 in total. Good
    // and total sectors get the same number, so a new volume records no bad sectors.
    const auto per_cylinder = static_cast<std::uint16_t>(layout.sectors_per_track * format::sides);
    const auto sectors = static_cast<std::uint16_t>(per_cylinder * layout.cylinders);
    set_header_word(map, format::good_sectors, sectors);
    set_header_word(map, format::total_sectors, sectors);
    set_header_word(map, format::sectors_per_track, static_cast<std::uint16_t>(layout.sectors_per_track));
    set_header_word(map, format::sectors_per_cylinder, per_cylinder);
    set_header_word(map, format::cylinders, static_cast<std::uint16_t>(layout.cylinders));
    set_header_word(map, format::sectors_per_block, static_cast<std::uint16_t>(layout.sectors_per_block));
    // The directory's end is kept as whole sectors plus remaining bytes. Zero sectors and one
    // entry's length mean that only the directory's own header is in use.
    set_header_word(map, format::dir_end_sectors, 0);
    set_header_word(map, format::dir_end_bytes, empty_directory_bytes);
    set_header_word(map, format::sector_offset, static_cast<std::uint16_t>(layout.sector_offset));

    std::fill(map.begin() + format::header_spare, map.begin() + format::block_map, spare_fill);
    std::copy(layout.interleave.begin(), layout.interleave.end(), map.begin() + format::log_to_phys);
    // The inverse is written only when the forward table leaves its place free; a 36-entry table
    // would be partly overwritten by it. In the double-density table, logical sector 4 is 0x83, so
    // inverse position 12 receives 4.
    if (layout.interleave.size() <= format::dd_table_entries) {
        const auto inverse = std::span(map).subspan(format::phys_to_log, format::dd_table_entries);
        for (std::size_t i = 0; i < layout.interleave.size(); ++i)
            inverse[cylinder_position(layout.interleave[i], layout.sectors_per_track)] = static_cast<std::uint8_t>(i);
    }
}

// The working copies that opening would take from this header.
void take_geometry(volume& vol, const floppy_layout& layout)
{
    vol.geometry = disk_geometry{
        .sectors_per_block = layout.sectors_per_block,
        .sector_offset = layout.sector_offset,
        .sectors_per_track = layout.sectors_per_track,
        .cylinders = layout.cylinders,
        .sides = format::sides,
    };
    vol.dir_end_sectors = 0;
    vol.dir_end_bytes = empty_directory_bytes;
    vol.table_entries = layout.interleave.size();
    std::copy(layout.interleave.begin(), layout.interleave.end(), vol.log_to_phys.begin());
    // Copied whatever the table's size: for a 36-entry table these bytes belong to the forward
    // table and are no inverse, so check table_entries before using them.
    std::copy_n(vol.map.begin() + format::phys_to_log, format::dd_table_entries, vol.phys_to_log.begin());
}

// Map blocks first, then directory block 0, every other block unused; entries
// past the last block of the disk, up to the end of the map blocks, do not exist.
void put_map(volume& vol)
{
    const std::uint16_t blocks = total_blocks(vol.map);
    const std::uint16_t maps = map_blocks(vol);
    const int stride = vol.geometry.sectors_per_block;
    const std::size_t map_end = std::size_t{maps} * vol.block_bytes();
    for (std::uint16_t b = 0; b < blocks; ++b) {
        if (b < maps)
            vol.set_map_entry(b, format::FN_MAP, b);
        else if (b == maps)
            vol.set_map_entry(b, format::FN_DIRECTORY, 0);
        else
            vol.free_map_entry(b);
    }
    // The map blocks are written whole, so the tail after the last real entry also reaches the
    // disk. The range cannot run backwards, because map_blocks rounds the same end offset up to a
    // whole block.
    std::fill(vol.map.begin() + static_cast<std::ptrdiff_t>(map_entry_offset(blocks, stride)),
              vol.map.begin() + static_cast<std::ptrdiff_t>(map_end), not_existent_byte);
    // The one block subtracted besides the map is directory block 0. The header counts free space
    // in sectors, hence the multiplication by the block size.
    const std::uint16_t free_blocks = static_cast<std::uint16_t>(blocks - maps - 1);
    set_header_word(vol.map, format::free_sectors,
                    static_cast<std::uint16_t>(free_blocks * vol.geometry.sectors_per_block));
    // One slot for each block the map buffer can hold; those past the volume's own map blocks stay
    // at no_block.
    vol.map_block_at.assign(format::map_buffer_bytes / vol.block_bytes(), no_block);
    for (std::uint16_t b = 0; b < maps; ++b) vol.map_block_at[b] = b;
}

} // namespace

// Needs both the header's block count and the working geometry in place. The division rounds up:
// with 1536-byte blocks, a map ending at byte 1536 takes one block and one ending at 1537 takes
// two.
std::uint16_t map_blocks(const volume& vol)
{
    const std::size_t bytes = vol.block_bytes();
    const std::size_t map_end = map_entry_offset(total_blocks(vol.map), vol.geometry.sectors_per_block);
    return static_cast<std::uint16_t>((map_end + bytes - 1) / bytes);
}

void build_empty_volume(volume& vol, const floppy_layout& layout, std::string_view label, std::uint16_t random)
{
    // Clears whatever an earlier volume left in the buffer, so header bytes that are not set below
    // read as zero.
    vol.map.fill(0);
    put_header(vol, layout, label, random);
    take_geometry(vol, layout);
    // The layouts are fixed; this only guards against a mistake in them.
    if (const std::string problem = geometry_problem(vol); !problem.empty())
        fail(failure_kind::unsupported_geometry, "Cannot lay out this volume: %s\n", problem.c_str());
    put_map(vol);
    build_sector_table(vol);
}

void write_empty_volume(volume& vol)
{
    const std::size_t bytes = vol.block_bytes();
    const std::uint16_t blocks = total_blocks(vol.map);
    const std::uint16_t maps = map_blocks(vol);
    // One zeroed buffer serves the directory block and all free blocks. Zeros are enough for an
    // empty directory, since its length stands in the volume header.
    const std::vector<std::uint8_t> empty(bytes, 0);
    progress_line progress(vol.con, "formatting", blocks);
    for (std::uint16_t b = 0; b < blocks; ++b) {
        if (b < maps)
            write_block(vol, std::span(vol.map).subspan(b * bytes, bytes), b);
        else
            write_block(vol, empty, b);
        progress.block_done();
    }
    // Passes the number of the last block that the loop wrote.
    flush_drive(vol, static_cast<std::uint16_t>(blocks - 1));
}

} // namespace dskport
