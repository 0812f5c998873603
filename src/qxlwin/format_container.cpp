/*
 * Computes how a container of a given size is split into groups, then builds the sectors that make
 * it an empty volume. layout_for gives the numbers and format_container turns them into a header
 * and a linked group map. Nothing is written to a device here: the result is a plan of one write
 * from sector 0.
 */
#include "qxlwin/format_container.hpp"

#include "console/failure.hpp"
#include "qlfs/fields.hpp"

#include <algorithm>

namespace dskport::qxlwin {

std::optional<container_layout> layout_for(std::uint64_t sectors)
{
    // 40960 sectors give 1, raised to 4: 10240 groups, whose map takes 64 + 20480 bytes, 41
    // sectors, 11 groups.
    std::uint64_t per_group = sectors / format::sectors_per_group_step + 1;
    per_group = std::max<std::uint64_t>(per_group, format::min_sectors_per_group);
    if (per_group > format::max_sectors_per_group) {
        per_group = format::max_sectors_per_group;
        // Cut to 127 × 65535 sectors, so that the group count still fits its word.
        sectors = std::min<std::uint64_t>(sectors, std::uint64_t{format::max_sectors_per_group} * format::max_groups);
    }
    const std::uint64_t groups = sectors / per_group;
    const std::uint32_t map_sectors = map_sectors_needed(static_cast<std::uint32_t>(groups));
    const std::uint64_t map_groups = (map_sectors - 1) / per_group + 1;
    // The root needs one group past the map: 8 sectors pass, 7 do not.
    if (groups < map_groups + 1) return std::nullopt;
    return container_layout{.sectors_per_group = static_cast<std::uint16_t>(per_group),
                            .groups = static_cast<std::uint16_t>(groups),
                            .map_sectors = static_cast<std::uint16_t>(map_sectors),
                            .map_groups = static_cast<std::uint16_t>(map_groups)};
}

write_plan format_container(const container_layout& layout, std::span<const std::uint8_t> medium_name,
                            std::uint32_t update_count)
{
    // Must come before the copy below, which has no bound of its own.
    if (medium_name.size() > format::medium_name_bytes)
        fail(failure_kind::usage, "A medium name has at most 20 characters, not %zu\n", medium_name.size());
    header h;
    h.medium_name_length = static_cast<std::uint16_t>(medium_name.size());
    std::fill(h.medium_name.begin(), h.medium_name.end(), format::medium_name_fill);
    std::copy(medium_name.begin(), medium_name.end(), h.medium_name.begin());
    h.update_count = update_count;
    h.sectors_per_group = layout.sectors_per_group;
    h.groups = layout.groups;
    const std::uint16_t root = layout.map_groups;
    const bool any_free = root + 1 < layout.groups;
    // Relies on groups being above map_groups, as layout_for ensures; a smaller count would wrap.
    h.free_groups = static_cast<std::uint16_t>(layout.groups - root - 1);
    h.sectors_per_map = layout.map_sectors;
    h.maps = 1;
    h.first_free = any_free ? static_cast<std::uint16_t>(root + 1) : format::end_of_chain;
    h.root_group = root;
    h.root_length = format::directory_header_bytes;

    sector_write map{.first = 0, .bytes = std::vector<std::uint8_t>(std::size_t{layout.map_sectors} * sector_bytes, 0)};
    put_header(map.bytes, h);
    // Groups never linked keep the buffer's 0, the end of a chain: the root's word relies on this.
    auto link = [&](std::uint32_t g, std::uint32_t next) {
        put_be16(std::span(map.bytes).subspan(format::map + format::map_word_bytes * g),
                 static_cast<std::uint16_t>(next));
    };
    // The map's groups chained in order, the root alone, then the free list:
    // each group names the one after it, the last of each 0.
    for (std::uint32_t g = 0; g + 1 < root; ++g) link(g, g + 1);
    for (std::uint32_t g = root + 1; g + 1 < layout.groups; ++g) link(g, g + 1);
    write_plan plan;
    plan.steps.push_back({.writes = {std::move(map)}});
    return plan;
}

} // namespace dskport::qxlwin
