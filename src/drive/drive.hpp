#pragma once
// The one seam between the program and the host: a unit that is reset, read
// and written one 512-byte sector at a time by its index on the backing (0 to
// layout().sectors - 1), answering with the status byte that the PC BIOS
// diskette service gives. A floppy's backing has tracks as well, and a floppy
// names a place on them by its physical address.

#include <algorithm>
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

// How a floppy's raw image holds its sectors: cylinder by cylinder, head 0
// then head 1, sectors 1 to sectors_per_track. A drive on an image is told it
// (the tracks of its backing_layout) by its caller, which knows the floppies.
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
    // Called with an index below sectors().
    constexpr physical_address address_of(std::size_t index) const
    {
        const auto track = static_cast<int>(index / static_cast<std::size_t>(sectors_per_track));
        return {.head = track % 2,
                .cylinder = track / 2,
                .sector = static_cast<int>(index % static_cast<std::size_t>(sectors_per_track)) + 1};
    }
};

using sector_index = std::uint64_t;

// How a backing holds its sectors: how many there are and, for a floppy, its
// tracks (cylinder by cylinder, head 0 then head 1), which a drive on it reads
// a cylinder ahead and gathers its writes within. Without tracks (a hard-disk
// container) each transfer is what it asks for.
struct backing_layout {
    sector_index sectors = 0;
    std::optional<image_geometry> tracks;
};

// A floppy's backing, laid out as its tracks.
constexpr backing_layout layout_of_tracks(image_geometry tracks)
{
    return {.sectors = tracks.sectors(), .tracks = tracks};
}

// Whether the `count` sectors from `first` are all on the backing and, when it
// has tracks, in one cylinder (head 0's track, then head 1's), as a run must be.
constexpr bool run_fits(const backing_layout& layout, sector_index first, std::uint32_t count)
{
    if (count < 1 || first >= layout.sectors || count > layout.sectors - first) return false;
    if (!layout.tracks) return true;
    const auto per_cylinder = 2 * static_cast<sector_index>(std::max(layout.tracks->sectors_per_track, 0));
    return per_cylinder != 0 && first % per_cylinder + count <= per_cylinder;
}

class drive {
public:
    virtual ~drive() = default;
    drive() = default;
    drive(const drive&) = delete;
    drive& operator=(const drive&) = delete;

    virtual std::uint8_t reset() = 0;
    // How the backing holds its sectors; a sector past them is not found.
    virtual const backing_layout& layout() const = 0;
    virtual std::uint8_t read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into) = 0;
    virtual std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) = 0;
    // Pushes written sectors to the medium; a drive without a cache has nothing to do.
    virtual std::uint8_t flush() { return status_ok; }

    // Reads the `count` sectors from `first` on into `into` (count × 512
    // bytes) in one command to the medium, which a floppy answers in a turn
    // for each track, and past any cache that the drive keeps: a rescue's
    // reads reach the disk each time. On a backing with tracks the run stays
    // in one cylinder (the last sector of head 0 is followed by the first of
    // head 1); one that does not, or that runs past the backing, finds no
    // sector. A drive that has no such command reads them one by one, and the
    // first status that is not ok ends it.
    virtual std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into)
    {
        return read_run_by_sectors(first, count, into);
    }

    // Writes `count` sectors from `first` on as read_run reads them, in one
    // command; a drive that has no such command writes them one by one.
    virtual std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from)
    {
        return write_run_by_sectors(first, count, from);
    }

protected:
    // A run made of read_sector or write_sector calls: the first status that
    // is not ok ends it.
    std::uint8_t read_run_by_sectors(sector_index first, std::uint32_t count, std::span<std::uint8_t> into)
    {
        if (into.size() / sector_bytes < count) return status_failure;
        if (!run_fits(layout(), first, count)) return status_sector_not_found;
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto sector = into.subspan(std::size_t{k} * sector_bytes).first<sector_bytes>();
            const std::uint8_t status = read_sector(first + k, sector);
            if (status != status_ok) return status;
        }
        return status_ok;
    }
    std::uint8_t write_run_by_sectors(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from)
    {
        if (from.size() / sector_bytes < count) return status_failure;
        if (!run_fits(layout(), first, count)) return status_sector_not_found;
        for (std::uint32_t k = 0; k < count; ++k) {
            const auto sector = from.subspan(std::size_t{k} * sector_bytes).first<sector_bytes>();
            const std::uint8_t status = write_sector(first + k, sector);
            if (status != status_ok) return status;
        }
        return status_ok;
    }
};

} // namespace dskport
