/*
 * Keeps a whole cartridge container in memory and answers for its sectors, though records may lie
 * in any order, be missing or occur twice. The constructor loads the bytes and indexes the used
 * records, choosing one copy to stand for each recorded sector; lookups, checks and reads then go
 * through that choice. Writes and clearings go to the backing first and reach the memory copy only
 * on success. The choices are indexes into the list of records, so whenever that list is rebuilt
 * they must be rebuilt with it.
 */
#include "mdv/cartridge.hpp"

#include "console/failure.hpp"

#include <algorithm>

namespace dskport::mdv {

// The signed distance from one sector to another by the shorter way round the loop, negative when
// the numbers fall. With 255 sectors, 0 to 254 differs by 254, which is over 127, so it becomes
// -1; 254 to 0 becomes 1.
int loop_step(std::uint8_t from, std::uint8_t to)
{
    int d = static_cast<int>(to) - static_cast<int>(from);
    if (d > static_cast<int>(format::sectors) / 2) d -= static_cast<int>(format::sectors);
    if (d < -static_cast<int>(format::sectors) / 2) d += static_cast<int>(format::sectors);
    return d;
}

std::optional<record_header> map_entry_in(std::span<const std::uint8_t, sector_bytes> map, std::uint8_t sector)
{
    // The first byte is the file number of the map's own entry for sector 0, so data that does not
    // begin with it is not taken as a map and yields no entry.
    if (map[0] != format::map_file || sector >= format::sectors) return std::nullopt;
    const std::size_t at = static_cast<std::size_t>(sector) * format::map_entry_bytes;
    return record_header{map[at + format::map_entry_file], map[at + format::map_entry_block]};
}

namespace {

// Covers the two header checksums only; the data's checksum is judged apart, since a sound header
// can precede damaged data.
bool headers_hold(const stored_record& r) { return r.sector_header.holds() && r.record_header_sum.holds(); }

} // namespace

cartridge::cartridge(container_backing& backing) : backing_(backing)
{
    const std::uint8_t status = backing_.read_all(bytes_);
    if (status != status_ok) fail(failure_kind::unreadable_block, "Cannot read the cartridge image\n");
    // The exact size is settled before indexing, because record_at cuts out records by position
    // without a bounds check of its own.
    if (bytes_.size() != format::container_bytes)
        fail(failure_kind::not_a_ql_disk, "Not a cartridge image: %zu bytes, where a .mdv container has %zu\n",
             bytes_.size(), format::container_bytes);
    index_records();
}

// A view into bytes_, not a copy: it shows later writes. The position must be below
// format::records.
record_view cartridge::record_at(std::size_t position) const
{
    return std::span(bytes_).subspan(position * format::record_bytes).first<format::record_bytes>();
}

// Rebuilds records_, chosen_ and duplicates_ from bytes_ alone, so bytes_ must be up to date
// before the call.
void cartridge::index_records()
{
    records_.clear();
    duplicates_.clear();
    chosen_.fill(std::nullopt);
    // For each sector, indexes into records_ and not container positions. The two differ once an
    // unused record is skipped: if position 0 is unused, the record at position 1 has index 0.
    std::array<std::vector<std::size_t>, format::sectors> copies;
    for (std::size_t p = 0; p < format::records; ++p) {
        const record_view r = record_at(p);
        if (!is_used(r)) continue;
        records_.push_back({.position = p,
                            .sector = sector_of(r),
                            .medium = identity_of(r),
                            .header = header_of(r),
                            .sector_header = header_checksum_of(r),
                            .record_header_sum = record_checksum_of(r),
                            .data = data_checksum_of(r)});
        // A record of sector 255 (which the map has no entry for) stands for nothing.
        if (sector_of(r) < format::sectors) copies[sector_of(r)].push_back(records_.size() - 1);
    }

    // Sector 0 first: its copy gives the medium and the map by which the
    // other sectors' copies are chosen.
    chosen_[format::map_sector] = choose_copy(format::map_sector, copies[format::map_sector]);
    // Without sector 0 the first used record gives the medium; without any used record medium_
    // stays as it was.
    if (chosen_[format::map_sector])
        medium_ = records_[*chosen_[format::map_sector]].medium;
    else if (!records_.empty())
        medium_ = records_.front().medium;
    // Must come after medium_ and sector 0's choice are set, since the scores of these copies are
    // measured against both.
    for (std::size_t s = 1; s < format::sectors; ++s) chosen_[s] = choose_copy(static_cast<std::uint8_t>(s), copies[s]);

    for (std::size_t s = 0; s < format::sectors; ++s) {
        if (copies[s].size() < 2) continue;
        // A sector with two copies had candidates, so its choice is set and can be dereferenced.
        duplicate_sector d{.sector = static_cast<std::uint8_t>(s), .chosen = records_[*chosen_[s]].position};
        const record_view first = record_at(records_[copies[s].front()].position);
        d.same_contents = true;
        for (const std::size_t k : copies[s]) {
            d.positions.push_back(records_[k].position);
            const record_view other = record_at(records_[k].position);
            // Every copy is compared with the first, and only up to the filler: a difference in
            // the filler alone still counts as the same contents.
            if (!std::equal(first.begin(), first.begin() + format::filler, other.begin())) d.same_contents = false;
        }
        duplicates_.push_back(std::move(d));
    }
}

// The copy that stands for a sector recorded more than once: for sector 0 the
// one that holds a readable map; for the others the one that carries the
// medium and says what the map says; then the one whose checksums hold; then
// the first in the container.
std::optional<std::size_t> cartridge::choose_copy(std::uint8_t sector, std::span<const std::size_t> candidates) const
{
    if (candidates.empty()) return std::nullopt;
    // The weights 8, 4, 2 and 1 make each test outweigh all lesser ones together. A copy with the
    // right medium and nothing else scores 8 and beats one of another medium that agrees with the
    // map and has every checksum right, at 4 + 2 + 1 = 7.
    const auto score = [&](std::size_t k) {
        const stored_record& r = records_[k];
        const record_view bytes = record_at(r.position);
        int s = (r.data.holds() ? 2 : 0) + (headers_hold(r) ? 1 : 0);
        if (sector == format::map_sector) {
            if (r.data.holds() && data_of(bytes)[0] == format::map_file) s += 8;
            if (is_map_header(r.header)) s += 4;
        } else {
            if (r.medium == medium_) s += 8;
            // Reads the map through chosen_[0], so it has an effect only once sector 0's copy is
            // chosen.
            if (holds_map() && map_entry_in(map_data(), sector) == r.header) s += 4;
        }
        return s;
    };
    // Candidates come in container order and only a strictly higher score replaces the best, so a
    // tie keeps the earlier record.
    std::size_t best = candidates.front();
    for (const std::size_t k : candidates)
        if (score(k) > score(best)) best = k;
    return best;
}

// The pointer leads into records_ and is no longer valid after a reindexing. A sector out of range
// gives null, like one without a record.
const stored_record* cartridge::record_of(std::uint8_t sector) const
{
    if (sector >= format::sectors || !chosen_[sector]) return nullptr;
    return &records_[*chosen_[sector]];
}

std::vector<std::size_t> cartridge::unused_records() const
{
    std::vector<std::size_t> unused;
    for (std::size_t p = 0; p < format::records; ++p)
        if (!is_used(record_at(p))) unused.push_back(p);
    return unused;
}

// records_ holds every used record, duplicates and those of sector 255 included, so the difference
// is what is still unused.
std::size_t cartridge::spare_records() const { return format::records - records_.size(); }

// Called only while holds_map().
std::span<const std::uint8_t, sector_bytes> cartridge::map_data() const
{
    return data_of(record_at(records_[*chosen_[format::map_sector]].position));
}

// A first byte that looks right is not enough: the data's checksum must hold too, or the other
// sectors would be judged by a damaged map.
bool cartridge::holds_map() const
{
    const stored_record* r = record_of(format::map_sector);
    return r != nullptr && r->data.holds() && data_of(record_at(r->position))[0] == format::map_file;
}

// Given even when the header's checksum fails; state() tells whether it can be relied on.
std::optional<record_header> cartridge::header(std::uint8_t sector) const
{
    const stored_record* r = record_of(sector);
    if (r == nullptr) return std::nullopt;
    return r->header;
}

// Whether the map confirms what the record's header says. Sector 0 is tested as a map header
// instead of against its own entry, and a record of another medium never agrees.
bool cartridge::agrees_with_map(std::uint8_t sector) const
{
    const stored_record* r = record_of(sector);
    if (r == nullptr || !holds_map() || r->medium != medium_) return false;
    if (sector == format::map_sector) return is_map_header(r->header);
    return map_entry_in(map_data(), sector) == r->header;
}

sector_state cartridge::state(std::uint8_t sector) const
{
    const stored_record* r = record_of(sector);
    if (r == nullptr) return sector_state::absent;
    if (!r->data.holds()) return sector_state::data_failed;
    // A failed header checksum is forgiven when the header still says what the map says; without a
    // map to confirm it the sector stays unproven. Failed data is not forgiven, so it is tested
    // first.
    if (!headers_hold(*r) && !agrees_with_map(sector)) return sector_state::header_unproven;
    return sector_state::readable;
}

// `into` is filled only when the status is status_ok; on any other status the caller's buffer is
// unchanged.
std::uint8_t cartridge::read_sector(std::uint8_t sector, std::span<std::uint8_t, sector_bytes> into) const
{
    const stored_record* r = record_of(sector);
    switch (state(sector)) {
    case sector_state::absent: return status_sector_not_found;
    case sector_state::data_failed:
    case sector_state::header_unproven: return status_crc_error;
    case sector_state::readable: break;
    }
    if (r == nullptr) return status_sector_not_found;
    const auto data = data_of(record_at(r->position));
    std::copy(data.begin(), data.end(), into.begin());
    return status_ok;
}

// The data without regard to checksums, for a caller that wants what is there even when
// read_sector refuses it. The view lasts as long as bytes_ does and follows later writes.
std::optional<std::span<const std::uint8_t, sector_bytes>> cartridge::data_as_it_stands(std::uint8_t sector) const
{
    const stored_record* r = record_of(sector);
    if (r == nullptr) return std::nullopt;
    return data_of(record_at(r->position));
}

std::vector<stored_record> cartridge::standing_records() const
{
    std::vector<stored_record> standing;
    // Comparing addresses picks out the chosen copy itself, so each sector appears at most once,
    // in container order, and a record of sector 255 drops out.
    for (const stored_record& r : records_)
        if (record_of(r.sector) == &r) standing.push_back(r);
    return standing;
}

// Each pair of neighbours votes by its step. Sectors 0, 254, 253, 1 step by -1, -1 and 3, so down
// ends at 1 and the tape counts as descending. A tie, or fewer than two records, counts as
// descending too.
bool cartridge::runs_descending() const
{
    const std::vector<stored_record> standing = standing_records();
    int down = 0;
    for (std::size_t k = 1; k < standing.size(); ++k)
        down += loop_step(standing[k - 1].sector, standing[k].sector) < 0 ? 1 : -1;
    return down >= 0;
}

// Where a sector without a record goes: the first unused record after the
// record of the sector that the tape passes just before it (the next higher
// present sector on a descending tape, the next lower on an ascending one),
// so that the container keeps the tape's order; any unused record when no
// sector is present.
std::optional<std::size_t> cartridge::place_for(std::uint8_t sector) const
{
    const int before = runs_descending() ? 1 : -1;
    std::optional<std::size_t> after;
    for (std::size_t k = 1; k < format::sectors && !after; ++k) {
        // Adding the number of sectors keeps the sum from going below zero before the remainder:
        // sector 0 on an ascending tape looks first at 0 - 1 + 255 = 254. On a descending one,
        // sector 254 looks first at 0.
        const auto s = static_cast<std::uint8_t>(
            (static_cast<int>(sector) + before * static_cast<int>(k) + static_cast<int>(format::sectors)) %
            static_cast<int>(format::sectors));
        if (const stored_record* r = record_of(s)) after = r->position;
    }
    const std::size_t from = after ? *after + 1 : 0;
    // Goes round the container once from that place, so an unused record before it is found as
    // well; nothing is returned only when every record is in use.
    for (std::size_t k = 0; k < format::records; ++k) {
        const std::size_t p = (from + k) % format::records;
        if (!is_used(record_at(p))) return p;
    }
    return std::nullopt;
}

// After a record came into use or went out of it: the records indexed again,
// each sector still standing for the copy it stood for (a write may have made
// another copy look better to the choice of an opening, which the next
// opening makes), the medium unchanged.
void cartridge::reindex_keeping_choices()
{
    // Choices are remembered as container positions, because a record coming into use or going out
    // shifts the indexes of those after it. format::records, one past the last position, marks a
    // sector that had no record and so never matches.
    std::array<std::size_t, format::sectors> kept{};
    for (std::size_t s = 0; s < format::sectors; ++s)
        kept[s] = chosen_[s] ? records_[*chosen_[s]].position : format::records;
    const medium_identity medium = medium_;
    // Indexing may take the medium from another copy of sector 0, so the old one is put back
    // afterwards.
    index_records();
    medium_ = medium;
    for (std::size_t k = 0; k < records_.size(); ++k) {
        const std::uint8_t s = records_[k].sector;
        // A sector that had no record before matches nothing here and keeps the choice that the
        // indexing just made.
        if (s < format::sectors && kept[s] == records_[k].position) chosen_[s] = k;
    }
    // The indexing named its own choice in each duplicate, so this brings them into line with the
    // choices put back.
    for (duplicate_sector& d : duplicates_)
        if (chosen_[d.sector]) d.chosen = records_[*chosen_[d.sector]].position;
}

// Overwrites the record that stands for the sector, or takes an unused one when there is none;
// with none unused it reports the sector as not found. The record is built with the cartridge's
// medium, whatever medium the old one carried.
std::uint8_t cartridge::write_sector(std::uint8_t sector, record_header header,
                                     std::span<const std::uint8_t, sector_bytes> data)
{
    if (sector >= format::sectors) return status_sector_not_found;
    const stored_record* existing = record_of(sector);
    const std::optional<std::size_t> position = existing != nullptr ? existing->position : place_for(sector);
    if (!position) return status_sector_not_found;
    const record_bytes r = make_record(sector, medium_, header, data);
    const std::uint8_t status = backing_.write_at(*position * format::record_bytes, r);
    // Leaving before bytes_ is touched keeps memory and index as they were when the backing
    // refuses the write.
    if (status != status_ok) return status;
    std::copy(r.begin(), r.end(), bytes_.begin() + static_cast<std::ptrdiff_t>(*position * format::record_bytes));
    // The record keeps its place and its sector number, so no index shifts and refreshing its
    // entry is enough. After a write of sector 0, the other sectors are judged by the new map at
    // once, but their chosen copies stay.
    if (existing != nullptr) {
        stored_record& kept = records_[*chosen_[sector]];
        kept.medium = medium_;
        kept.header = header;
        kept.sector_header = header_checksum_of(record_at(*position));
        kept.record_header_sum = record_checksum_of(record_at(*position));
        kept.data = data_checksum_of(record_at(*position));
        // A duplicate keeps its other copies; they no longer match this one.
        for (duplicate_sector& d : duplicates_)
            if (d.sector == sector) d.same_contents = false;
        return status_ok;
    }
    reindex_keeping_choices();
    return status_ok;
}

// Takes a surplus record out of use, such as a duplicate that was not chosen. The record that
// stands for a sector is refused with status_failure, since clearing it would lose that sector's
// contents or bring back an older copy.
std::uint8_t cartridge::clear_record(std::size_t position)
{
    if (position >= format::records || !is_used(record_at(position))) return status_sector_not_found;
    for (const std::optional<std::size_t>& c : chosen_)
        if (c && records_[*c].position == position) return status_failure;
    // Only the header_flag byte is cleared, and the rest of the record stays in the container.
    const std::uint8_t cleared = 0;
    const std::uint8_t status =
        backing_.write_at(position * format::record_bytes + format::header_flag, std::span(&cleared, 1));
    if (status != status_ok) return status;
    bytes_[position * format::record_bytes + format::header_flag] = cleared;
    reindex_keeping_choices();
    return status_ok;
}

} // namespace dskport::mdv
