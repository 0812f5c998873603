/*
 * Turns what check_cartridge finds into rows of one fixed table and words them as lines.
 * find_problems walks the findings in the check's order: checksum failures are gathered there into
 * shared lines, and the others go one by one through problem_of, which picks a code and the values
 * for that row's placeholders. line_of and repaired_line then look the row up by its code and fill
 * in its text. The value names given in problem_of must therefore match the placeholders in the
 * table. Nothing is repaired here; a problem carries its sector, file or record numbers along for
 * a repair to use.
 */
#include "mdv/problems.hpp"

#include "console/failure.hpp"
#include "mdv/check.hpp"

#include <algorithm>
#include <map>

namespace dskport::mdv {
namespace {

using enum problem_code;
using enum repair_kind;

// {which}: "sector header", "record header" or "data"; {sectors}: "sector 5"
// or "sectors 0, 2-7 and 15".
constexpr problem_row rows[] = {
    {checksum_in_use, "the {which} checksum fails on {sectors} in use", false, rewrite_checksums,
     "rewrote the checksums of {sectors} over their data as it stands, unverified"},
    {checksum_free, "the {which} checksum fails on free {sectors}", true, none, ""},
    {checksum_bad, "the {which} checksum fails on {sectors} mapped bad", true, none, ""},
    {checksum_no_map, "the {which} checksum fails on {sectors}, of a cartridge without a map", true, none, ""},
    {copies_alike, "sector {sector} is recorded {times} times alike (records {records}); record {chosen} stands for it",
     true, none, ""},
    {copies_differ,
     "sector {sector} is recorded {times} times with different contents (records {records}); record {chosen} stands "
     "for it",
     false, clear_copies, "cleared {cleared}, keeping record {chosen} of sector {sector}"},
    {other_medium, "record {record} (sector {sector}) carries another medium: {medium}", false, none, ""},
    {no_map, "no map: sector 0 is not a map (its first byte is 0x{byte})", false, none, ""},
    {map_unreadable, "no map: sector 0 cannot be read", false, none, ""},
    {unusual_map_value, "sector {sector} is mapped 0x{value}, neither free, bad nor a file's", true, none, ""},
    {map_record_header, "the map's record header says file 0x{file} block {block}", false, rewrite_map_header,
     "wrote the map's record header as file 0x80 block 0, as a QL rewrites the map"},
    {in_use_but_absent, "sector {sector}: the map gives it file {file} block {block}, the image has no record of it",
     false, none, ""},
    {record_says_other,
     "sector {sector}: the map gives it file {file} block {block}, its record header file {recorded_file} block "
     "{recorded_block}",
     false, none, ""},
    {last_allocated, "the last-allocated word 0x{word} is not twice a sector", true, set_last_allocated,
     "set the last-allocated word to 0x{word}, twice the directory's sector"},
    {no_directory, "the map gives the directory no block 0", false, none, ""},
    {directory_length,
     "the directory's length {length} (0x{hex}) is not held by the {blocks} the map gives it; its entries are "
     "not read",
     false, none, ""},
    {directory_block_missing, "the directory's block {block} {state}", false, none, ""},
    {block_missing, "file {file}: block {block} {state}", false, none, ""},
    {block_twice, "file {file}: block {block} is mapped to {sectors}", false, none, ""},
    {owner_without_entry, "file {file} has no entry but owns {sectors}", false, rebuild_entry,
     "made the entry of file {file} again from its own header"},
    {lengths_differ, "file {file}: the directory entry and the file's own header differ in {fields}", false,
     rebuild_entry, "made the entry of file {file} again from its own header"},
    {headers_differ, "file {file}: the directory entry and the file's own header differ in {fields}", true, none, ""},
    {name_too_long, "file {file}: its name length {length} passes 36", false, none, ""},
};

// Sector, file and block bytes widen to size_t on the way in, so they print as decimal numbers and
// not as characters.
std::string number(std::size_t n) { return std::to_string(n); }

// Record numbers are listed singly in the order given; unlike sectors_text, neighbours are not
// joined into a run.
std::string records_text(std::span<const std::size_t> records)
{
    std::vector<std::string> items;
    for (const std::size_t r : records) items.push_back(number(r));
    return listed(items);
}

// The default answers for the data checksum, but also for any kind that is no checksum, so callers
// must test with is_checksum first, as find_problems does.
const char* which_of(finding_kind kind)
{
    switch (kind) {
    case finding_kind::header_checksum: return "sector header";
    case finding_kind::record_checksum: return "record header";
    default: return "data";
    }
}

// The use of the sector decides whether the failure counts: in use it is a problem with a repair,
// while the other three codes are notes.
problem_code checksum_code(sector_use use)
{
    switch (use) {
    case sector_use::in_use: return checksum_in_use;
    case sector_use::free: return checksum_free;
    case sector_use::bad: return checksum_bad;
    case sector_use::no_map: break;
    }
    return checksum_no_map;
}

// Decides which findings find_problems merges into shared lines. A further checksum kind has to be
// added here, in which_of and in the cases problem_of drops, or it would be worded wrongly or
// lost.
bool is_checksum(finding_kind kind)
{
    return kind == finding_kind::header_checksum || kind == finding_kind::record_checksum ||
           kind == finding_kind::data_checksum;
}

// The finding as a problem; nothing for the facts that every cartridge may
// show (the records unused, their order, the formatter's blotted top sector).
std::optional<problem> problem_of(const finding& f)
{
    // The code starts as checksum_in_use, and sector, file and records stay empty unless a case
    // below fills them.
    problem p;
    // A finding without a sector prints as 0 here rather than failing; the file helper below does
    // the same.
    const auto sector = [&] { return number(f.sector.value_or(0)); };
    const auto file = [&] { return number(f.file.value_or(0)); };
    // There is no default, so a new finding kind needs its own case: without one it would leave
    // the switch with the starting code and be reported as checksum_in_use with no values.
    switch (f.kind) {
    case finding_kind::unused_records:
    case finding_kind::record_order:
    case finding_kind::bad_but_present:
    // The three checksum kinds are dropped here because find_problems has already taken them into
    // its merged lines and does not pass them on.
    case finding_kind::header_checksum:
    case finding_kind::record_checksum:
    case finding_kind::data_checksum: return std::nullopt;
    case finding_kind::recorded_twice:
        // The check's severity tells identical copies from differing ones. Differing copies make a
        // problem that can be repaired by clearing; identical ones stay a note.
        p.code = f.level == severity::note ? copies_alike : copies_differ;
        p.sector = f.sector;
        p.records = f.records;
        // The repair text's {cleared} is not among these values, so it must come through the
        // `more` argument of repaired_line. Two differing copies of sector 7 in records 12 and 140
        // give sector 7 and times 2, with both record numbers listed.
        p.values = {{"sector", sector()},
                    {"times", number(f.records.size())},
                    {"records", records_text(f.records)},
                    {"chosen", number(f.chosen.value_or(0))}};
        break;
    case finding_kind::other_medium:
        p.code = other_medium;
        // The finding must name at least one record, since front() is taken without a test.
        p.values = {{"record", number(f.records.front())}, {"sector", sector()}, {"medium", medium_text(f.medium)}};
        break;
    case finding_kind::no_map:
        // f.value does double duty: it is either the marker for an unreadable sector 0 or the
        // first byte that was found there. The byte is filled in either way, but the text of
        // map_unreadable has no place for it.
        p.code = f.value == mdv::no_readable_map ? map_unreadable : no_map;
        p.values = {{"byte", formatted("%02X", f.value)}};
        break;
    case finding_kind::unusual_map_value:
        p.code = unusual_map_value;
        p.values = {{"sector", sector()}, {"value", formatted("%02X", f.value)}};
        break;
    case finding_kind::map_record_header:
        p.code = map_record_header;
        // The file is given in hex because the row's text puts 0x before it; the block stays
        // decimal.
        p.values = {{"file", formatted("%02X", f.recorded.file)}, {"block", number(f.recorded.block)}};
        break;
    case finding_kind::in_use_but_absent:
        p.code = in_use_but_absent;
        p.values = {{"sector", sector()}, {"file", number(f.mapped.file)}, {"block", number(f.mapped.block)}};
        break;
    case finding_kind::record_says_other:
        p.code = record_says_other;
        p.values = {{"sector", sector()},
                    {"file", number(f.mapped.file)},
                    {"block", number(f.mapped.block)},
                    {"recorded_file", number(f.recorded.file)},
                    {"recorded_block", number(f.recorded.block)}};
        break;
    case finding_kind::last_allocated:
        p.code = last_allocated;
        // This is the word as found. The repair's text also has a {word}, meaning the new one,
        // which has to be supplied when that line is made.
        p.values = {{"word", formatted("%04X", f.value)}};
        break;
    case finding_kind::no_directory: p.code = no_directory; break;
    case finding_kind::directory_length:
        p.code = directory_length;
        p.values = {{"length", number(f.value)},
                    {"hex", formatted("%08X", f.value)},
                    {"blocks", f.count == 1 ? "1 block" : number(f.count) + " blocks"}};
        break;
    case finding_kind::block_missing:
        // The directory's own blocks get a separate wording without a file number. A finding with
        // no file compares unequal to the directory and takes the ordinary row.
        p.code = f.file == format::directory_file ? directory_block_missing : block_missing;
        p.values = {{"file", file()}, {"block", number(f.block.value_or(0))}, {"state", block_state_text(f.state)}};
        break;
    case finding_kind::block_twice:
        p.code = block_twice;
        p.values = {{"file", file()}, {"block", number(f.block.value_or(0))}, {"sectors", sectors_text(f.sectors)}};
        break;
    case finding_kind::owner_without_entry:
        p.code = owner_without_entry;
        p.file = f.file;
        p.values = {{"file", file()}, {"sectors", sectors_text(f.sectors)}};
        break;
    case finding_kind::header_copies_differ: {
        // A difference in the length, alone or with other fields, makes a problem whose entry can
        // be rebuilt; differences in other fields alone are a note with no repair.
        p.code = (f.fields & field_length) != 0 ? lengths_differ : headers_differ;
        p.file = f.file;
        // The check's own words for the fields, after its "differ in ".
        const std::string line = describe(f);
        // The cut starts right after these words, so describe must keep them, spaces included, in
        // front of its list of fields.
        const std::string_view in = " differ in ";
        p.values = {{"file", file()}, {"fields", line.substr(line.find(in) + in.size())}};
        break;
    }
    case finding_kind::name_too_long:
        p.code = name_too_long;
        p.values = {{"file", file()}, {"length", number(f.value)}};
        break;
    }
    return p;
}

} // namespace

std::span<const problem_row> problem_rows() { return rows; }

// The code is used directly as the index, so the table must keep the exact order of the enum and
// have one row for each code. A row inserted in one place but not the other shifts the rows after
// it.
const problem_row& row_of(problem_code code) { return rows[static_cast<std::size_t>(code)]; }

// Joins neighbours into runs: 0, 2, 3, 4, 5, 6, 7, 15 becomes the items 0, 2-7 and 15. The input
// is not sorted, so 5 followed by 4 stays two items, as does a repeated sector.
std::string sectors_text(std::span<const std::uint8_t> sectors)
{
    std::vector<std::string> runs;
    for (std::size_t k = 0; k < sectors.size();) {
        // `end` is one past the run. The sum in the loop's test is done in int, so 255 is followed
        // by 256 and never by sector 0.
        std::size_t end = k + 1;
        while (end < sectors.size() && sectors[end] == sectors[end - 1] + 1) ++end;
        runs.push_back(end - k == 1 ? number(sectors[k]) : number(sectors[k]) + "-" + number(sectors[end - 1]));
        k = end;
    }
    // The singular goes by the number of sectors, not of runs: 2 and 3 make one run but read
    // "sectors 2-3".
    return (sectors.size() == 1 ? "sector " : "sectors ") + listed(runs);
}

std::vector<problem> find_problems(const cartridge& unit)
{
    std::vector<problem> found;
    // The checksum findings of one checksum and one use: a line at the place
    // of the first, its sectors in the order met.
    std::map<std::pair<finding_kind, sector_use>, std::size_t> checksum_line;
    // Keyed by the line's index in `found`. Indexes stay right while `found` grows at its end,
    // where references could be left dangling by a push.
    std::map<std::size_t, std::vector<std::uint8_t>> checksum_sectors;
    for (const finding& f : check_cartridge(unit)) {
        if (is_checksum(f.kind)) {
            const auto key = std::pair{f.kind, f.use};
            // found.size() is the index the push on the next line will take, so the key must be
            // entered before the push. For a key met before, try_emplace changes nothing and `at`
            // leads to the earlier line.
            const auto [at, fresh] = checksum_line.try_emplace(key, found.size());
            if (fresh) found.push_back({.code = checksum_code(f.use), .values = {{"which", which_of(f.kind)}}});
            // A checksum finding must carry its sector; it is read without a test.
            checksum_sectors[at->second].push_back(*f.sector);
            continue;
        }
        if (auto p = problem_of(f)) found.push_back(std::move(*p));
    }
    // The sectors are worded after the loop because a later finding may still add to an earlier
    // line. Data failures on sectors 3, 4 and 9 in use thus end as one line with the runs 3-4 and
    // 9.
    for (auto& [at, sectors] : checksum_sectors) found[at].values.push_back({"sectors", sectors_text(sectors)});
    return found;
}

std::string line_of(const problem& p) { return fill_in(row_of(p.code).text, p.values); }

// Words the repair from the same values as the problem's line, plus what became known while
// repairing.
std::string repaired_line(const problem& p, std::span<const problem_value> more)
{
    problem_values values = p.values;
    // The additions go in front of the problem's own values so that they take precedence under a
    // shared name: last_allocated already holds the old word as {word}, and the repair's line must
    // show the new one.
    values.insert(values.begin(), more.begin(), more.end());
    return fill_in(row_of(p.code).repaired, values);
}

} // namespace dskport::mdv
