#include "mdv/writes.hpp"

#include "qlfs/entry.hpp"
#include "qlfs/fields.hpp"

#include <algorithm>
#include <string>
#include <variant>

namespace dskport::mdv {

namespace ql = dskport::format; // the 64-byte entry that every QL medium shares

namespace {

// Sector s, this many places further down the tape (sector numbers descend
// as it runs, and 0 is followed by 254).
std::uint8_t below(std::uint8_t s, std::size_t places)
{
    return static_cast<std::uint8_t>((s + format::sectors - places % format::sectors) % format::sectors);
}

// Where the QL's search for a free sector starts: the sector allocated last,
// or, when the word names none, the directory's first sector, which the
// formatter allocates last.
std::uint8_t allocation_start(const cartridge_volume& vol)
{
    if (const auto s = vol.map().last_allocated()) return *s;
    const auto dir = vol.sectors_of(format::directory_file, 0);
    return dir.empty() ? format::map_sector : dir.front();
}

[[noreturn]] void refuse(const char* why) { fail(failure_kind::refused, "Cannot write to this cartridge: %s\n", why); }

void require_directory(const cartridge_volume& vol)
{
    if (!vol.directory_problem().empty()) refuse(vol.directory_problem().c_str());
}

// The directory's sectors as they stand, block by block, as far as the map
// gives them: a change overlays them, so that bytes past the directory's
// length stay as they were.
std::vector<sector_data> directory_blocks(const cartridge_volume& vol)
{
    std::vector<sector_data> blocks(vol.mapped_blocks(format::directory_file));
    for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (auto d = vol.read_block(format::directory_file, static_cast<std::uint8_t>(b)))
            blocks[b] = *d;
        else
            blocks[b].fill(0);
    }
    return blocks;
}

std::size_t block_of_slot(std::uint8_t file) { return static_cast<std::size_t>(file) / format::entries_per_sector; }
std::size_t offset_of_slot(std::uint8_t file)
{
    return static_cast<std::size_t>(file) % format::entries_per_sector * ql::entry_bytes;
}

void put_header(sector_data& block, std::size_t offset, std::span<const std::uint8_t> header)
{
    std::copy(header.begin(), header.end(), block.begin() + static_cast<std::ptrdiff_t>(offset));
}

// A rewrite in place of block b of file n, in the sector that holds it.
sector_write rewrite(const cartridge_volume& vol, std::uint8_t file, std::size_t block, const sector_data& data)
{
    const auto b = static_cast<std::uint8_t>(block);
    return {.sector = *vol.sector_holding(file, b), .header = {file, b}, .data = data};
}

// Block b of a file whose whole bytes (header first) are `bytes`.
sector_data file_block(std::span<const std::uint8_t> bytes, std::size_t b)
{
    sector_data d{};
    const std::size_t from = b * sector_bytes;
    if (from < bytes.size())
        std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(from), std::min(sector_bytes, bytes.size() - from),
                    d.begin());
    return d;
}

header_bytes new_header(std::string_view name, const ql_file_info& info, std::uint32_t length, std::uint32_t date)
{
    header_bytes h{};
    put_be32(h, length);
    put_entry_info(h, info);
    put_be16(std::span(h).subspan(ql::entry_name_length), static_cast<std::uint16_t>(name.size()));
    std::copy(name.begin(), name.end(), h.begin() + ql::entry_name);
    put_be32(std::span(h).subspan(ql::entry_update_date), date);
    return h;
}

// The first vacant slot whose number the map gives no sector (a number that
// still owns sectors would take them over), else the slot after the last.
std::optional<std::uint8_t> choose_slot(const cartridge_volume& vol)
{
    for (std::size_t n = 1; n < vol.slots() && n <= format::last_file; ++n) {
        const auto file = static_cast<std::uint8_t>(n);
        if (!vol.is_live(file) && vol.mapped_blocks(file) == 0) return file;
    }
    if (vol.slots() > format::last_file) return std::nullopt;
    const auto file = static_cast<std::uint8_t>(vol.slots());
    if (vol.mapped_blocks(file) != 0) return std::nullopt;
    return file;
}

// A name a file may take: 1 to 36 bytes, and no other live file's (`file`
// may keep its own).
void check_name(const cartridge_volume& vol, std::string_view name, std::optional<std::uint8_t> file)
{
    if (name.empty() || name.size() > ql::max_name_bytes) refuse("a file name has 1 to 36 characters");
    const auto other = vol.find(name);
    if (other && other != file)
        refuse(formatted("a file named %.*s is already on it", static_cast<int>(name.size()), name.data()).c_str());
}

void drop_empty_steps(write_plan& plan)
{
    std::erase_if(plan.steps, [](const std::vector<sector_write>& step) { return step.empty(); });
}

std::uint8_t live_file(const cartridge_volume& vol, std::uint8_t file)
{
    require_directory(vol);
    if (!vol.is_live(file)) fail(failure_kind::unknown_number, "There is no file number %u\n", file);
    return file;
}

// The file's block 0 as it stands, which a change of its length rewrites.
sector_data block_0_of(const cartridge_volume& vol, std::uint8_t file)
{
    const std::optional<sector_data> d = vol.read_block(file, 0);
    if (!d) refuse(formatted("block 0 of file %u cannot be read", file).c_str());
    return *d;
}

// The writes that give file n the header at the start of `block0` in both
// copies: its block 0, and its slot in the directory.
std::vector<sector_write> header_writes(const cartridge_volume& vol, std::uint8_t file, const sector_data& block0)
{
    std::vector<sector_data> dir = directory_blocks(vol);
    sector_data& slot_block = dir[block_of_slot(file)];
    put_header(slot_block, offset_of_slot(file), std::span(block0).first(ql::entry_bytes));
    return {rewrite(vol, file, 0, block0), rewrite(vol, format::directory_file, block_of_slot(file), slot_block)};
}

} // namespace

sector_write map_write(const cartridge_map& map)
{
    return {.sector = format::map_sector, .header = {format::rewritten_map_file, 0}, .data = map.data()};
}

std::optional<std::vector<std::uint8_t>> place_blocks(const cartridge_map& map, const cartridge& unit,
                                                      std::uint8_t from, std::size_t count)
{
    std::vector<std::uint8_t> placed;
    std::vector<bool> taken(format::sectors, false);
    std::size_t spare = unit.spare_records(); // for free sectors that have no record yet
    std::uint8_t last = from;
    while (placed.size() < count) {
        const std::uint8_t aim = below(last, format::allocation_step);
        std::optional<std::uint8_t> found;
        for (std::size_t k = 0; k < format::sectors && !found; ++k) {
            const std::uint8_t s = below(aim, k);
            if (taken[s] || !is_free(map.entry(s))) continue;
            if (!unit.present(s)) {
                if (spare == 0) continue;
                --spare;
            }
            found = s;
        }
        if (!found) return std::nullopt;
        taken[*found] = true;
        placed.push_back(*found);
        last = *found;
    }
    return placed;
}

namespace {

// What an import takes: its slot, its blocks, and what the directory needs.
struct import_shape {
    std::uint8_t slot = 0;
    std::uint32_t length = 0; // the file's, its header included
    std::size_t blocks = 0;
    std::uint32_t dir_length = 0; // the directory's after the import
    std::size_t dir_block = 0;    // the directory block of the slot
    bool new_dir_block = false;   // which the map does not give the directory yet
    std::size_t sectors() const { return blocks + (new_dir_block ? 1 : 0); }
};

// The shape of an import of `data_length` bytes, or why there is none.
std::variant<import_shape, std::string> shape_of_import(const cartridge_volume& vol, std::uint64_t data_length)
{
    if (!vol.directory_problem().empty()) return vol.directory_problem();
    const std::optional<std::uint8_t> slot = choose_slot(vol);
    if (!slot) return std::string("it holds as many files as a cartridge can");
    if (data_length > format::max_blocks * sector_bytes - ql::file_header_bytes)
        return std::string("a file on a cartridge has at most 256 blocks of 512 bytes, its header included");
    import_shape shape;
    shape.slot = *slot;
    shape.length = static_cast<std::uint32_t>(data_length + ql::file_header_bytes);
    shape.blocks = blocks_for_length(shape.length);
    // A slot past the directory's end makes it one entry longer, and one
    // block longer when the slot starts a block that the map does not give it.
    shape.dir_length = std::max(vol.directory_length(), static_cast<std::uint32_t>((*slot + 1) * ql::entry_bytes));
    shape.dir_block = block_of_slot(*slot);
    shape.new_dir_block = shape.dir_block >= vol.mapped_blocks(format::directory_file);
    if (!shape.new_dir_block &&
        vol.state_of(format::directory_file, static_cast<std::uint8_t>(shape.dir_block)) != block_state::readable)
        return formatted("the directory's block %zu cannot be read", shape.dir_block);
    return shape;
}

} // namespace

bool has_room(const cartridge_volume& vol, std::uint64_t data_length)
{
    const auto shape = shape_of_import(vol, data_length);
    return std::holds_alternative<import_shape>(shape) &&
           place_blocks(vol.map(), vol.unit(), allocation_start(vol), std::get<import_shape>(shape).sectors());
}

write_plan plan_import(const cartridge_volume& vol, std::string_view name, const ql_file_info& info,
                       std::span<const std::uint8_t> data, std::uint32_t update_date)
{
    require_directory(vol);
    check_name(vol, name, std::nullopt);
    const auto shaped = shape_of_import(vol, data.size());
    if (const auto* why = std::get_if<std::string>(&shaped)) refuse(why->c_str());
    const import_shape& shape = std::get<import_shape>(shaped);
    const std::uint8_t n = shape.slot;
    const std::uint32_t length = shape.length;
    const std::size_t blocks = shape.blocks;
    const std::uint32_t dir_length = shape.dir_length;
    const bool dir_grows = dir_length != vol.directory_length();
    const std::size_t dir_block = shape.dir_block;
    const bool new_dir_block = shape.new_dir_block;

    const std::size_t wanted = shape.sectors();
    const auto sectors = place_blocks(vol.map(), vol.unit(), allocation_start(vol), wanted);
    if (!sectors)
        fail(failure_kind::no_room, "The cartridge is full: the file needs %zu sectors, %zu are free\n", wanted,
             vol.map().free_sectors());

    std::vector<std::uint8_t> bytes(length, 0);
    const header_bytes header = new_header(name, info, length, update_date);
    std::copy(header.begin(), header.end(), bytes.begin());
    std::copy(data.begin(), data.end(), bytes.begin() + ql::file_header_bytes);

    write_plan plan;
    plan.file = n;
    plan.steps.resize(4);
    cartridge_map map = vol.map();
    // Step 1, what nothing points at yet: the file's blocks, and a new
    // directory block with the entry in it.
    for (std::size_t b = 0; b < blocks; ++b) {
        plan.steps[0].push_back(
            {.sector = (*sectors)[b], .header = {n, static_cast<std::uint8_t>(b)}, .data = file_block(bytes, b)});
        map.set((*sectors)[b], {n, static_cast<std::uint8_t>(b)});
    }
    std::vector<sector_data> dir = directory_blocks(vol);
    if (new_dir_block) {
        dir.resize(dir_block + 1, sector_data{});
        put_header(dir[dir_block], offset_of_slot(n), header);
        plan.steps[0].push_back({.sector = sectors->back(),
                                 .header = {format::directory_file, static_cast<std::uint8_t>(dir_block)},
                                 .data = dir[dir_block]});
        map.set(sectors->back(), {format::directory_file, static_cast<std::uint8_t>(dir_block)});
    }
    map.set_last_allocated(sectors->back());
    // Step 2: the map gives them; step 3: the entry covers them; step 4: the
    // directory's length covers the entry, which must be on the tape first:
    // a slot past the old end may hold anything until then.
    plan.steps[1].push_back(map_write(map));
    if (!new_dir_block) put_header(dir[dir_block], offset_of_slot(n), header);
    if (dir_grows) put_be32(dir[0], dir_length);
    if (!new_dir_block) plan.steps[2].push_back(rewrite(vol, format::directory_file, dir_block, dir[dir_block]));
    if (dir_grows && dir_block != 0) plan.steps[3].push_back(rewrite(vol, format::directory_file, 0, dir[0]));
    drop_empty_steps(plan);
    return plan;
}

write_plan plan_remove(const cartridge_volume& vol, std::uint8_t file)
{
    const std::uint8_t n = live_file(vol, file);
    write_plan plan;
    plan.file = n;
    // Step 1: the slot cleared as a QL clears it, its first 16 bytes; step 2:
    // the map frees every sector of the file, now that nothing points at them.
    std::vector<sector_data> dir = directory_blocks(vol);
    sector_data& slot_block = dir[block_of_slot(n)];
    std::fill_n(slot_block.begin() + static_cast<std::ptrdiff_t>(offset_of_slot(n)), ql::entry_cleared_bytes, 0);
    plan.steps.push_back({rewrite(vol, format::directory_file, block_of_slot(n), slot_block)});
    cartridge_map map = vol.map();
    for (std::size_t s = 0; s < format::sectors; ++s)
        if (map.entry(static_cast<std::uint8_t>(s)).file == n)
            map.set(static_cast<std::uint8_t>(s), {format::free_file, 0});
    plan.steps.push_back({map_write(map)});
    return plan;
}

write_plan plan_truncate(const cartridge_volume& vol, std::uint8_t file, std::uint32_t data_length)
{
    const std::uint8_t n = live_file(vol, file);
    sector_data block0 = block_0_of(vol, n);
    const std::uint32_t old_length = get_be32(block0);
    const std::uint64_t length = std::uint64_t{data_length} + ql::file_header_bytes;
    if (length > old_length) refuse("a file is cut to a length no longer than its own");
    put_be32(block0, static_cast<std::uint32_t>(length));

    write_plan plan;
    plan.file = n;
    // Step 1: both header copies say the new length (any order: each says a
    // length that the map covers); step 2: the map frees the blocks past it.
    plan.steps.push_back(header_writes(vol, n, block0));
    cartridge_map map = vol.map();
    const std::size_t kept = blocks_for_length(static_cast<std::uint32_t>(length));
    for (std::size_t s = 0; s < format::sectors; ++s) {
        const map_entry e = map.entry(static_cast<std::uint8_t>(s));
        if (e.file == n && e.block >= kept) map.set(static_cast<std::uint8_t>(s), {format::free_file, 0});
    }
    if (map.data() != vol.map().data()) plan.steps.push_back({map_write(map)});
    return plan;
}

write_plan plan_append(const cartridge_volume& vol, std::uint8_t file, std::span<const std::uint8_t> more)
{
    const std::uint8_t n = live_file(vol, file);
    sector_data block0 = block_0_of(vol, n);
    const std::uint32_t old_length = std::max<std::uint32_t>(get_be32(block0), ql::file_header_bytes);
    const std::uint64_t length = std::uint64_t{old_length} + more.size();
    if (length > format::max_blocks * sector_bytes)
        refuse("a file on a cartridge has at most 256 blocks of 512 bytes, its header included");
    const std::size_t old_blocks = blocks_for_length(old_length);
    const std::size_t blocks = blocks_for_length(static_cast<std::uint32_t>(length));

    // The blocks that change: the old last one (its tail), and the new ones.
    std::vector<sector_data> data;
    const std::size_t last = (old_length - 1) / sector_bytes;
    for (std::size_t b = last; b < blocks; ++b) {
        sector_data d{};
        if (b == 0)
            d = block0;
        else if (b == last) {
            const auto old = vol.read_block(n, static_cast<std::uint8_t>(b));
            if (!old) refuse(formatted("block %zu of file %u cannot be read", b, n).c_str());
            d = *old;
        }
        const std::size_t start = b * sector_bytes;
        for (std::size_t k = std::max<std::size_t>(start, old_length);
             k < std::min<std::size_t>(start + sector_bytes, length); ++k)
            d[k - start] = more[k - old_length];
        data.push_back(d);
    }
    put_be32(last == 0 ? data.front() : block0, static_cast<std::uint32_t>(length));

    // Blocks past the old end that the map gives the file already (kept from
    // a longer past) are written in place; the others take free sectors.
    std::vector<std::size_t> unplaced;
    for (std::size_t b = old_blocks; b < blocks; ++b) {
        const auto block = static_cast<std::uint8_t>(b);
        if (vol.sectors_of(n, block).empty())
            unplaced.push_back(b);
        else if (!vol.sector_holding(n, block))
            refuse(formatted("block %zu of file %u, past its end, cannot be read", b, n).c_str());
    }
    const auto sectors = place_blocks(vol.map(), vol.unit(), allocation_start(vol), unplaced.size());
    if (!sectors)
        fail(failure_kind::no_room, "The cartridge is full: the file needs %zu more sectors, %zu are free\n",
             unplaced.size(), vol.map().free_sectors());

    write_plan plan;
    plan.file = n;
    plan.steps.resize(4);
    cartridge_map map = vol.map();
    // Step 1: the new blocks in free sectors; step 2: the map gives them.
    for (std::size_t k = 0; k < unplaced.size(); ++k) {
        const auto b = static_cast<std::uint8_t>(unplaced[k]);
        plan.steps[0].push_back({.sector = (*sectors)[k], .header = {n, b}, .data = data[unplaced[k] - last]});
        map.set((*sectors)[k], {n, b});
    }
    if (!unplaced.empty()) {
        map.set_last_allocated(sectors->back());
        plan.steps[1].push_back(map_write(map));
    }
    // Step 3: the old last block's tail and the blocks kept from before,
    // past the length that still stands; step 4: the length in both header
    // copies, once every byte it covers is on the tape.
    for (std::size_t b = std::max<std::size_t>(last, 1); b < blocks; ++b) {
        const auto block = static_cast<std::uint8_t>(b);
        if (std::find(unplaced.begin(), unplaced.end(), b) != unplaced.end()) continue;
        plan.steps[2].push_back(rewrite(vol, n, block, data[b - last]));
    }
    plan.steps[3] = header_writes(vol, n, last == 0 ? data.front() : block0);
    drop_empty_steps(plan);
    return plan;
}

write_plan plan_change_header(const cartridge_volume& vol, std::uint8_t file, const header_edit& edit)
{
    const std::uint8_t n = live_file(vol, file);
    sector_data block0 = block_0_of(vol, n);
    const std::uint32_t length = get_be32(block0);
    edit(std::span(block0).first(ql::entry_bytes));
    // The length stays what the blocks hold.
    put_be32(block0, length);
    const std::uint16_t name_length = entry_name_length(block0);
    if (name_length > ql::max_name_bytes) refuse("a file name has 1 to 36 characters");
    const auto name = std::span(block0).subspan(ql::entry_name, name_length);
    check_name(vol, std::string(name.begin(), name.end()), n);
    // One step: each copy alone says a header that the file's blocks hold.
    write_plan plan;
    plan.file = n;
    plan.steps.push_back(header_writes(vol, n, block0));
    return plan;
}

write_plan plan_rename(const cartridge_volume& vol, std::uint8_t file, std::string_view name)
{
    check_name(vol, name, file);
    return plan_change_header(vol, file, [&](std::span<std::uint8_t> header) {
        put_be16(header.subspan(ql::entry_name_length), static_cast<std::uint16_t>(name.size()));
        std::fill_n(header.begin() + ql::entry_name, ql::max_name_bytes, 0);
        std::copy(name.begin(), name.end(), header.begin() + ql::entry_name);
    });
}

void apply(cartridge& unit, const write_plan& plan)
{
    for (const auto& step : plan.steps) {
        for (const sector_write& w : step) {
            const std::uint8_t status = unit.write_sector(w.sector, w.header, w.data);
            if (status == status_write_protected)
                fail(failure_kind::write_protected, "The cartridge is write protected\n");
            if (status != status_ok)
                fail_at(failure_kind::unwritable_block, w.sector, "Cannot write sector %u of the cartridge\n",
                        w.sector);
        }
        if (unit.flush() != status_ok) fail(failure_kind::unwritable_block, "Cannot write the cartridge\n");
    }
}

} // namespace dskport::mdv
