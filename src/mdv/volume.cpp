/*
 * Builds a read-only picture of a cartridge's file system: the constructor takes sector 0 as the
 * map, turns it round into an index from file and block to sectors, and loads the directory
 * through that index. Block reads look up candidate sectors in the index, then ask the unit
 * whether the record there agrees and is readable. Map, index and directory are copies made at
 * construction, so a later write to the unit shows up in them only in a new volume. The unit is
 * held by reference and must outlive the volume.
 */
#include "mdv/volume.hpp"

#include "qlfs/entry.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/names.hpp"

#include <algorithm>

namespace dskport::mdv {

namespace ql = dskport::format; // the 64-byte entry that every QL medium shares

cartridge_map::cartridge_map(std::span<const std::uint8_t, sector_bytes> data)
{
    std::copy(data.begin(), data.end(), data_.begin());
}

// The sector is not range-checked: it must be below format::sectors, or the bytes picked are not a
// map entry.
map_entry cartridge_map::entry(std::uint8_t sector) const
{
    const std::size_t at = static_cast<std::size_t>(sector) * format::map_entry_bytes;
    return {data_[at + format::map_entry_file], data_[at + format::map_entry_block]};
}

void cartridge_map::set(std::uint8_t sector, map_entry e)
{
    const std::size_t at = static_cast<std::size_t>(sector) * format::map_entry_bytes;
    data_[at + format::map_entry_file] = e.file;
    data_[at + format::map_entry_block] = e.block;
}

std::uint16_t cartridge_map::last_allocated_word() const
{
    return get_be16(std::span(data_).subspan(format::last_allocated));
}

void cartridge_map::set_last_allocated(std::uint8_t sector)
{
    // The word holds twice the sector number, high byte first: sector 254 is stored as 508, the
    // bytes 0x01 0xFC.
    put_be16(std::span(data_).subspan(format::last_allocated), static_cast<std::uint16_t>(2 * sector));
}

std::optional<std::uint8_t> cartridge_map::last_allocated() const
{
    const std::uint16_t word = last_allocated_word();
    // 508 gives sector 254, while 7 (odd) and 510 (sector 255, one too many) name none.
    if (word % 2 != 0 || word / 2 >= format::sectors) return std::nullopt;
    return static_cast<std::uint8_t>(word / 2);
}

// Counts by the map alone. A free entry may belong to a sector without a record, so place_blocks
// can run out of sectors while this count still looks large enough.
std::size_t cartridge_map::free_sectors() const
{
    std::size_t n = 0;
    for (std::size_t s = 0; s < format::sectors; ++s)
        if (is_free(entry(static_cast<std::uint8_t>(s)))) ++n;
    return n;
}

// File 0, the directory, passes too. The volume relies on this test before it indexes blocks_.
bool is_file_number(std::uint8_t file) { return file <= format::last_file; }
bool is_free(map_entry e) { return e.file == format::free_file; }
bool is_in_use(map_entry e) { return is_file_number(e.file) || e.file == format::map_file; }

std::unique_ptr<cartridge_volume> volume_if_any(const cartridge& unit)
{
    try {
        return std::make_unique<cartridge_volume>(unit);
    } catch (const failure&) {
        // Every failure of the constructor ends here, an unreadable sector 0 included; other
        // exceptions, such as std::bad_alloc, pass through.
        return nullptr;
    }
}

std::size_t blocks_for_length(std::uint32_t length)
{
    // The lower bound keeps block 0, where the file's header lives, even for a length of 0.
    return std::clamp<std::size_t>(blocks_needed(length, sector_bytes), 1, format::max_blocks);
}

cartridge_volume::cartridge_volume(const cartridge& unit) : unit_(unit), blocks_(format::last_file + 1)
{
    sector_data zero{};
    switch (unit_.read_sector(format::map_sector, zero)) {
    case status_ok: break;
    case status_sector_not_found: fail(failure_kind::not_a_ql_disk, "Not a QL cartridge: it has no sector 0\n");
    default: fail(failure_kind::not_a_ql_disk, "Not a QL cartridge: its map, sector 0, cannot be read\n");
    }
    // Only the data is tested, not the record header, which differs between a formatted map and a
    // rewritten one.
    if (zero[0] != format::map_file)
        fail(failure_kind::not_a_ql_disk, "Not a QL cartridge: sector 0 holds no map (its first byte is 0x%02X)\n",
             zero[0]);
    map_ = cartridge_map(zero);
    for (std::size_t s = 0; s < format::sectors; ++s) {
        const map_entry e = map_.entry(static_cast<std::uint8_t>(s));
        if (!is_file_number(e.file)) continue;
        auto& blocks = blocks_[e.file];
        // Block numbers may have gaps: if the map names only blocks 0 and 5, the list grows to 6
        // and blocks 1 to 4 stay empty, which reads as not mapped.
        if (blocks.size() <= e.block) blocks.resize(static_cast<std::size_t>(e.block) + 1);
        blocks[e.block].push_back(static_cast<std::uint8_t>(s));
    }
    // Must follow the loop, since it finds the directory's sectors through the index. Its problems
    // are recorded, not thrown, so the map stays usable.
    load_directory();
}

std::span<const std::uint8_t> cartridge_volume::sectors_of(std::uint8_t file, std::uint8_t block) const
{
    if (!is_file_number(file) || block >= blocks_[file].size()) return {};
    return blocks_[file][block];
}

std::size_t cartridge_volume::mapped_blocks(std::uint8_t file) const
{
    return is_file_number(file) ? blocks_[file].size() : 0;
}

block_state cartridge_volume::state_of(std::uint8_t file, std::uint8_t block) const
{
    const auto sectors = sectors_of(file, block);
    if (sectors.empty()) return block_state::not_mapped;
    // Of a block named twice, the best that one of its sectors gives.
    block_state best = block_state::absent;
    for (const std::uint8_t s : sectors) {
        if (!unit_.present(s)) continue;
        if (unit_.header(s) != map_entry{file, block}) {
            // Replaces only absent, so that a sector found unreadable earlier is not hidden by a
            // later one that holds another record.
            if (best == block_state::absent) best = block_state::other_record;
            continue;
        }
        if (unit_.state(s) == sector_state::readable) return block_state::readable;
        best = block_state::unreadable;
    }
    return best;
}

std::optional<std::uint8_t> cartridge_volume::sector_holding(std::uint8_t file, std::uint8_t block) const
{
    for (const std::uint8_t s : sectors_of(file, block))
        if (unit_.header(s) == map_entry{file, block} && unit_.state(s) == sector_state::readable) return s;
    return std::nullopt;
}

std::optional<sector_data> cartridge_volume::read_block(std::uint8_t file, std::uint8_t block) const
{
    const std::optional<std::uint8_t> s = sector_holding(file, block);
    if (!s) return std::nullopt;
    sector_data d{};
    if (unit_.read_sector(*s, d) != status_ok) return std::nullopt;
    return d;
}

// An early return leaves directory_ empty, so slots() is 0 and no file has an entry. A block that
// fails later in the loop sets the problem too, but keeps the rest of the directory.
void cartridge_volume::load_directory()
{
    const auto first = sectors_of(format::directory_file, 0);
    if (first.empty()) {
        directory_problem_ = "the map gives the directory no sector";
        return;
    }
    const std::optional<sector_data> block0 = read_block(format::directory_file, 0);
    if (!block0) {
        directory_problem_ = formatted("the directory's block 0 (sector %u) cannot be read", first.front());
        return;
    }
    const std::uint32_t length = get_be32(*block0);
    // The first test also catches 0, which the remainder alone would let through. A length of 64
    // is valid: a header and no slots.
    if (length < ql::entry_bytes || length % ql::entry_bytes != 0) {
        directory_problem_ =
            formatted("the directory's length %u (0x%08X) is no whole number of 64-byte entries", length, length);
        return;
    }
    // Checked against the map before anything is allocated by it.
    const std::size_t needed = blocks_needed(length, sector_bytes);
    if (needed > mapped_blocks(format::directory_file)) {
        directory_problem_ = formatted("the directory's length %u (0x%08X) needs %zu sectors; the map gives it %zu",
                                       length, length, needed, mapped_blocks(format::directory_file));
        return;
    }
    directory_.assign(length, 0);
    for (std::size_t b = 0; b < needed; ++b) {
        const std::optional<sector_data> d = read_block(format::directory_file, static_cast<std::uint8_t>(b));
        const std::size_t at = b * sector_bytes;
        // The last block may be covered in part: with a length of 576, block 1 gives 64 bytes.
        const std::size_t n = std::min(sector_bytes, directory_.size() - at);
        if (d) {
            std::copy_n(d->begin(), n, directory_.begin() + static_cast<std::ptrdiff_t>(at));
            continue;
        }
        unread_directory_blocks_.push_back(static_cast<std::uint8_t>(b));
        // Keeps the first problem only; the list above names each lost block. Slots in a lost
        // block are zeros and so count as not live.
        if (directory_problem_.empty()) directory_problem_ = formatted("the directory's block %zu cannot be read", b);
    }
}

std::optional<std::span<const std::uint8_t, ql::entry_bytes>> cartridge_volume::entry(std::uint8_t file) const
{
    // The first 64 bytes are the directory's own header, so number 0 has no slot.
    if (file == format::directory_file || file >= slots()) return std::nullopt;
    return std::span(directory_).subspan(static_cast<std::size_t>(file) * ql::entry_bytes).first<ql::entry_bytes>();
}

bool cartridge_volume::is_live(std::uint8_t file) const
{
    const auto e = entry(file);
    return e && entry_length(*e) != 0;
}

std::vector<std::uint8_t> cartridge_volume::live_files() const
{
    std::vector<std::uint8_t> live;
    // A directory of 256 blocks would have 2,048 slots, more than a file number can count; the
    // second bound stops before the cast could wrap.
    for (std::size_t n = 1; n < slots() && n <= format::last_file; ++n)
        if (is_live(static_cast<std::uint8_t>(n))) live.push_back(static_cast<std::uint8_t>(n));
    return live;
}

std::span<const std::uint8_t> cartridge_volume::name_of(std::uint8_t file) const
{
    const auto e = entry(file);
    if (!e) return {};
    const std::size_t n = std::min<std::size_t>(entry_name_length(*e), ql::max_name_bytes);
    // The span points into directory_ and is valid only as long as the volume is.
    return e->subspan(ql::entry_name, n);
}

std::optional<header_bytes> cartridge_volume::own_header(std::uint8_t file) const
{
    const std::optional<sector_data> block0 = read_block(file, 0);
    if (!block0) return std::nullopt;
    header_bytes h{};
    std::copy_n(block0->begin(), h.size(), h.begin());
    return h;
}

std::optional<header_bytes> cartridge_volume::file_header(std::uint8_t file) const
{
    // For file 0 there is nothing to fall back on, as entry() gives it no slot.
    if (auto own = own_header(file)) return own;
    const auto e = entry(file);
    if (!e) return std::nullopt;
    header_bytes h{};
    std::copy(e->begin(), e->end(), h.begin());
    return h;
}

file_bytes cartridge_volume::read_file(std::uint8_t file) const
{
    file_bytes out;
    const std::optional<header_bytes> header = file_header(file);
    if (!header) {
        out.lost_blocks.push_back(0);
        return out;
    }
    // The cap of 131,072 bytes keeps the block numbers below within 0 to 255, whatever length a
    // damaged header claims.
    const std::uint32_t length = std::min<std::uint32_t>(entry_length(*header), format::max_blocks * sector_bytes);
    if (length <= ql::file_header_bytes) return out;
    out.data.assign(length - ql::file_header_bytes, 0);
    const std::size_t blocks = blocks_for_length(length);
    for (std::size_t b = 0; b < blocks; ++b) {
        const std::optional<sector_data> d = read_block(file, static_cast<std::uint8_t>(b));
        if (!d) {
            out.lost_blocks.push_back(static_cast<std::uint8_t>(b));
            // The gap keeps its zeros, so later blocks still land at their right offsets.
            continue;
        }
        // Bytes b·512 to (b+1)·512 of the file, less its header.
        const std::size_t from = std::max(b * sector_bytes, ql::file_header_bytes);
        const std::size_t to = std::min<std::size_t>((b + 1) * sector_bytes, length);
        // With a length of 600, block 0 gives its bytes 64 to 511 to output 0 to 447, and block 1
        // its bytes 0 to 87 to output 448 to 535.
        std::copy(d->begin() + static_cast<std::ptrdiff_t>(from - b * sector_bytes),
                  d->begin() + static_cast<std::ptrdiff_t>(to - b * sector_bytes),
                  out.data.begin() + static_cast<std::ptrdiff_t>(from - ql::file_header_bytes));
    }
    return out;
}

std::optional<std::uint8_t> cartridge_volume::find(std::string_view name) const
{
    // Compares the names in the directory entries, not those in the files' own headers; of two
    // equal names the lower file number wins.
    for (const std::uint8_t n : live_files())
        if (same_name_but_case(name_of(n), name)) return n;
    return std::nullopt;
}

} // namespace dskport::mdv
