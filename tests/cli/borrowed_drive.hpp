#pragma once
// Lends a drive that a test owns to a whole-program run, which would otherwise
// take it over and destroy it at its end.

#include "disk/drive.hpp"

namespace dskport {

class borrowed_drive final : public drive {
public:
    explicit borrowed_drive(drive& d) : d_(d) {}
    std::uint8_t reset() override { return d_.reset(); }
    std::uint8_t read_sector(physical_address w, std::span<std::uint8_t, sector_bytes> into) override
    {
        return d_.read_sector(w, into);
    }
    std::uint8_t write_sector(physical_address w, std::span<const std::uint8_t, sector_bytes> from) override
    {
        return d_.write_sector(w, from);
    }
    std::uint8_t flush() override { return d_.flush(); }

private:
    drive& d_;
};

} // namespace dskport
