#pragma once
// What a container is read and written through: sectors by their linear
// number, sector n at byte 512·n of the container, answered with the drive's
// status bytes. A host file serves it directly; a drive serves it through
// drive_sectors; tests through memory_sectors, which holds only the sectors
// that are not zero, so that a 4 GB container costs what is written into it.

#include "drive/drive.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace dskport::qxlwin {

class sector_device {
public:
    virtual ~sector_device() = default;
    sector_device() = default;
    sector_device(const sector_device&) = delete;
    sector_device& operator=(const sector_device&) = delete;

    // How many sectors the backing holds.
    virtual std::uint64_t sector_count() const = 0;
    // `count` consecutive sectors from `first`, into count × 512 bytes; the
    // first status that is not ok ends the transfer. A device without a
    // command for a run takes it sector by sector.
    virtual std::uint8_t read_sectors(std::uint64_t first, std::size_t count, std::span<std::uint8_t> into) = 0;
    virtual std::uint8_t write_sectors(std::uint64_t first, std::size_t count, std::span<const std::uint8_t> from) = 0;
    // Pushes written sectors to the medium.
    virtual std::uint8_t flush() { return status_ok; }
};

// A drive, its sectors read and written by their index up to the count that
// its backing's layout gives, a run of them in one command to the drive.
class drive_sectors final : public sector_device {
public:
    explicit drive_sectors(drive& d) : drive_(d) {}
    std::uint64_t sector_count() const override { return drive_.layout().sectors; }
    std::uint8_t read_sectors(std::uint64_t first, std::size_t count, std::span<std::uint8_t> into) override;
    std::uint8_t write_sectors(std::uint64_t first, std::size_t count, std::span<const std::uint8_t> from) override;
    std::uint8_t flush() override { return drive_.flush(); }

private:
    drive& drive_;
};

// A container in memory. Sectors past the image given, up to sector_count,
// read as zeros until they are written. Tests make it fail or stop: a sector
// that cannot be read, a stop before a write (drive_stopped, as the memory
// drive throws it), and it counts what was read.
class memory_sectors final : public sector_device {
public:
    explicit memory_sectors(std::vector<std::uint8_t> image, std::optional<std::uint64_t> sector_count = std::nullopt);

    std::uint64_t sector_count() const override { return count_; }
    std::uint8_t read_sectors(std::uint64_t first, std::size_t count, std::span<std::uint8_t> into) override;
    std::uint8_t write_sectors(std::uint64_t first, std::size_t count, std::span<const std::uint8_t> from) override;
    std::uint8_t flush() override;

    // The image given, as written since; sectors past it are kept apart.
    const std::vector<std::uint8_t>& image() const { return image_; }
    // Sector n as it reads now (zeros past the end).
    std::span<const std::uint8_t, sector_bytes> sector(std::uint64_t n) const;

    std::vector<std::uint64_t> unreadable;        // these sectors answer a read with a CRC error
    std::optional<std::uint64_t> stop_after = {}; // sector writes that happen before the next one stops
    std::uint64_t sectors_read = 0;
    std::uint64_t sectors_written = 0;
    std::uint64_t flushes = 0;
    // Each sector read, in order, when asked for.
    bool log_reads = false;
    std::vector<std::uint64_t> read_log;

private:
    std::vector<std::uint8_t> image_;
    std::uint64_t count_;
    std::unordered_map<std::uint64_t, std::vector<std::uint8_t>> extra_;
};

} // namespace dskport::qxlwin
