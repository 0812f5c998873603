#pragma once
// The base of a test's drive that notes the writes of a run: a gathered write
// (a run of a cylinder's sectors) comes to write_sector one sector at a time,
// in the image's order, so that every sector written is noted, as a cache may
// write each of them apart from the others and a stop may fall between any two.

#include "drive/lent_drive.hpp"

#include <cstddef>
#include <optional>
#include <span>

namespace dskport {

class sector_watching_drive : public lent_drive {
public:
    sector_watching_drive(drive& lent, image_geometry layout) : lent_drive(lent), layout_(layout) {}

    std::uint8_t write_run(physical_address first, int count, std::span<const std::uint8_t> from) override
    {
        const std::optional<std::size_t> index = layout_.run_index_of(first, count);
        if (!index || from.size() < static_cast<std::size_t>(count) * sector_bytes) return status_sector_not_found;
        for (std::size_t k = 0; k < static_cast<std::size_t>(count); ++k) {
            const std::uint8_t status =
                write_sector(layout_.address_of(*index + k), from.subspan(k * sector_bytes).first<sector_bytes>());
            if (status != status_ok) return status;
        }
        return status_ok;
    }

private:
    image_geometry layout_;
};

} // namespace dskport
