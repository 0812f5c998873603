#include "fileops/remove.hpp"

#include "directory/directory.hpp"
#include "fileops/write_checks.hpp"

#include <algorithm>

namespace dskport {
namespace {

[[noreturn]] void unknown_file(const volume& vol) { fail(vol.con, 1, "File to delete unknow"); }

// Frees every map entry of file n; returns how many there were.
std::size_t free_blocks_of(volume& vol, std::int32_t n)
{
    std::size_t freed = 0;
    const std::uint16_t blocks = total_blocks(vol.map);
    for (std::uint16_t b = 0; b < blocks; ++b) {
        const auto e = vol.map_entry_of(b);
        if (decode_map_entry(e).file != n) continue;
        std::copy(std::begin(format::freed_entry), std::end(format::freed_entry), e.begin());
        ++freed;
    }
    return freed;
}

void empty_entry(std::span<std::uint8_t> entry)
{
    put_be16(entry.subspan(format::entry_name_length), 0);
    put_be32(entry.subspan(format::entry_length), 0);
    entry[format::entry_type] = 0;
}

} // namespace

void remove_file(volume& vol, std::int32_t n)
{
    vol.con.binary_output();
    const auto entry = dir_entry(vol, n);
    // Numbers from 0xF80 on mark the map, unused, bad and missing blocks, and no
    // map entry holds one above 0xFFF: an entry that far into the buffer is no file's.
    if (!entry || entry_length(*entry) == 0 || n >= format::FN_MAP) unknown_file(vol);
    if (const std::string problem = write_problem(vol); !problem.empty()) refuse_write(vol, problem);

    const std::size_t freed = free_blocks_of(vol, n);
    // What the freed entries held, not what an import would charge for the length:
    // a file written by a QL may have fewer blocks than that.
    const std::uint16_t secs = wrap16(static_cast<std::int64_t>(freed) * vol.geometry.sectors_per_block);
    print(vol.con.out, "\n fff%i\n", int{secs});
    set_header_word(vol.map, format::free_sectors, wrap16(header_word(vol.map, format::free_sectors) + secs));
    empty_entry(*entry);
    count_update(vol.map);
    flush_volume(vol);
}

} // namespace dskport
