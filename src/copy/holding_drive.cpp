/*
 * Stands between a volume and the drive lent to it, so that writes to sectors marked free reach
 * the disk early, gathered a window at a time, while other writes stay in memory until write_held.
 * Reads while holding look in that memory first, so the volume sees its own writes. The first
 * failed early write stops further early writes, and write_held reports it. After let_go, reads
 * and writes go straight to the lent drive.
 */
#include "copy/holding_drive.hpp"

#include <algorithm>
#include <utility>

namespace dskport {

void holding_drive::pass_through(std::vector<bool> free)
{
    free_ = std::move(free);
    const std::optional<image_geometry>& tracks = layout().tracks;
    // A window is one cylinder, both sides of a track: 9 sectors per track give 18, so sector 40
    // is place 4 of window 2. Without a track layout each sector is its own window.
    const std::size_t window = tracks ? 2 * static_cast<std::size_t>(std::max(tracks->sectors_per_track, 1)) : 1;
    gathered_.assign(window, sector{});
    gathered_here_.assign(window, false);
    passed_.assign(free_.size(), false);
}

// A sector past the end of the map is held, as is every sector before a map is given.
bool holding_drive::passes(sector_index s) const { return failed_status_ == status_ok && s < free_.size() && free_[s]; }

void holding_drive::note_written(sector_index s)
{
    if (!first_written_ || s < *first_written_) first_written_ = s;
}

std::uint8_t holding_drive::write_gathered()
{
    if (!gathered_window_) return status_ok;
    // The window is given up before the writes, so a second call finds nothing to write, even
    // after a failure.
    const sector_index window = *std::exchange(gathered_window_, std::nullopt);
    std::uint8_t status = status_ok;
    for (std::size_t p = 0; p < gathered_here_.size(); ++p) {
        if (!gathered_here_[p]) continue;
        gathered_here_[p] = false;
        const sector_index s = window * gathered_.size() + p;
        if (status != status_ok) {
            held_[s] = gathered_[p]; // still read back as written
            continue;
        }
        status = lent_.write_sector(s, gathered_[p]);
        if (status == status_ok) {
            note_written(s);
        } else {
            failed_status_ = status;
            failed_where_ = s;
            held_[s] = gathered_[p];
        }
    }
    return status;
}

std::uint8_t holding_drive::read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into)
{
    if (holding_) {
        // Held bytes come before gathered ones: a second write to a sector still in the window
        // goes to held_.
        if (const auto found = held_.find(s); found != held_.end()) {
            std::copy(found->second.begin(), found->second.end(), into.begin());
            return status_ok;
        }
        if (gathered_window_ == window_of(s) && passes(s)) {
            const std::size_t p = place_in_window(s);
            if (gathered_here_[p]) {
                std::copy(gathered_[p].begin(), gathered_[p].end(), into.begin());
                return status_ok;
            }
        }
    }
    return lent_.read_sector(s, into);
}

std::uint8_t holding_drive::write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from)
{
    if (!holding_) return lent_.write_sector(s, from);
    // A sector written a second time is a new directory block, which each
    // file's import writes again: held, with the directories, so that the
    // data is gathered by whole cylinders.
    if (passes(s) && !passed_[s]) {
        if (gathered_window_ != window_of(s)) write_gathered();
        // A failure there holds this sector too.
        if (passes(s)) {
            passed_[s] = true;
            gathered_window_ = window_of(s);
            const std::size_t p = place_in_window(s);
            std::copy(from.begin(), from.end(), gathered_[p].begin());
            gathered_here_[p] = true;
            return status_ok;
        }
    }
    auto& held = held_[s];
    std::copy(from.begin(), from.end(), held.begin());
    return status_ok;
}

// While holding, success says nothing about the disk, as the lent drive is not asked.
std::uint8_t holding_drive::flush() { return holding_ ? std::uint8_t{status_ok} : lent_.flush(); }

// Gathered data goes first, and no held sector is written if an early write has failed. Sectors
// that keep_back picks are skipped but stay held. On failure too, first_written gets the lowest
// sector written, if there is one, early writes included.
std::uint8_t holding_drive::write_held(const std::function<bool(sector_index)>& keep_back, sector_index& failed_at,
                                       std::optional<sector_index>& first_written)
{
    write_gathered();
    const auto give = [&](std::uint8_t status) {
        if (first_written_) first_written = *first_written_;
        return status;
    };
    if (failed_status_ != status_ok) {
        failed_at = failed_where_;
        return give(failed_status_);
    }
    for (const auto& [s, bytes] : held_) {
        if (keep_back(s)) continue;
        if (const std::uint8_t status = lent_.write_sector(s, bytes); status != status_ok) {
            failed_at = s;
            return give(status);
        }
        note_written(s);
    }
    return give(status_ok);
}

// Whatever is still held or gathered is dropped unwritten, so write_held must come first for data
// that is to be kept.
void holding_drive::let_go()
{
    holding_ = false;
    held_.clear();
    gathered_window_.reset();
}

} // namespace dskport
