#pragma once
// The 720K images of the drive tests, addressed as a run addresses them: a host
// drive knows no floppy sizes, and is told by its caller.

#include "drive/drive.hpp"

#include <cstdint>
#include <optional>

namespace dskport {

inline std::optional<image_geometry> eighty_cylinders_of_9(std::uint64_t size)
{
    constexpr image_geometry geometry{80, 9};
    if (size != geometry.bytes()) return std::nullopt;
    return geometry;
}

} // namespace dskport
