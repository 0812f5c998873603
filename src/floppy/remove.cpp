#include "floppy/remove.hpp"

#include "console/failure.hpp"
#include "fileops/host_names.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"
#include "floppy/write_back.hpp"
#include "floppy/write_checks.hpp"

#include <algorithm>
#include <optional>
#include <vector>

namespace dskport {
namespace {

[[noreturn]] void unknown_file() { fail(failure_kind::unknown_number, "File to delete unknow"); }

// Frees every map entry of file n; returns how many there were.
std::size_t free_blocks_of(volume& vol, std::int32_t n)
{
    // Freeing changes the index: its view of the file is taken first.
    const std::span<const file_block> owned = vol.index().blocks_of(n);
    const std::vector<file_block> blocks(owned.begin(), owned.end());
    for (const file_block& d : blocks) vol.free_map_entry(d.block);
    return blocks.size();
}

void empty_entry(std::span<std::uint8_t> entry)
{
    put_be16(entry.subspan(format::entry_name_length), 0);
    put_be32(entry.subspan(format::entry_length), 0);
    entry[format::entry_type] = 0;
}

// As a QL deletes a file in a subdirectory: bytes 0 to 15 of its entry cleared.
void vacate_entry(std::span<std::uint8_t> entry)
{
    std::fill_n(entry.begin(), format::entry_cleared_bytes, std::uint8_t{0});
}

// A directory whose file holds a named entry: removing it would leave that file
// unreachable. Only an entry of the tree leads to files, and only through its
// blocks: one outside the tree (without a name, past its directory's end) or
// owning no block holds nothing and goes like any file.
bool directory_not_empty(const volume& vol, const tree_entry& e)
{
    const bool in_tree = std::any_of(vol.tree.entries.begin(), vol.tree.entries.end(), [&](const tree_entry& t) {
        return t.directory == e.directory && t.offset == e.offset;
    });
    if (!in_tree || !vol.index().owns_blocks(e.number)) return false;
    const std::optional<std::size_t> folder = folder_of(vol.tree, e);
    return !folder || holds_named_entry(vol.tree, *folder); // not loaded: what it holds is not known
}

} // namespace

std::uint16_t forget_file(volume& vol, const tree_entry& e)
{
    const std::size_t freed = free_blocks_of(vol, e.number);
    // What the freed entries held, not what an import would charge for the length:
    // a file written by a QL may have fewer blocks than that.
    const std::uint16_t secs = wrap16(static_cast<std::int64_t>(freed) * vol.geometry.sectors_per_block);
    set_header_word(vol.map, format::free_sectors, wrap16(header_word(vol.map, format::free_sectors) + secs));
    if (e.directory == root_directory)
        empty_entry(entry_of(vol.tree, e));
    else
        vacate_entry(entry_of(vol.tree, e));
    return secs;
}

void remove_file(volume& vol, std::int32_t n)
{
    vol.con.binary_output();
    // Refused before the number is looked for: it may lie in what could not be read.
    if (const std::string problem = unread_directory_problem(vol); !problem.empty()) refuse_write(problem);
    const std::optional<tree_entry> found = locate_entry(vol, n);
    // Numbers from 0xF80 on mark the map, unused, bad and missing blocks, and no
    // map entry holds one above 0xFFF: an entry that far into the buffer is no file's.
    if (!found || entry_length(entry_of(vol.tree, *found)) == 0 || n >= format::FN_MAP) unknown_file();
    const std::span<std::uint8_t> entry = entry_of(vol.tree, *found);
    if (const std::string problem = write_problem(vol); !problem.empty()) refuse_write(problem);
    if (entry_type(entry) == format::type_directory && directory_not_empty(vol, *found)) {
        // The name's bytes as the listing shows them, a NUL among them too.
        throw failure{.kind = failure_kind::directory_not_empty,
                      .message = "Directory " + as_string(printed_name(vol.tree, *found)) +
                                 name_damage(vol.tree, *found) + " is not empty\n"};
    }

    const std::uint16_t secs = forget_file(vol, *found);
    count_update(vol.map);
    flush_volume(vol);
    // Only a removal that reached the disk reports what it gave back.
    print(vol.con.out, "\n fff%i\n", int{secs});
}

} // namespace dskport
