#include "floppy/write_back.hpp"

#include "floppy/block_io.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

namespace dskport {
namespace {

// The steps of a flush that write directory sectors, in their order; the map
// is written between release and claim.
enum class step : std::uint8_t { unseen, in_place, release, claim };

// The step of a slot within a directory's end that changed from `before` to `now`.
step step_of(std::span<const std::uint8_t> before, std::span<const std::uint8_t> now)
{
    const bool was = is_live(before);
    const bool is = is_live(now);
    if (was != is) return is ? step::claim : step::release;
    if (is && entry_length(now) > entry_length(before)) return step::claim;
    if (is && entry_length(now) < entry_length(before)) return step::release;
    return step::in_place;
}

bool same_bytes(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

// The directory's end that the header's words give: what the disk's header
// holds, where the working copies may have moved on.
std::uint32_t end_in_header(const map_buffer& map)
{
    return wrap16(std::int64_t{header_word(map, format::dir_end_sectors)} * std::int64_t{sector_bytes} +
                  header_word(map, format::dir_end_bytes));
}

// The writes of one directory file: what the disk holds of it, and each of
// its slots that changed with the step that may write it.
class directory_writer {
public:
    directory_writer(volume& vol, std::span<const std::uint8_t> now, const std::vector<std::int32_t>& block_at,
                     const written_directory* before)
        : vol_(vol), now_(now), block_at_(block_at), disk_(now.size(), 0), fresh_(block_at.size(), false)
    {
        const std::size_t bytes = vol.block_bytes();
        for (std::size_t p = 0; p < block_at_.size(); ++p) {
            if (block_at_[p] == no_block || (p + 1) * bytes > now_.size()) continue;
            // A block that the disk did not hold for this directory at this
            // place: nothing points at its bytes yet.
            if (before == nullptr || p >= before->block_at.size() || before->block_at[p] != block_at_[p] ||
                (p + 1) * bytes > before->data.size()) {
                fresh_[p] = true;
                continue;
            }
            std::copy_n(before->data.begin() + static_cast<std::ptrdiff_t>(p * bytes), bytes,
                        disk_.begin() + static_cast<std::ptrdiff_t>(p * bytes));
            for (std::size_t off = p * bytes; off < (p + 1) * bytes; off += format::entry_bytes) {
                const auto was = std::span<const std::uint8_t>(disk_).subspan(off, format::entry_bytes);
                const auto is = now_.subspan(off, format::entry_bytes);
                if (same_bytes(was, is)) continue;
                changes_.push_back({off, off >= before->end ? step::unseen : step_of(was, is)});
            }
        }
    }

    // The new blocks, whole: the first step.
    std::int32_t write_fresh_blocks()
    {
        const std::size_t bytes = vol_.block_bytes();
        std::int32_t last = no_block;
        for (std::size_t p = 0; p < fresh_.size(); ++p) {
            if (!fresh_[p]) continue;
            last = block_at_[p];
            write_block(vol_, now_.subspan(p * bytes, bytes), static_cast<std::uint16_t>(last));
        }
        return last;
    }

    // The sectors that the changes of step `s` change. Entries cleared in a
    // sector that an in-place change writes go with it: one sector is written
    // whole or not at all, so that a rename over an entry of the same sector
    // never leaves both names, nor neither.
    std::int32_t write(step s)
    {
        // Most flushes change a slot or two of one directory: a step with no
        // change of its own writes nothing, and needs no copy to compare.
        if (std::none_of(changes_.begin(), changes_.end(), [&](const slot_change& c) { return c.when == s; }))
            return no_block;
        std::vector<std::uint8_t> staged = disk_;
        std::vector<std::size_t> sectors;
        for (const slot_change& c : changes_) {
            if (c.when != s) continue;
            apply(staged, c.offset);
            sectors.push_back(c.offset / sector_bytes);
        }
        if (s == step::in_place)
            for (const slot_change& c : changes_)
                if (c.when == step::release &&
                    std::find(sectors.begin(), sectors.end(), c.offset / sector_bytes) != sectors.end())
                    apply(staged, c.offset);
        return write_differing(staged);
    }

private:
    struct slot_change {
        std::size_t offset;
        step when;
    };

    void apply(std::vector<std::uint8_t>& staged, std::size_t offset) const
    {
        std::copy_n(now_.begin() + static_cast<std::ptrdiff_t>(offset), format::entry_bytes,
                    staged.begin() + static_cast<std::ptrdiff_t>(offset));
    }

    std::int32_t write_differing(const std::vector<std::uint8_t>& staged)
    {
        const std::size_t bytes = vol_.block_bytes();
        const auto per_block = static_cast<std::size_t>(vol_.geometry.sectors_per_block);
        std::int32_t last = no_block;
        for (std::size_t p = 0; p < block_at_.size(); ++p) {
            if (block_at_[p] == no_block || fresh_[p] || (p + 1) * bytes > now_.size()) continue;
            for (std::size_t k = 0; k < per_block; ++k) {
                const std::size_t at = p * bytes + k * sector_bytes;
                const auto is = std::span<const std::uint8_t>(staged).subspan(at, sector_bytes);
                if (same_bytes(is, std::span<const std::uint8_t>(disk_).subspan(at, sector_bytes))) continue;
                last = block_at_[p];
                write_block_sector(vol_, std::span<const std::uint8_t>(staged).subspan(p * bytes, bytes),
                                   static_cast<std::uint16_t>(last), static_cast<int>(k));
                std::copy(is.begin(), is.end(), disk_.begin() + static_cast<std::ptrdiff_t>(at));
            }
        }
        return last;
    }

    volume& vol_;
    std::span<const std::uint8_t> now_;
    std::vector<std::int32_t> block_at_;
    std::vector<std::uint8_t> disk_; // what the disk holds of each block it held
    std::vector<bool> fresh_;        // by position: a block that the disk did not hold
    std::vector<slot_change> changes_;
};

const written_directory* written_subdirectory(const volume& vol, std::uint16_t number)
{
    const auto found = std::find_if(vol.written.subdirs.begin(), vol.written.subdirs.end(),
                                    [&](const written_directory& w) { return w.number == number; });
    return found == vol.written.subdirs.end() ? nullptr : &*found;
}

std::vector<directory_writer> directory_writers(volume& vol)
{
    std::vector<directory_writer> writers;
    writers.emplace_back(vol, vol.tree.root.data, vol.tree.root.unit_at, &vol.written.root);
    for (const directory_file& sub : vol.tree.subdirs)
        writers.emplace_back(vol, sub.data, sub.unit_at, written_subdirectory(vol, sub.number));
    return writers;
}

// The flushes between the steps: one after each step that wrote something.
class step_flushes {
public:
    step_flushes(volume& vol, std::int32_t data_block)
        : vol_(vol), data_block_(data_block), pending_(data_block != no_block)
    {}
    void wrote(std::int32_t block)
    {
        if (block == no_block) return;
        last_ = static_cast<std::uint16_t>(block);
        pending_ = true;
    }
    // A failed flush names the caller's first data block while those are what
    // it pushes, else the last block written.
    void flush()
    {
        if (!pending_) return;
        flush_drive(vol_, data_block_ != no_block ? static_cast<std::uint16_t>(data_block_) : last_);
        data_block_ = no_block;
        pending_ = false;
    }

private:
    volume& vol_;
    std::int32_t data_block_;
    std::uint16_t last_ = 0;
    bool pending_;
};

bool frees_blocks(const volume& vol)
{
    const std::uint16_t blocks = std::min(total_blocks(vol.map), total_blocks(vol.written.map));
    const int stride = vol.geometry.sectors_per_block;
    for (std::uint16_t b = 0; b < blocks; ++b) {
        const map_entry was = decode_map_entry(std::span(vol.written.map).subspan(map_entry_offset(b, stride)));
        if (!is_free_block(was) && is_free_block(vol.owner_of(b))) return true;
    }
    return false;
}

// Whether a map entry that changed lies across the start of map sector `s`:
// its bytes on both sides changed.
bool changed_across(std::span<const std::uint8_t> now, std::span<const std::uint8_t> before, std::size_t s)
{
    const std::size_t at = s * sector_bytes;
    const std::size_t reach = format::map_entry_bytes - 1;
    if (at < reach || at + reach > now.size()) return false;
    return !same_bytes(now.subspan(at - reach, reach), before.subspan(at - reach, reach)) &&
           !same_bytes(now.subspan(at, reach), before.subspan(at, reach));
}

// The map's sectors that changed, each of the map buffer by its place there,
// the header's (0) last. A map entry that lies across two sectors is written
// in the order that keeps it from naming a third file, with a flush between
// the two, since a cache would write them in either order.
void write_map(volume& vol, step_flushes& flushes)
{
    const auto per_block = static_cast<std::size_t>(vol.geometry.sectors_per_block);
    const auto now = std::span<const std::uint8_t>(vol.map);
    const auto before = std::span<const std::uint8_t>(vol.written.map);
    std::vector<std::size_t> sectors;
    for (std::size_t s = 1; s < vol.map_block_at.size() * per_block; ++s) {
        if (vol.map_block_at[s / per_block] == no_block || (s + 1) * sector_bytes > now.size() ||
            same_bytes(now.subspan(s * sector_bytes, sector_bytes), before.subspan(s * sector_bytes, sector_bytes)))
            continue;
        sectors.push_back(s);
    }
    if (!frees_blocks(vol)) std::reverse(sectors.begin(), sectors.end());
    const bool header_changed = !same_bytes(now.first(sector_bytes), before.first(sector_bytes));
    if (header_changed) sectors.push_back(0);
    std::optional<std::size_t> last;
    for (const std::size_t s : sectors) {
        if (last && std::max(s, *last) - std::min(s, *last) == 1 && changed_across(now, before, std::max(s, *last)))
            flushes.flush();
        // The root's new end covers slots of the first step, and entries whose
        // blocks the other map sectors give: those are on the disk first.
        if (s == 0 && end_in_header(vol.map) != end_in_header(vol.written.map)) flushes.flush();
        const std::size_t p = s / per_block;
        const auto block = static_cast<std::uint16_t>(vol.map_block_at[p]);
        write_block_sector(vol, now.subspan(p * vol.block_bytes(), vol.block_bytes()), block,
                           static_cast<int>(s % per_block));
        flushes.wrote(block);
        last = s;
    }
}

} // namespace

void note_written_state(volume& vol)
{
    written_state& w = vol.written;
    w.map = vol.map;
    w.root = written_directory{
        .number = 0, .data = vol.tree.root.data, .block_at = vol.tree.root.unit_at, .end = end_in_header(vol.map)};
    w.subdirs.clear();
    for (std::size_t d = 0; d < vol.tree.subdirs.size(); ++d) {
        const directory_file& sub = vol.tree.subdirs[d];
        w.subdirs.push_back(written_directory{
            .number = sub.number, .data = sub.data, .block_at = sub.unit_at, .end = directory_end(vol.tree, d)});
    }
}

// What a stop leaves, after any sector write or with any of one step's
// sectors written by a cache before the power went, and how dskport-check
// closes it; nothing else is left, and no live entry ever names a block that
// the map does not give it:
// - in step 1, bytes that nothing reads changed: a disk as before;
// - in step 2, a rename over a file whose entry lies in another sector leaves
//   both entries with the name, the old file and the new one whole, as an
//   overwrite through the mount does between its import and its removal:
//   the QL reaches only the first in slot order, and dskport-check -f gives
//   the later one a name of its own;
// - in steps 3 and 4, a removal's blocks owned by a number without a live
//   entry (all of them, or those of the map sectors not yet freed; an entry
//   that straddles the header's sector may keep its first two bytes and name
//   another block of the same number): kept as lost_N; and a free count that
//   is not the map's: set from the map;
// - in step 4, an import's blocks given to a number whose entry is not yet
//   covered: kept as lost_N; a directory's new block given before its end
//   covers it: the root's next import takes it, a subdirectory's too, and it
//   is no problem;
// - in step 5, an entry not yet in its vacant slot, or past a subdirectory's
//   end that its parent has not yet moved on: its blocks kept as lost_N.
// A disk that an older order left with a live entry lacking some of its
// blocks has the entry cleared and the blocks kept as lost_N; a subdirectory
// whose length covers a block that the map lacks is cut back to its blocks.
void flush_volume(volume& vol, std::int32_t data_block)
{
    std::vector<directory_writer> directories = directory_writers(vol);
    step_flushes flushes(vol, data_block);
    for (directory_writer& d : directories) flushes.wrote(d.write_fresh_blocks());
    for (directory_writer& d : directories) flushes.wrote(d.write(step::unseen));
    flushes.flush();
    for (directory_writer& d : directories) flushes.wrote(d.write(step::in_place));
    flushes.flush();
    for (directory_writer& d : directories) flushes.wrote(d.write(step::release));
    flushes.flush();
    write_map(vol, flushes);
    flushes.flush();
    for (directory_writer& d : directories) flushes.wrote(d.write(step::claim));
    flushes.flush();
    note_written_state(vol);
}

} // namespace dskport
