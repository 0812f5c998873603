/*
 * Loads a directory tree into memory and answers questions about it. load_tree needs the root's
 * data in place; it drops the subdirectories held before and lets a tree_loader walk from the
 * root, with the medium's tree_rules deciding which slots are live, which number an entry has and
 * how a directory's file is read. A tree entry holds no bytes, only a directory and an offset, so
 * the look-ups go through directory_data to the bytes themselves. An entry therefore holds good
 * only as long as its directory keeps its index and its data.
 */
#include "qlfs/tree.hpp"

#include "console/console.hpp"
#include "drive/drive.hpp"
#include "qlfs/fields.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

namespace dskport {
namespace {

class tree_loader {
public:
    // One flag for each of the 65536 file numbers, so that a 16-bit number can index loaded_
    // without a test.
    tree_loader(ql_tree& t, tree_rules& rules)
        : t_(t), rules_(rules), loaded_(std::size_t{std::numeric_limits<std::uint16_t>::max()} + 1, false)
    {}

    // Depth first, in slot order, each subdirectory loaded where its entry is
    // met. A subdirectory is loaded once (a loop on a damaged disk is not
    // followed), so the nesting ends with the numbers; a damaged disk may nest
    // far deeper than a QL's names allow, and the walk keeps its own stack.
    void walk()
    {
        struct place {
            std::size_t directory;
            std::size_t next; // offset of the next slot to look at
            int depth;
        };
        std::vector<place> pending{{root_directory, format::entry_bytes, 0}};
        while (!pending.empty()) {
            const place at = pending.back();
            const std::optional<std::size_t> found = next_live(at.directory, at.next);
            if (!found) {
                pending.pop_back();
                continue;
            }
            // The place is moved on before a subdirectory is pushed, so that the walk, once it
            // comes back here, goes on with the slot after this one.
            pending.back().next = *found + format::entry_bytes;
            const std::optional<std::uint16_t> number = rules_.number_of(t_, at.directory, *found);
            if (!number) continue;
            const tree_entry e{.number = *number, .directory = at.directory, .offset = *found, .depth = at.depth};
            t_.entries.push_back(e);
            const auto entry = directory_data(t_, at.directory).subspan(*found, format::entry_bytes);
            // An entry whose number was loaded before stays in the listing but is not entered
            // again.
            if (entry_type(entry) != format::type_directory || loaded_[e.number]) continue;
            loaded_[e.number] = true;
            // The directory is loaded before it is appended, so during the load t_.subdirs.size()
            // is still the index it will take, the one its unread units are recorded under.
            t_.subdirs.push_back(rules_.load_directory(t_, e, entry_length(entry)));
            pending.push_back({t_.subdirs.size() - 1, format::entry_bytes, at.depth + 1});
        }
    }

private:
    // The first live slot of the directory from offset `from` on, within its end.
    std::optional<std::size_t> next_live(std::size_t directory, std::size_t from) const
    {
        const std::uint32_t end = directory_end(t_, directory);
        const auto data = directory_data(t_, directory);
        // A slot counts when it begins before the end, even if the end cuts into it, but its bytes
        // must all be in the data: with an end of 100, the slot at 64 is looked at if 128 bytes
        // are loaded.
        for (std::size_t off = from; off < end && off + format::entry_bytes <= data.size(); off += format::entry_bytes)
            if (rules_.is_live(data.subspan(off, format::entry_bytes))) return off;
        return std::nullopt;
    }

    ql_tree& t_;
    tree_rules& rules_;
    std::vector<bool> loaded_; // by file number
};

// One body for both forms of directory_data: a const tree gives a span of const bytes, any other a
// span that can be written through.
template <typename Tree>
auto data_of(Tree& t, std::size_t directory) -> decltype(std::span(t.root.data))
{
    if (directory == root_directory) return std::span(t.root.data);
    return std::span(t.subdirs[directory].data);
}

} // namespace

void load_tree(ql_tree& t, tree_rules& rules)
{
    t.subdirs.clear();
    t.entries.clear();
    // The root's unread units, which its medium read before, stay.
    std::erase_if(t.unread, [](const unread_unit& u) { return u.directory != root_directory; });
    tree_loader(t, rules).walk();
}

std::vector<slot_range> unknown_slots(const ql_tree& t, const unread_unit& unread)
{
    constexpr std::size_t slots_a_sector = sector_bytes / format::entry_bytes;
    const std::size_t unit_sectors = t.unit_bytes / sector_bytes;
    // A slot that the end cuts into is still looked at by the walk.
    const std::size_t slots = (directory_end(t, unread.directory) + format::entry_bytes - 1) / format::entry_bytes;
    const std::size_t unit_start = std::size_t{unread.position} * unit_sectors;
    std::vector<slot_range> unknown;
    // With units of 3 sectors, lost sector 1 of the unit at position 2 is the directory's sector 7
    // and holds slots 56 to 63. An end at 3700 makes 58 slots, so the range runs from 56 to before
    // 58.
    for (std::size_t k = 0; k < unit_sectors; ++k) {
        if (!sector_lost(unread, static_cast<int>(k))) continue;
        const std::size_t sector = unit_start + k;
        // Slot 0, the directory file's own header, is no entry.
        const std::size_t first = std::max<std::size_t>(sector * slots_a_sector, 1);
        const std::size_t end = std::min((sector + 1) * slots_a_sector, slots);
        if (first >= end) continue;
        if (!unknown.empty() && unknown.back().end == first)
            unknown.back().end = end;
        else
            unknown.push_back({first, end});
    }
    return unknown;
}

bool sector_lost(const unread_unit& unread, int k)
{
    // A k outside the set counts as not lost; the range is tested first because test() throws past
    // the end.
    return k >= 0 && static_cast<std::size_t>(k) < unread.lost.size() && unread.lost.test(static_cast<std::size_t>(k));
}

std::span<const std::uint8_t> directory_data(const ql_tree& t, std::size_t directory) { return data_of(t, directory); }

std::span<std::uint8_t> directory_data(ql_tree& t, std::size_t directory) { return data_of(t, directory); }

std::uint32_t directory_end(const ql_tree& t, std::size_t directory)
{
    if (directory == root_directory) return t.root_end;
    const directory_file& sub = t.subdirs[directory];
    // The length is read from the parent's entry at each call, so a change to that entry moves the
    // end at once.
    const auto own = directory_data(t, sub.parent).subspan(sub.entry_offset, format::entry_bytes);
    return static_cast<std::uint32_t>(std::min<std::size_t>(entry_length(own), sub.data.size()));
}

std::span<const std::uint8_t> entry_of(const ql_tree& t, const tree_entry& e)
{
    return directory_data(t, e.directory).subspan(e.offset, format::entry_bytes);
}

std::span<std::uint8_t> entry_of(ql_tree& t, const tree_entry& e)
{
    return directory_data(t, e.directory).subspan(e.offset, format::entry_bytes);
}

std::span<const std::uint8_t> name_of(const ql_tree& t, const tree_entry& e)
{
    const auto data = directory_data(t, e.directory);
    const std::size_t start = e.offset + format::entry_name;
    const std::size_t wanted = entry_name_length(data.subspan(e.offset));
    // A damaged length word can say up to 65535, so the count is cut to what is left of the data;
    // a longer subspan would be undefined.
    return data.subspan(start, std::min(wanted, data.size() - start));
}

std::span<const std::uint8_t> printed_name(const ql_tree& t, const tree_entry& e)
{
    const auto whole = name_of(t, e);
    return whole.first(std::min(whole.size(), format::max_name_bytes));
}

std::string name_damage(const ql_tree& t, const tree_entry& e)
{
    const std::uint16_t length = entry_name_length(entry_of(t, e));
    if (length <= format::max_name_bytes) return {};
    return " (name length " + std::to_string(length) + " past 36)";
}

std::optional<std::size_t> subdirectory_index(const ql_tree& t, std::uint16_t number)
{
    // The walk loads a number only once, so at most one subdirectory matches.
    for (std::size_t i = 0; i < t.subdirs.size(); ++i)
        if (t.subdirs[i].number == number) return i;
    return std::nullopt;
}

std::optional<std::size_t> folder_of(const ql_tree& t, const tree_entry& e)
{
    for (std::size_t i = 0; i < t.subdirs.size(); ++i) {
        const directory_file& sub = t.subdirs[i];
        // The number alone is not enough: two entries may carry the same one, and only the entry
        // met first had its directory loaded.
        if (sub.number == e.number && sub.parent == e.directory && sub.entry_offset == e.offset) return i;
    }
    return std::nullopt;
}

void cut_directory(ql_tree& t, const tree_entry& e, std::uint32_t length)
{
    put_be32(entry_of(t, e).subspan(format::entry_length), length);
    const std::optional<std::size_t> index = subdirectory_index(t, e.number);
    if (!index) return;
    directory_file& sub = t.subdirs[*index];
    // Another entry with the same number was the one loaded, and the loaded data follows that
    // entry's length, so it stays as it is.
    if (sub.parent != e.directory || sub.entry_offset != e.offset) return;
    const std::size_t units = blocks_needed(length, t.unit_bytes);
    if (units >= sub.unit_at.size()) return;
    // data and unit_at shrink together, since each element of unit_at stands for one unit of data.
    sub.data.resize(units * t.unit_bytes);
    sub.unit_at.resize(units);
    sub.problem.clear();
}

namespace {

// The depth stays 0 whatever the true nesting: the name look-ups that take this entry use only its
// directory and offset.
tree_entry entry_of_subdirectory(const directory_file& sub)
{
    return tree_entry{.number = sub.number, .directory = sub.parent, .offset = sub.entry_offset};
}

} // namespace

std::string directory_name(const ql_tree& t, std::size_t directory)
{
    if (directory == root_directory) return "the root directory";
    return as_string(name_of(t, entry_of_subdirectory(t.subdirs[directory])));
}

std::string printed_directory_name(const ql_tree& t, std::size_t directory)
{
    if (directory == root_directory) return "the root directory";
    const tree_entry e = entry_of_subdirectory(t.subdirs[directory]);
    return as_string(printed_name(t, e)) + name_damage(t, e);
}

bool holds_named_entry(const ql_tree& t, std::size_t directory)
{
    const std::uint32_t end = directory_end(t, directory);
    const auto data = directory_data(t, directory);
    // Starts after the header slot and asks only for a name length, not for the medium's rule of a
    // live slot. A subdirectory's end never passes its data, so each whole slot before it can be
    // read.
    for (std::size_t off = format::entry_bytes; off + format::entry_bytes <= end; off += format::entry_bytes)
        if (entry_name_length(data.subspan(off)) != 0) return true;
    return false;
}

} // namespace dskport
