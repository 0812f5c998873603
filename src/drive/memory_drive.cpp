#include "drive/memory_drive.hpp"

#include <algorithm>

namespace dskport {

memory_drive::memory_drive(std::vector<std::uint8_t> image, image_geometry geometry, memory_faults faults)
    : image_(std::move(image)), geometry_(geometry), faults_(std::move(faults))
{}

std::uint8_t memory_drive::reset() { return faults_.not_ready_on_reset ? status_not_ready : status_ok; }

std::optional<std::size_t> memory_drive::offset_of(physical_address where) const
{
    const std::optional<std::size_t> index = geometry_.index_of(where);
    if (!index) return std::nullopt;
    const std::size_t offset = *index * sector_bytes;
    if (offset + sector_bytes > image_.size()) return std::nullopt;
    return offset;
}

std::uint8_t memory_drive::injected_fault(bool is_write)
{
    ++transfers_;
    if (faults_.fail_transfer != 0 && transfers_ == faults_.fail_transfer) return faults_.fail_status;
    if (is_write && faults_.fail_write != 0 && writes_ == faults_.fail_write) return faults_.fail_status;
    return status_ok;
}

std::uint8_t memory_drive::read_faults(std::size_t first, int count)
{
    if (faults_.medium_out_after_reads && reads_ > *faults_.medium_out_after_reads) return status_not_ready;
    const std::size_t end = first + static_cast<std::size_t>(count);
    if (sector_reads_.size() < end) sector_reads_.resize(end, 0);
    for (std::size_t s = first; s < end; ++s) ++sector_reads_[s];
    std::uint8_t status = status_ok;
    for (sector_fault& f : faults_.bad_sectors) {
        if (f.sector < first || f.sector >= end || f.times == 0) continue;
        if (f.times != sector_fault::always) --f.times;
        if (status == status_ok) status = f.status;
    }
    return status;
}

std::uint8_t memory_drive::read_sector(physical_address where, std::span<std::uint8_t, sector_bytes> into)
{
    ++reads_;
    if (faults_.disk_changed_on_first_read && reads_ == 1) return status_disk_changed;
    if (const std::uint8_t fault = injected_fault(false); fault != status_ok) return fault;
    const auto offset = offset_of(where);
    if (!offset) return status_sector_not_found;
    if (const std::uint8_t fault = read_faults(*offset / sector_bytes, 1); fault != status_ok) return fault;
    std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(*offset), sector_bytes, into.begin());
    return status_ok;
}

std::uint8_t memory_drive::read_run(physical_address first, int count, std::span<std::uint8_t> into)
{
    ++reads_;
    if (const std::uint8_t fault = injected_fault(false); fault != status_ok) return fault;
    const auto offset = offset_of(first);
    if (!offset || !geometry_.run_index_of(first, count) ||
        into.size() < static_cast<std::size_t>(count) * sector_bytes)
        return status_sector_not_found;
    if (const std::uint8_t fault = read_faults(*offset / sector_bytes, count); fault != status_ok) return fault;
    std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(*offset), static_cast<std::size_t>(count) * sector_bytes,
                into.begin());
    return status_ok;
}

std::uint8_t memory_drive::write_run(physical_address first, int count, std::span<const std::uint8_t> from)
{
    const auto index = geometry_.run_index_of(first, count);
    if (!index || from.size() < static_cast<std::size_t>(count) * sector_bytes) return status_sector_not_found;
    for (int k = 0; k < count; ++k) {
        const auto sector = from.subspan(static_cast<std::size_t>(k) * sector_bytes).first<sector_bytes>();
        const std::uint8_t status = write_sector(geometry_.address_of(*index + static_cast<std::size_t>(k)), sector);
        if (status != status_ok) return status;
    }
    return status_ok;
}

std::uint8_t memory_drive::write_sector(physical_address where, std::span<const std::uint8_t, sector_bytes> from)
{
    if (faults_.stop_after_writes && successful_writes_ == *faults_.stop_after_writes) throw drive_stopped{};
    ++writes_;
    if (faults_.write_protected) return status_write_protected;
    if (const std::uint8_t fault = injected_fault(true); fault != status_ok) return fault;
    const auto offset = offset_of(where);
    if (!offset) return status_sector_not_found;
    std::copy(from.begin(), from.end(), image_.begin() + static_cast<std::ptrdiff_t>(*offset));
    ++successful_writes_;
    return status_ok;
}

std::uint8_t memory_drive::flush()
{
    ++flushes_;
    return faults_.flush_fails ? status_failure : status_ok;
}

} // namespace dskport
