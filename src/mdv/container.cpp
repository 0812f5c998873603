/*
 * Holds the whole container in a vector and logs each accepted write with the count of flushes
 * before it; refused or stopped writes leave both bytes and log untouched.
 */
#include "mdv/container.hpp"

#include "drive/memory_drive.hpp"

#include <algorithm>

namespace dskport::mdv {

std::uint8_t memory_container::read_all(std::vector<std::uint8_t>& into)
{
    into = bytes_;
    return status_ok;
}

std::uint8_t memory_container::write_at(std::size_t offset, std::span<const std::uint8_t> bytes)
{
    if (write_protected) return status_write_protected;
    // Comparing with the room left, not with offset plus length, keeps a huge offset from wrapping
    // round; the first test keeps that subtraction from underflowing.
    if (offset > bytes_.size() || bytes.size() > bytes_.size() - offset) return status_sector_not_found;
    if (stop_after_writes && writes_.size() >= *stop_after_writes) throw drive_stopped{};
    std::copy(bytes.begin(), bytes.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(offset));
    writes_.push_back({offset, {bytes.begin(), bytes.end()}, flushes_});
    return status_ok;
}

std::uint8_t memory_container::flush()
{
    ++flushes_;
    return status_ok;
}

} // namespace dskport::mdv
