#include "floppy/open_disk.hpp"

#include "console/failure.hpp"
#include "floppy/block_io.hpp"
#include "floppy/layouts.hpp"

#include <algorithm>
#include <string>

namespace dskport {
namespace {

std::span<std::uint8_t, sector_bytes> first_sector(map_buffer& map) { return std::span(map).first<sector_bytes>(); }

constexpr physical_address header_sector{.head = 0, .cylinder = 0, .sector = 1};

void take_working_copies(volume& vol)
{
    const map_buffer& map = vol.map;
    disk_geometry& g = vol.geometry;
    g.sides = format::sides;
    g.cylinders = static_cast<std::int16_t>(header_word(map, format::cylinders));
    g.sectors_per_track = static_cast<std::int16_t>(header_word(map, format::sectors_per_track));
    g.sector_offset = static_cast<std::int16_t>(header_word(map, format::sector_offset));
    vol.dir_end_sectors = header_word(map, format::dir_end_sectors);
    vol.dir_end_bytes = header_word(map, format::dir_end_bytes);
    g.sectors_per_block = static_cast<std::int16_t>(header_word(map, format::sectors_per_block));
}

// A high-density disk's table has 36 entries and no inverse; a double-density
// disk's has 18 followed by the 18-byte physical-to-logical table.
void copy_tables(volume& vol)
{
    const int entries = std::clamp<int>(vol.geometry.sectors_per_track * vol.geometry.sides, 0,
                                        static_cast<int>(format::max_table_entries));
    vol.table_entries = static_cast<std::size_t>(entries);
    const std::size_t copied = std::max(vol.table_entries, format::dd_table_entries);
    std::copy_n(vol.map.begin() + format::log_to_phys, copied, vol.log_to_phys.begin());
    if (vol.table_entries <= format::dd_table_entries)
        std::copy_n(vol.map.begin() + format::phys_to_log, format::dd_table_entries, vol.phys_to_log.begin());
}

std::int32_t logical_sectors(const disk_geometry& g)
{
    return std::int32_t{g.cylinders} * g.sectors_per_track * g.sides;
}

// The end of the last map entry, in bytes from the start of the map.
std::size_t map_end(const volume& vol)
{
    const std::uint16_t blocks = total_blocks(vol.map);
    if (blocks == 0) return format::block_map;
    return map_entry_offset(static_cast<std::uint16_t>(blocks - 1), vol.geometry.sectors_per_block) +
           format::map_entry_bytes;
}

[[noreturn]] void unsupported(const std::string& reason)
{
    fail(failure_kind::unsupported_geometry, "Unsupported disk geometry: %s\n", reason.c_str());
}

// Further map blocks that block 0's own entries name, each read at its place in
// the map buffer. Returns how many bytes of the map are then in memory.
std::size_t read_further_map_blocks(volume& vol)
{
    const std::size_t bytes = vol.block_bytes();
    const std::uint16_t blocks = total_blocks(vol.map);
    const std::size_t places = format::map_buffer_bytes / bytes;
    vol.map_block_at.assign(places, no_block);
    vol.map_block_at[0] = 0;
    for (std::uint16_t b = 0; b < blocks; ++b) {
        const std::size_t at = map_entry_offset(b, vol.geometry.sectors_per_block);
        if (at + format::map_entry_bytes > bytes) break;
        const map_entry e = decode_map_entry(std::span(vol.map).subspan(at));
        if (e.file != format::FN_MAP || e.position == 0 || e.position >= places) continue;
        read_block(vol, std::span(vol.map).subspan(e.position * bytes, bytes), b);
        vol.map_block_at[e.position] = b;
    }
    std::size_t covered = 0;
    while (covered < places && vol.map_block_at[covered] != no_block) ++covered;
    return covered * bytes;
}

} // namespace

std::string geometry_problem(const volume& vol)
{
    const disk_geometry& g = vol.geometry;
    const std::int32_t sectors = logical_sectors(g);
    const std::uint16_t header_block = header_word(vol.map, format::sectors_per_block);
    if (g.sectors_per_block < 1 || g.sectors_per_block > format::max_sectors_per_block)
        return "sectors per block is " + std::to_string(g.sectors_per_block) + ", not 1 to 12";
    if (header_block != static_cast<std::uint16_t>(g.sectors_per_block))
        return "sectors per block changed from " + std::to_string(g.sectors_per_block) + " to " +
               std::to_string(header_block);
    if (g.sectors_per_track < 1 || g.sectors_per_track > max_sectors_per_track)
        return "sectors per track is " + std::to_string(g.sectors_per_track) + ", not 1 to " +
               std::to_string(max_sectors_per_track);
    if (sectors < 1 || sectors > max_logical_sectors)
        return std::to_string(sectors) + " logical sectors, not 1 to " + std::to_string(max_logical_sectors);
    if (vol.dir_end_sectors >= sectors)
        return "directory end at sector " + std::to_string(vol.dir_end_sectors) + " is past the last sector";
    const std::int32_t block_sectors = std::int32_t{total_blocks(vol.map)} * g.sectors_per_block;
    if (block_sectors > sectors)
        return std::to_string(total_blocks(vol.map)) + " blocks need " + std::to_string(block_sectors) +
               " sectors, the disk has " + std::to_string(sectors);
    // With at most max_logical_sectors sectors in blocks of S, the last map
    // entry begins by byte block_map + max_logical_sectors - S: the map always
    // fits the map buffer, if not always the map blocks read.
    static_assert(format::block_map + max_logical_sectors + format::map_entry_bytes - 1 <= format::map_buffer_bytes);
    return {};
}

void reset_for_opening(drive& unit, const console& con)
{
    if (unit.reset() != status_ok) print(con.err, "Disk not ready (continuing...)\n");
}

void fail_as_not_a_ql_disk() { fail(failure_kind::not_a_ql_disk, "\nNot a QL disk !!!\n\n"); }

bool open_disk(volume& vol, const std::function<void(const volume&)>& table_built, damaged_table tables)
{
    drive& unit = vol.unit;
    if (unit.read_sector(index_at(unit, change_probe_sector), first_sector(vol.map)) == status_disk_changed)
        unit.read_sector(index_at(unit, header_sector), first_sector(vol.map));
    reset_for_opening(unit, vol.con);
    unit.read_sector(index_at(unit, header_sector), first_sector(vol.map));

    if (vol.map[0] != format::id_q || vol.map[1] != format::id_l) fail_as_not_a_ql_disk();

    take_working_copies(vol);
    copy_tables(vol);
    if (const std::string problem = geometry_problem(vol); !problem.empty()) unsupported(problem);

    build_sector_table(vol);
    if (table_built) table_built(vol);
    const std::string fault = sector_table_fault(vol);
    if (tables == damaged_table::stop && !fault.empty()) return false;
    // Block 0 read through the table should hold the same header; if a damaged
    // disk gives other words, the map must still fit what was checked. Read
    // through a damaged table, block 0 may be other sectors than the header's:
    // the table is then what went wrong, not the words read.
    const auto unsupported_map = [&](const std::string& problem) {
        unsupported(fault.empty() ? problem : "the sector table is damaged: " + fault);
    };
    read_block(vol, vol.map, 0);
    if (const std::string problem = geometry_problem(vol); !problem.empty()) unsupported_map(problem);
    if (read_further_map_blocks(vol) < map_end(vol))
        unsupported_map("block map of " + std::to_string(total_blocks(vol.map)) + " blocks runs past its map blocks");
    return true;
}

} // namespace dskport
