#include "copy/holding_drive.hpp"

#include <algorithm>

namespace dskport {

std::uint32_t holding_drive::key_of(physical_address where)
{
    // Cylinder, then head, then sector: the order of a raw image.
    return static_cast<std::uint32_t>(where.cylinder) << 16 | static_cast<std::uint32_t>(where.head & 1) << 8 |
           static_cast<std::uint32_t>(where.sector & 0xFF);
}

physical_address holding_drive::address_of(std::uint32_t key)
{
    return physical_address{.head = static_cast<int>(key >> 8 & 1),
                            .cylinder = static_cast<int>(key >> 16),
                            .sector = static_cast<int>(key & 0xFF)};
}

std::uint8_t holding_drive::read_sector(physical_address where, std::span<std::uint8_t, sector_bytes> into)
{
    if (holding_) {
        if (const auto found = held_.find(key_of(where)); found != held_.end()) {
            std::copy(found->second.begin(), found->second.end(), into.begin());
            return status_ok;
        }
    }
    return lent_.read_sector(where, into);
}

std::uint8_t holding_drive::write_sector(physical_address where, std::span<const std::uint8_t, sector_bytes> from)
{
    if (!holding_) return lent_.write_sector(where, from);
    auto& sector = held_[key_of(where)];
    std::copy(from.begin(), from.end(), sector.begin());
    return status_ok;
}

std::uint8_t holding_drive::flush() { return holding_ ? std::uint8_t{status_ok} : lent_.flush(); }

std::uint8_t holding_drive::write_held(const std::function<bool(physical_address)>& keep_back,
                                       physical_address& failed_at)
{
    for (const auto& [key, sector] : held_) {
        const physical_address where = address_of(key);
        if (keep_back(where)) continue;
        if (const std::uint8_t status = lent_.write_sector(where, sector); status != status_ok) {
            failed_at = where;
            return status;
        }
    }
    return status_ok;
}

void holding_drive::let_go()
{
    holding_ = false;
    held_.clear();
}

} // namespace dskport
