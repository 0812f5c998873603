// The container as a drive: records found by their sector numbers wherever
// the dump starts, the three checksums and what each failure does to a read,
// a sector recorded twice, and a record written in place or into an unused
// record where the tape's order puts it.

#include "cartridges.hpp"

#include "mdv/record.hpp"
#include "qlfs/fields.hpp"

#include <gtest/gtest.h>

namespace mdvtest {
namespace {

using bytes = std::vector<std::uint8_t>;

medium_identity medium_named(const std::string& name, std::uint16_t random)
{
    medium_identity m;
    m.name.fill(' ');
    std::copy(name.begin(), name.end(), m.name.begin());
    m.random = random;
    return m;
}

// Every live file's bytes, by number.
std::vector<bytes> files_of(const cartridge& unit)
{
    const cartridge_volume vol(unit);
    std::vector<bytes> files;
    for (const std::uint8_t n : vol.live_files()) {
        const file_bytes read = vol.read_file(n);
        EXPECT_TRUE(read.lost_blocks.empty()) << "file " << int{n};
        files.push_back(read.data);
    }
    return files;
}

// A formatted record as the QL writes one: checksums low byte first, over
// the ranges of the format, and the filler a writer puts.
TEST(Record, AsTheFormatterWritesIt)
{
    const sector_data data = formatted_data();
    const record_bytes r = make_record(17, medium_named("TEST", 0x1234), {format::free_file, 0}, data);
    const bytes preamble = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    EXPECT_EQ(bytes(r.begin(), r.begin() + 12), preamble);
    EXPECT_EQ(bytes(r.begin() + 28, r.begin() + 40), preamble);
    EXPECT_EQ(bytes(r.begin() + 44, r.begin() + 52), bytes(preamble.begin() + 4, preamble.end()));
    EXPECT_EQ(bytes(r.begin() + 12, r.begin() + 26),
              (bytes{0xFF, 17, 'T', 'E', 'S', 'T', ' ', ' ', ' ', ' ', ' ', ' ', 0x12, 0x34}));
    // 0x0F0F + 0xFF + 17 + "TEST" + 6 spaces + 0x12 + 0x34, low byte first.
    const unsigned header = 0x0F0F + 0xFF + 17 + 'T' + 'E' + 'S' + 'T' + 6 * ' ' + 0x12 + 0x34;
    EXPECT_EQ(r[26], header & 0xFF);
    EXPECT_EQ(r[27], header >> 8);
    EXPECT_EQ((bytes{r[40], r[41], r[42], r[43]}), (bytes{0xFD, 0x00, 0x0C, 0x10}));
    EXPECT_EQ((bytes{r[564], r[565]}), (bytes{0x0F, 0x0E}));
    EXPECT_EQ(bytes(r.begin() + 566, r.end()), bytes(120, 0x5A));
    EXPECT_TRUE(header_checksum_of(r).holds() && record_checksum_of(r).holds() && data_checksum_of(r).holds());
}

// A dump that starts anywhere on the loop and wraps, or runs ascending, holds
// the same cartridge: records are found by their sector numbers, and the
// unused ones (34 on this one, in three places) stand for no sector.
TEST(Cartridge, FindsRecordsByTheirSectorNumbers)
{
    const bytes original = fixture_image("games_cartridge.mdv");
    on_memory plain(original);
    const std::vector<bytes> files = files_of(*plain.unit);
    ASSERT_EQ(files.size(), 9U);
    EXPECT_EQ(plain.unit->records().size(), 221U);
    EXPECT_FALSE(plain.unit->present(189));
    EXPECT_FALSE(plain.unit->present(230));

    for (const std::size_t start : {1U, 31U, 100U, 207U, 254U}) {
        SCOPED_TRACE("starting at record " + std::to_string(start));
        bytes turned(original.size());
        std::rotate_copy(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(start * format::record_bytes),
                         original.end(), turned.begin());
        on_memory c(turned);
        EXPECT_EQ(files_of(*c.unit), files);
        EXPECT_EQ(c.unit->record_of(0)->position, (format::records - start) % format::records);
    }
    bytes ascending(original.size());
    for (std::size_t p = 0; p < format::records; ++p)
        std::copy_n(original.begin() + static_cast<std::ptrdiff_t>(p * format::record_bytes), format::record_bytes,
                    ascending.begin() + static_cast<std::ptrdiff_t>((format::records - 1 - p) * format::record_bytes));
    on_memory c(ascending);
    EXPECT_EQ(files_of(*c.unit), files);
}

// What a failing checksum does to a read of a sector of file 1 of chess.mdv
// (block 3, sector 5): the data's makes it unreadable, and its file loses the
// block alone; a header's is passed over while the map, the record header and
// the medium agree.
TEST(Cartridge, ReadsBySectorChecksums)
{
    const bytes original = fixture_image("chess.mdv");
    const std::uint8_t sector = 5;
    const std::size_t p = position_of(original, sector);
    ASSERT_EQ(header_of(std::span(original).subspan(p * format::record_bytes).first<format::record_bytes>()),
              (record_header{1, 3}));
    const bytes file = on_memory(original).volume().read_file(1).data;

    struct damage {
        const char* what;
        std::size_t offset;
        std::uint8_t value;
        sector_state state;
    };
    for (const damage& d : {damage{"data", format::data + 100, 0x5A, sector_state::data_failed},
                            damage{"data checksum", format::data_checksum, 0x00, sector_state::data_failed},
                            damage{"sector header checksum", format::header_checksum + 1, 0x00, sector_state::readable},
                            damage{"record header checksum", format::record_checksum, 0x77, sector_state::readable},
                            // The medium's name is one of the three that must agree.
                            damage{"medium name", format::medium_name, 'X', sector_state::header_unproven},
                            // So is the record header with the map.
                            damage{"record header", format::record_block, 4, sector_state::header_unproven}}) {
        SCOPED_TRACE(d.what);
        bytes image = original;
        record_in(image, p)[d.offset] = d.value;
        on_memory c(image);
        EXPECT_EQ(c.unit->state(sector), d.state);
        sector_data into{};
        EXPECT_EQ(c.unit->read_sector(sector, into),
                  d.state == sector_state::readable ? dskport::status_ok : dskport::status_crc_error);
        const file_bytes read = c.volume().read_file(1);
        if (d.state == sector_state::readable) {
            EXPECT_TRUE(read.lost_blocks.empty());
            EXPECT_EQ(read.data, file);
            continue;
        }
        EXPECT_EQ(read.lost_blocks, (std::vector<std::uint8_t>{3}));
        bytes holed = file;
        std::fill_n(holed.begin() + 3 * 512 - 64, 512, 0);
        EXPECT_EQ(read.data, holed);
    }
}

// A sector recorded twice, the other copy a leftover of another format (its
// random number differs) or one whose data fails: the copy of this medium
// that agrees with the map stands for it wherever each lies.
TEST(Cartridge, ChoosesTheCopyOfASectorRecordedTwice)
{
    const bytes original = fixture_image("games_cartridge.mdv");
    const std::uint8_t sector = 180; // block 0 of file 1
    const std::size_t p = position_of(original, sector);
    const bytes file = on_memory(original).volume().read_file(1).data;
    for (const std::size_t copy_at : {std::size_t{1}, std::size_t{207}}) {
        for (const bool other_random : {true, false}) {
            SCOPED_TRACE("a copy at record " + std::to_string(copy_at) +
                         (other_random ? ", another random" : ", bad data"));
            bytes image = original;
            auto copy = record_in(image, copy_at);
            const auto from = record_in(image, p);
            std::copy(from.begin(), from.end(), copy.begin());
            if (other_random) {
                copy[format::medium_random] ^= 0x40;
                dskport::mdv::put_le16(copy.subspan(format::header_checksum),
                                       checksum_of(copy.subspan(format::header_summed, format::header_summed_bytes)));
            } else {
                copy[format::data + 7] ^= 1;
            }
            on_memory c(image);
            ASSERT_EQ(c.unit->duplicates().size(), 1U);
            const duplicate_sector& d = c.unit->duplicates().front();
            EXPECT_EQ(d.sector, sector);
            EXPECT_EQ(d.chosen, p);
            EXPECT_EQ(d.positions, (std::vector<std::size_t>{std::min(p, copy_at), std::max(p, copy_at)}));
            EXPECT_FALSE(d.same_contents);
            EXPECT_EQ(c.volume().read_file(1).data, file);
        }
    }
}

// A write rewrites the sector's record whole in its place, the medium's name
// and random number in its header, every checksum right; a sector that has no
// record takes the unused record after the sector the tape passes before it.
TEST(Cartridge, WritesARecordInPlace)
{
    const bytes original = fixture_image("games_cartridge.mdv");
    on_memory c(original);
    sector_data data{};
    for (std::size_t k = 0; k < data.size(); ++k) data[k] = static_cast<std::uint8_t>(k * 7);
    const std::size_t p = position_of(original, 101);
    ASSERT_EQ(c.unit->write_sector(101, {3, 1}, data), dskport::status_ok);
    ASSERT_EQ(c.backing->writes().size(), 1U);
    EXPECT_EQ(c.backing->writes()[0].offset, p * format::record_bytes);
    const record_bytes expected = make_record(101, c.unit->medium(), {3, 1}, data);
    bytes image = original;
    std::copy(expected.begin(), expected.end(), record_in(image, p).begin());
    EXPECT_EQ(c.backing->bytes(), image);
    sector_data back{};
    EXPECT_EQ(c.unit->read_sector(101, back), dskport::status_ok);
    EXPECT_EQ(back, data);

    // 189 is absent, between 190 (record 64) and 188 (record 66) on the tape,
    // where record 65 is unused; 47 follows 48 (record 206), before the
    // unused records 207 and 208; 223 to 254 are absent, and 223 follows
    // sector 0 (record 0), before the unused records 1 to 31.
    for (const auto& [sector, position] : {std::pair<std::uint8_t, std::size_t>{189, 65}, {47, 207}, {223, 1}}) {
        SCOPED_TRACE("sector " + std::to_string(sector));
        ASSERT_FALSE(c.unit->present(sector));
        const std::size_t spare = c.unit->spare_records();
        ASSERT_EQ(c.unit->write_sector(sector, {format::free_file, 0}, data), dskport::status_ok);
        EXPECT_EQ(c.backing->writes().back().offset, position * format::record_bytes);
        EXPECT_EQ(c.unit->record_of(sector)->position, position);
        EXPECT_EQ(c.unit->spare_records(), spare - 1);
        c.reopen();
        EXPECT_EQ(c.unit->record_of(sector)->position, position);
        EXPECT_EQ(c.unit->state(sector), sector_state::readable);
    }
}

} // namespace
} // namespace mdvtest
