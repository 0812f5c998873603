#pragma once
// The base of a test's drive that notes the writes of a run: a gathered write
// (a run of a cylinder's sectors) comes to write_sector one sector at a time,
// in index order, so that every sector written is noted, as a cache may write
// each of them apart from the others and a stop may fall between any two.

#include "drive/lent_drive.hpp"

#include <span>

namespace dskport {

class sector_watching_drive : public lent_drive {
public:
    explicit sector_watching_drive(drive& lent) : lent_drive(lent) {}

    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override
    {
        if (!run_fits(layout(), first, count) || from.size() / sector_bytes < count) return status_sector_not_found;
        return write_run_by_sectors(first, count, from);
    }
};

} // namespace dskport
