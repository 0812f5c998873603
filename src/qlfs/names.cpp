/*
 * Compares QL file names and uses them to find entries and directories in a loaded tree. Matching
 * a name to its directory ignores case, while looking up an entry by its whole name compares exact
 * bytes. Both rely on entries inside subdirectories storing their names whole from the root.
 */
#include "qlfs/names.hpp"

#include <algorithm>

namespace dskport {
namespace {

std::uint8_t ql_small_letter(std::uint8_t c)
{
    if (c >= 'A' && c <= 'Z') return static_cast<std::uint8_t>(c - 'A' + 'a');
    // Covers 0xA0 to 0xAB, so 0xA3 becomes 0x83; bytes from 0xAC up stay as they are.
    if (c >= format::accented_capitals && c < format::accented_capitals + format::accented_letters)
        return static_cast<std::uint8_t>(c - format::accented_capitals + format::accented_small_letters);
    return c;
}

} // namespace

bool same_name_but_case(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    return std::ranges::equal(a, b,
                              [](std::uint8_t x, std::uint8_t y) { return ql_small_letter(x) == ql_small_letter(y); });
}

bool same_name_but_case(std::span<const std::uint8_t> a, std::string_view b)
{
    return same_name_but_case(a, std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

// Two names fold to the same string exactly when same_name_but_case holds for them.
std::string folded_name(std::span<const std::uint8_t> name)
{
    std::string folded(name.size(), '\0');
    std::transform(name.begin(), name.end(), folded.begin(),
                   [](std::uint8_t c) { return static_cast<char>(ql_small_letter(c)); });
    return folded;
}

bool belongs_in(std::string_view name, std::span<const std::uint8_t> directory)
{
    // The length test comes first, so that the index stays inside `name`. For the directory "abc",
    // "abc_x" belongs, but "abc" and "abcd_x" do not.
    return name.size() > directory.size() && name[directory.size()] == '_' &&
           same_name_but_case(directory, name.substr(0, directory.size()));
}

std::size_t target_directory(const ql_tree& t, std::string_view name)
{
    // Each pass looks for a child directory of the current one that `name` belongs in, and a pass
    // that finds none ends the walk. With directories "a" and "a_b", the name "a_b_c" goes from
    // the root to "a", then to "a_b".
    std::size_t directory = root_directory;
    for (bool descended = true; descended;) {
        descended = false;
        for (const tree_entry& e : t.entries) {
            if (e.directory != directory || entry_type(entry_of(t, e)) != format::type_directory ||
                !belongs_in(name, name_of(t, e)))
                continue;
            const auto index = subdirectory_index(t, e.number);
            // Only a directory loaded from this very entry is followed, so the
            // walk goes down the tree and ends.
            if (!index || t.subdirs[*index].parent != directory || t.subdirs[*index].entry_offset != e.offset) continue;
            directory = *index;
            descended = true;
            break;
        }
    }
    return directory;
}

namespace {

bool same_bytes(std::span<const std::uint8_t> stored, std::string_view name)
{
    // The cast matters where char is signed: a stored 0x80 would otherwise be compared with -128.
    return stored.size() == name.size() &&
           std::equal(stored.begin(), stored.end(), name.begin(), name.end(),
                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
}

} // namespace

// Searches in two passes, so that an entry in the root wins over one of the same name in a
// subdirectory, whatever their order in the tree.
std::optional<tree_entry> find_by_whole_name(const ql_tree& t, std::string_view name)
{
    // A deleted entry may still carry its name: only live ones are in the tree.
    for (const tree_entry& e : t.entries)
        if (e.directory == root_directory && same_bytes(name_of(t, e), name)) return e;
    // Names inside subdirectories are stored whole from the root.
    for (const tree_entry& e : t.entries)
        if (e.directory != root_directory && same_bytes(name_of(t, e), name)) return e;
    return std::nullopt;
}

} // namespace dskport
