/*
 * Serves sector reads and writes from a byte vector and turns the fault settings into status codes
 * at fixed points of each transfer. A transfer counts itself, asks injected_fault, then checks its
 * range with holds; a read also passes read_faults before any byte is copied. The counters decide
 * when faults strike, so moving a count or a check changes which call fails.
 */
#include "drive/memory_drive.hpp"

#include <algorithm>

namespace dskport {

memory_drive::memory_drive(std::vector<std::uint8_t> image, backing_layout layout, memory_faults faults)
    : image_(std::move(image)), layout_(layout), faults_(std::move(faults))
{}

std::uint8_t memory_drive::reset() { return faults_.not_ready_on_reset ? status_not_ready : status_ok; }

bool memory_drive::holds(sector_index first, std::uint32_t count) const
{
    // A trailing part of a sector does not count: with 512-byte sectors, 1300 bytes hold 1300 /
    // 512 = 2, so sector 1 is held and sector 2 is not.
    return run_fits(layout_, first, count) && first + count <= image_.size() / sector_bytes;
}

std::uint8_t memory_drive::injected_fault(bool is_write)
{
    // Counted before the comparison, so that the first transfer is number 1 and 0 can mean none. A
    // run read takes one number, a run write one for each sector that gets this far.
    ++transfers_;
    if (faults_.fail_transfer != 0 && transfers_ == faults_.fail_transfer) return faults_.fail_status;
    if (is_write && faults_.fail_write != 0 && writes_ == faults_.fail_write) return faults_.fail_status;
    return status_ok;
}

std::uint8_t memory_drive::read_faults(sector_index first, std::uint32_t count)
{
    // reads_ already includes this read: with a limit of 2 the third read is the first refused,
    // before its sectors are counted.
    if (faults_.medium_out_after_reads && reads_ > *faults_.medium_out_after_reads) return status_not_ready;
    const sector_index end = first + count;
    if (sector_reads_.size() < end) sector_reads_.resize(end, 0);
    for (sector_index s = first; s < end; ++s) ++sector_reads_[s];
    std::uint8_t status = status_ok;
    for (sector_fault& f : faults_.bad_sectors) {
        if (f.sector < first || f.sector >= end || f.times == 0) continue;
        // Each failing sector in the run uses up a try, but the status comes from the first match
        // in list order, not in sector order.
        if (f.times != sector_fault::always) --f.times;
        if (status == status_ok) status = f.status;
    }
    return status;
}

std::uint8_t memory_drive::read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into)
{
    ++reads_;
    if (faults_.disk_changed_on_first_read && reads_ == 1) return status_disk_changed;
    if (const std::uint8_t fault = injected_fault(false); fault != status_ok) return fault;
    if (!holds(s, 1)) return status_sector_not_found;
    if (const std::uint8_t fault = read_faults(s, 1); fault != status_ok) return fault;
    std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(s * sector_bytes), sector_bytes, into.begin());
    return status_ok;
}

std::uint8_t memory_drive::read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into)
{
    ++reads_;
    if (const std::uint8_t fault = injected_fault(false); fault != status_ok) return fault;
    if (!holds(first, count) || into.size() / sector_bytes < count) return status_sector_not_found;
    if (const std::uint8_t fault = read_faults(first, count); fault != status_ok) return fault;
    std::copy_n(image_.begin() + static_cast<std::ptrdiff_t>(first * sector_bytes), std::size_t{count} * sector_bytes,
                into.begin());
    return status_ok;
}

std::uint8_t memory_drive::write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from)
{
    if (!run_fits(layout_, first, count) || from.size() / sector_bytes < count) return status_sector_not_found;
    for (std::uint32_t k = 0; k < count; ++k) {
        const auto sector = from.subspan(std::size_t{k} * sector_bytes).first<sector_bytes>();
        // The image's own size is checked here, sector by sector, so a run that fails midway
        // leaves its earlier sectors written.
        const std::uint8_t status = write_sector(first + k, sector);
        if (status != status_ok) return status;
    }
    return status_ok;
}

std::uint8_t memory_drive::write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from)
{
    // Tested before anything is counted. Failed writes do not bring the stop nearer, and a limit
    // of 0 stops the first write.
    if (faults_.stop_after_writes && successful_writes_ == *faults_.stop_after_writes) throw drive_stopped{};
    ++writes_;
    if (faults_.write_protected) return status_write_protected;
    if (const std::uint8_t fault = injected_fault(true); fault != status_ok) return fault;
    if (!holds(s, 1)) return status_sector_not_found;
    std::copy(from.begin(), from.end(), image_.begin() + static_cast<std::ptrdiff_t>(s * sector_bytes));
    ++successful_writes_;
    return status_ok;
}

std::uint8_t memory_drive::flush()
{
    ++flushes_;
    return faults_.flush_fails ? status_failure : status_ok;
}

} // namespace dskport
