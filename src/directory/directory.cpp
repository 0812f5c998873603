#include "directory/directory.hpp"

#include "disk/block_io.hpp"

#include <algorithm>

namespace dskport {

// With 2 sectors and 64 bytes the length is 2 × 512 + 64 = 1088; 1 sector and 512 bytes give 1024,
// the same as 2 sectors and 0 bytes.
std::uint16_t dir_length(const volume& vol)
{
    return wrap16(std::int64_t{vol.dir_end_sectors} * std::int64_t{sector_bytes} + vol.dir_end_bytes);
}

namespace {

// Serves the const and the changeable buffer alike, the span's type following the buffer's. The
// division drops an incomplete entry at the end, so a span that is returned has its full 64 bytes.
template <typename Buffer>
auto entry_in(Buffer& buffer, std::int64_t k) -> std::optional<decltype(std::span(buffer))>
{
    const auto entries = static_cast<std::int64_t>(buffer.size() / format::entry_bytes);
    if (k < 0 || k >= entries) return std::nullopt;
    return std::span(buffer).subspan(static_cast<std::size_t>(k) * format::entry_bytes, format::entry_bytes);
}

} // namespace

std::optional<std::span<const std::uint8_t>> dir_entry(const volume& vol, std::int64_t k)
{
    return entry_in(vol.dir_buffer, k);
}

std::optional<std::span<std::uint8_t>> dir_entry(volume& vol, std::int64_t k) { return entry_in(vol.dir_buffer, k); }

std::uint32_t entry_length(std::span<const std::uint8_t> entry)
{
    return get_be32(entry.subspan(format::entry_length));
}

std::uint32_t blocks_needed(std::uint32_t length, std::size_t block_bytes)
{
    if (length == 0) return 1;
    // Rounds up without adding to the length first: with blocks of 1536 bytes, 1536 gives 1 and
    // 1537 gives 2.
    return static_cast<std::uint32_t>((length - 1) / block_bytes + 1);
}

std::uint8_t entry_type(std::span<const std::uint8_t> entry) { return entry[format::entry_type]; }

ql_file_info entry_info(std::span<const std::uint8_t> entry)
{
    ql_file_info info;
    info.access = entry[format::entry_access];
    info.type = entry_type(entry);
    std::copy_n(entry.begin() + format::entry_type_info, info.type_info.size(), info.type_info.begin());
    return info;
}

// The counterpart of entry_info. The entry's length, name and dates are left as they are.
void put_entry_info(std::span<std::uint8_t> entry, const ql_file_info& info)
{
    entry[format::entry_access] = info.access;
    entry[format::entry_type] = info.type;
    std::copy(info.type_info.begin(), info.type_info.end(), entry.begin() + format::entry_type_info);
}

std::uint16_t entry_name_length(std::span<const std::uint8_t> entry)
{
    return get_be16(entry.subspan(format::entry_name_length));
}

std::span<const std::uint8_t> entry_name(const volume& vol, std::size_t offset)
{
    const std::span<const std::uint8_t> buffer(vol.dir_buffer);
    const std::size_t start = offset + format::entry_name;
    const std::size_t wanted = entry_name_length(buffer.subspan(offset));
    // The offset must leave room for the entry's fixed fields: were start past the buffer, the
    // unsigned subtraction would wrap.
    return buffer.subspan(start, std::min(wanted, buffer.size() - start));
}

// Has to run before scan_map, which appends to dir_block_table and takes the size of dir_block_at
// as its limit. A position that stays no_block has not been loaded.
void allocate_dir_buffer(volume& vol)
{
    // Full width: (sectors + 2) × block bytes overflows 16 bits for large directories.
    const std::size_t blocks = std::size_t{vol.dir_end_sectors} + 2;
    vol.dir_buffer.assign(blocks * vol.block_bytes(), 0);
    vol.dir_block_at.assign(blocks, no_block);
    vol.dir_block_table.clear();
}

void scan_map(volume& vol, const map_block_seen& seen, unreadable_directories unreadable)
{
    const std::size_t bytes = vol.block_bytes();
    const std::uint16_t blocks = total_blocks(vol.map);
    vol.unreadable_directory_blocks.clear();
    for (std::uint16_t b = 0; b < blocks; ++b) {
        const map_entry e = vol.owner_of(b);
        if (e.file == format::FN_DIRECTORY) {
            vol.dir_block_table.push_back(directory_block{.block = b, .position = e.position});
            // A block that would lie past the buffer is not loaded and never written back.
            if (e.position < vol.dir_block_at.size()) {
                const auto into = std::span(vol.dir_buffer).subspan(e.position * bytes, bytes);
                if (unreadable == unreadable_directories::end_the_run) {
                    read_block(vol, into, b);
                } else if (!read_block_if_readable(vol, into, b)) {
                    vol.unreadable_directory_blocks.push_back({.position = e.position, .block = b});
                    if (seen) seen(vol, b, e);
                    continue;
                }
                vol.dir_block_at[e.position] = b;
            }
        }
        if (seen) seen(vol, b, e);
    }
}

namespace {

// Writes each block-sized range of `buffer` that came from a disk block back to it.
std::uint16_t write_back(volume& vol, std::span<const std::uint8_t> buffer, const std::vector<std::int32_t>& block_at,
                         std::uint16_t last)
{
    const std::size_t bytes = vol.block_bytes();
    for (std::size_t p = 0; p < block_at.size(); ++p) {
        if (block_at[p] == no_block) continue;
        last = static_cast<std::uint16_t>(block_at[p]);
        write_block(vol, buffer.subspan(p * bytes, bytes), last);
    }
    return last;
}

std::uint16_t write_directories(volume& vol, std::uint16_t last)
{
    const std::size_t bytes = vol.block_bytes();
    for (subdirectory& sub : vol.subdirs) {
        for (std::size_t p = 0; p < sub.block_at.size(); ++p) {
            if (!sub.changed[p] || sub.block_at[p] == no_block) continue;
            last = static_cast<std::uint16_t>(sub.block_at[p]);
            write_block(vol, std::span(sub.data).subspan(p * bytes, bytes), last);
            sub.changed[p] = false;
        }
    }
    return write_back(vol, vol.dir_buffer, vol.dir_block_at, last);
}

// The map's sectors, with the first one, which holds the header (free count,
// directory end) and the first map entries, last. A map entry is 3 bytes and
// may straddle two sectors: an import turns free entries (first byte 0xFD) into
// a file's, so it writes the later sector first and a half-written entry keeps
// its first byte 0xFD, still free; a removal writes 0xFD into the first byte,
// so it writes the earlier sector first and a half-written entry is free at
// once. Either way a half-written entry names its old owner or no file, never a
// third one. One window stays open: the entry that straddles the header sector,
// written last, where a removal cut short can leave the entry's last byte
// cleared and so name another block of the same file; and a map of several
// sectors cut between them leaves the free count and the entries of a later
// sector disagreeing. dskport-check finds and mends both.
std::uint16_t write_map(volume& vol, bool later_sectors_first)
{
    const std::size_t bytes = vol.block_bytes();
    const auto buffer = std::span<const std::uint8_t>(vol.map);
    struct map_sector {
        std::size_t position; // of the map block
        std::uint16_t block;
        int k;
    };
    std::vector<map_sector> sectors;
    for (std::size_t p = 0; p < vol.map_block_at.size(); ++p) {
        if (vol.map_block_at[p] == no_block) continue;
        for (int k = p == 0 ? 1 : 0; k < vol.geometry.sectors_per_block; ++k)
            sectors.push_back({p, static_cast<std::uint16_t>(vol.map_block_at[p]), k});
    }
    if (later_sectors_first) std::reverse(sectors.begin(), sectors.end());
    std::uint16_t last = 0;
    for (const map_sector& m : sectors) {
        write_block_sector(vol, buffer.subspan(m.position * bytes, bytes), m.block, m.k);
        last = std::max(last, m.block);
    }
    write_block_sector(vol, buffer.first(bytes), 0, 0);
    if (vol.header_sector_due) {
        // Where the table puts logical sector 0 elsewhere, opening still reads the
        // header from the first physical sector.
        const sector_address& first = vol.sector_table.front();
        if (first.cylinder != 0 || first.side != 0 || first.sector != 0) write_header_sector(vol);
        vol.header_sector_due = false;
    }
    return last;
}

} // namespace

void flush_volume(volume& vol, write_order order, std::int32_t data_block)
{
    if (data_block != no_block) flush_drive(vol, static_cast<std::uint16_t>(data_block));
    std::uint16_t last = 0;
    if (order == write_order::directory_then_map) {
        write_directories(vol, 0);
        last = write_map(vol, true);
    } else {
        write_map(vol, false);
        last = write_directories(vol, 0);
    }
    flush_drive(vol, last);
}

} // namespace dskport
