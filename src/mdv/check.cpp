/*
 * Compares the records of a cartridge image with its map, its directory and the files' own
 * headers, gathers what disagrees as findings, and turns a finding into one line of English.
 * check_cartridge runs the passes in a fixed order (container, map, directory length, files), and
 * each appends to the same vector, so the order of the passes is the order of the report. The
 * later three need a volume; without one the container pass runs alone and a no_map finding
 * follows it. The passes only read the cartridge and the volume. describe reads back the members
 * that a pass filled for that kind of finding, so a change to one half has to be matched in the
 * other.
 */
#include "mdv/check.hpp"

#include "qlfs/entry.hpp"
#include "qlfs/fields.hpp"

#include <algorithm>

namespace dskport::mdv {

namespace ql = dskport::format; // the 64-byte entry that every QL medium shares

namespace {

// In use is tested first and free second; whatever is neither counts as bad. A null volume gives
// no_map, which lets check_container run on an image without a map.
sector_use use_of(const cartridge_volume* vol, std::uint8_t sector)
{
    if (vol == nullptr) return sector_use::no_map;
    const map_entry e = vol->map().entry(sector);
    if (is_in_use(e)) return sector_use::in_use;
    return is_free(e) ? sector_use::free : sector_use::bad;
}

// This pass does not depend on a map. With a null `vol` every sector's use is no_map, so its
// checksum findings stay notes instead of becoming errors.
void check_container(const cartridge& unit, const cartridge_volume* vol, std::vector<finding>& out)
{
    if (const std::vector<std::size_t> unused = unit.unused_records(); !unused.empty())
        out.push_back({.kind = finding_kind::unused_records, .level = severity::note, .records = unused});

    // Just the copies that stand for a sector are walked, so a spare copy of a sector recorded
    // twice does not count as a break in the tape order.
    const std::vector<stored_record> records = unit.standing_records();
    if (!records.empty()) {
        const bool down = unit.runs_descending();
        finding order{.kind = finding_kind::record_order, .level = severity::note, .sector = records.front().sector};
        order.order = down ? record_order::descending : record_order::ascending;
        // Each step between neighbours is compared with the main direction, and the record after a
        // step that goes the other way is noted. Sectors 5, 6, 9, 7, 8 run ascending with steps
        // +1, +3, -2, +1: the gap between 6 and 9 is no break, and the one break is the record of
        // sector 7.
        for (std::size_t k = 1; k < records.size(); ++k)
            if ((loop_step(records[k - 1].sector, records[k].sector) < 0) != down)
                order.records.push_back(records[k].position);
        // A dump starts anywhere on the loop: one break is where it began.
        if (order.records.size() > 1) order.order = record_order::mixed;
        // A single break stays in the finding's records while the order remains ascending or
        // descending; describe prints the breaks of a mixed order only.
        out.push_back(order);
    }

    // The level carries meaning beyond its weight: describe takes a note to mean that the copies
    // are alike and any other level that their contents differ.
    for (const duplicate_sector& d : unit.duplicates())
        out.push_back({.kind = finding_kind::recorded_twice,
                       .level = d.same_contents ? severity::note : severity::warning,
                       .sector = d.sector,
                       .records = d.positions,
                       .chosen = d.chosen});

    // This goes through all used records, not just the standing ones, so a leftover copy from
    // another medium is reported even when a better copy stands for its sector.
    for (const stored_record& r : unit.records())
        if (r.medium != unit.medium())
            out.push_back({.kind = finding_kind::other_medium,
                           .level = severity::warning,
                           .sector = r.sector,
                           .records = {r.position},
                           .medium = r.medium});

    // Checksums are judged for the record that stands for each sector; copies passed over are not
    // looked at here, and absent sectors are skipped.
    for (std::size_t s = 0; s < format::sectors; ++s) {
        const auto sector = static_cast<std::uint8_t>(s);
        const stored_record* r = unit.record_of(sector);
        if (r == nullptr) continue;
        const sector_use use = use_of(vol, sector);
        // A failed checksum is an error only where the map has the sector in use, since no file or
        // directory data is at stake elsewhere.
        const severity level = use == sector_use::in_use ? severity::error : severity::note;
        // The three checksums are tested independently, so one record can give up to three
        // findings. Each takes a copy of its checksum, from which checksum_line prints the stored
        // and computed values.
        for (const auto& [kind, sum] : {std::pair{finding_kind::header_checksum, r->sector_header},
                                        std::pair{finding_kind::record_checksum, r->record_header_sum},
                                        std::pair{finding_kind::data_checksum, r->data}})
            if (!sum.holds())
                out.push_back(
                    {.kind = kind, .level = level, .sector = sector, .records = {r->position}, .use = use, .sum = sum});
    }
}

// Sets each sector's map entry against the record header of the record standing for it. The tests
// on one sector are not exclusive until the in-use test, so an odd map value can be noted and the
// same entry still compared.
void check_map(const cartridge& unit, const cartridge_volume& vol, std::vector<finding>& out)
{
    const cartridge_map& map = vol.map();
    for (std::size_t s = 0; s < format::sectors; ++s) {
        const auto sector = static_cast<std::uint8_t>(s);
        const map_entry e = map.entry(sector);
        const auto header = unit.header(sector);
        // The map's own sector is judged by whether its record header is a map header, then left
        // out of the general comparison below.
        if (sector == format::map_sector) {
            if (header && !is_map_header(*header))
                out.push_back({.kind = finding_kind::map_record_header,
                               .level = severity::warning,
                               .sector = sector,
                               .recorded = *header});
            continue;
        }
        // The range excludes both ends, so entries equal to map_file or free_file raise nothing
        // here.
        if (e.file == format::half_good_file || (e.file > format::map_file && e.file < format::free_file))
            out.push_back(
                {.kind = finding_kind::unusual_map_value, .level = severity::note, .sector = sector, .value = e.file});
        if (e.file == format::bad_file && header)
            out.push_back({.kind = finding_kind::bad_but_present, .level = severity::note, .sector = sector});
        // Free and bad sectors end here: whatever owner their record headers still name is no
        // disagreement.
        if (!is_in_use(e)) continue;
        if (!header)
            out.push_back(
                {.kind = finding_kind::in_use_but_absent, .level = severity::error, .sector = sector, .mapped = e});
        else if (*header != e)
            out.push_back({.kind = finding_kind::record_says_other,
                           .level = severity::error,
                           .sector = sector,
                           .mapped = e,
                           .recorded = *header});
    }
    // The raw word is reported because in this case there is no sector number to give.
    if (!map.last_allocated())
        out.push_back(
            {.kind = finding_kind::last_allocated, .level = severity::note, .value = map.last_allocated_word()});
}

// The directory's length as its block 0 holds it, read as it stands (its
// record may say another file; the record's data checksum must hold), judged
// against the blocks the map gives the directory.
void check_directory_length(const cartridge& unit, const cartridge_volume& vol, std::vector<finding>& out)
{
    // If the map gives block 0 to several sectors, the first one is used; check_files reports the
    // duplication itself.
    const auto first = vol.sectors_of(format::directory_file, 0);
    if (first.empty()) {
        out.push_back({.kind = finding_kind::no_directory, .level = severity::error});
        return;
    }
    const stored_record* r = unit.record_of(first.front());
    const auto data = unit.data_as_it_stands(first.front());
    // Without a sound length there is nothing to judge. The cause is already reported: a missing
    // record by check_map, a failed data checksum by check_container.
    if (r == nullptr || !r->data.holds() || !data) return;
    const std::uint32_t length = get_be32(*data);
    const std::size_t mapped = vol.mapped_blocks(format::directory_file);
    // The three tests catch different lengths. 0 is a multiple of 64 and is caught only by the
    // first, 100 leaves 36 over and is caught by the second, and a well-formed length that needs
    // more blocks than the map gives is caught by the third.
    if (length < ql::entry_bytes || length % ql::entry_bytes != 0 || blocks_needed(length, sector_bytes) > mapped)
        out.push_back(
            {.kind = finding_kind::directory_length, .level = severity::error, .value = length, .count = mapped});
}

// Returns a mask with one bit for each field whose bytes differ, 0 when the headers are alike.
// Both spans must hold at least entry_bytes bytes, because the comparison does not check their
// sizes.
std::uint16_t differing_fields(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    // The range runs from `from` up to but not including `to`. Each row of the table ends where
    // the next begins, so no byte between the first field and the end of the header escapes
    // comparison.
    struct field {
        std::size_t from;
        std::size_t to;
        header_field bit;
    };
    // The dataspace is the first long of the type's eight bytes, the extra
    // information the second; the file number word and the backup date close
    // the header.
    static constexpr field fields[] = {
        {ql::entry_length, ql::entry_access, field_length},
        {ql::entry_access, ql::entry_type, field_access},
        {ql::entry_type, ql::entry_type_info, field_type},
        {ql::entry_type_info, ql::entry_type_info + 4, field_dataspace},
        {ql::entry_type_info + 4, ql::entry_name_length, field_extra},
        {ql::entry_name_length, ql::entry_update_date, field_name},
        {ql::entry_update_date, ql::entry_version, field_update_date},
        {ql::entry_version, ql::entry_number, field_version},
        {ql::entry_number, ql::entry_bytes, field_rest},
    };
    std::uint16_t differ = 0;
    for (const field& f : fields)
        if (!std::equal(a.begin() + static_cast<std::ptrdiff_t>(f.from), a.begin() + static_cast<std::ptrdiff_t>(f.to),
                        b.begin() + static_cast<std::ptrdiff_t>(f.from)))
            differ |= f.bit;
    return differ;
}

// Goes from what needs the map alone to what needs the directory, and stops at the point where the
// directory is not good enough for the next step.
void check_files(const cartridge_volume& vol, std::vector<finding>& out)
{
    for (std::size_t n = 0; n <= format::last_file; ++n) {
        const auto file = static_cast<std::uint8_t>(n);
        for (std::size_t b = 0; b < vol.mapped_blocks(file); ++b) {
            const auto sectors = vol.sectors_of(file, static_cast<std::uint8_t>(b));
            // A block should have one sector; all the sectors claiming it go into a single
            // finding.
            if (sectors.size() > 1)
                out.push_back({.kind = finding_kind::block_twice,
                               .level = severity::error,
                               .file = file,
                               .block = static_cast<std::uint8_t>(b),
                               .sectors = {sectors.begin(), sectors.end()}});
        }
    }
    // With a problem and no entries at all there are no lengths to check against. A directory read
    // in part goes on, and the files it does list are still checked.
    if (!vol.directory_problem().empty() && vol.directory().empty()) return;

    // Counts up to the blocks that a length calls for, not those the map gives, so blocks the map
    // lacks are found as well as mapped ones that do not read. Each block gets its own finding.
    const auto missing = [&](std::uint8_t file, std::size_t blocks) {
        for (std::size_t b = 0; b < blocks; ++b) {
            const block_state state = vol.state_of(file, static_cast<std::uint8_t>(b));
            if (state != block_state::readable)
                out.push_back({.kind = finding_kind::block_missing,
                               .level = severity::error,
                               .file = file,
                               .block = static_cast<std::uint8_t>(b),
                               .state = state});
        }
    };
    missing(format::directory_file, blocks_for_length(vol.directory_length()));

    // The dereferences below rely on every number from live_files having both an entry and a file
    // header.
    for (const std::uint8_t n : vol.live_files()) {
        const auto e = *vol.entry(n);
        if (entry_name_length(e) > ql::max_name_bytes)
            out.push_back({.kind = finding_kind::name_too_long,
                           .level = severity::error,
                           .file = n,
                           .value = entry_name_length(e)});
        // The length comes from file_header, while the name and the comparison below use the
        // directory entry.
        missing(n, blocks_for_length(entry_length(*vol.file_header(n))));
        // A file whose own header cannot be had is not compared. A difference is a note only, and
        // the mask tells describe which fields to name.
        if (const auto own = vol.own_header(n))
            if (const std::uint16_t differ = differing_fields(*own, e); differ != 0)
                out.push_back(
                    {.kind = finding_kind::header_copies_differ, .level = severity::note, .file = n, .fields = differ});
    }
    // Past this point a missing entry is taken as proof that a file does not exist. If the
    // directory was read only in part, files whose entries were lost would wrongly be reported as
    // having none.
    if (!vol.directory_problem().empty()) return;
    for (std::size_t n = format::first_file; n <= format::last_file; ++n) {
        const auto file = static_cast<std::uint8_t>(n);
        if (vol.mapped_blocks(file) == 0 || vol.is_live(file)) continue;
        finding f{.kind = finding_kind::owner_without_entry, .level = severity::warning, .file = file};
        // The map is walked in rising sector order, which lets list_of fold neighbouring sectors
        // into ranges.
        for (std::size_t s = 0; s < format::sectors; ++s)
            if (vol.map().entry(static_cast<std::uint8_t>(s)).file == file)
                f.sectors.push_back(static_cast<std::uint8_t>(s));
        out.push_back(f);
    }
}

} // namespace

// `vol` may be null, meaning that the image holds no usable map; otherwise it should be the volume
// of this same `unit`, since the passes match the sectors of one with the records of the other.
std::vector<finding> check_cartridge(const cartridge& unit, const cartridge_volume* vol)
{
    std::vector<finding> out;
    check_container(unit, vol, out);
    if (vol == nullptr) {
        // The state is tested as well because data_as_it_stands hands out bytes whatever their
        // checksums say. The finding's value is then either sector 0's first byte or
        // no_readable_map, and describe tells the two cases apart by it.
        const auto data = unit.data_as_it_stands(format::map_sector);
        out.push_back(
            {.kind = finding_kind::no_map,
             .level = severity::error,
             .value = data && unit.state(format::map_sector) == sector_state::readable ? (*data)[0] : no_readable_map});
        return out;
    }
    check_map(unit, *vol, out);
    check_directory_length(unit, *vol, out);
    check_files(*vol, out);
    return out;
}

// The temporary returned by volume_if_any lives until the end of the full expression, so the raw
// pointer stays valid throughout the call.
std::vector<finding> check_cartridge(const cartridge& unit) { return check_cartridge(unit, volume_if_any(unit).get()); }

} // namespace dskport::mdv

namespace dskport::mdv {

namespace {

// Folds runs of consecutive numbers: 3, 4, 5, 9 gives "3-5,9". Only steps of exactly +1 are
// joined, so the items should be ascending; 9, 8 gives "9,8", and an empty list gives an empty
// text.
std::string list_of(std::span<const std::size_t> items)
{
    std::string text;
    for (std::size_t k = 0; k < items.size();) {
        // `end` moves to the last item of the run starting at `k`; when it does not move, the item
        // is printed alone.
        std::size_t end = k;
        while (end + 1 < items.size() && items[end + 1] == items[end] + 1) ++end;
        if (!text.empty()) text += ',';
        text += std::to_string(items[k]);
        if (end > k) text += '-' + std::to_string(items[end]);
        k = end + 1;
    }
    return text;
}

// Widens the sector numbers so that the overload above does the folding; the vector's element type
// is what selects it and keeps this from calling itself.
std::string list_of(std::span<const std::uint8_t> sectors)
{
    const std::vector<std::size_t> items(sectors.begin(), sectors.end());
    return list_of(items);
}

// Bytes outside 0x20 to 0x7E are written as \x and two hex digits, so the line stays printable.
// Trailing spaces are dropped but inner ones kept: "AB" followed by spaces prints as 'AB'.
std::string printed(const medium_identity& m)
{
    std::string text;
    for (const std::uint8_t c : m.name)
        text += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : formatted("\\x%02X", c);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return formatted("'%s' random 0x%04X", text.c_str(), m.random);
}

// The switch has no default label, so that compilers can warn when an enumerator is added without
// a text; the return after it covers a value outside the enumeration.
const char* use_text(sector_use use)
{
    switch (use) {
    case sector_use::in_use: return "in use";
    case sector_use::free: return "free";
    case sector_use::bad: return "mapped bad";
    case sector_use::no_map: return "no map";
    }
    return "";
}

// Each text is the end of a sentence that describe begins with the block's number, so it needs a
// verb first and no subject.
const char* state_text(block_state state)
{
    switch (state) {
    case block_state::not_mapped: return "is not in the map";
    case block_state::absent: return "has no record in the image";
    case block_state::unreadable: return "cannot be read";
    case block_state::other_record: return "holds a record of another file";
    case block_state::readable: return "reads";
    }
    return "";
}

// Names appear in the order of the table, not of the bits: a mask of field_name and field_length
// gives "length, name".
std::string field_names(std::uint16_t fields)
{
    static constexpr std::pair<header_field, const char*> names[] = {
        {field_length, "length"},
        {field_access, "access"},
        {field_type, "type"},
        {field_dataspace, "dataspace"},
        {field_extra, "extra information"},
        {field_name, "name"},
        {field_update_date, "update date"},
        {field_version, "version"},
        {field_rest, "file number or backup date"},
    };
    std::string text;
    for (const auto& [bit, name] : names)
        if ((fields & bit) != 0) text += (text.empty() ? "" : ", ") + std::string(name);
    return text;
}

// Needs a finding with its sector set and at least one record, as the checksum loop of
// check_container makes them; neither is tested here.
std::string checksum_line(const finding& f, const char* which)
{
    return formatted("sector %u (record %zu, %s): %s checksum stored 0x%04X, computed 0x%04X", *f.sector,
                     f.records.front(), use_text(f.use), which, f.sum.stored, f.sum.computed);
}

} // namespace

std::string medium_text(const medium_identity& m) { return printed(m); }
const char* block_state_text(block_state state) { return state_text(state); }

// Optional members are dereferenced and first records taken without a test, so a finding built
// elsewhere must fill the same members as the pass that makes its kind. A kind outside the switch
// gives an empty string.
std::string describe(const finding& f)
{
    switch (f.kind) {
    case finding_kind::unused_records:
        return formatted("%zu records unused (flag byte not 0xFF): %s", f.records.size(), list_of(f.records).c_str());
    case finding_kind::record_order:
        if (f.order == record_order::mixed)
            return formatted("records out of tape order, first record sector %u, breaks at records %s", *f.sector,
                             list_of(f.records).c_str());
        return formatted("records in %s sector order, first record sector %u",
                         f.order == record_order::descending ? "descending" : "ascending", *f.sector);
    case finding_kind::recorded_twice:
        return formatted("sector %u recorded %zu times (records %s)%s; using record %zu", *f.sector, f.records.size(),
                         list_of(f.records).c_str(), f.level == severity::note ? " alike" : " with different contents",
                         *f.chosen);
    case finding_kind::other_medium:
        return formatted("record %zu (sector %u) carries another medium: %s", f.records.front(), *f.sector,
                         printed(f.medium).c_str());
    case finding_kind::header_checksum: return checksum_line(f, "sector header");
    case finding_kind::record_checksum: return checksum_line(f, "record header");
    case finding_kind::data_checksum: return checksum_line(f, "data");
    case finding_kind::no_map:
        // This has to come before the general text, which would print the marker as if it were a
        // byte read from sector 0.
        if (f.value == no_readable_map) return "no map: sector 0 cannot be read";
        return formatted("no map: sector 0 is not a map (its first byte is 0x%02X)", f.value);
    case finding_kind::unusual_map_value: return formatted("map value 0x%02X on sector %u", f.value, *f.sector);
    case finding_kind::bad_but_present:
        return formatted("sector %u is mapped bad, but the image has a record of it", *f.sector);
    case finding_kind::map_record_header:
        return formatted("the map's record header says file 0x%02X block %u", f.recorded.file, f.recorded.block);
    case finding_kind::in_use_but_absent:
        return formatted("sector %u: the map gives it file %u block %u, the image has no record of it", *f.sector,
                         f.mapped.file, f.mapped.block);
    case finding_kind::record_says_other:
        return formatted("sector %u: the map says file %u block %u, its record header file %u block %u", *f.sector,
                         f.mapped.file, f.mapped.block, f.recorded.file, f.recorded.block);
    case finding_kind::last_allocated:
        return formatted("the last-allocated word 0x%04X is not twice a sector number", f.value);
    case finding_kind::no_directory: return "the map gives the directory no block 0";
    case finding_kind::directory_length:
        return formatted("the directory's length %u (0x%08X) is not held by the %zu blocks the map gives it", f.value,
                         f.value, f.count);
    case finding_kind::block_missing:
        if (*f.file == format::directory_file)
            return formatted("the directory's block %u %s", *f.block, state_text(f.state));
        return formatted("file %u: block %u %s", *f.file, *f.block, state_text(f.state));
    case finding_kind::block_twice:
        return formatted("file %u: block %u is mapped to sectors %s", *f.file, *f.block, list_of(f.sectors).c_str());
    case finding_kind::owner_without_entry:
        return formatted("file %u has no entry but owns sectors %s", *f.file, list_of(f.sectors).c_str());
    case finding_kind::header_copies_differ:
        return formatted("file %u: the directory entry and the file's own header differ in %s", *f.file,
                         field_names(f.fields).c_str());
    // The 36 is written out here, apart from the ql::max_name_bytes that check_files tests
    // against, so the two must be kept equal.
    case finding_kind::name_too_long: return formatted("file %u: name length %u passes 36", *f.file, f.value);
    }
    return {};
}

} // namespace dskport::mdv
