#pragma once
// A drive held in memory: the raw image of a disk, its sectors in the order of
// their indexes, with faults that tests can ask for.

#include "drive/drive.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace dskport {

// Ends a run as a kill between two writes would: thrown by a memory drive told
// to stop, and caught by nothing in the program, so that nothing after the last
// write that happened (no flush, no message, no further write) takes place.
struct drive_stopped {};

// A sector whose reads fail, by its index in the image: its next `times` reads fail with `status`, a read of
// a run that holds it included, and then it reads; `always` never reads.
struct sector_fault {
    static constexpr std::uint32_t always = UINT32_MAX;
    sector_index sector = 0;
    std::uint32_t times = always;
    std::uint8_t status = status_crc_error;
};

struct memory_faults {
    bool disk_changed_on_first_read = false; // the first read answers 0x06
    bool not_ready_on_reset = false;         // reset answers 0x80
    bool write_protected = false;            // every write answers 0x03
    // The k-th transfer (reads and writes counted together, from 1) fails with
    // fail_status; 0 means none fails.
    std::uint64_t fail_transfer = 0;
    std::uint8_t fail_status = status_failure;
    // Counted separately: the k-th write (from 1) fails with fail_status.
    std::uint64_t fail_write = 0;
    // After this many successful writes the next one throws drive_stopped and
    // changes nothing: the image then holds exactly the writes before it.
    std::optional<std::uint64_t> stop_after_writes = std::nullopt;
    bool flush_fails = false; // every flush answers 0x20
    // Sectors that fail as a failing floppy's do: bad ones, and weak ones that
    // read after a few tries.
    std::vector<sector_fault> bad_sectors = {};
    // After this many read commands (a run counts one), every read answers not
    // ready: the disk was taken out of the drive.
    std::optional<std::uint64_t> medium_out_after_reads = std::nullopt;
};

class memory_drive final : public drive {
public:
    // An image laid out as `layout` says, as a host drive is told its
    // backing's; sectors that the image does not hold are not found.
    memory_drive(std::vector<std::uint8_t> image, backing_layout layout, memory_faults faults = {});

    std::uint8_t reset() override;
    const backing_layout& layout() const override { return layout_; }
    std::uint8_t read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into) override;
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override;
    std::uint8_t flush() override;
    std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into) override;
    // Sector by sector, each a write of its own, in the run's order.
    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override;

    const std::vector<std::uint8_t>& image() const { return image_; }
    std::uint64_t reads() const { return reads_; }
    std::uint64_t writes() const { return writes_; }
    std::uint64_t successful_writes() const { return successful_writes_; }
    std::uint64_t flushes() const { return flushes_; }
    // How often the sector at this index in the image was read, in a run or alone.
    std::uint64_t reads_of(sector_index sector) const
    {
        return sector < sector_reads_.size() ? sector_reads_[sector] : 0;
    }
    memory_faults& faults() { return faults_; }

private:
    // Whether the image holds the `count` sectors from `first`, within the layout.
    bool holds(sector_index first, std::uint32_t count) const;
    std::uint8_t injected_fault(bool is_write);
    // The status of a read of these sectors (from index `first`), counted
    // as one read of each; the faults of a failing sector are used up.
    std::uint8_t read_faults(sector_index first, std::uint32_t count);

    std::vector<std::uint8_t> image_;
    backing_layout layout_;
    memory_faults faults_;
    std::uint64_t reads_ = 0;
    std::uint64_t writes_ = 0;
    std::uint64_t successful_writes_ = 0;
    std::uint64_t transfers_ = 0;
    std::uint64_t flushes_ = 0;
    std::vector<std::uint64_t> sector_reads_;
};

} // namespace dskport
