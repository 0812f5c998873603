#include "check/repair.hpp"

#include "floppy/block_io.hpp"
#include "floppy/import.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"
#include "floppy/write_back.hpp"
#include "floppy/write_checks.hpp"
#include "qlfs/names.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

// The kinds of repair, in the order they are made once the disk is judged
// writable; a directory is cut back before that (repairer::repair).
constexpr repair_kind repair_order[] = {repair_kind::clear_entry, repair_kind::clear_entry_keep_blocks,
                                        repair_kind::keep_as_lost_file, repair_kind::rename_entries,
                                        repair_kind::set_free_count};
// A slot of any number may take a file's blocks (see repairer::fits).
constexpr int any_digit = -1;
// Header words 0x22 and 0x24 give the directory's end in 16 bits.
constexpr std::uint32_t longest_directory = 0xFFFF;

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
        return import_problem(vol_);
    }

    void heal(const problem& p)
    {
        switch (row_of(p.code).repair) {
        case repair_kind::none: break;
        case repair_kind::cut_directory: cut(p); break;
        case repair_kind::clear_entry: clear(p); break;
        case repair_kind::clear_entry_keep_blocks: clear_and_keep(p); break;
        case repair_kind::keep_as_lost_file: keep_as_lost_file(p); break;
        case repair_kind::rename_entries: rename(p); break;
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
        return p < vol_.tree.root.unit_at.size() && vol_.tree.root.unit_at[p] != no_block &&
               off + format::entry_bytes <= vol_.tree.root.data.size();
    }

    bool slot_is_vacant(std::uint32_t off) const
    {
        return slot_is_loaded(off) && entry_name_length(std::span(vol_.tree.root.data).subspan(off)) == 0;
    }

    // Whether blocks may take a slot's number: not when it owns blocks (an
    // entry there would take them for its own), nor, when the file number in
    // one of their map entries is split by a sector boundary, when its last
    // hexadecimal digit differs from the old number's (see write_repairs).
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
            const bool loaded = p < vol_.tree.root.unit_at.size() && vol_.tree.root.unit_at[p] != no_block;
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
        const auto sectors = static_cast<std::uint16_t>((length - 1) / sector_bytes);
        dskport::set_dir_end(vol_, sectors, static_cast<std::uint16_t>(length - std::uint32_t{sectors} * sector_bytes));
    }

    // The lowest `wanted` free blocks whose sectors can be read, fewer when the
    // disk has no more. A repair writes only where the disk gave back what it
    // holds: on an image that a rescue made, a sector that it never read
    // (which reads as unreadable through the rescue's view) is one that the
    // next rescue reads from the source, over whatever the repair put there.
    std::vector<std::uint16_t> readable_free_blocks(std::size_t wanted)
    {
        std::vector<std::uint16_t> found;
        std::vector<std::uint8_t> scratch(vol_.block_bytes());
        for (std::int32_t b = first_free_block(vol_, 1); b != no_block && found.size() < wanted;
             b = first_free_block(vol_, static_cast<std::uint16_t>(b + 1))) {
            const auto block = static_cast<std::uint16_t>(b);
            if (unreadable_.contains(block)) continue;
            if (read_block_if_readable(vol_, scratch, block))
                found.push_back(block);
            else
                unreadable_.insert(block);
        }
        return found;
    }

    // Moves the directory's end past the planned slot, one entry at a time as an
    // import does, with a new directory block, the next of `blocks`, where the
    // end reaches one.
    std::uint32_t append(const append_plan& plan, std::span<const std::uint16_t> blocks)
    {
        const std::size_t bytes = vol_.block_bytes();
        for (std::uint32_t off = dir_length(vol_); off <= plan.slot; off += format::entry_bytes) {
            const std::size_t p = off / bytes;
            // The buffer holds the directory with room for two more blocks; the
            // repair may add more entries than that.
            if (p >= vol_.tree.root.unit_at.size()) {
                vol_.tree.root.unit_at.resize(p + 1, no_block);
                vol_.tree.root.data.resize((p + 1) * bytes, 0);
            }
            if (vol_.tree.root.unit_at[p] == no_block) {
                const std::uint16_t block = blocks.front();
                blocks = blocks.subspan(1);
                vol_.set_map_entry(block, format::FN_DIRECTORY, static_cast<std::uint16_t>(p));
                vol_.tree.root.unit_at[p] = block;
                vol_.dir_block_table.push_back(
                    directory_block{.block = block, .position = static_cast<std::uint16_t>(p)});
                std::fill_n(vol_.tree.root.data.begin() + static_cast<std::ptrdiff_t>(p * bytes), bytes,
                            std::uint8_t{0});
            }
            // Whatever the disk left past the old end, the slot taken in is vacant.
            std::fill_n(vol_.tree.root.data.begin() + off, format::entry_bytes, std::uint8_t{0});
            set_dir_end(off + format::entry_bytes);
        }
        return plan.slot;
    }

    std::optional<kept_blocks> cannot_keep(std::uint16_t n, const std::string& why)
    {
        print(vol_.con.err, "Cannot keep file %u: %s\n", unsigned{n}, why.c_str());
        return std::nullopt;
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
        if (blocks.empty()) return cannot_keep(n, "it owns no block");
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
        if (!off && !plan) return cannot_keep(n, "the root directory has no room for another entry");
        const std::size_t wanted = (plan ? plan->new_blocks : 0) + (has_block_0 ? 0 : 1);
        if (count_free_blocks(vol_) < wanted) return cannot_keep(n, "no free block for its header");
        // Block 0 is read before anything changes: the rest of its first sector
        // goes back as it was, and a header is never written over bytes that
        // were never read.
        std::vector<std::uint8_t> block_0(vol_.block_bytes());
        if (has_block_0 && !read_block_if_readable(vol_, block_0, blocks.front().block))
            return cannot_keep(n, "its block 0 cannot be read");
        const std::vector<std::uint16_t> taken = readable_free_blocks(wanted);
        if (taken.size() < wanted) return cannot_keep(n, "no free block that can be read for its header");
        if (plan) off = append(*plan, std::span(taken).first(plan->new_blocks));
        const auto number = static_cast<std::uint16_t>(*off / format::entry_bytes);

        lost_file lost;
        // The disk blocks of the new file, by its block-within-file numbers.
        std::vector<std::uint16_t> renumbered;
        if (!has_block_0) {
            renumbered.push_back(taken.back());
            lost.new_block_0 = true;
        }
        for (const file_block& d : blocks) renumbered.push_back(d.block);
        if (number != n || !whole)
            for (std::size_t i = 0; i < renumbered.size(); ++i)
                vol_.set_map_entry(renumbered[i], number, static_cast<std::uint16_t>(i));
        const std::string lost_name = "lost_" + std::to_string(n);
        const auto header = lost_header(lost_name, static_cast<std::uint32_t>(renumbered.size() * vol_.block_bytes()));
        std::copy(header.begin(), header.end(), vol_.tree.root.data.begin() + *off);
        lost.block_0 = renumbered.front();
        if (!lost.new_block_0) std::copy_n(block_0.begin(), sector_bytes, lost.first_sector.begin());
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
    void clear_entry(const tree_entry& e)
    {
        const std::size_t cleared = e.directory == root_directory ? format::entry_bytes : format::entry_cleared_bytes;
        const auto entry = entry_of(vol_.tree, e);
        std::fill_n(entry.begin(), cleared, std::uint8_t{0});
    }

    void clear(const problem& p)
    {
        clear_entry(p.subject);
        done(p, {});
    }

    // The entry goes, and the blocks of its number, if it owns any, then have
    // no entry: they are kept as an owner-less number's are, so that no byte
    // of them is lost. Without room for them, the entry stays.
    void clear_and_keep(const problem& p)
    {
        const tree_entry& e = p.subject;
        const auto entry = entry_of(vol_.tree, e);
        std::array<std::uint8_t, format::entry_bytes> was{};
        std::copy(entry.begin(), entry.end(), was.begin());
        clear_entry(e);
        if (!vol_.index().owns_blocks(e.number)) return done(p, {{"kept", ""}});
        const std::optional<kept_blocks> kept = keep_blocks(e.number);
        if (!kept) {
            std::copy(was.begin(), was.end(), entry.begin());
            return;
        }
        done(p, {{"kept", " and kept " + kept->kept() + " as lost_" + std::to_string(e.number) + ", file " +
                              std::to_string(kept->number) + kept->after()}});
    }

    // Whether a live entry of e's directory other than e has a name that the
    // QL takes for `name`.
    bool name_in_use(const tree_entry& e, std::string_view name) const
    {
        const auto data = directory_data(vol_.tree, e.directory);
        const std::uint32_t end = directory_end(vol_.tree, e.directory);
        for (std::size_t off = format::entry_bytes; off < end && off + format::entry_bytes <= data.size();
             off += format::entry_bytes)
            if (off != e.offset && is_live(data.subspan(off, format::entry_bytes)) &&
                same_name_but_case(name_of(vol_.tree, tree_entry{.directory = e.directory, .offset = off}), name))
                return true;
        return false;
    }

    // The entry's own name with the first suffix _2, _3 ... that makes it a
    // name of its own in its directory, and one that the QL looks for there
    // (not one that begins with the name of a directory and '_'): its name
    // cut where the suffix would take it past 36 bytes.
    std::optional<std::string> free_name(const tree_entry& e) const
    {
        const std::string own = as_string(name_of(vol_.tree, e));
        // As many suffixes as the directory has slots: one of them is free.
        const std::size_t slots = directory_end(vol_.tree, e.directory) / format::entry_bytes;
        for (std::size_t k = 2; k <= slots + 1; ++k) {
            const std::string suffix = "_" + std::to_string(k);
            const std::string name = own.substr(0, format::max_name_bytes - suffix.size()) + suffix;
            if (target_directory(vol_.tree, name) == e.directory && !name_in_use(e, name)) return name;
        }
        return std::nullopt;
    }

    // The entries of one name after the first (of those that the repairs
    // before left live) take names of their own; the first keeps its name,
    // which the QL already reaches. A directory keeps its name: the names of
    // the files below it begin with it.
    void rename(const problem& p)
    {
        std::vector<tree_entry> live;
        for (const tree_entry& e : p.entries)
            if (is_live(entry_of(vol_.tree, e))) live.push_back(e);
        std::vector<std::string> renamed;
        for (std::size_t i = 1; i < live.size(); ++i) {
            const tree_entry& e = live[i];
            if (entry_type(entry_of(vol_.tree, e)) == format::type_directory) {
                print(vol_.con.err,
                      "Cannot rename entry %u: it is a directory, and the names below it begin with its own\n",
                      unsigned{e.number});
                continue;
            }
            const std::optional<std::string> name = free_name(e);
            if (!name) {
                print(vol_.con.err, "Cannot rename entry %u: no name of its own is free in its directory\n",
                      unsigned{e.number});
                continue;
            }
            put_entry_name(entry_of(vol_.tree, e), *name);
            renamed.push_back("entry " + std::to_string(e.number) + " to " + printable(name_of(vol_.tree, e)));
        }
        if (!renamed.empty()) done(p, {{"renamed", listed(renamed)}});
    }

    // A directory whose last blocks are missing ends where its blocks end:
    // what lay past there is not on the disk.
    void cut(const problem& p)
    {
        const std::optional<std::uint32_t> length =
            cut_back_length(vol_, entry_of(vol_.tree, p.subject), p.subject.number);
        if (!length) return;
        cut_directory(vol_.tree, p.subject, *length);
        done(p, {{"length", std::to_string(*length)}});
    }

    // The header's free count from the map; returns it.
    std::uint32_t set_free_count()
    {
        const std::uint32_t free = free_sectors_in_map(vol_);
        set_header_word(vol_.map, format::free_sectors, static_cast<std::uint16_t>(free));
        return free;
    }

    void write_repairs();

    volume& vol_;
    // Free blocks found unreadable, not read again.
    std::set<std::uint16_t> unreadable_;
    // What is to be written, and the repairs' lines.
    std::vector<lost_file> lost_;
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
    // A directory is cut back first, before the disk is judged writable: the
    // cut is what makes it so.
    for (const problem& p : found)
        if (row_of(p.code).repair == repair_kind::cut_directory) heal(p);
    if (const std::string why = refusal(); !why.empty()) {
        write_bytes(vol_.con.err, "Cannot write to this disk: " + why + "\n");
        return 0;
    }
    // The problems reach standard output before the disk changes: a repair
    // whose report is lost is not made.
    vol_.con.out.flush();
    check_output(vol_.con.out);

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

// The headers of the lost_N files first, then what changed of the
// directories and the map, in the steps of any change (flush_volume): a run
// stopped after any one sector write leaves at worst blocks that no live entry
// names, which a second check keeps, and never a block owned twice. The map
// gives blocks, so its sectors go from the last back: a map entry split by a
// sector boundary, half written, has its new last bytes and its old first
// ones. A block taken from a free one still reads free (its first byte is
// 0xFD); a block moved from the old number to the new one reads as the old
// number's, since their last hexadecimal digits agree where the file number
// is split (fits), or at worst as the old number's at another position. Where
// a lost_N file takes another number than its old one and its blocks' map
// entries lie in more than one sector, a run stopped between two of them
// leaves some blocks under each number; a second check keeps each part as a
// lost_N file, and no data is lost.
void repairer::write_repairs()
{
    std::vector<std::uint8_t> block(vol_.block_bytes());
    // A failed flush of the headers names the first of them, as an import's
    // names its first data block.
    const std::int32_t first = lost_.empty() ? no_block : lost_.front().block_0;
    for (const lost_file& lost : lost_) {
        if (lost.new_block_0) {
            std::fill(block.begin(), block.end(), std::uint8_t{0});
            std::copy(lost.first_sector.begin(), lost.first_sector.end(), block.begin());
            write_block(vol_, block, lost.block_0);
        } else {
            write_block_sector(vol_, lost.first_sector, lost.block_0, 0);
        }
    }
    store_header(vol_, vol_.dir_end_bytes);
    flush_volume(vol_, first);
}

} // namespace

std::size_t repair_problems(volume& vol, std::span<const problem> found) { return repairer(vol).repair(found); }

} // namespace dskport
