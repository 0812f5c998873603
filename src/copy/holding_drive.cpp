/*
 * Sorts written sectors into two stores: a buffer for one cylinder, which takes the first write of
 * a sector marked free, and a map by address for the rest. Reads look in the map, then the buffer,
 * then the real drive, so the latest write is what comes back. Moving to another cylinder empties
 * the buffer to the real drive; write_held empties it a last time before it writes the map. A
 * failed write from the buffer is remembered, sends all later sectors to the map and is reported
 * by write_held.
 */
#include "copy/holding_drive.hpp"

#include <algorithm>
#include <utility>

namespace dskport {

// The map sorts by this key, so walking it gives address order. Cylinder 2, head 1, sector 3
// becomes 0x20103.
std::uint32_t holding_drive::key_of(physical_address where)
{
    // Cylinder, then head, then sector: the order of a raw image.
    return static_cast<std::uint32_t>(where.cylinder) << 16 | static_cast<std::uint32_t>(where.head & 1) << 8 |
           static_cast<std::uint32_t>(where.sector & 0xFF);
}

physical_address holding_drive::address_of(std::uint32_t key)
{
    return physical_address{.head = static_cast<int>(key >> 8 & 1),
                            .cylinder = static_cast<int>(key >> 16),
                            .sector = static_cast<int>(key & 0xFF)};
}

void holding_drive::pass_through(image_geometry layout, std::vector<bool> free)
{
    layout_ = layout;
    free_ = std::move(free);
    // A negative sector count becomes 0 here; cast to size_t it would wrap to a huge size.
    const auto per_cylinder = static_cast<std::size_t>(2 * std::max(layout.sectors_per_track, 0));
    gathered_.assign(per_cylinder, sector{});
    gathered_here_.assign(per_cylinder, false);
    passed_.assign(free_.size(), false);
}

std::optional<std::size_t> holding_drive::place_of(physical_address where) const
{
    if (where.head < 0 || where.head > 1 || where.cylinder < 0 || where.cylinder >= layout_.cylinders ||
        where.sector < 1 || where.sector > layout_.sectors_per_track)
        return std::nullopt;
    // With 9 sectors a track, cylinder 2, head 1, sector 3 is place 2 * 18 + 9 + 2 = 47.
    const std::size_t place =
        static_cast<std::size_t>(where.cylinder) * gathered_here_.size() + place_in_cylinder(where);
    // Until pass_through is called free_ is empty, so no address has a place and every write is
    // held.
    if (place >= free_.size()) return std::nullopt;
    return place;
}

bool holding_drive::passes(physical_address where) const
{
    if (failed_status_ != status_ok) return false;
    const std::optional<std::size_t> place = place_of(where);
    return place && free_[*place];
}

// Called with an address on the layout.
std::size_t holding_drive::place_in_cylinder(physical_address where) const
{
    return static_cast<std::size_t>(where.head) * static_cast<std::size_t>(layout_.sectors_per_track) +
           static_cast<std::size_t>(where.sector - 1);
}

void holding_drive::note_written(physical_address where)
{
    const std::uint32_t key = key_of(where);
    if (!first_written_ || key < *first_written_) first_written_ = key;
}

std::uint8_t holding_drive::write_gathered()
{
    if (gathered_cylinder_ < 0) return status_ok;
    // The buffer counts as empty from here on, even when a write below fails, because what is left
    // of it moves to the map.
    const int cylinder = std::exchange(gathered_cylinder_, -1);
    std::uint8_t status = status_ok;
    for (std::size_t p = 0; p < gathered_here_.size(); ++p) {
        if (!gathered_here_[p]) continue;
        gathered_here_[p] = false;
        const auto spt = static_cast<std::size_t>(layout_.sectors_per_track);
        // The reverse of place_in_cylinder: with 9 sectors a track, p = 11 is head 1, sector 3.
        // With no sectors a track the buffer is empty, and the division is never reached.
        const physical_address where{
            .head = static_cast<int>(p / spt), .cylinder = cylinder, .sector = static_cast<int>(p % spt) + 1};
        if (status != status_ok) {
            held_[key_of(where)] = gathered_[p]; // still read back as written
            continue;
        }
        status = lent_.write_sector(where, gathered_[p]);
        if (status == status_ok) {
            note_written(where);
        } else {
            // From here passes() refuses every address, so this stays the first failure and its
            // address.
            failed_status_ = status;
            failed_where_ = where;
            held_[key_of(where)] = gathered_[p];
        }
    }
    return status;
}

std::uint8_t holding_drive::read_sector(physical_address where, std::span<std::uint8_t, sector_bytes> into)
{
    if (holding_) {
        // The map comes first because a sector written again after it was gathered has its newer
        // bytes there.
        if (const auto found = held_.find(key_of(where)); found != held_.end()) {
            std::copy(found->second.begin(), found->second.end(), into.begin());
            return status_ok;
        }
        // passes() also proves the address is on the layout, which place_in_cylinder needs to stay
        // inside the buffer.
        if (where.cylinder == gathered_cylinder_ && passes(where)) {
            const std::size_t p = place_in_cylinder(where);
            if (gathered_here_[p]) {
                std::copy(gathered_[p].begin(), gathered_[p].end(), into.begin());
                return status_ok;
            }
        }
    }
    return lent_.read_sector(where, into);
}

std::uint8_t holding_drive::write_sector(physical_address where, std::span<const std::uint8_t, sector_bytes> from)
{
    if (!holding_) return lent_.write_sector(where, from);
    // A sector written a second time is a new directory block, which each
    // file's import writes again: held, with the directories, so that the
    // data is gathered by whole cylinders.
    const std::optional<std::size_t> place = place_of(where);
    if (passes(where) && !passed_[*place]) {
        // The status can be dropped, since write_gathered keeps a failure in failed_status_ and
        // the next test sees it.
        if (where.cylinder != gathered_cylinder_) write_gathered();
        // A failure there holds this sector too.
        if (passes(where)) {
            passed_[*place] = true;
            gathered_cylinder_ = where.cylinder;
            const std::size_t p = place_in_cylinder(where);
            std::copy(from.begin(), from.end(), gathered_[p].begin());
            gathered_here_[p] = true;
            return status_ok;
        }
    }
    // A later write to the same sector replaces the held bytes, so only the last version reaches
    // the drive.
    auto& held = held_[key_of(where)];
    std::copy(from.begin(), from.end(), held.begin());
    return status_ok;
}

std::uint8_t holding_drive::flush() { return holding_ ? std::uint8_t{status_ok} : lent_.flush(); }

std::uint8_t holding_drive::write_held(const std::function<bool(physical_address)>& keep_back,
                                       physical_address& failed_at, std::optional<physical_address>& first_written)
{
    write_gathered();
    // Every way out goes through this, so the caller learns the lowest sector written even on
    // failure; when none was written, first_written is left as it came.
    const auto give = [&](std::uint8_t status) {
        if (first_written_) first_written = address_of(*first_written_);
        return status;
    };
    // No held sector is written once file data has failed, so the directories and the map on the
    // medium never point at data that is not there.
    if (failed_status_ != status_ok) {
        failed_at = failed_where_;
        return give(failed_status_);
    }
    for (const auto& [key, bytes] : held_) {
        const physical_address where = address_of(key);
        // A sector kept back stays in the map and can still be read from there until let_go.
        if (keep_back(where)) continue;
        if (const std::uint8_t status = lent_.write_sector(where, bytes); status != status_ok) {
            failed_at = where;
            return give(status);
        }
        note_written(where);
    }
    return give(status_ok);
}

void holding_drive::let_go()
{
    holding_ = false;
    held_.clear();
    gathered_cylinder_ = -1;
}

} // namespace dskport
