/*
 * Turns a block number and a sector number within the block into a place on the disk, and moves
 * the bytes between there and a caller's buffer. The reading and writing calls pass a small drive
 * callback down to transfer_sector, which looks the place up in the volume's sector table and
 * turns a bad status into a failure. Reads that tolerate damage catch that failure again, and let
 * through every kind but an unreadable block. The header and flush calls at the end work on the
 * volume's map buffer and on the drive, not on single sectors.
 */
#include "floppy/block_io.hpp"

#include "console/failure.hpp"

#include <algorithm>

namespace dskport {
namespace {

enum class direction { reading, writing };

// Write protection is tested before the direction, so it keeps its own failure kind; every other
// status becomes an unreadable or an unwritable block according to `dir`.
[[noreturn]] void transfer_failed(direction dir, std::uint8_t status, std::uint16_t block)
{
    if (status == status_write_protected) fail_at(failure_kind::write_protected, block, "Disk is write-protected\n");
    if (dir == direction::reading) fail_at_unreadable_block(block);
    fail_at(failure_kind::unwritable_block, block, "Disk write error in block %u\n", unsigned{block});
}

// `transfer` gets the place on the disk and the byte offset of sector k from the start of the
// block, and returns the drive's status.
template <typename Transfer>
void transfer_sector(volume& vol, direction dir, std::uint16_t block, int k, Transfer transfer)
{
    const std::optional<physical_address> where = sector_of(vol, block, k);
    if (!where) transfer_failed(dir, status_sector_not_found, block);
    const std::uint8_t status = transfer(*where, static_cast<std::size_t>(k) * sector_bytes);
    if (status != status_ok) transfer_failed(dir, status, block);
}

template <typename Transfer>
void transfer_block(volume& vol, direction dir, std::size_t buffer_size, std::uint16_t block, Transfer transfer)
{
    // Tested before the first sector moves, so a buffer that is too short fails the block with
    // nothing transferred.
    if (buffer_size < vol.block_bytes()) transfer_failed(dir, status_failure, block);
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k) transfer_sector(vol, dir, block, k, transfer);
}

} // namespace

void fail_at_unreadable_block(std::uint16_t block)
{
    fail_at(failure_kind::unreadable_block, block, "Disk read error in block %u\n", unsigned{block});
}

std::optional<physical_address> sector_of(const volume& vol, std::uint16_t block, int k)
{
    // With 3 sectors per block, sector 2 of block 5 is table entry 5 * 3 + 2 = 17.
    const auto s = static_cast<std::size_t>(block) * static_cast<std::size_t>(vol.geometry.sectors_per_block) +
                   static_cast<std::size_t>(k);
    if (s >= vol.sector_table.size()) return std::nullopt;
    const sector_address& a = vol.sector_table[s];
    // The table counts sectors from 0, a physical address from 1.
    return physical_address{.head = a.side, .cylinder = a.cylinder, .sector = a.sector + 1};
}

std::optional<sector_index> index_on_tracks(const drive& unit, physical_address where)
{
    const std::optional<image_geometry>& tracks = unit.layout().tracks;
    if (!tracks) return std::nullopt;
    return tracks->index_of(where);
}

sector_index index_at(const drive& unit, physical_address where)
{
    if (const std::optional<sector_index> s = index_on_tracks(unit, where)) return *s;
    const std::optional<image_geometry>& tracks = unit.layout().tracks;
    // The upper bound keeps `where.cylinder + 1` below from overflowing.
    if (tracks && where.cylinder >= tracks->cylinders && where.cylinder < std::numeric_limits<int>::max()) {
        // Just enough cylinders to hold the place: cylinder 82 asked of an 80-cylinder backing is
        // indexed as if there were 83.
        const image_geometry going_on{where.cylinder + 1, tracks->sectors_per_track};
        if (const std::optional<sector_index> s = going_on.index_of(where)) return *s;
    }
    return no_place;
}

void read_block(volume& vol, std::span<std::uint8_t> buffer, std::uint16_t block)
{
    transfer_block(vol, direction::reading, buffer.size(), block, [&](physical_address where, std::size_t at) {
        return vol.unit.read_sector(index_at(vol.unit, where), buffer.subspan(at).first<sector_bytes>());
    });
}

bool read_block_if_readable(volume& vol, std::span<std::uint8_t> buffer, std::uint16_t block)
{
    try {
        read_block(vol, buffer, block);
        return true;
    } catch (const failure& f) {
        if (f.kind != failure_kind::unreadable_block) throw;
    }
    // Sectors read before the failure are zeroed too. A buffer shorter than a block also ends up
    // here, as an unreadable block, hence the smaller of the two sizes.
    std::fill_n(buffer.begin(), std::min(buffer.size(), vol.block_bytes()), std::uint8_t{0});
    return false;
}

sector_set read_block_sectors(volume& vol, std::span<std::uint8_t> buffer, std::uint16_t block)
{
    // Outside the `try`, so a short buffer ends the run instead of being counted as lost sectors.
    if (buffer.size() < vol.block_bytes()) transfer_failed(direction::reading, status_failure, block);
    sector_set lost;
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k) {
        // Already cut to sector k, which is why the callback below ignores its offset.
        const auto sector = buffer.subspan(static_cast<std::size_t>(k) * sector_bytes, sector_bytes);
        try {
            transfer_sector(vol, direction::reading, block, k, [&](physical_address where, std::size_t) {
                return vol.unit.read_sector(index_at(vol.unit, where), sector.first<sector_bytes>());
            });
        } catch (const failure& f) {
            if (f.kind != failure_kind::unreadable_block) throw;
            std::fill(sector.begin(), sector.end(), std::uint8_t{0});
            lost.set(static_cast<std::size_t>(k));
        }
    }
    return lost;
}

sector_set all_sectors(const volume& vol)
{
    sector_set all;
    for (int k = 0; k < vol.geometry.sectors_per_block; ++k) all.set(static_cast<std::size_t>(k));
    return all;
}

void write_block(volume& vol, std::span<const std::uint8_t> buffer, std::uint16_t block)
{
    transfer_block(vol, direction::writing, buffer.size(), block, [&](physical_address where, std::size_t at) {
        return vol.unit.write_sector(index_at(vol.unit, where), buffer.subspan(at).first<sector_bytes>());
    });
}

void write_block_sector(volume& vol, std::span<const std::uint8_t> buffer, std::uint16_t block, int k)
{
    // `buffer` starts at the block's first sector, not at sector k: writing sector 2 needs three
    // sectors in it.
    if (buffer.size() < static_cast<std::size_t>(k + 1) * sector_bytes)
        transfer_failed(direction::writing, status_failure, block);
    transfer_sector(vol, direction::writing, block, k, [&](physical_address where, std::size_t at) {
        return vol.unit.write_sector(index_at(vol.unit, where), buffer.subspan(at).first<sector_bytes>());
    });
}

// The directory end's sector part comes from the volume, its byte part from the caller. Only the
// map buffer changes here.
void store_header(volume& vol, std::uint16_t new_dir_end_bytes)
{
    const disk_geometry& g = vol.geometry;
    set_header_word(vol.map, format::cylinders, static_cast<std::uint16_t>(g.cylinders));
    set_header_word(vol.map, format::sectors_per_track, static_cast<std::uint16_t>(g.sectors_per_track));
    set_header_word(vol.map, format::sector_offset, static_cast<std::uint16_t>(g.sector_offset));
    set_header_word(vol.map, format::dir_end_sectors, vol.dir_end_sectors);
    set_header_word(vol.map, format::dir_end_bytes, new_dir_end_bytes);
    set_header_word(vol.map, format::sectors_per_block, static_cast<std::uint16_t>(g.sectors_per_block));
}

// A flush covers all earlier writes, so its status points to no block; a failure names
// `last_block`, the caller's choice.
void flush_drive(volume& vol, std::uint16_t last_block)
{
    const std::uint8_t status = vol.unit.flush();
    if (status != status_ok) transfer_failed(direction::writing, status, last_block);
}

} // namespace dskport
