#pragma once
// The 720K images of the drive tests, addressed as a run addresses them: a host
// drive knows no floppy sizes, and is told by its caller.

#include "drive/host_drive.hpp"

#include <cstdint>
#include <span>

namespace dskport {

inline constexpr image_geometry geometry_of_720k{80, 9};

inline backing_verdict eighty_cylinders_of_9(std::uint64_t size, std::span<const std::uint8_t>, bool)
{
    if (size != geometry_of_720k.bytes()) return {};
    return {.sectors = layout_of_tracks(geometry_of_720k), .refusal = {}};
}

// The index of a place on a 720K image's tracks.
constexpr sector_index at_720k(physical_address where) { return *geometry_of_720k.index_of(where); }

} // namespace dskport
