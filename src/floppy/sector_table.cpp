#include "floppy/open_disk.hpp"

#include "console/failure.hpp"

#include <string>
#include <vector>

namespace dskport {

// One interleave table serves every cylinder; the start of each cylinder is
// skewed by the sector offset. The arithmetic is the disk's own 16-bit signed one.
void build_sector_table(volume& vol)
{
    const disk_geometry& g = vol.geometry;
    const std::int16_t per_cylinder = wrap16s(std::int64_t{g.sectors_per_track} * g.sides);
    const std::int16_t sectors = wrap16s(std::int64_t{g.cylinders} * per_cylinder);

    vol.sector_table.assign(sectors > 0 ? static_cast<std::size_t>(sectors) : 0, sector_address{});
    for (std::int16_t s = 0; s < sectors; ++s) {
        const auto c = static_cast<std::int16_t>(s / per_cylinder);
        const auto i = static_cast<std::size_t>(s % per_cylinder);
        const std::uint8_t e = vol.log_to_phys[i];
        const std::int16_t side = (e & 0x80) != 0 ? 1 : 0;
        const std::int16_t skewed = wrap16s((e & 0x7F) + wrap16s(std::int64_t{g.sector_offset} * c));
        const auto sector = static_cast<std::int16_t>(skewed % g.sectors_per_track);
        const std::int16_t linear = wrap16s(std::int32_t{c} * per_cylinder + g.sectors_per_track * side + sector);
        vol.sector_table[static_cast<std::size_t>(s)] =
            sector_address{.cylinder = c, .side = side, .sector = sector, .linear = linear};
    }
}

std::string sector_table_fault(const volume& vol)
{
    const disk_geometry& g = vol.geometry;
    // The one side bit of an entry names side 0 or 1, both on the disk: only
    // the index can leave the track.
    std::vector<int> named_by(vol.table_entries, -1); // by side × sectors per track + index
    for (std::size_t i = 0; i < vol.table_entries; ++i) {
        const std::uint8_t e = vol.log_to_phys[i];
        const int side = (e & 0x80) != 0 ? 1 : 0;
        const int index = e & 0x7F;
        if (index >= g.sectors_per_track)
            return formatted("entry %zu (0x%02X) names sector %d of side %d, past the %d sectors of a track", i,
                             unsigned{e}, index, side, int{g.sectors_per_track});
        const std::size_t at = static_cast<std::size_t>(side) * static_cast<std::size_t>(g.sectors_per_track) +
                               static_cast<std::size_t>(index);
        int& first = named_by[at];
        if (first >= 0) return formatted("entries %d and %zu both name sector %d of side %d", first, i, index, side);
        first = static_cast<int>(i);
        // Opening reads the header from the disk's first sector, and block 0
        // through the table: where logical sector 0 lies elsewhere, that first
        // sector is another logical sector's too, and a write of either
        // header lands on the other's bytes.
        if (i == 0 && e != 0)
            return formatted(
                "entry 0 (0x%02X) names sector %d of side %d, not sector 0 of side 0, which holds the header",
                unsigned{e}, index, side);
    }
    if (g.sector_offset < 0 || g.sector_offset >= g.sectors_per_track)
        return formatted("the sector offset %d lies outside a track of %d sectors", int{g.sector_offset},
                         int{g.sectors_per_track});
    return {};
}

} // namespace dskport
