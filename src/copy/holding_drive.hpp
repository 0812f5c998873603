#pragma once
// A drive that keeps every sector written to it in memory, and reads them back
// from there, until it lets them go: so that a copy of many files onto a disk
// writes their data, flushes once, and then writes the directories and the map
// once, in the safe order of a single import, instead of flushing twice a file.

#include "drive/lent_drive.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>

namespace dskport {

class holding_drive final : public lent_drive {
public:
    explicit holding_drive(drive& real) : lent_drive(real) {}

    std::uint8_t read_sector(physical_address where, std::span<std::uint8_t, sector_bytes> into) override;
    std::uint8_t write_sector(physical_address where, std::span<const std::uint8_t, sector_bytes> from) override;
    // Nothing held reaches the medium before write_held.
    std::uint8_t flush() override;

    bool holds_any() const { return !held_.empty(); }
    // Writes every held sector that `keep_back` does not pick to the real
    // drive, in address order; gives the first status that is not status_ok,
    // with the sector's address, or status_ok.
    std::uint8_t write_held(const std::function<bool(physical_address)>& keep_back, physical_address& failed_at);
    // Drops what is held; from now on every call goes to the real drive.
    void let_go();

private:
    static std::uint32_t key_of(physical_address where);
    static physical_address address_of(std::uint32_t key);

    bool holding_ = true;
    std::map<std::uint32_t, std::array<std::uint8_t, sector_bytes>> held_;
};

} // namespace dskport
