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
// address order, so that an image file takes the sectors of a cylinder in one
// write. Every other sector written (the map, the directories) is held in
// memory, and read back from there, until write_held; the copy then lets go
// and writes them through the volume's own write-back.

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

    std::uint8_t read_sector(physical_address where, std::span<std::uint8_t, sector_bytes> into) override;
    std::uint8_t write_sector(physical_address where, std::span<const std::uint8_t, sector_bytes> from) override;
    // Nothing held reaches the medium before write_held, and nothing passed on
    // is flushed before it.
    std::uint8_t flush() override;
    // Runs go sector by sector through the two above, as a drive's runs do,
    // not straight to the real drive past what is held.
    std::uint8_t read_run(physical_address first, int count, std::span<std::uint8_t> into) override
    {
        return read_run_by_sectors(first, count, into);
    }
    std::uint8_t write_run(physical_address first, int count, std::span<const std::uint8_t> from) override
    {
        return write_run_by_sectors(first, count, from);
    }

    // From now on a write to a sector that `free` marks, by its place on a disk
    // laid out as `layout` (cylinder by cylinder, head 0 before head 1), goes
    // on to the real drive.
    void pass_through(image_geometry layout, std::vector<bool> free);

    // Writes what waits to go on, then every held sector that `keep_back` does
    // not pick, in address order; gives the first status that is not
    // status_ok, with the sector's address (a sector passed on that failed
    // before is given here), or status_ok. `first_written` is the lowest
    // address of a sector that went to the real drive, passed on or held.
    std::uint8_t write_held(const std::function<bool(physical_address)>& keep_back, physical_address& failed_at,
                            std::optional<physical_address>& first_written);
    // Drops what is held; from now on every call goes to the real drive.
    void let_go();

private:
    using sector = std::array<std::uint8_t, sector_bytes>;
    static std::uint32_t key_of(physical_address where);
    static physical_address address_of(std::uint32_t key);
    // The sector's place on the disk, when the layout has it.
    std::optional<std::size_t> place_of(physical_address where) const;
    bool passes(physical_address where) const;
    std::size_t place_in_cylinder(physical_address where) const;
    // Writes the gathered sectors of their cylinder, in address order.
    std::uint8_t write_gathered();
    void note_written(physical_address where);

    bool holding_ = true;
    std::map<std::uint32_t, sector> held_;
    image_geometry layout_{};
    std::vector<bool> free_;   // by place on the disk
    std::vector<bool> passed_; // the same: passed on once
    int gathered_cylinder_ = -1;
    std::vector<sector> gathered_; // by place in the cylinder
    std::vector<bool> gathered_here_;
    std::optional<std::uint32_t> first_written_;
    // A sector passed on that the real drive did not take: given at
    // write_held. From then on every sector is held.
    std::uint8_t failed_status_ = status_ok;
    physical_address failed_where_{};
};

} // namespace dskport
