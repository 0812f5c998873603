#pragma once
// The drive that a copy onto a disk writes through, so that a copy of many
// files takes the flushes of one import: every file's data, then one flush,
// then the directories and the map once, in the safe order of a single import,
// instead of flushing twice a file.
//
// A sector of a block that the disk lists as free (told by pass_through) goes
// on to the real drive: nothing on the disk points at it until the map and
// the directories are written, so a copy stopped at any moment leaves it
// unseen. Those sectors are gathered a cylinder at a time and written in
// index order, so that an image file takes the sectors of a cylinder in one
// write (one at a time on a backing without tracks). Every other
// sector written (the map, the directories) is held in memory, and read back
// from there, until write_held; the copy then lets go and writes them through
// the volume's own write-back.

#include "drive/lent_drive.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace dskport {

class holding_drive final : public lent_drive {
public:
    explicit holding_drive(drive& real) : lent_drive(real) {}

    std::uint8_t read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into) override;
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override;
    // Nothing held reaches the medium before write_held, and nothing passed on
    // is flushed before it.
    std::uint8_t flush() override;
    // Runs go sector by sector through the two above, as a drive's runs do,
    // not straight to the real drive past what is held.
    std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into) override
    {
        return read_run_by_sectors(first, count, into);
    }
    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override
    {
        return write_run_by_sectors(first, count, from);
    }

    // From now on a write to a sector that `free` marks, by its index, goes on
    // to the real drive.
    void pass_through(std::vector<bool> free);

    // Writes what waits to go on, then every held sector that `keep_back` does
    // not pick, in index order; gives the first status that is not status_ok,
    // with the sector's index (a sector passed on that failed before is given
    // here), or status_ok. `first_written` is the lowest index of a sector
    // that went to the real drive, passed on or held.
    std::uint8_t write_held(const std::function<bool(sector_index)>& keep_back, sector_index& failed_at,
                            std::optional<sector_index>& first_written);
    // Drops what is held; from now on every call goes to the real drive.
    void let_go();

private:
    using sector = std::array<std::uint8_t, sector_bytes>;
    bool passes(sector_index s) const;
    // The sectors gathered together: a cylinder's, or one alone without tracks.
    sector_index window_of(sector_index s) const { return s / gathered_.size(); }
    std::size_t place_in_window(sector_index s) const { return static_cast<std::size_t>(s % gathered_.size()); }
    // Writes the gathered sectors of their window, in index order.
    std::uint8_t write_gathered();
    void note_written(sector_index s);

    bool holding_ = true;
    std::map<sector_index, sector> held_;
    std::vector<bool> free_;   // by index
    std::vector<bool> passed_; // the same: passed on once
    std::optional<sector_index> gathered_window_;
    std::vector<sector> gathered_ = std::vector<sector>(1); // by place in the window
    std::vector<bool> gathered_here_ = std::vector<bool>(1, false);
    std::optional<sector_index> first_written_;
    // A sector passed on that the real drive did not take: given at
    // write_held. From then on every sector is held.
    std::uint8_t failed_status_ = status_ok;
    sector_index failed_where_ = 0;
};

} // namespace dskport
