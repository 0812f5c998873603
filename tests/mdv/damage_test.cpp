// Damaged copies of a clean cartridge, made here one damage at a time: each
// is found as what it is (and nothing else), and healed where it can be
// without guessing, after which the check finds what it found on the clean
// image and every file reads as it did.

#include "cartridges.hpp"

#include "mdv/check.hpp"
#include "mdv/record.hpp"
#include "qlfs/fields.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>

namespace mdvtest {
namespace {

using bytes = std::vector<std::uint8_t>;
using record_span = std::span<std::uint8_t, format::record_bytes>;

// games_cartridge.mdv: sector 180 (record 74) is block 0 of file 1, sector
// 100 (record 154) block 5 of file 8, the directory's block 0 is sector 213;
// records 1 to 31 are unused.
constexpr std::uint8_t file_1_block_0 = 180;
constexpr std::uint8_t directory_block_0 = 213;

void reseal_header(record_span r)
{
    put_le16(r.subspan(format::header_checksum),
             checksum_of(r.subspan(format::header_summed, format::header_summed_bytes)));
}
void reseal_record(record_span r)
{
    put_le16(r.subspan(format::record_checksum),
             checksum_of(r.subspan(format::record_summed, format::record_summed_bytes)));
}
void reseal_data(record_span r)
{
    put_le16(r.subspan(format::data_checksum), checksum_of(r.subspan(format::data, format::data_bytes)));
}

record_span record_of_sector(bytes& image, std::uint8_t sector) { return record_in(image, position_of(image, sector)); }

const char* kind_name(finding_kind k)
{
    static const std::map<finding_kind, const char*> names = {
        {finding_kind::unused_records, "unused"},
        {finding_kind::record_order, "order"},
        {finding_kind::recorded_twice, "twice"},
        {finding_kind::other_medium, "other medium"},
        {finding_kind::header_checksum, "header checksum"},
        {finding_kind::record_checksum, "record checksum"},
        {finding_kind::data_checksum, "data checksum"},
        {finding_kind::no_map, "no map"},
        {finding_kind::unusual_map_value, "map value"},
        {finding_kind::bad_but_present, "bad but present"},
        {finding_kind::map_record_header, "map record header"},
        {finding_kind::in_use_but_absent, "absent"},
        {finding_kind::record_says_other, "says other"},
        {finding_kind::last_allocated, "last allocated"},
        {finding_kind::no_directory, "no directory"},
        {finding_kind::directory_length, "directory length"},
        {finding_kind::block_missing, "block missing"},
        {finding_kind::block_twice, "block twice"},
        {finding_kind::owner_without_entry, "no entry"},
        {finding_kind::header_copies_differ, "copies differ"},
        {finding_kind::name_too_long, "name too long"},
    };
    return names.at(k);
}

// A finding as the table names it: its kind, and the sector or the file and
// block it is on.
std::string key_of(const finding& f)
{
    std::string key = kind_name(f.kind);
    if (f.sector) key += " sector " + std::to_string(*f.sector);
    if (f.file) key += " file " + std::to_string(*f.file);
    if (f.block) key += " block " + std::to_string(*f.block);
    return key;
}

std::multiset<std::string> keys_of(const cartridge& unit)
{
    std::multiset<std::string> keys;
    for (const finding& f : check_cartridge(unit)) keys.insert(key_of(f));
    return keys;
}

std::map<std::uint8_t, bytes> files_of(const cartridge& unit)
{
    std::map<std::uint8_t, bytes> files;
    try {
        const cartridge_volume vol(unit);
        for (const std::uint8_t n : vol.live_files()) files[n] = vol.read_file(n).data;
    } catch (const dskport::failure&) {
        // No map: no files.
    }
    return files;
}

// What the healing changed, in its order.
std::vector<std::string> heal_all(cartridge& unit)
{
    const healing h = heal_cartridge(unit);
    std::vector<std::string> healed;
    if (h.map_record_header) healed.emplace_back("the map's record header");
    for (const std::uint8_t s : h.unverified_sectors) healed.push_back("checksums of sector " + std::to_string(s));
    for (const std::size_t p : h.cleared_records) healed.push_back("record " + std::to_string(p) + " cleared");
    for (const std::uint8_t n : h.entries) healed.push_back("entry of file " + std::to_string(n));
    if (h.last_allocated) healed.emplace_back("the last-allocated word");
    EXPECT_EQ(h.any(), !healed.empty());
    return healed;
}

struct damage {
    const char* what;
    std::function<void(bytes&)> make;
    std::multiset<std::string> added;   // findings that the damage adds
    std::multiset<std::string> removed; // findings of the clean image that it takes away
    std::vector<std::string> healed;    // what the healing changes; none: it stays as found
};

TEST(Damage, FoundAndHealedWhereItCanBe)
{
    const bytes clean = fixture_image("games_cartridge.mdv");
    on_memory reference(clean);
    const std::multiset<std::string> clean_keys = keys_of(*reference.unit);
    const std::map<std::uint8_t, bytes> clean_files = files_of(*reference.unit);
    const std::string order = "order sector 0";

    const std::vector<damage> table = {
        {"a sector header checksum flipped",
         [](bytes& image) { record_of_sector(image, file_1_block_0)[format::header_checksum] ^= 0xFF; },
         {"header checksum sector 180"},
         {},
         {"checksums of sector 180"}},
        {"a record header checksum flipped",
         [](bytes& image) { record_of_sector(image, file_1_block_0)[format::record_checksum + 1] ^= 0xFF; },
         {"record checksum sector 180"},
         {},
         {"checksums of sector 180"}},
        // The data as it stands is taken: it was sound, and the file reads again.
        {"a data checksum flipped",
         [](bytes& image) { record_of_sector(image, file_1_block_0)[format::data_checksum] ^= 0xFF; },
         {"data checksum sector 180", "block missing file 1 block 0"},
         {},
         {"checksums of sector 180"}},
        {"a record removed",
         [](bytes& image) { record_of_sector(image, file_1_block_0)[format::header_flag] = 0; },
         {"unused", "absent sector 180", "block missing file 1 block 0"},
         {"unused"},
         {}},
        // A fact about the dump, no damage to its data: nothing to heal.
        {"two records swapped in order",
         [](bytes& image) {
             auto a = record_in(image, 74);
             auto b = record_in(image, 154);
             std::swap_ranges(a.begin(), a.end(), b.begin());
         },
         {"order sector 0"},
         {order},
         {}},
        {"a record duplicated with another random number",
         [](bytes& image) {
             const auto from = record_of_sector(image, file_1_block_0);
             auto copy = record_in(image, 5);
             std::copy(from.begin(), from.end(), copy.begin());
             copy[format::medium_random + 1] ^= 0x21;
             reseal_header(copy);
         },
         {"twice sector 180", "other medium sector 180", "unused"},
         {"unused"},
         {"record 5 cleared"}},
        {"the map's record header changed",
         [](bytes& image) {
             auto map = record_of_sector(image, 0);
             map[format::record_file] = 0x12;
             reseal_record(map);
         },
         {"map record header sector 0"},
         {},
         {"the map's record header"}},
        // Nothing left to say which records are whose.
        {"the map sector made a formatted empty record",
         [](bytes& image) {
             auto map = record_of_sector(image, 0);
             const sector_data formatted = formatted_data();
             std::copy(formatted.begin(), formatted.end(), map.begin() + format::data);
             map[format::record_file] = format::free_file;
             reseal_record(map);
             reseal_data(map);
         },
         {"no map"},
         {"bad but present sector 222", "copies differ file 4", "copies differ file 8"},
         {}},
        {"a last-allocated word that is not twice a sector",
         [](bytes& image) {
             auto map = record_of_sector(image, 0);
             dskport::put_be16(map.subspan(format::data + format::last_allocated), 0x004B);
             reseal_data(map);
         },
         {"last allocated"},
         {},
         {"the last-allocated word"}},
        // Refused: nothing is allocated by such a length.
        {"a directory length that no map supports",
         [](bytes& image) {
             auto dir = record_of_sector(image, directory_block_0);
             dskport::put_be32(dir.subspan(format::data), 0xAA55AA55);
             reseal_data(dir);
         },
         {"directory length"},
         {"copies differ file 4", "copies differ file 8"},
         {}},
        {"a map entry whose record says another file",
         [](bytes& image) {
             auto map = record_of_sector(image, 0);
             map[format::data + 2 * file_1_block_0 + 1] = 7;
             reseal_data(map);
         },
         // Block 7 of file 1 is now in the map twice: there too.
         {"says other sector 180", "block missing file 1 block 0", "block twice file 1 block 7"},
         {},
         {}},
        {"a block mapped twice",
         [](bytes& image) {
             auto map = record_of_sector(image, 0);
             map[format::data + 2 * 189] = 1; // sector 189, free and absent
             map[format::data + 2 * 189 + 1] = 0;
             reseal_data(map);
         },
         {"block twice file 1 block 0", "absent sector 189"},
         {},
         {}},
        // Two lengths, as a stopped write leaves them: the entry takes the own
        // header's.
        {"the directory entry's length changed",
         [](bytes& image) {
             auto dir = record_of_sector(image, directory_block_0);
             dir[format::data + 64 + 3] ^= 0x10;
             reseal_data(dir);
         },
         {"copies differ file 1"},
         {},
         {"entry of file 1"}},
        // A type that only the file's own header has, as a QL leaves many:
        // found, and left.
        {"the directory entry's type changed",
         [](bytes& image) {
             auto dir = record_of_sector(image, directory_block_0);
             dir[format::data + 64 + 5] = 2;
             reseal_data(dir);
         },
         {"copies differ file 1"},
         {},
         {}},
        {"an entry cleared as a deletion clears it",
         [](bytes& image) {
             auto dir = record_of_sector(image, directory_block_0);
             std::fill_n(dir.begin() + format::data + 64, 16, 0);
             reseal_data(dir);
         },
         {"no entry file 1"},
         {},
         {"entry of file 1"}},
    };

    for (const damage& d : table) {
        SCOPED_TRACE(d.what);
        bytes image = clean;
        d.make(image);
        on_memory c(image);
        std::multiset<std::string> expected = clean_keys;
        for (const std::string& k : d.removed) {
            const auto at = expected.find(k);
            ASSERT_NE(at, expected.end()) << k;
            expected.erase(at);
        }
        expected.insert(d.added.begin(), d.added.end());
        EXPECT_EQ(keys_of(*c.unit), expected);

        const std::vector<std::string> healed = heal_all(*c.unit);
        EXPECT_EQ(healed, d.healed);
        c.reopen();
        if (d.healed.empty()) {
            EXPECT_EQ(c.backing->writes().size(), 0U);
            EXPECT_EQ(keys_of(*c.unit), expected);
            continue;
        }
        // Healed: what the clean image healed the same way finds, and its files.
        on_memory healed_clean(clean);
        (void)heal_all(*healed_clean.unit);
        healed_clean.reopen();
        EXPECT_EQ(keys_of(*c.unit), keys_of(*healed_clean.unit));
        EXPECT_EQ(files_of(*c.unit), clean_files);
    }
}

} // namespace
} // namespace mdvtest
