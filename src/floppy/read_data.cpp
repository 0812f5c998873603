#include "floppy/read_data.hpp"

#include "console/failure.hpp"
#include "console/progress.hpp"
#include "fileops/host_file.hpp"
#include "floppy/block_io.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"

#include <algorithm>
#include <vector>

namespace dskport {

namespace {

// The first block from 0 that the map does not give the file.
std::uint32_t first_block_missing(std::span<const file_block> found)
{
    std::uint32_t b = 0;
    for (const file_block& d : found) {
        if (d.position > b) break;
        if (d.position == b) ++b;
    }
    return b;
}

} // namespace

void extract_entry(volume& vol, const tree_entry& e, byte_sink& to, bool with_header)
{
    const std::int32_t n = e.number;
    const std::span<const std::uint8_t> entry = entry_of(vol.tree, e);
    const ql_file_info info = entry_info(entry);

    const std::uint32_t length = entry_length(entry);
    const auto bytes = static_cast<std::int64_t>(vol.block_bytes());
    const std::int64_t needed = blocks_needed(length, vol.block_bytes());
    // A block the map names twice appears twice, in map order.
    const std::span<const file_block> found = vol.index().blocks_of(n);
    // No map gives a file more blocks than the disk has: such a length cannot
    // be, and none of the file's bytes can be trusted to be its data. (Without
    // its block 0 the file is gone, as the walk below says.)
    if (const std::uint32_t missing = first_block_missing(found); needed > total_blocks(vol.map) && missing != 0)
        fail_at(failure_kind::damaged_file, missing, "Disk read error in block %u\n", unsigned{missing});

    std::vector<std::uint8_t> buffer(vol.block_bytes());
    // Every map entry of a needed block is read, one named twice as well.
    const auto to_read =
        std::count_if(found.begin(), found.end(), [&](const file_block& d) { return d.position < needed; });
    progress_line progress(vol.con, "extracting", static_cast<std::size_t>(to_read), to.destination());
    auto next = found.begin();
    for (std::int64_t b = 0; b < needed; ++b) {
        while (next != found.end() && next->position < b) ++next;
        if (next == found.end() || next->position != b)
            fail_at(failure_kind::damaged_file, static_cast<std::uint32_t>(b),
                    "\n\nBlock #%i of file #%i not found\n\n%s", static_cast<int>(b), int{n},
                    b == 0 ? "I think this file was erased\n\n" : "");
        const std::int64_t first = b == 0 ? std::int64_t{format::file_header_bytes} : 0;
        const std::int64_t end = b == needed - 1 ? std::int64_t{length} - b * bytes : bytes;
        for (; next != found.end() && next->position == b; ++next) {
            read_block(vol, buffer, next->block);
            // The entry, not the file's first 64 bytes, holds the type: a QL
            // does not keep that copy up to date.
            if (with_header && b == 0 && next == found.begin()) to.write(emulator_header_for(info));
            if (first < end)
                to.write(
                    std::span(buffer).subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first)));
            progress.block_done();
        }
    }
}

void extract_file(volume& vol, std::int32_t n, byte_sink& to, bool with_header)
{
    const auto located = locate_entry(vol, n);
    // A root slot in a sector that could not be read is there, but empty.
    if ((!located || !is_live(entry_of(vol.tree, *located))) && may_lie_unread(vol, n)) fail_at_unread_directories(vol);
    if (!located) fail(failure_kind::unknown_number, "File #%i is not in the directory\n", int{n});
    extract_entry(vol, *located, to, with_header);
}

} // namespace dskport
