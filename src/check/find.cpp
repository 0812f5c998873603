#include "check/find.hpp"

#include "floppy/open_disk.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"
#include "floppy/write_checks.hpp"
#include "qlfs/names.hpp"

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace dskport {
namespace {

using enum problem_code;

// Header words 0x22 and 0x24 give the directory's end in 16 bits.
constexpr std::uint32_t longest_directory = 0xFFFF;

bool is_file_number(std::size_t n) { return n != format::FN_DIRECTORY && n < format::FN_MAP; }

// A named slot of the root directory or of a subdirectory. The number is the
// slot's own in the root, the carried one (which may lie outside the
// subdirectory range) in a subdirectory.
struct slot {
    std::size_t directory = root_directory;
    std::size_t offset = 0;
    std::int32_t number = 0;
    bool live = false; // a length as well as a name
};

bool valid_number(const slot& s) { return s.directory == root_directory || is_subdirectory_number(s.number); }

// Ascending numbers kept as ranges: a damaged length can ask for millions of blocks.
class number_ranges {
public:
    void add(std::uint64_t first, std::uint64_t last)
    {
        if (!ranges_.empty() && ranges_.back().second + 1 == first)
            ranges_.back().second = last;
        else
            ranges_.emplace_back(first, last);
        count_ += last - first + 1;
    }
    void add(std::uint64_t n) { add(n, n); }
    bool empty() const { return count_ == 0; }
    std::uint64_t count() const { return count_; }

    // "block 7", "blocks 0-3, 7, 9-12".
    std::string blocks() const
    {
        std::string text = count_ == 1 ? "block " : "blocks ";
        for (std::size_t i = 0; i < ranges_.size(); ++i) {
            if (i != 0) text += ", ";
            text += std::to_string(ranges_[i].first);
            if (ranges_[i].second != ranges_[i].first) text += "-" + std::to_string(ranges_[i].second);
        }
        return text;
    }
    // The verb that goes with blocks().
    std::string are() const { return count_ == 1 ? "is" : "are"; }

private:
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
    std::uint64_t count_ = 0;
};

// The positions from 0 to needed - 1 that no map entry gives.
number_ranges missing_positions(std::span<const file_block> blocks, std::uint64_t needed)
{
    constexpr std::uint64_t positions = format::file_positions;
    std::vector<bool> present(positions, false);
    for (const file_block& d : blocks) present[d.position] = true;
    number_ranges missing;
    for (std::uint64_t p = 0; p < std::min(needed, positions); ++p)
        if (!present[p]) missing.add(p);
    if (needed > positions) missing.add(positions, needed - 1);
    return missing;
}

class finder {
public:
    explicit finder(const volume& vol) : vol_(vol), live_number_(format::file_numbers, false)
    {
        collect_slots(root_directory);
        for (std::size_t d = 0; d < vol.tree.subdirs.size(); ++d) collect_slots(d);
        for (const slot& s : slots_)
            if (s.live && valid_number(s)) live_number_[static_cast<std::size_t>(s.number)] = true;
    }

    std::vector<problem> find()
    {
        // Every other pass looks at sectors read through the table: with the
        // table damaged, what they would find says where the table points, not
        // what the disk holds.
        if (find_in_sector_table()) return std::move(found_);
        find_in_map();
        find_in_directory_file();
        find_unread_directory_blocks();
        find_in_subdirectory_slots();
        find_in_entries();
        find_shared_names();
        find_numbers_without_entry();
        find_in_free_count();
        return std::move(found_);
    }

private:
    void report(problem_code code, problem_values values, const tree_entry& subject = {})
    {
        found_.push_back(problem{.code = code, .values = std::move(values), .subject = subject});
    }

    void collect_slots(std::size_t directory)
    {
        const auto data = directory_data(vol_.tree, directory);
        const std::uint32_t end = directory_end(vol_.tree, directory);
        for (std::size_t off = format::entry_bytes; off < end && off + format::entry_bytes <= data.size();
             off += format::entry_bytes) {
            const auto entry = data.subspan(off, format::entry_bytes);
            if (entry_name_length(entry) == 0) continue;
            const std::int32_t number = directory == root_directory
                                            ? static_cast<std::int32_t>(off / format::entry_bytes)
                                            : carried_number(entry);
            slots_.push_back(slot{.directory = directory, .offset = off, .number = number, .live = is_live(entry)});
        }
    }

    std::span<const std::uint8_t> entry(const slot& s) const
    {
        return directory_data(vol_.tree, s.directory).subspan(s.offset, format::entry_bytes);
    }

    std::string name(const slot& s) const
    {
        return printable(printed_name(vol_.tree, tree_entry{.directory = s.directory, .offset = s.offset}));
    }

    // Whether the table places every sector of a cylinder once; else its first fault.
    bool find_in_sector_table()
    {
        const std::string fault = sector_table_fault(vol_);
        if (fault.empty()) return false;
        report(sector_table_damaged, {{"fault", fault}});
        return true;
    }

    // A directory's name as the lines print it: cut as name() cuts it.
    std::string directory_shown(std::size_t directory) const
    {
        const directory_file& sub = vol_.tree.subdirs[directory];
        return name(slot{.directory = sub.parent, .offset = sub.entry_offset});
    }

    // Block 0 holds the volume header and the map's first entries.
    void find_in_map()
    {
        if (const map_entry first = vol_.owner_of(0); first.file != format::FN_MAP || first.position != 0)
            report(map_block_unmarked, {});
    }

    // One problem for every block of `blocks` that the map names more than
    // once, its line led by `who` (the directory's or a file's values).
    void find_named_twice(problem_code code, const problem_values& who, std::span<const file_block> blocks)
    {
        for (std::size_t i = 0; i < blocks.size();) {
            std::size_t j = i;
            std::vector<std::string> disk_blocks;
            for (; j < blocks.size() && blocks[j].position == blocks[i].position; ++j)
                disk_blocks.push_back(std::to_string(blocks[j].block));
            if (disk_blocks.size() > 1) {
                problem_values values = who;
                values.push_back({"position", std::to_string(blocks[i].position)});
                values.push_back({"times", disk_blocks.size() == 2 ? std::string("twice")
                                                                   : std::to_string(disk_blocks.size()) + " times"});
                values.push_back({"disk_blocks", listed(disk_blocks)});
                report(code, std::move(values));
            }
            i = j;
        }
    }

    void find_in_directory_file()
    {
        const std::span<const file_block> blocks = vol_.index().blocks_of(format::FN_DIRECTORY);
        find_named_twice(directory_block_named_twice, {}, blocks);
        const std::uint32_t end =
            std::uint32_t{vol_.dir_end_sectors} * static_cast<std::uint32_t>(sector_bytes) + vol_.dir_end_bytes;
        const problem_values at{{"end", std::to_string(end)}};
        if (vol_.dir_end_bytes > sector_bytes) {
            report(directory_end_sector_overfull, {{"bytes", std::to_string(vol_.dir_end_bytes)}});
            return;
        }
        if (end > longest_directory) {
            report(directory_end_past_65535, at);
            return;
        }
        if (end < format::entry_bytes || end % format::entry_bytes != 0) report(directory_end_not_whole_entries, at);
        const number_ranges missing = missing_positions(blocks, end == 0 ? 0 : blocks_needed(end, vol_.block_bytes()));
        if (!missing.empty())
            report(directory_end_past_its_blocks,
                   {{"end", std::to_string(end)}, {"blocks", missing.blocks()}, {"are", missing.are()}});
    }

    void find_unread_directory_blocks()
    {
        for (const unread_unit& u : vol_.tree.unread) {
            const std::string which =
                u.directory == root_directory ? "the directory" : "directory " + directory_shown(u.directory);
            problem_values values{
                {"which", which}, {"position", std::to_string(u.position)}, {"disk_block", std::to_string(u.unit)}};
            if (whole_block_lost(vol_, u)) {
                report(directory_block_unreadable, std::move(values));
                continue;
            }
            values.push_back({"sectors", lost_sectors_text(vol_, u)});
            report(directory_sectors_unreadable, std::move(values));
        }
    }

    // What makes a subdirectory unsafe to write besides its own blocks: a
    // carried number outside the subdirectory range, one number carried twice.
    void find_in_subdirectory_slots()
    {
        std::vector<std::vector<const slot*>> carrying(format::file_numbers);
        std::vector<std::int32_t> order;
        for (const slot& s : slots_) {
            if (s.directory == root_directory) continue;
            if (!is_subdirectory_number(s.number)) {
                report(slot_number_out_of_range, {{"directory", directory_shown(s.directory)},
                                                  {"slot", std::to_string(s.offset / format::entry_bytes)},
                                                  {"number", std::to_string(s.number)}});
                continue;
            }
            auto& with = carrying[static_cast<std::size_t>(s.number)];
            if (with.empty()) order.push_back(s.number);
            with.push_back(&s);
        }
        for (const std::int32_t n : order) {
            const auto& with = carrying[static_cast<std::size_t>(n)];
            if (with.size() < 2) continue;
            std::vector<std::string> names;
            for (const slot* s : with) names.push_back(name(*s));
            report(number_carried_twice, {{"number", std::to_string(n)}, {"names", listed(names)}});
        }
    }

    void find_in_entries()
    {
        std::vector<bool> checked(format::file_numbers, false);
        for (const slot& s : slots_) {
            if (!s.live || !valid_number(s)) continue;
            const auto n = static_cast<std::size_t>(s.number);
            // Two entries with one number are one line above; their blocks are one set.
            if (checked[n]) continue;
            checked[n] = true;
            const problem_values who{{"number", std::to_string(s.number)}, {"name", name(s)}};
            const tree_entry subject{
                .number = static_cast<std::uint16_t>(n), .directory = s.directory, .offset = s.offset};
            // No QL writes such a name: the rest of the entry is no file's either.
            if (const std::uint16_t name_length = entry_name_length(entry(s)); name_length > format::max_name_bytes) {
                problem_values values = who;
                values.push_back({"length", std::to_string(name_length)});
                report(name_length_past_36, std::move(values), subject);
                continue;
            }
            const std::uint32_t length = entry_length(entry(s));
            if (entry_type(entry(s)) == format::type_directory &&
                (length < format::entry_bytes || length % format::entry_bytes != 0)) {
                problem_values values = who;
                values.push_back({"length", std::to_string(length)});
                report(directory_length_not_whole_entries, std::move(values));
            }
            const std::span<const file_block> blocks = vol_.index().blocks_of(s.number);
            if (blocks.empty()) {
                report(entry_without_blocks, who, subject);
                continue;
            }
            const std::uint32_t needed = blocks_needed(length, vol_.block_bytes());
            if (needed > total_blocks(vol_.map)) {
                problem_values values = who;
                values.push_back({"length", std::to_string(length)});
                values.push_back({"needed", std::to_string(needed)});
                values.push_back({"total", std::to_string(total_blocks(vol_.map))});
                report(length_past_the_disk, std::move(values), subject);
                continue;
            }
            // A QL allocates the blocks that the length covers; dskport's own
            // import may have added one more, which is no problem.
            const number_ranges missing = missing_positions(blocks, needed);
            if (!missing.empty()) {
                problem_values values = who;
                values.push_back({"blocks", missing.blocks()});
                values.push_back({"are", missing.are()});
                const auto number = static_cast<std::uint16_t>(n);
                report(missing_blocks_code(entry(s), number), std::move(values),
                       tree_entry{.number = number, .directory = s.directory, .offset = s.offset});
            }
            find_named_twice(block_named_twice, who, blocks);
        }
    }

    // A file's entry is cleared and its blocks kept; a directory whose missing
    // blocks are its last is cut back to the others; any other directory is
    // left as it is, with the entries of its blocks after the gap.
    problem_code missing_blocks_code(std::span<const std::uint8_t> e, std::uint16_t number) const
    {
        if (entry_type(e) != format::type_directory) return file_blocks_missing;
        return cut_back_length(vol_, e, number) ? directory_blocks_missing : blocks_missing;
    }

    // A live entry whose name is a name: not one whose length word says more
    // than a QL name holds, which is reported as such.
    bool has_a_name(const slot& s) const
    {
        return s.live && valid_number(s) && entry_name_length(entry(s)) <= format::max_name_bytes;
    }

    std::span<const std::uint8_t> name_bytes(const slot& s) const
    {
        return name_of(vol_.tree, tree_entry{.directory = s.directory, .offset = s.offset});
    }

    // Entries of one directory that the QL takes for one name: it compares
    // names without case, and reaches the first in slot order alone.
    void find_shared_names()
    {
        std::vector<bool> taken(slots_.size(), false);
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (taken[i] || !has_a_name(slots_[i])) continue;
            std::vector<std::size_t> sharing{i};
            // A directory's slots follow each other in slots_.
            for (std::size_t j = i + 1; j < slots_.size() && slots_[j].directory == slots_[i].directory; ++j) {
                if (taken[j] || !has_a_name(slots_[j]) ||
                    !same_name_but_case(name_bytes(slots_[i]), name_bytes(slots_[j])))
                    continue;
                taken[j] = true;
                sharing.push_back(j);
            }
            if (sharing.size() < 2) continue;
            std::vector<std::string> numbers;
            std::vector<tree_entry> entries;
            for (const std::size_t k : sharing) {
                const slot& s = slots_[k];
                numbers.push_back(std::to_string(s.number));
                entries.push_back(tree_entry{
                    .number = static_cast<std::uint16_t>(s.number), .directory = s.directory, .offset = s.offset});
            }
            found_.push_back(problem{.code = name_shared,
                                     .values = {{"numbers", listed(numbers)}, {"name", name(slots_[i])}},
                                     .subject = {},
                                     .entries = std::move(entries)});
        }
    }

    void find_numbers_without_entry()
    {
        for (std::size_t n = 0; n < format::file_numbers; ++n) {
            const std::span<const file_block> blocks = vol_.index().blocks_of(static_cast<std::int32_t>(n));
            if (!is_file_number(n) || blocks.empty() || live_number_[n]) continue;
            if (may_lie_unread(vol_, static_cast<std::int32_t>(n))) continue;
            number_ranges owned;
            for (std::size_t i = 0; i < blocks.size(); ++i)
                if (i == 0 || blocks[i].position != blocks[i - 1].position) owned.add(blocks[i].position);
            report(blocks_without_entry,
                   {{"number", std::to_string(n)},
                    {"blocks", owned.blocks()},
                    {"in_disk_blocks",
                     owned.count() == blocks.size() ? "" : ", in " + std::to_string(blocks.size()) + " disk blocks"}},
                   tree_entry{.number = static_cast<std::uint16_t>(n)});
        }
    }

    void find_in_free_count()
    {
        const std::uint16_t header = header_word(vol_.map, format::free_sectors);
        const std::uint32_t in_map = free_sectors_in_map(vol_);
        if (header == in_map) return;
        report(free_count_wrong, {{"header", std::to_string(header)},
                                  {"map", std::to_string(in_map)},
                                  {"free_blocks", std::to_string(count_free_blocks(vol_))}});
    }

    const volume& vol_;
    std::vector<slot> slots_;
    std::vector<bool> live_number_;
    std::vector<problem> found_;
};

} // namespace

std::vector<problem> find_problems(const volume& vol) { return finder(vol).find(); }

} // namespace dskport
