#pragma once
// The one seam between the program and the host: a floppy unit that is reset,
// read and written one 512-byte sector at a time by physical address, answering
// with the status byte that the PC BIOS diskette service gives.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace dskport {

inline constexpr std::size_t sector_bytes = 512;

enum drive_status : std::uint8_t {
    status_ok = 0x00,
    status_write_protected = 0x03,
    status_sector_not_found = 0x04,
    status_disk_changed = 0x06,
    status_crc_error = 0x10, // the sector was found but its data could not be read
    status_failure = 0x20,
    status_not_ready = 0x80,
};

// head 0 or 1, cylinder from 0, sector from 1 (as the BIOS numbers them).
struct physical_address {
    int head;
    int cylinder;
    int sector;
};

// How a raw image holds its sectors: cylinder by cylinder, head 0 then head 1,
// sectors 1 to sectors_per_track. A drive on an image is given it by its caller,
// which knows the floppies.
struct image_geometry {
    int cylinders;
    int sectors_per_track;
    constexpr std::uint64_t bytes() const
    {
        return static_cast<std::uint64_t>(cylinders) * 2 * static_cast<std::uint64_t>(sectors_per_track) * sector_bytes;
    }

    // Sectors counted from 0 in the image's order: how many there are, the
    // place of one (nothing for an address outside the image) and back.
    constexpr std::size_t sectors() const { return static_cast<std::size_t>(bytes() / sector_bytes); }
    constexpr std::optional<std::size_t> index_of(physical_address where) const
    {
        if (where.head < 0 || where.head > 1 || where.cylinder < 0 || where.cylinder >= cylinders || where.sector < 1 ||
            where.sector > sectors_per_track)
            return std::nullopt;
        return (static_cast<std::size_t>(where.cylinder) * 2 + static_cast<std::size_t>(where.head)) *
                   static_cast<std::size_t>(sectors_per_track) +
               static_cast<std::size_t>(where.sector - 1);
    }
    // The index of a run's first sector when the `count` sectors from `first`
    // stay in its cylinder (head 0's track, then head 1's), as a run must.
    constexpr std::optional<std::size_t> run_index_of(physical_address first, int count) const
    {
        const std::optional<std::size_t> index = index_of(first);
        const auto per_cylinder = 2 * static_cast<std::size_t>(sectors_per_track);
        if (!index || count < 1 || *index % per_cylinder + static_cast<std::size_t>(count) > per_cylinder)
            return std::nullopt;
        return index;
    }
    // Called with an index below sectors().
    constexpr physical_address address_of(std::size_t index) const
    {
        const auto track = static_cast<int>(index / static_cast<std::size_t>(sectors_per_track));
        return {.head = track % 2,
                .cylinder = track / 2,
                .sector = static_cast<int>(index % static_cast<std::size_t>(sectors_per_track)) + 1};
    }
};

class drive {
public:
    virtual ~drive() = default;
    drive() = default;
    drive(const drive&) = delete;
    drive& operator=(const drive&) = delete;

    virtual std::uint8_t reset() = 0;
    virtual std::uint8_t read_sector(physical_address where, std::span<std::uint8_t, sector_bytes> into) = 0;
    virtual std::uint8_t write_sector(physical_address where, std::span<const std::uint8_t, sector_bytes> from) = 0;
    // Pushes written sectors to the medium; a drive without a cache has nothing to do.
    virtual std::uint8_t flush() { return status_ok; }

    // Reads `count` sectors that follow each other in the image's order within
    // one cylinder, from `first` on (the last sector of head 0 is followed by
    // the first of head 1), into `into` (count × 512 bytes) in one command to
    // the medium, which a floppy answers in a turn for each track, and past
    // any cache that the drive keeps: a rescue's reads reach the disk each
    // time. A drive that has no such command reads them one by one along
    // `first`'s track (a run past its end finds no sector), and the first
    // status that is not ok ends it.
    virtual std::uint8_t read_run(physical_address first, int count, std::span<std::uint8_t> into)
    {
        return read_run_by_sectors(first, count, into);
    }

    // Writes `count` sectors that follow each other as read_run reads them, in
    // one command; a drive that has no such command writes them one by one
    // along `first`'s track.
    virtual std::uint8_t write_run(physical_address first, int count, std::span<const std::uint8_t> from)
    {
        return write_run_by_sectors(first, count, from);
    }

protected:
    // A run made of read_sector or write_sector calls along `first`'s track:
    // the first status that is not ok ends it.
    std::uint8_t read_run_by_sectors(physical_address first, int count, std::span<std::uint8_t> into)
    {
        if (count < 1 || into.size() < static_cast<std::size_t>(count) * sector_bytes) return status_failure;
        for (int k = 0; k < count; ++k) {
            const auto sector = into.subspan(static_cast<std::size_t>(k) * sector_bytes).first<sector_bytes>();
            const std::uint8_t status = read_sector({first.head, first.cylinder, first.sector + k}, sector);
            if (status != status_ok) return status;
        }
        return status_ok;
    }
    std::uint8_t write_run_by_sectors(physical_address first, int count, std::span<const std::uint8_t> from)
    {
        if (count < 1 || from.size() < static_cast<std::size_t>(count) * sector_bytes) return status_failure;
        for (int k = 0; k < count; ++k) {
            const auto sector = from.subspan(static_cast<std::size_t>(k) * sector_bytes).first<sector_bytes>();
            const std::uint8_t status = write_sector({first.head, first.cylinder, first.sector + k}, sector);
            if (status != status_ok) return status;
        }
        return status_ok;
    }
};

} // namespace dskport
