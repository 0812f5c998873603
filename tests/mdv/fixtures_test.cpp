// The real cartridge images of tests/fixtures/mdv against their manifests:
// what an independent reader found on each, the listing's counts, every
// file's bytes, type, dataspace and date, and every finding of the check
// (and nothing more).

#include "cartridges.hpp"

#include "fixtures/sha256.hpp"
#include "mdv/check.hpp"
#include "qlfs/entry.hpp"
#include "qlfs/fields.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <set>
#include <sstream>

namespace mdvtest {
namespace {

namespace ql = dskport::format;

// Holds no state of its own. The parameter is an image's file name, from which each test loads
// both the image and its manifest.
class Fixture : public ::testing::TestWithParam<std::string> {};

// The texts that the holes ({}) of `pattern` stand for in `text`, each as
// short as the rest of the pattern lets it be (the last runs to the end);
// nothing when the text is not of that pattern.
std::optional<std::vector<std::string>> match(std::string_view text, std::string_view pattern)
{
    // For "map: free 120, bad 0" against "map: free {}, bad {}", the first literal takes t to 10,
    // the search for ", bad " stops at 13 and gives the hole "120", and the last hole takes "0".
    std::vector<std::string> holes;
    std::size_t t = 0;
    std::size_t p = 0;
    while (true) {
        const std::size_t hole = pattern.find("{}", p);
        const std::string_view literal = pattern.substr(p, hole == std::string_view::npos ? hole : hole - p);
        // Here t is at most text.size(), so substr does not throw. A text shorter than the literal
        // gives a shorter piece, which compares unequal.
        if (text.substr(t, literal.size()) != literal) return std::nullopt;
        t += literal.size();
        if (hole == std::string_view::npos) break;
        p = hole + 2;
        const std::size_t next_hole = pattern.find("{}", p);
        const std::string_view next =
            pattern.substr(p, next_hole == std::string_view::npos ? next_hole : next_hole - p);
        // The next literal is only looked for here; the following round compares it and steps over
        // it. With nothing after the hole, the hole takes the whole rest of the text. The first
        // place found is final, as there is no going back to try a longer hole.
        const std::size_t end = next.empty() ? text.size() : text.find(next, t);
        if (end == std::string_view::npos) return std::nullopt;
        holes.emplace_back(text.substr(t, end - t));
        t = end;
    }
    // Matters for patterns that end in a literal: text left over after it means that the line is a
    // different one.
    if (t != text.size()) return std::nullopt;
    return holes;
}

// The medium name as the manifests print it: trailing spaces cut, other bytes
// outside printable ASCII as \xNN.
std::string printed_name(const medium_identity& m)
{
    std::string text;
    for (const std::uint8_t c : m.name) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        // The escape ends in a hex digit, so the trimming below stops at it: spaces before a
        // trailing zero byte are kept, and only those at the very end go.
        text += c >= 0x20 && c < 0x7F ? std::string(1, static_cast<char>(c)) : std::string(hex);
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return text;
}

// A QL date as the manifests print it: UTC of the seconds since 1961, "-" for 0.
std::string printed_date(std::uint32_t date)
{
    if (date == 0) return "-";
    // The nine years from 1961 to 1970 have 3287 days, which is 283996800 seconds. The cast comes
    // before the subtraction so that a date before 1970 goes negative instead of wrapping round in
    // 32 unsigned bits.
    const std::time_t t = static_cast<std::time_t>(date) - 283996800;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tm);
    return text;
}

// Goes from the outside in: the image's bytes, the medium, the map, then each file. A cartridge
// without a map, or with a directory that cannot be used, ends the test early, and its manifest
// must then list no files.
TEST_P(Fixture, ReadsAsItsManifestSays)
{
    const std::string name = GetParam();
    const qltest::json_value manifest = manifest_of(name);
    on_memory c(fixture_image(name));
    ASSERT_EQ(c.backing->bytes().size(), static_cast<std::size_t>(manifest["bytes"].integer()));
    EXPECT_EQ(qltest::sha256_hex(c.backing->bytes()), manifest["sha256"].text());

    const std::string listing = manifest["listing"].text();
    // The holes are, in order, name, random number in hex, records, free and bad. The last one
    // runs to the end of the line, so it may carry more than the number; std::stoul reads the
    // leading digits and ignores the rest. This match is also required of a cartridge without a
    // map, whose free and bad holes are then not converted.
    const auto m = match(listing, "medium '{}'  random ${}  records {} used / 255  map: free {}, bad {}");
    ASSERT_TRUE(m) << listing;
    EXPECT_EQ(printed_name(c.unit->medium()), (*m)[0]);
    EXPECT_EQ(c.unit->medium().random, std::stoul((*m)[1], nullptr, 16));
    EXPECT_EQ(c.unit->records().size(), std::stoul((*m)[2]));

    const auto& files = manifest["files"].array();
    if (listing.find("no map") != std::string::npos) {
        // The cartridge itself opens without a map, and its medium and records were compared
        // above; it is asking for the volume that must fail.
        EXPECT_THROW(c.volume(), dskport::failure);
        EXPECT_TRUE(files.empty());
        return;
    }
    const cartridge_volume vol = c.volume();
    std::size_t free = 0;
    std::size_t bad = 0;
    // Counted from the map entries one by one. Sectors that hold a file or have some other map
    // value go into neither sum.
    for (std::size_t s = 0; s < format::sectors; ++s) {
        const map_entry e = vol.map().entry(static_cast<std::uint8_t>(s));
        free += e.file == format::free_file ? 1 : 0;
        bad += e.file == format::bad_file ? 1 : 0;
    }
    EXPECT_EQ(free, std::stoul((*m)[3]));
    EXPECT_EQ(bad, std::stoul((*m)[4]));

    if (!vol.directory_problem().empty()) {
        EXPECT_TRUE(files.empty()) << vol.directory_problem();
        return;
    }
    std::vector<std::uint8_t> live = vol.live_files();
    // Has to be an ASSERT: the loop runs over the manifest's files and indexes live with the same
    // k, so a shorter live would be read past its end.
    ASSERT_EQ(live.size(), files.size());
    for (std::size_t k = 0; k < files.size(); ++k) {
        const qltest::json_value& f = files[k];
        const auto n = static_cast<std::uint8_t>(f["number"].integer());
        SCOPED_TRACE(name + " file " + std::to_string(n));
        // Compared position by position, so the manifest must list its files in the order that
        // live_files gives them.
        EXPECT_EQ(live[k], n);
        const auto file_name = vol.name_of(n);
        EXPECT_EQ(std::string(file_name.begin(), file_name.end()), f["name"].text());
        // The way back from name to number. It can hold for every file only while no two files in
        // a manifest share a name.
        EXPECT_EQ(vol.find(f["name"].text()), n);
        // The values below come from the file's own header and not from its directory entry. The
        // two may disagree, which the check reports as a finding of its own.
        const header_bytes header = *vol.own_header(n);
        // The stored length counts the header too: a file of 5000 bytes has 5064 there, and the
        // manifest gives the 5000.
        EXPECT_EQ(dskport::entry_length(header) - ql::file_header_bytes,
                  static_cast<std::uint32_t>(f["length"].integer()));
        const dskport::ql_file_info info = dskport::entry_info(header);
        EXPECT_EQ(info.type, f["type"].integer());
        EXPECT_EQ(dskport::get_be32(info.type_info), static_cast<std::uint32_t>(f["dataspace"].integer()));
        EXPECT_EQ(printed_date(dskport::get_be32(std::span(header).subspan(ql::entry_update_date))),
                  f["updated"].text());
        const file_bytes read = vol.read_file(n);
        EXPECT_TRUE(read.lost_blocks.empty());
        // The size read has its own manifest value, separate from the length that the header
        // claims above.
        EXPECT_EQ(read.data.size(), static_cast<std::size_t>(f["extracted_bytes"].integer()));
        EXPECT_EQ(qltest::sha256_hex(read.data), f["sha256"].text());
    }
}

// The findings in one comparable form: a word for the kind and the numbers
// that the manifests' lines name.
using finding_keys = std::multiset<std::string>;

// Expands a manifest's list, so "3-5,9" gives 3, 4, 5, 9. Both ends of a range are included, an
// empty text gives an empty list, and a part that does not start with a number makes std::stoul
// throw.
std::vector<std::size_t> ranges(const std::string& text)
{
    std::vector<std::size_t> out;
    std::stringstream in(text);
    std::string part;
    while (std::getline(in, part, ',')) {
        const std::size_t dash = part.find('-');
        const std::size_t from = std::stoul(part.substr(0, dash));
        const std::size_t to = dash == std::string::npos ? from : std::stoul(part.substr(dash + 1));
        for (std::size_t k = from; k <= to; ++k) out.push_back(k);
    }
    return out;
}

// Must build exactly the same texts as keys_of does from the findings; a word changed in one has
// to be changed in the other. The counts that the lines state are not compared, only the numbers
// they list.
finding_keys keys_of_manifest(const qltest::json_value& manifest)
{
    finding_keys keys;
    // One key for each number, so that a manifest line which groups sectors compares equal to
    // findings that come one per sector.
    const auto add_each = [&](const std::string& word, const std::string& list) {
        for (const std::size_t k : ranges(list)) keys.insert(word + " " + std::to_string(k));
    };
    bool no_map = false;
    // The first pattern that fits decides. For example, "error: data checksum wrong on 2 records
    // in use (sectors 3-4)" gives the keys "data in use 3" and "data in use 4". A line that fits
    // none fails the test, so a new kind of line cannot be passed over.
    for (const qltest::json_value& line : manifest["check"].array()) {
        const std::string text = line.text();
        std::optional<std::vector<std::string>> m;
        if ((m = match(text, "note: {} records unused (flag byte not $FF): {}")))
            add_each("unused", (*m)[1]);
        else if ((m = match(text, "note: record order: {} sector numbers, first record is sector {}")))
            keys.insert("order " + (*m)[0] + " " + (*m)[1]);
        else if ((m = match(text, "{}: {} checksum wrong on {} records {} (sectors {}){}")))
            add_each((*m)[1] + ((*m)[3] == "in use" ? " in use" : " not in use"), (*m)[4]);
        else if ((m = match(text, "warning: sector {} recorded {} times (records {}) with different contents; using "
                                  "record {}")))
            keys.insert("twice " + (*m)[0] + " " + (*m)[2] + " " + (*m)[3]);
        else if ((m = match(text, "warning: {} records carry another medium name or random number than sector 0 "
                                  "(sectors {})")))
            add_each("other medium", (*m)[1]);
        else if ((m = match(text, "note: map value $FE on sectors {}")))
            add_each("map value 254", (*m)[0]);
        else if ((m = match(text, "note: map says bad/absent, but the image has a record, for sectors {}")))
            add_each("bad but present", (*m)[0]);
        else if ((m = match(text, "error: no map: sector 0 is not a map (first byte ${}){}"))) {
            // From hex to decimal, because keys_of writes the value with std::to_string: $FD
            // becomes "no map 253".
            keys.insert("no map " + std::to_string(std::stoul((*m)[0], nullptr, 16)));
            // Lets the line about a missing directory pass further on. It works only if the
            // manifest has the no-map line first; without it, the directory line counts as
            // unknown.
            no_map = true;
        } else if ((m = match(text,
                              "error: sector {}: map says file {} block {}, record header says file {} block {}")))
            keys.insert("says other " + (*m)[0] + " " + (*m)[1] + "," + (*m)[2] + " " + (*m)[3] + "," + (*m)[4]);
        else if ((m = match(text, "error: directory length {} {}")))
            keys.insert("directory length " + (*m)[0]);
        else if ((m = match(text, "note: last-allocated word is ${}, not twice a sector number")))
            keys.insert("last allocated " + std::to_string(std::stoul((*m)[0], nullptr, 16)));
        else if ((m = match(text, "note: file {} ({}): directory entry differs from the file's own header in {} ({}")))
            keys.insert("copies differ " + (*m)[0] + " " + (*m)[2]);
        else if (text == "error: no directory (file 0 has no blocks)" && no_map) {
            // Without a map there is no file system to look for one in.
        } else if (match(text, "error: directory blocks missing: {}")) {
            // What a length that no map supports leaves: the same finding.
        } else if (!match(text, "{} errors, {} warnings, {} notes; {} files"))
            ADD_FAILURE() << "a manifest line the test does not know: " << text;
    }
    return keys;
}

std::string fields_of(std::uint16_t fields)
{
    std::string text;
    // The order of this table is the order in the key, whichever bits are set. It has to agree
    // with the manifests' wording, since that text is compared as it stands: length and type give
    // "length, type".
    for (const auto& [bit, name] :
         {std::pair{field_length, "length"}, std::pair{field_type, "type"}, std::pair{field_dataspace, "dataspace"},
          std::pair{field_name, "name"}, std::pair{field_update_date, "update date"}})
        if ((fields & bit) != 0) text += (text.empty() ? "" : ", ") + std::string(name);
    // A bit outside the five still shows in the key instead of vanishing from the comparison.
    if ((fields & ~(field_length | field_type | field_dataspace | field_name | field_update_date)) != 0)
        text += ", other";
    return text;
}

finding_keys keys_of(const std::vector<finding>& findings)
{
    finding_keys keys;
    const auto in_use = [](const finding& f) { return f.use == sector_use::in_use ? " in use" : " not in use"; };
    for (const finding& f : findings) {
        // Not every finding has a sector; the text stays empty for one without.
        const std::string sector = f.sector ? std::to_string(*f.sector) : "";
        switch (f.kind) {
        case finding_kind::unused_records:
            // A single finding carries all the unused records, and is split here as add_each
            // splits the manifest's list.
            for (const std::size_t p : f.records) keys.insert("unused " + std::to_string(p));
            break;
        case finding_kind::record_order:
            keys.insert(std::string("order ") +
                        (f.order == record_order::descending  ? "descending"
                         : f.order == record_order::ascending ? "ascending"
                                                              : "mixed") +
                        " " + sector);
            break;
        case finding_kind::recorded_twice: {
            std::string records;
            // Joined by commas without spaces, because the manifest's record list goes into its
            // key unexpanded and must be the same text.
            for (const std::size_t p : f.records) records += (records.empty() ? "" : ",") + std::to_string(p);
            keys.insert("twice " + sector + " " + records + " " + std::to_string(*f.chosen));
            break;
        }
        case finding_kind::other_medium: keys.insert("other medium " + sector); break;
        case finding_kind::header_checksum: keys.insert("sector header" + std::string(in_use(f)) + " " + sector); break;
        case finding_kind::record_checksum: keys.insert("record header" + std::string(in_use(f)) + " " + sector); break;
        case finding_kind::data_checksum: keys.insert("data" + std::string(in_use(f)) + " " + sector); break;
        case finding_kind::no_map: keys.insert("no map " + std::to_string(f.value)); break;
        case finding_kind::unusual_map_value: keys.insert("map value " + std::to_string(f.value) + " " + sector); break;
        case finding_kind::bad_but_present: keys.insert("bad but present " + sector); break;
        case finding_kind::record_says_other:
            // The map's file and block come first, then the record header's, as in the manifest
            // line: "says other 5 3,0 4,2" for sector 5.
            keys.insert("says other " + sector + " " + std::to_string(f.mapped.file) + "," +
                        std::to_string(f.mapped.block) + " " + std::to_string(f.recorded.file) + "," +
                        std::to_string(f.recorded.block));
            break;
        case finding_kind::directory_length: keys.insert("directory length " + std::to_string(f.value)); break;
        case finding_kind::last_allocated: keys.insert("last allocated " + std::to_string(f.value)); break;
        case finding_kind::header_copies_differ:
            keys.insert("copies differ " + std::to_string(*f.file) + " " + fields_of(f.fields));
            break;
        // A kind without a key form adds its printed line, so it is still compared and not dropped
        // in silence.
        default: keys.insert(describe(f)); break;
        }
    }
    return keys;
}

TEST_P(Fixture, ChecksAsItsManifestSays)
{
    const std::string name = GetParam();
    on_memory c(fixture_image(name));
    const std::vector<finding> findings = check_cartridge(*c.unit);
    const finding_keys found = keys_of(findings);
    const finding_keys named = keys_of_manifest(manifest_of(name));
    std::vector<std::string> only_found;
    std::vector<std::string> only_named;
    // std::set_difference needs sorted input, which a multiset gives. It also respects repeats: a
    // key found twice but named once leaves one in only_found.
    std::set_difference(found.begin(), found.end(), named.begin(), named.end(), std::back_inserter(only_found));
    std::set_difference(named.begin(), named.end(), found.begin(), found.end(), std::back_inserter(only_named));
    // Comparing with an empty vector, rather than asking for empty(), makes a failure print the
    // surplus keys.
    EXPECT_EQ(only_found, std::vector<std::string>{}) << "found, but not in the manifest";
    EXPECT_EQ(only_named, std::vector<std::string>{}) << "in the manifest, but not found";
    // Every finding has a line.
    for (const finding& f : findings) EXPECT_FALSE(describe(f).empty());
}

INSTANTIATE_TEST_SUITE_P(Cartridges, Fixture, ::testing::ValuesIn(fixture_names()),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             // Cuts the four characters of ".mdv".
                             std::string id = p.param.substr(0, p.param.size() - 4);
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, and wants them unique, so two images must not differ in
                             // punctuation alone.
                             std::replace_if(
                                 id.begin(), id.end(), [](char ch) { return !std::isalnum(ch); }, '_');
                             return id;
                         });

// Guards the suites above, which would run fewer cases without failing if images were not found.
// The number has to follow when an image is added or taken away.
TEST(Fixtures, AllAreHere) { EXPECT_EQ(fixture_names().size(), 14U); }

} // namespace
} // namespace mdvtest
