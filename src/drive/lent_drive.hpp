#pragma once
// A drive that passes every call on to another one that it does not own: how a
// run borrows a drive that outlives it, and the base of a drive that watches
// some of the calls and overrides only those.

#include "drive/drive.hpp"

namespace dskport {

class lent_drive : public drive {
public:
    explicit lent_drive(drive& lent) : lent_(lent) {}
    std::uint8_t reset() override { return lent_.reset(); }
    const backing_layout& layout() const override { return lent_.layout(); }
    std::uint8_t read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into) override
    {
        return lent_.read_sector(s, into);
    }
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        return lent_.write_sector(s, from);
    }
    std::uint8_t flush() override { return lent_.flush(); }
    std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into) override
    {
        return lent_.read_run(first, count, into);
    }
    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override
    {
        return lent_.write_run(first, count, from);
    }

protected:
    drive& lent_;
};

} // namespace dskport
