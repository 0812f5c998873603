/*
 * Moves whole sectors between a caller's buffer and either a drive or a container held in memory.
 * Both devices refuse a buffer that is too short before touching a sector, then work upwards from
 * the first sector and stop at the first status that is not ok, so what was transferred before it
 * stays transferred. The memory device keeps sectors in two places, image_ for those the given
 * image covers and extra_ for later ones once written, and its reads go through sector() to find
 * the right one.
 */
#include "qxlwin/sectors.hpp"

#include "drive/memory_drive.hpp"

#include <algorithm>

namespace dskport::qxlwin {

namespace {

// A drive's run takes a 32-bit count: a longer transfer goes in runs of this.
// A drive of tracks keeps a run within a cylinder: there, sector by sector.
std::size_t run_length(const drive& d, std::size_t left)
{
    // With this limit of 65536, 150000 sectors go as runs of 65536, 65536 and 18928.
    constexpr std::size_t longest_run = std::size_t{1} << 16;
    return d.layout().tracks ? 1 : std::min(left, longest_run);
}

} // namespace

std::uint8_t drive_sectors::read_sectors(std::uint64_t first, std::size_t count, std::span<std::uint8_t> into)
{
    if (into.size() < count * sector_bytes) return status_failure;
    // Here done counts sectors; only the offsets into the buffer are scaled to bytes.
    for (std::size_t done = 0; done < count;) {
        const std::size_t run = run_length(drive_, count - done);
        const std::uint8_t status = drive_.read_run(first + done, static_cast<std::uint32_t>(run),
                                                    into.subspan(done * sector_bytes, run * sector_bytes));
        if (status != status_ok) return status;
        done += run;
    }
    return status_ok;
}

std::uint8_t drive_sectors::write_sectors(std::uint64_t first, std::size_t count, std::span<const std::uint8_t> from)
{
    if (from.size() < count * sector_bytes) return status_failure;
    for (std::size_t done = 0; done < count;) {
        const std::size_t run = run_length(drive_, count - done);
        const std::uint8_t status = drive_.write_run(first + done, static_cast<std::uint32_t>(run),
                                                     from.subspan(done * sector_bytes, run * sector_bytes));
        if (status != status_ok) return status;
        done += run;
    }
    return status_ok;
}

memory_sectors::memory_sectors(std::vector<std::uint8_t> image, std::optional<std::uint64_t> sector_count)
    : image_(std::move(image)), count_(sector_count.value_or(image_.size() / sector_bytes))
{
    // Only whole sectors within the count are kept: 1300 bytes without a count give two sectors
    // and an image of 1024 bytes. With a count of 10 the image is the same, and sectors 2 to 9
    // live in extra_.
    image_.resize(std::min<std::uint64_t>(image_.size(), count_ * sector_bytes) / sector_bytes * sector_bytes);
}

namespace {

const std::array<std::uint8_t, sector_bytes> zero_sector{};

} // namespace

// The span views the stored bytes, so later writes show through it, except where it views
// zero_sector: that one keeps showing zeros after the sector is written.
std::span<const std::uint8_t, sector_bytes> memory_sectors::sector(std::uint64_t n) const
{
    if (n < image_.size() / sector_bytes)
        return std::span(image_).subspan(static_cast<std::size_t>(n) * sector_bytes).first<sector_bytes>();
    if (const auto found = extra_.find(n); found != extra_.end()) return std::span(found->second).first<sector_bytes>();
    return zero_sector;
}

std::uint8_t memory_sectors::read_sectors(std::uint64_t first, std::size_t count, std::span<std::uint8_t> into)
{
    if (into.size() < count * sector_bytes) return status_failure;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t n = first + k;
        // Checked sector by sector: with 10 sectors, reading 4 from sector 8 delivers 8 and 9
        // before this status.
        if (n >= count_) return status_sector_not_found;
        // Tested before the counter and the log, which therefore hold only sectors that were
        // delivered.
        if (std::find(unreadable.begin(), unreadable.end(), n) != unreadable.end()) return status_crc_error;
        ++sectors_read;
        if (log_reads) read_log.push_back(n);
        const auto from = sector(n);
        std::copy(from.begin(), from.end(), into.begin() + static_cast<std::ptrdiff_t>(k * sector_bytes));
    }
    return status_ok;
}

std::uint8_t memory_sectors::write_sectors(std::uint64_t first, std::size_t count, std::span<const std::uint8_t> from)
{
    if (from.size() < count * sector_bytes) return status_failure;
    for (std::size_t k = 0; k < count; ++k) {
        const std::uint64_t n = first + k;
        if (n >= count_) return status_sector_not_found;
        // The count runs across calls: with stop_after at 3, the fourth sector write throws before
        // changing anything, even in the middle of a transfer.
        if (stop_after && sectors_written == *stop_after) throw drive_stopped{};
        const auto bytes = from.subspan(k * sector_bytes, sector_bytes);
        // The same boundary as in sector(), so a read finds what was written; image_ never grows.
        if (n < image_.size() / sector_bytes)
            std::copy(bytes.begin(), bytes.end(), image_.begin() + static_cast<std::ptrdiff_t>(n * sector_bytes));
        else
            extra_[n].assign(bytes.begin(), bytes.end());
        ++sectors_written;
    }
    return status_ok;
}

std::uint8_t memory_sectors::flush()
{
    ++flushes;
    return status_ok;
}

} // namespace dskport::qxlwin
