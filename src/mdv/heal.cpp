// The healing of a cartridge: each kind on its own, in place, in the order
// that keeps every stop sound (a rewrite of a record with the data it holds
// changes nothing that points anywhere; an entry goes onto the tape before a
// directory length covers it).

#include "mdv/check.hpp"

#include "mdv/writes.hpp"
#include "qlfs/entry.hpp"
#include "qlfs/fields.hpp"

#include <algorithm>
#include <memory>

namespace dskport::mdv {

namespace ql = dskport::format; // the 64-byte entry that every QL medium shares

namespace {

void write_or_fail(cartridge& unit, std::uint8_t sector, record_header header,
                   std::span<const std::uint8_t, sector_bytes> data)
{
    apply(unit, write_plan{.steps = {{sector_write{.sector = sector, .header = header, .data = [&] {
                                                       sector_data d{};
                                                       std::copy(data.begin(), data.end(), d.begin());
                                                       return d;
                                                   }()}}}});
}

// The sectors from `first` to before `end` whose checksums fail where their
// map entry and record header agree, rewritten with the data they hold.
std::vector<std::uint8_t> heal_checksums_of(cartridge& unit, std::size_t first, std::size_t end)
{
    std::vector<std::uint8_t> healed;
    const auto map_data = unit.data_as_it_stands(format::map_sector);
    const auto map_header = unit.header(format::map_sector);
    if (!map_data || (*map_data)[0] != format::map_file || !map_header || !is_map_header(*map_header)) return healed;
    const cartridge_map map(*map_data);
    for (std::size_t s = first; s < end; ++s) {
        const auto sector = static_cast<std::uint8_t>(s);
        const stored_record* r = unit.record_of(sector);
        if (r == nullptr || (r->sector_header.holds() && r->record_header_sum.holds() && r->data.holds())) continue;
        const bool agrees = sector == format::map_sector
                                ? is_map_header(r->header)
                                : is_in_use(map.entry(sector)) && map.entry(sector) == r->header;
        if (!agrees) continue;
        healed.push_back(sector);
    }
    // The data is copied out first: each write changes the container's bytes.
    std::vector<std::pair<record_header, sector_data>> kept;
    for (const std::uint8_t s : healed) {
        sector_data d{};
        const auto data = *unit.data_as_it_stands(s);
        std::copy(data.begin(), data.end(), d.begin());
        kept.emplace_back(*unit.header(s), d);
    }
    write_plan plan{.steps = {{}}};
    for (std::size_t k = 0; k < healed.size(); ++k)
        plan.steps[0].push_back({.sector = healed[k], .header = kept[k].first, .data = kept[k].second});
    if (!healed.empty()) apply(unit, plan);
    return healed;
}

} // namespace

std::vector<std::uint8_t> heal_checksums(cartridge& unit)
{
    // The map's sector first, alone: the copies of a sector recorded twice
    // are chosen by the map, and those chosen decide what else is healed.
    std::vector<std::uint8_t> healed = heal_checksums_of(unit, format::map_sector, format::map_sector + 1);
    unit.reindex();
    for (const std::uint8_t s : heal_checksums_of(unit, format::map_sector + 1, format::sectors)) healed.push_back(s);
    unit.reindex();
    return healed;
}

bool heal_map_record_header(cartridge& unit)
{
    const stored_record* r = unit.record_of(format::map_sector);
    const auto data = unit.data_as_it_stands(format::map_sector);
    if (r == nullptr || !r->data.holds() || (*data)[0] != format::map_file || is_map_header(r->header)) return false;
    write_or_fail(unit, format::map_sector, {format::rewritten_map_file, 0}, *data);
    unit.reindex();
    return true;
}

std::vector<std::size_t> heal_duplicates(cartridge& unit)
{
    std::vector<std::size_t> cleared;
    const std::vector<duplicate_sector> duplicates = unit.duplicates();
    for (const duplicate_sector& d : duplicates) {
        const stored_record* r = unit.record_of(d.sector);
        if (unit.state(d.sector) != sector_state::readable || !unit.agrees_with_map(d.sector) ||
            !r->sector_header.holds() || !r->record_header_sum.holds())
            continue;
        for (const std::size_t p : d.positions) {
            if (p == d.chosen) continue;
            if (unit.clear_record(p) != status_ok)
                fail(failure_kind::unwritable_block, "Cannot write record %zu of the cartridge\n", p);
            cleared.push_back(p);
        }
    }
    if (!cleared.empty() && unit.flush() != status_ok)
        fail(failure_kind::unwritable_block, "Cannot write the cartridge\n");
    unit.reindex();
    return cleared;
}

std::vector<std::uint8_t> heal_entries(cartridge& unit)
{
    std::vector<std::uint8_t> healed;
    const auto vol = volume_if_any(unit);
    if (!vol || !vol->directory_problem().empty()) return healed;

    // The directory's blocks as they stand, overlaid with each entry made
    // again, and the length that covers them.
    std::vector<sector_data> dir(vol->mapped_blocks(format::directory_file));
    std::vector<bool> changed(dir.size(), false);
    for (std::size_t b = 0; b < dir.size(); ++b)
        if (auto d = vol->read_block(format::directory_file, static_cast<std::uint8_t>(b))) dir[b] = *d;
    std::uint32_t length = vol->directory_length();

    for (std::size_t n = format::first_file; n <= format::last_file; ++n) {
        const auto file = static_cast<std::uint8_t>(n);
        const auto own = vol->own_header(file);
        if (!own) continue;
        const std::size_t block = n / format::entries_per_sector;
        const std::size_t offset = n % format::entries_per_sector * ql::entry_bytes;
        // Copies that differ in type or dataspace alone are what a QL leaves
        // (the entry often says 0 and 0 for a program); two lengths, or no
        // entry, are what a stopped write leaves.
        if (vol->is_live(file) && entry_length(*own) == entry_length(*vol->entry(file))) continue;
        // The own header is taken only when its file is held whole.
        const std::uint32_t file_length = entry_length(*own);
        const std::uint16_t name_length = entry_name_length(*own);
        if (file_length < ql::file_header_bytes || name_length == 0 || name_length > ql::max_name_bytes) continue;
        bool whole = true;
        for (std::size_t b = 0; b < blocks_for_length(file_length); ++b)
            whole = whole && vol->state_of(file, static_cast<std::uint8_t>(b)) == block_state::readable;
        if (!whole) continue;
        if (!vol->is_live(file)) {
            const auto name = std::span(*own).subspan(ql::entry_name, name_length);
            // A slot past the end only as the next one, so that the length
            // never comes to cover a stale slot between.
            if (vol->find(std::string(name.begin(), name.end())) || block >= dir.size() ||
                n > length / ql::entry_bytes ||
                vol->state_of(format::directory_file, static_cast<std::uint8_t>(block)) != block_state::readable)
                continue;
        }
        std::copy(own->begin(), own->end(), dir[block].begin() + static_cast<std::ptrdiff_t>(offset));
        changed[block] = true;
        length = std::max<std::uint32_t>(length, static_cast<std::uint32_t>((n + 1) * ql::entry_bytes));
        healed.push_back(file);
    }
    if (healed.empty()) return healed;

    // Step 1 the entries, step 2 the length that covers those past the end.
    write_plan plan{.steps = {{}, {}}};
    for (std::size_t b = 0; b < dir.size(); ++b)
        if (changed[b] && !(b == 0 && length != vol->directory_length()))
            plan.steps[0].push_back(
                {.sector = *vol->sector_holding(format::directory_file, static_cast<std::uint8_t>(b)),
                 .header = {format::directory_file, static_cast<std::uint8_t>(b)},
                 .data = dir[b]});
    if (length != vol->directory_length()) {
        put_be32(dir[0], length);
        plan.steps[1].push_back({.sector = *vol->sector_holding(format::directory_file, 0),
                                 .header = {format::directory_file, 0},
                                 .data = dir[0]});
    }
    std::erase_if(plan.steps, [](const auto& step) { return step.empty(); });
    apply(unit, plan);
    return healed;
}

bool heal_last_allocated(cartridge& unit)
{
    const auto vol = volume_if_any(unit);
    if (!vol || vol->map().last_allocated()) return false;
    const auto dir = vol->sectors_of(format::directory_file, 0);
    if (dir.empty()) return false;
    cartridge_map map = vol->map();
    map.set_last_allocated(dir.front());
    apply(unit, write_plan{.steps = {{map_write(map)}}});
    return true;
}

healing heal_cartridge(cartridge& unit)
{
    healing h;
    h.map_record_header = heal_map_record_header(unit);
    h.unverified_sectors = heal_checksums(unit);
    h.cleared_records = heal_duplicates(unit);
    h.entries = heal_entries(unit);
    h.last_allocated = heal_last_allocated(unit);
    return h;
}

} // namespace dskport::mdv
