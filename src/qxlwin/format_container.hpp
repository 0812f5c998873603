#pragma once
// A new container, as the QL's operating system formats one: groups of
// sectors / 65536 + 1 sectors (at least 4, at most 127), the map in the
// groups from 0, the root directory in the group after it, every other group
// on the free list in ascending order.

#include "qxlwin/container.hpp"
#include "qxlwin/write.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace dskport::qxlwin {

struct container_layout {
    std::uint16_t sectors_per_group = 0;
    std::uint16_t groups = 0;
    std::uint16_t map_sectors = 0;
    std::uint16_t map_groups = 0; // the root directory is group map_groups
    // The container's sectors: groups × sectors per group, which a container
    // of more sectors than the format takes is cut to.
    std::uint64_t sectors() const { return std::uint64_t{groups} * sectors_per_group; }
};

// The layout for a container of `sectors`; nothing when it is too small to
// hold its map and its root directory.
std::optional<container_layout> layout_for(std::uint64_t sectors);

// The header and the map of a new container (the root directory's 64 bytes
// of header space are not written: nothing reads them), one step. The caller
// makes the container layout.sectors() long. A medium name passes 20 bytes:
// refused.
write_plan format_container(const container_layout& layout, std::span<const std::uint8_t> medium_name,
                            std::uint32_t update_count);

} // namespace dskport::qxlwin
