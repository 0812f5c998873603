// What a QL file's header says beyond its bytes (access, type, dataspace and the
// update date), carried both ways through the real binary: the emulator header
// and the cross-compiler trailer on import, -x on extraction, entries written
// whole on disks whose FORMAT filled them, and the update count by which a QL
// sees that the disk changed.

#include "e2e/write_disk.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <ostream>
#include <string>
#include <vector>

namespace qltest {
namespace {

bytes data_of(std::size_t size) { return xorshift_bytes(0x0E4D1u, size); }

bytes concat(const bytes& a, const bytes& b)
{
    bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

const std::string tag = "]!QDOS File Header";

// An emulator header of `words` 16-bit words (15 or 22 for a real one), with
// its fields and the bytes 30 to 43 of a long header set to 0xEE.
bytes emulator_header(std::uint8_t words, std::uint8_t access, std::uint8_t type, std::array<std::uint8_t, 8> info,
                      std::size_t size = 0)
{
    bytes h(size != 0 ? size : std::size_t{words} * 2, 0xEE);
    std::copy(tag.begin(), tag.end(), h.begin());
    h[18] = 0x5A; // reserved: any value
    h[19] = words;
    if (h.size() >= 30) {
        h[20] = access;
        h[21] = type;
        std::copy(info.begin(), info.end(), h.begin() + 22);
    }
    return h;
}

bytes trailer(std::uint32_t dataspace)
{
    return {'X',
            'T',
            'c',
            'c',
            static_cast<std::uint8_t>(dataspace >> 24),
            static_cast<std::uint8_t>(dataspace >> 16),
            static_cast<std::uint8_t>(dataspace >> 8),
            static_cast<std::uint8_t>(dataspace)};
}

// The 30-byte header as dskport writes it: tag, 0, 15, access, type, 8 bytes.
bytes written_header(std::uint8_t access, std::uint8_t type, std::array<std::uint8_t, 8> info)
{
    bytes h = emulator_header(15, access, type, info);
    h[18] = 0;
    return h;
}

constexpr std::array<std::uint8_t, 8> no_info{};
constexpr std::array<std::uint8_t, 8> dataspace_4096{0, 0, 0x10, 0, 0, 0, 0, 0};
constexpr std::array<std::uint8_t, 8> odd_info{1, 2, 3, 4, 5, 6, 7, 8};

struct host_case {
    const char* what;
    bytes host;                       // the host file
    bytes data;                       // what the QL file holds
    std::uint8_t access;              // entry byte 4
    std::uint8_t type;                // entry byte 5
    std::array<std::uint8_t, 8> info; // entry bytes 6 to 13
};

void PrintTo(const host_case& c, std::ostream* os) { *os << c.what; }

std::vector<host_case> host_cases()
{
    const bytes body = data_of(2000);
    const bytes small = data_of(5);
    std::vector<host_case> cases = {
        {"short_header_type_1", concat(emulator_header(15, 0x81, 1, dataspace_4096), body), body, 0x81, 1,
         dataspace_4096},
        {"short_header_type_0", concat(emulator_header(15, 0x7F, 0, no_info), body), body, 0x7F, 0, no_info},
        {"short_header_type_2", concat(emulator_header(15, 0x02, 2, odd_info), body), body, 0x02, 2, odd_info},
        {"short_header_type_3", concat(emulator_header(15, 0xFF, 3, odd_info), small), small, 0xFF, 3, odd_info},
        {"long_header_type_1", concat(emulator_header(22, 0x10, 1, dataspace_4096), body), body, 0x10, 1,
         dataspace_4096},
        {"header_and_nothing_after", emulator_header(15, 0, 1, dataspace_4096), {}, 0, 1, dataspace_4096},
        {"header_and_trailer_header_wins", concat(emulator_header(15, 0, 2, odd_info), concat(body, trailer(8192))),
         concat(body, trailer(8192)), 0, 2, odd_info},
        {"trailer", concat(body, trailer(8192)), concat(body, trailer(8192)), 0, 1, {0, 0, 0x20, 0, 0, 0, 0, 0}},
        {"trailer_alone", trailer(0x01020304), trailer(0x01020304), 0, 1, {1, 2, 3, 4, 0, 0, 0, 0}},
        {"fewer_than_8_bytes", small, small, 0, 0, no_info},
        {"plain", body, body, 0, 0, no_info},
    };
    // Any other length word, or a file shorter than its header, is no header.
    for (const std::uint8_t words : {std::uint8_t{14}, std::uint8_t{16}, std::uint8_t{0}}) {
        const bytes host = concat(emulator_header(words, 0x81, 1, dataspace_4096, 30), body);
        cases.push_back({words == 14   ? "length_word_14"
                         : words == 16 ? "length_word_16"
                                       : "length_word_0",
                         host, host, 0, 0, no_info});
    }
    bytes cut = emulator_header(22, 0x81, 1, dataspace_4096);
    cut.resize(40);
    cases.push_back({"shorter_than_its_header", cut, cut, 0, 0, no_info});
    return cases;
}

std::string type_column(std::uint8_t type)
{
    switch (type) {
    case 0: return "          ";
    case 1: return "Exec      ";
    case 2: return "Rel       ";
    case 255: return "->        ";
    default: {
        const std::string n = std::to_string(type);
        return "(type " + std::string(3 - n.size(), ' ') + n + ")";
    }
    }
}

std::array<std::uint8_t, entry_size> expected_entry(const host_case& c, const std::string& name)
{
    auto e = new_entry(static_cast<std::uint32_t>(c.data.size() + entry_size), c.type, name);
    e[4] = c.access;
    std::copy(c.info.begin(), c.info.end(), e.begin() + 6);
    return e;
}

class HostConvention : public testing::TestWithParam<host_case> {};

TEST_P(HostConvention, SetsTheEntryAndTheFileHeaderAndStoresTheData)
{
    const host_case& c = GetParam();
    ql_image before;
    before.add_file("first", data_of(100));
    write_disk disk(before);
    disk.host_file("prog", c.host);

    EXPECT_RUN(disk.run({"a:", "-w", "prog"}), "", "", 0);

    const ql_image after = disk.load();
    const auto entry = after.dir_entry_bytes(2);
    const auto expected = expected_entry(c, "prog");
    EXPECT_EQ(bytes(entry.begin(), entry.end()), bytes(expected.begin(), expected.end()));
    const bytes block0 = after.read_block(after.blocks_of(2).at(0));
    EXPECT_EQ(bytes(block0.begin(), block0.begin() + entry_size), bytes(expected.begin(), expected.end()));
    EXPECT_EQ(after.file_data(2), c.data);

    EXPECT_RUN(disk.run({"a:", "-d"}),
               "TESTDISK  \n" + std::to_string(after.word(hdr::free_sectors)) + "/1440 sectors.\n\n" +
                   long_line(1, "first", data_type, 100) +
                   long_line(2, "prog", type_column(c.type), static_cast<long>(c.data.size())),
               "", 0);
    EXPECT_RUN(disk.run({"a:", "-n2"}), as_text(c.data), "", 0);
    const bool plain = c.type == 0 && c.info == no_info;
    const bytes with_header = plain ? c.data : concat(written_header(c.access, c.type, c.info), c.data);
    EXPECT_RUN(disk.run({"a:", "-n2", "-x"}), as_text(with_header), "", 0);
    EXPECT_RUN(disk.run({"a:", "/xyz", "prog"}), as_text(with_header), "", 0);
}

INSTANTIATE_TEST_SUITE_P(HostFiles, HostConvention, testing::ValuesIn(host_cases()),
                         [](const auto& p) { return std::string(p.param.what); });

TEST(HeaderRoundTrip, ShortHeaderComesBackAsItWasAndALongOneInItsShortForm)
{
    ql_image image;
    write_disk disk(image);
    const bytes body = data_of(3500);
    const bytes short_form = concat(written_header(0x05, 1, dataspace_4096), body);
    bytes long_form = concat(emulator_header(22, 0x05, 1, dataspace_4096), body);
    disk.host_file("short", short_form);
    disk.host_file("long", long_form);
    EXPECT_RUN(disk.run({"a:", "-w", "short"}), "", "", 0);
    EXPECT_RUN(disk.run({"a:", "-w", "long"}), "", "", 0);
    EXPECT_RUN(disk.run({"a:", "-x", "short"}), as_text(short_form), "", 0);
    EXPECT_RUN(disk.run({"a:", "-x", "long"}), as_text(short_form), "", 0);
}

// A QL's own executable (type 1, dataspace 4096) out with -x and onto a blank
// disk: the same type bytes and data.
TEST(HeaderRoundTrip, QlWrittenProgramKeepsItsTypeAndDataspace)
{
    const ql_image sample = ql_image::load(fixtures_dir() / "qlos" / "sample.img");
    const auto original = sample.dir_entry_bytes(45);
    ASSERT_EQ(original[5], 1);
    disk_on_a source(sample);
    const run_result out = source.run({"-x", "-n45"});
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_EQ(out.out, as_text(concat(written_header(original[4], 1, dataspace_4096), sample.file_data(45))));

    write_disk blank{ql_image{}};
    blank.host_file("prog_exe", bytes(out.out.begin(), out.out.end()));
    EXPECT_RUN(blank.run({"a:", "-w", "prog_exe"}), "", "", 0);
    const ql_image after = blank.load();
    const auto copied = after.dir_entry_bytes(1);
    EXPECT_TRUE(std::equal(original.begin() + 4, original.begin() + 14, copied.begin() + 4));
    EXPECT_EQ(after.file_data(1), sample.file_data(45));
}

// Extraction of a file whose block 0 is missing puts nothing out, header included.
TEST(HeaderExtraction, NothingWhenBlock0IsMissing)
{
    ql_image image;
    image.add_file("prog", data_of(100), 1);
    free_blocks_of(image, 1);
    disk_on_a disk(image);
    const run_result r = disk.run({"-x", "-n1"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\n\nBlock #0 of file #1 not found\n\nI think this file was erased\n\n");
    EXPECT_EQ(r.code, 1);
}

struct zone_case {
    const char* tz;
    std::int64_t offset; // seconds east of UTC
};

void PrintTo(const zone_case& c, std::ostream* os) { *os << c.tz; }

class UpdateDate : public testing::TestWithParam<zone_case> {};

TEST_P(UpdateDate, IsTheHostTimeAsLocalSecondsSince1961)
{
    write_disk disk{ql_image{}};
    disk.host_file("f", data_of(10));
    const std::int64_t when = 1000000000; // 2001-09-09 01:46:40 UTC
    set_modification_time(disk.dir() / "f", when);
    const run_result r =
        run_dskport_in(disk.dir(), {"a:", "-w", "f"}, {{"DSKPORT_A", disk.path().string()}, {"TZ", GetParam().tz}});
    ASSERT_EQ(r.code, 0) << r.err;
    const ql_image after = disk.load();
    const auto date = static_cast<std::uint32_t>(when + 283996800 + GetParam().offset);
    EXPECT_EQ(after.dir_entry_bytes(1), new_entry(74, 0, "f", date));
    const bytes block0 = after.read_block(after.blocks_of(1).at(0));
    EXPECT_TRUE(std::equal(block0.begin() + 0x34, block0.begin() + 0x38, after.dir_entry_bytes(1).begin() + 0x34));
}

INSTANTIATE_TEST_SUITE_P(Zones, UpdateDate,
                         testing::Values(zone_case{"UTC", 0}, zone_case{"EST5", -5 * 3600},
                                         zone_case{"IST-5:30", 5 * 3600 + 1800}),
                         [](const auto& p) {
                             return std::string(p.param.offset == 0 ? "UTC" : p.param.offset < 0 ? "west" : "east");
                         });

// SMSQ/E's FORMAT leaves 0x30 in every free directory byte; the QL's DELETE
// leaves a deleted file's dates and name tail in its slot. Neither may show in
// a new entry.
TEST(WholeEntry, IsZeroWhereverTheImportSetsNothing)
{
    for (const char* fixture : {"blank.img", "sample.img"}) {
        const ql_image before = ql_image::load(fixtures_dir() / "qlos" / fixture);
        write_disk disk(before);
        disk.host_file("new_file", data_of(300));
        const run_result r = disk.run({"a:", "-w", "new_file"});
        EXPECT_EQ(r.err, "") << fixture;
        EXPECT_EQ(r.code, 0) << fixture;
        const ql_image after = disk.load();
        // The blank disk's first slot, or slot 18 that the sample disk's QL deleted.
        const int slot = std::string(fixture) == "blank.img" ? 1 : 18;
        EXPECT_EQ(after.dir_entry_bytes(slot), new_entry(364, 0, "new_file")) << fixture;
        EXPECT_EQ(update_count(after), update_count(before) + 1) << fixture;
        EXPECT_EQ(after.file_data(slot), data_of(300)) << fixture;
    }
}

TEST(UpdateCount, EveryImportAndRemovalAddsOneAndARefusalNone)
{
    ql_image image;
    image.set_word(0x10, 0xFFFF);
    image.set_word(0x12, 0xFFFF); // the count wraps
    write_disk disk(image);
    disk.host_file("a", data_of(10));
    EXPECT_RUN(disk.run({"a:", "-w", "a"}), "", "", 0);
    EXPECT_EQ(update_count(disk.load()), 0u);
    EXPECT_RUN(disk.run({"a:", "-w", "a"}), "", "", 0);
    EXPECT_RUN(disk.run({"a:", "-r1"}), "\n fff3\n", "", 0);
    EXPECT_EQ(update_count(disk.load()), 2u);
    const ql_image before = disk.load();
    EXPECT_RUN(disk.run({"a:", "-r1"}), "", "File to delete unknow", 1);
    EXPECT_RUN(disk.run({"a:", "-w", "missing"}), "File missing not open", "", 1);
    EXPECT_SAME_IMAGE(disk.load(), before);
}

// Block 0 names map block 1 twice: opening reads both into one place, and a
// write would bring back only the later.
TEST(MapBlockNamedTwice, IsRefusedForWriting)
{
    ql_image image;
    image.add_file("a", data_of(100));
    image.set_map_entry(400, file_map, 1);
    image.set_map_entry(401, file_map, 1);
    write_disk disk(image);
    disk.host_file("h", data_of(10));
    const std::string refused = "Cannot write to this disk: the map names map block 1 twice\n";
    EXPECT_RUN(disk.run({"a:", "-w", "h"}), "", refused, 1);
    EXPECT_RUN(disk.run({"a:", "-r1"}), "", refused, 1);
    EXPECT_SAME_IMAGE(disk.load(), image);
    EXPECT_RUN(disk.run({"a:", "-n1"}), as_text(data_of(100)), "", 0);
}

// A header of type 255 would make the file a directory, whose entries name
// files of another disk: refused, the disk unchanged.
TEST(HostConventionRefusal, DirectoryTypeIsNotImported)
{
    ql_image image;
    image.add_file("first", data_of(100));
    write_disk disk(image);
    disk.host_file("dir", concat(emulator_header(15, 0, 255, no_info), bytes(128, 0)));
    EXPECT_RUN(disk.run({"a:", "-w", "dir"}), "",
               "Cannot import dir: its header makes it a directory, and dskport does not make directories\n", 1);
    EXPECT_SAME_IMAGE(disk.load(), image);
}

} // namespace
} // namespace qltest
