#include "check/repair.hpp"

#include "directory/directory.hpp"
#include "directory/tree.hpp"
#include "disk/block_io.hpp"
#include "disk/open_disk.hpp"
#include "fileops/write_checks.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dskport {
namespace {

// The kinds of repair, in the order they are made.
constexpr repair_kind repair_order[] = {repair_kind::clear_entry, repair_kind::clear_entry_keep_blocks,
                                        repair_kind::keep_as_lost_file, repair_kind::set_free_count};
// A slot of any number may take a file's blocks (see repairer::fits).
constexpr int any_digit = -1;
// Header words 0x22 and 0x24 give the directory's end in 16 bits.
constexpr std::uint32_t longest_directory = 0xFFFF;

// The header that a file kept from an owner-less number gets, in its entry and
// in its block 0: every byte after its first 64 is data.
std::array<std::uint8_t, format::entry_bytes> lost_header(const std::string& name, std::uint32_t length)
{
    std::array<std::uint8_t, format::entry_bytes> header{};
    put_be32(std::span(header).subspan(format::entry_length), length);
    header[format::entry_type] = format::type_data;
    put_be16(std::span(header).subspan(format::entry_name_length), static_cast<std::uint16_t>(name.size()));
    std::copy(name.begin(), name.end(), header.begin() + format::entry_name);
    return header;
}

// A file made of an owner-less number's blocks, waiting to be written.
struct lost_file {
    std::uint16_t block_0 = 0;
    bool new_block_0 = false; // a free block taken for the header: the old number had no block 0
    std::array<std::uint8_t, sector_bytes> first_sector{};
};

// What keeping a number's blocks as lost_N made of them.
struct kept_blocks {
    std::size_t blocks = 0;
    std::uint16_t number = 0; // of the lost_N file
    bool new_block_0 = false;

    // "the block", "the 3 blocks".
    std::string kept() const
    {
        return blocks == 1 ? std::string("the block") : "the " + std::to_string(blocks) + " blocks";
    }
    std::string after() const { return new_block_0 ? ", after a new block 0" : ""; }
};

// Slots appended to the root directory for one entry: the entry's own slot is
// the last; the directory blocks they need that it does not have yet.
struct append_plan {
    std::uint32_t slot = 0;
    std::size_t new_blocks = 0;
};

class repairer {
public:
    explicit repairer(volume& vol) : vol_(vol) {}

    std::size_t repair(std::span<const problem> found);

private:
    std::string refusal() const
    {
        // What import_problem refuses includes every refusal of write_problem,
        // the subdirectories' among them.
        if (std::string why = import_problem(vol_); !why.empty()) return why;
        // The header is written last, with block 0's first sector: opening must
        // read it from there, not from another sector that the table moved.
        const sector_address& first = vol_.sector_table.front();
        if (first.cylinder != 0 || first.side != 0 || first.sector != 0)
            return "the volume header is not the first sector of block 0";
        return {};
    }

    void heal(const problem& p)
    {
        switch (row_of(p.code).repair) {
        case repair_kind::none: break;
        case repair_kind::clear_entry: clear(p); break;
        case repair_kind::clear_entry_keep_blocks: clear_and_keep(p); break;
        case repair_kind::keep_as_lost_file: keep_as_lost_file(p); break;
        case repair_kind::set_free_count: done(p, {{"free", std::to_string(set_free_count())}}); break;
        }
    }

    // The repair's line: the problem's values and the repair's own.
    void done(const problem& p, problem_values values)
    {
        values.insert(values.begin(), p.values.begin(), p.values.end());
        done_.push_back(fill_in(row_of(p.code).repaired, values));
    }

    bool slot_is_loaded(std::uint32_t off) const
    {
        const std::size_t p = off / vol_.block_bytes();
        return p < vol_.dir_block_at.size() && vol_.dir_block_at[p] != no_block &&
               off + format::entry_bytes <= vol_.dir_buffer.size();
    }

    bool slot_is_vacant(std::uint32_t off) const
    {
        return slot_is_loaded(off) && entry_name_length(std::span(vol_.dir_buffer).subspan(off)) == 0;
    }

    // Whether blocks may take a slot's number: not when it owns blocks (an
    // entry there would take them for its own), nor, when the file number in
    // one of their map entries is split by a sector boundary, when its last
    // hexadecimal digit differs from the old number's (see write_map).
    bool fits(std::uint16_t number, int last_digit) const
    {
        return !vol_.index().owns_blocks(number) && (last_digit == any_digit || number % 16 == last_digit);
    }

    // The map entry of block b has its first byte in one sector and the rest in the next.
    bool splits_file_number(std::uint16_t b) const
    {
        const std::size_t at = map_entry_offset(b, vol_.geometry.sectors_per_block);
        return at / sector_bytes != (at + 1) / sector_bytes;
    }

    std::optional<std::uint32_t> vacant_slot(int last_digit) const
    {
        const std::uint32_t end = dir_length(vol_);
        for (std::uint32_t off = format::entry_bytes; off < end; off += format::entry_bytes)
            if (slot_is_vacant(off) && fits(static_cast<std::uint16_t>(off / format::entry_bytes), last_digit))
                return off;
        return std::nullopt;
    }

    // The slots from the directory's end up to the first whose number is `own`
    // or fits, the ones passed over left vacant.
    std::optional<append_plan> plan_append(std::optional<std::uint16_t> own, int last_digit) const
    {
        const std::size_t bytes = vol_.block_bytes();
        append_plan plan;
        std::size_t grown_to = 0; // positions below this one the plan has added
        for (std::uint32_t off = dir_length(vol_);; off += format::entry_bytes) {
            if (off + format::entry_bytes > longest_directory) return std::nullopt;
            const std::size_t p = off / bytes;
            const bool loaded = p < vol_.dir_block_at.size() && vol_.dir_block_at[p] != no_block;
            if (!loaded && p >= grown_to) {
                // A block of the directory is missing below its end: the refusal has seen to that.
                if (off % bytes != 0) return std::nullopt;
                ++plan.new_blocks;
                grown_to = p + 1;
            }
            const auto number = static_cast<std::uint16_t>(off / format::entry_bytes);
            if (number == own || fits(number, last_digit)) {
                plan.slot = off;
                return plan;
            }
        }
    }

    void set_dir_end(std::uint32_t length)
    {
        vol_.dir_end_sectors = static_cast<std::uint16_t>((length - 1) / sector_bytes);
        vol_.dir_end_bytes = static_cast<std::uint16_t>(length - std::uint32_t{vol_.dir_end_sectors} * sector_bytes);
    }

    // Moves the directory's end past the planned slot, one entry at a time as an
    // import does, with a new directory block where the end reaches one.
    std::uint32_t append(const append_plan& plan)
    {
        const std::size_t bytes = vol_.block_bytes();
        for (std::uint32_t off = dir_length(vol_); off <= plan.slot; off += format::entry_bytes) {
            const std::size_t p = off / bytes;
            // The buffer holds the directory with room for two more blocks; the
            // repair may add more entries than that.
            if (p >= vol_.dir_block_at.size()) {
                vol_.dir_block_at.resize(p + 1, no_block);
                vol_.dir_buffer.resize((p + 1) * bytes, 0);
            }
            if (vol_.dir_block_at[p] == no_block) {
                const auto block = static_cast<std::uint16_t>(first_free_block(vol_, 1));
                vol_.set_map_entry(block, format::FN_DIRECTORY, static_cast<std::uint16_t>(p));
                vol_.dir_block_at[p] = block;
                vol_.dir_block_table.push_back(
                    directory_block{.block = block, .position = static_cast<std::uint16_t>(p)});
                std::fill_n(vol_.dir_buffer.begin() + static_cast<std::ptrdiff_t>(p * bytes), bytes, std::uint8_t{0});
                new_directory_blocks_.push_back(p);
            }
            // Whatever the disk left past the old end, the slot taken in is vacant.
            std::fill_n(vol_.dir_buffer.begin() + off, format::entry_bytes, std::uint8_t{0});
            set_dir_end(off + format::entry_bytes);
        }
        return plan.slot;
    }

    void cannot_keep(std::uint16_t n, const std::string& why)
    {
        print(vol_.con.err, "Cannot keep file %u: %s\n", unsigned{n}, why.c_str());
    }

    // The blocks of number n become the root file lost_N: in their slot n when
    // they are whole (blocks 0 to k-1, each once) and the slot is free, so that
    // the map keeps every entry as it is; else under the number of another
    // slot, renumbered 0, 1, 2 ... in their old order. Nothing changes when
    // there is no room (said on standard error).
    std::optional<kept_blocks> keep_blocks(std::uint16_t n)
    {
        // The renumbering changes the index: its view of n's blocks is taken first.
        const std::span<const file_block> owned = vol_.index().blocks_of(n);
        const std::vector<file_block> blocks(owned.begin(), owned.end());
        if (blocks.empty()) {
            cannot_keep(n, "it owns no block");
            return std::nullopt;
        }
        bool whole = true;
        for (std::size_t i = 0; i < blocks.size(); ++i) whole = whole && blocks[i].position == i;
        const bool has_block_0 = blocks.front().position == 0;
        const bool split =
            std::any_of(blocks.begin(), blocks.end(), [&](const file_block& d) { return splits_file_number(d.block); });
        const int last_digit = split ? n % 16 : any_digit;

        std::optional<std::uint32_t> off;
        std::optional<append_plan> plan;
        const std::uint32_t own = std::uint32_t{n} * format::entry_bytes;
        const std::uint32_t end = dir_length(vol_);
        if (whole && own < end && slot_is_vacant(own)) off = own;
        if (!off && whole && own == end) {
            plan = plan_append(n, any_digit);
            if (plan && plan->slot != own) plan.reset();
        }
        if (!off && !plan) off = vacant_slot(last_digit);
        if (!off && !plan) plan = plan_append(std::nullopt, last_digit);
        if (!off && !plan) {
            cannot_keep(n, "the root directory has no room for another entry");
            return std::nullopt;
        }
        const std::size_t wanted = (plan ? plan->new_blocks : 0) + (has_block_0 ? 0 : 1);
        if (count_free_blocks(vol_) < wanted) {
            cannot_keep(n, "no free block for its header");
            return std::nullopt;
        }
        if (plan) off = append(*plan);
        const auto number = static_cast<std::uint16_t>(*off / format::entry_bytes);

        lost_file lost;
        // The disk blocks of the new file, by its block-within-file numbers.
        std::vector<std::uint16_t> renumbered;
        if (!has_block_0) {
            renumbered.push_back(static_cast<std::uint16_t>(first_free_block(vol_, 1)));
            lost.new_block_0 = true;
        }
        for (const file_block& d : blocks) renumbered.push_back(d.block);
        if (number != n || !whole)
            for (std::size_t i = 0; i < renumbered.size(); ++i)
                vol_.set_map_entry(renumbered[i], number, static_cast<std::uint16_t>(i));
        const std::string lost_name = "lost_" + std::to_string(n);
        const auto header = lost_header(lost_name, static_cast<std::uint32_t>(renumbered.size() * vol_.block_bytes()));
        std::copy(header.begin(), header.end(), vol_.dir_buffer.begin() + *off);
        lost.block_0 = renumbered.front();
        // Block 0 is read now, before anything is written: the rest of its first
        // sector goes back as it was.
        if (!lost.new_block_0) {
            std::vector<std::uint8_t> block(vol_.block_bytes());
            read_block(vol_, block, lost.block_0);
            std::copy_n(block.begin(), sector_bytes, lost.first_sector.begin());
        }
        std::copy(header.begin(), header.end(), lost.first_sector.begin());
        lost_.push_back(lost);
        return kept_blocks{.blocks = blocks.size(), .number = number, .new_block_0 = lost.new_block_0};
    }

    void keep_as_lost_file(const problem& p)
    {
        const std::optional<kept_blocks> kept = keep_blocks(p.subject.number);
        if (!kept) return;
        done(p, {{"kept", kept->kept()}, {"new_number", std::to_string(kept->number)}, {"after", kept->after()}});
    }

    // As a QL deletes a file: the whole entry in the root, its first 16 bytes in
    // a subdirectory.
    void clear_entry_bytes(const tree_entry& e)
    {
        const std::size_t cleared = e.directory == root_directory ? format::entry_bytes : format::entry_cleared_bytes;
        const auto entry = directory_data(vol_, e.directory).subspan(e.offset, format::entry_bytes);
        std::fill_n(entry.begin(), cleared, std::uint8_t{0});
        mark_changed(vol_, e.directory, e.offset);
    }

    void clear(const problem& p)
    {
        clear_entry_bytes(p.subject);
        done(p, {});
    }

    // An entry that cannot be a file's is cleared; the blocks of its number, if
    // it owns any, are kept as lost_N, so that no byte of them is lost. When
    // they find no room the entry stays as it was.
    void clear_and_keep(const problem& p)
    {
        const tree_entry& e = p.subject;
        const auto entry = directory_data(vol_, e.directory).subspan(e.offset, format::entry_bytes);
        std::array<std::uint8_t, format::entry_bytes> before{};
        std::copy(entry.begin(), entry.end(), before.begin());
        clear_entry_bytes(e);
        if (!vol_.index().owns_blocks(e.number)) return done(p, {{"kept", ""}});
        const std::optional<kept_blocks> kept = keep_blocks(e.number);
        if (!kept) {
            std::copy(before.begin(), before.end(), entry.begin());
            return;
        }
        done(p, {{"kept", " and kept " + kept->kept() + " as lost_" + std::to_string(e.number) + ", file " +
                              std::to_string(kept->number) + kept->after()}});
    }

    // The header's free count from the map; returns it.
    std::uint32_t set_free_count()
    {
        const std::uint32_t free = free_sectors_in_map(vol_);
        set_header_word(vol_.map, format::free_sectors, static_cast<std::uint16_t>(free));
        return free;
    }

    void write_repairs();
    void write_changed_sectors(std::span<const std::uint8_t> now, std::span<const std::uint8_t> before,
                               const std::vector<std::int32_t>& block_at, const std::vector<std::size_t>& skipped);
    void write_map();

    volume& vol_;
    // What the disk held, what is to be written, and the repairs' lines.
    map_buffer map_before_{};
    std::vector<std::uint8_t> directory_before_;
    std::vector<std::vector<std::uint8_t>> subdirectories_before_;
    std::vector<lost_file> lost_;
    std::vector<std::size_t> new_directory_blocks_;
    std::vector<std::string> done_;
};

std::size_t repairer::repair(std::span<const problem> found)
{
    if (found.empty()) return 0;
    // Everything the check read came through the table; a repair written
    // through it would land where the table says, on whatever lies there.
    if (!sector_table_fault(vol_).empty()) {
        print(vol_.con.err, "Cannot repair: the sector table is damaged\n");
        return 0;
    }
    if (const std::string why = refusal(); !why.empty()) {
        write_bytes(vol_.con.err, "Cannot write to this disk: " + why + "\n");
        return 0;
    }
    // The problems reach standard output before the disk changes: a repair
    // whose report is lost is not made.
    vol_.con.out.flush();
    check_output(vol_.con.out);
    map_before_ = vol_.map;
    directory_before_ = vol_.dir_buffer;
    for (const subdirectory& sub : vol_.subdirs) subdirectories_before_.push_back(sub.data);

    for (const repair_kind kind : repair_order)
        for (const problem& p : found)
            if (row_of(p.code).repair == kind) heal(p);
    // Headers and directory blocks take free blocks: the count follows the map
    // whether or not it was found wrong.
    set_free_count();
    if (done_.empty()) return 0;

    count_update(vol_.map);
    write_repairs();
    for (const std::string& line : done_) print(vol_.con.out, "repaired: %s\n", line.c_str());
    return done_.size();
}

// Data blocks first, then the drive's flush, then the directory blocks, then
// the map with the header sector last: a run stopped after any one sector write
// leaves at worst an entry whose blocks the map does not give it yet, which a
// second check clears, and never a block owned twice. A map of more than one
// sector leaves a window that this order cannot close: stopped between two of
// its sectors, a lost_N file renumbered from another number owns some of its
// blocks and the old number the rest; a second check reports both and keeps
// the rest as another lost_N, and no data is lost.
void repairer::write_repairs()
{
    const std::size_t bytes = vol_.block_bytes();
    std::vector<std::uint8_t> block(bytes);
    std::uint16_t last = 0;
    for (const lost_file& lost : lost_) {
        if (lost.new_block_0) {
            std::fill(block.begin(), block.end(), std::uint8_t{0});
            std::copy(lost.first_sector.begin(), lost.first_sector.end(), block.begin());
            write_block(vol_, block, lost.block_0);
        } else {
            write_block_sector(vol_, lost.first_sector, lost.block_0, 0);
        }
        last = lost.block_0;
    }
    // A directory block that the map does not name yet is data too.
    for (const std::size_t p : new_directory_blocks_) {
        last = static_cast<std::uint16_t>(vol_.dir_block_at[p]);
        write_block(vol_, std::span(vol_.dir_buffer).subspan(p * bytes, bytes), last);
    }
    flush_drive(vol_, last);

    write_changed_sectors(vol_.dir_buffer, directory_before_, vol_.dir_block_at, new_directory_blocks_);
    for (std::size_t d = 0; d < vol_.subdirs.size(); ++d)
        write_changed_sectors(vol_.subdirs[d].data, subdirectories_before_[d], vol_.subdirs[d].block_at, {});
    write_map();
    flush_drive(vol_, 0);
}

// Each sector of the file in `now` that differs from `before`, written to its
// block alone, except in the blocks at the positions `skipped`.
void repairer::write_changed_sectors(std::span<const std::uint8_t> now, std::span<const std::uint8_t> before,
                                     const std::vector<std::int32_t>& block_at, const std::vector<std::size_t>& skipped)
{
    const std::size_t bytes = vol_.block_bytes();
    for (std::size_t p = 0; p < block_at.size(); ++p) {
        if (block_at[p] == no_block || std::find(skipped.begin(), skipped.end(), p) != skipped.end()) continue;
        for (int k = 0; k < vol_.geometry.sectors_per_block; ++k) {
            const std::size_t at = p * bytes + static_cast<std::size_t>(k) * sector_bytes;
            if (at + sector_bytes > now.size() || at + sector_bytes > before.size()) break;
            if (std::equal(now.begin() + static_cast<std::ptrdiff_t>(at),
                           now.begin() + static_cast<std::ptrdiff_t>(at + sector_bytes),
                           before.begin() + static_cast<std::ptrdiff_t>(at)))
                continue;
            write_block_sector(vol_, now.subspan(p * bytes, bytes), static_cast<std::uint16_t>(block_at[p]), k);
        }
    }
}

// The map's changed sectors from the last to the second, then the header's.
// A sector boundary may split a map entry, and a sector written before the
// next one could then give a block a third file's number. Written from the
// last sector back, a half-written entry has its new last bytes and its old
// first ones: a block taken from a free one still reads as free (its first
// byte is 0xFD), a block moved from the old number to the new one reads as
// the old number's, since their last hexadecimal digits agree where the file
// number is split (fits), or at worst as the old number's at another position.
void repairer::write_map()
{
    const auto per_block = static_cast<std::size_t>(vol_.geometry.sectors_per_block);
    for (std::size_t s = per_block * vol_.map_block_at.size(); s-- > 1;) {
        const std::size_t at = s * sector_bytes;
        const std::int32_t block = vol_.map_block_at[s / per_block];
        if (block == no_block || at + sector_bytes > vol_.map.size() ||
            std::equal(vol_.map.begin() + static_cast<std::ptrdiff_t>(at),
                       vol_.map.begin() + static_cast<std::ptrdiff_t>(at + sector_bytes),
                       map_before_.begin() + static_cast<std::ptrdiff_t>(at)))
            continue;
        write_block_sector(vol_, std::span(vol_.map).subspan(s / per_block * vol_.block_bytes(), vol_.block_bytes()),
                           static_cast<std::uint16_t>(block), static_cast<int>(s % per_block));
    }
    store_header(vol_, vol_.dir_end_bytes);
    write_block_sector(vol_, std::span(vol_.map).first(vol_.block_bytes()), 0, 0);
    // That was the header's own sector too (refusal).
    vol_.header_sector_due = false;
}

} // namespace

std::size_t repair_problems(volume& vol, std::span<const problem> found) { return repairer(vol).repair(found); }

} // namespace dskport
