// Reading a disk end to end: the map listing, the directory as the map scan
// loads it, the information report, both forms of the directory listing and
// the order in which a run prints them, on images from the test builder.

#include "disk_on_a.hpp"
#include "fixtures/ql_image.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qltest {
namespace {

using bytes = std::vector<std::uint8_t>;

// Both ends are included, so unused_lines(2, 11) gives ten lines. The number 4063 is 0xFDF, the
// upper 12 bits of the map bytes FD F0 00, and the position is the lower 12 bits, 0.
std::string unused_lines(int first, int last)
{
    std::string text;
    for (int b = first; b <= last; ++b) text += std::to_string(b) + "\t4063\t0\terased unused\n";
    return text;
}

// The expected text spells out a row for each of the 480 blocks, so a missing, repeated or
// reordered row fails the comparison as surely as a wrong label does.
TEST(MapListing, EveryLabelAndTheErasedMark)
{
    ql_image img(geometry{}, 0x00);
    img.set_map_entry(12, 3, 1);
    // A map entry is three bytes holding two 12-bit numbers, file then position. FF FF FF
    // therefore lists as 4095 and 4095, while FF F0 00 on block 44 lists as 4095 and 0; both get
    // the same label, so the position plays no part in choosing it.
    img.set_map_bytes(41, 0xFF, 0xFF, 0xFF);
    img.set_map_entry(42, file_bad, 0);
    img.set_map_bytes(43, 0xFD, 0x50, 0x07); // a freed block of file 5: erased, no label
    img.set_map_bytes(44, 0xFF, 0xF0, 0x00);
    img.set_map_entry(45, file_directory, 1);
    // EF F0 05 splits into 0xEFF and 0x005, listed as 3839 and 5. It is a large file number that
    // is neither special nor erased, on the last block of the disk.
    img.set_map_bytes(479, 0xEF, 0xF0, 0x05);
    const disk_on_a disk(img);

    const run_result r = disk.run({"-m"});
    // The trailing characters count: a row without a label still ends in a tab, and the freed
    // block 43 keeps the space that follows "erased".
    EXPECT_EQ(r.out, "\nblock\tfile\tpos\n\n"
                     "0\t3968\t0\tmap\n"
                     "1\t0\t0\tdirectory 0\n" +
                         unused_lines(2, 11) + "12\t3\t1\t\n" + unused_lines(13, 39) +
                         "40\t4063\t0\terased unused\n"
                         "41\t4095\t4095\terased not existent\n"
                         "42\t4079\t0\tbad\n"
                         "43\t4053\t7\terased \n"
                         "44\t4095\t0\terased not existent\n"
                         "45\t0\t1\tdirectory 1\n" +
                         unused_lines(46, 478) + "479\t3839\t5\t\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

// However the options are ordered: the conversion table, the map, the report,
// the listing, then the long listing.
TEST(RunOrder, TableMapReportListing)
{
    ql_image img(geometry{}, 0x00);
    img.add_file("one", to_bytes("data"));
    const disk_on_a disk(img);
    std::string each;
    for (const char* option : {"-c", "-m", "-i", "-d", "-l"}) {
        const run_result r = disk.run({option});
        ASSERT_EQ(r.code, 0) << option;
        each += r.out;
    }
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-l", "-d", "-i", "-m", "-c"},
                                                 std::vector<std::string>{"-i", "-c", "-l", "-d", "-m"}}) {
        const run_result r = disk.run(args);
        EXPECT_EQ(r.out, each) << args[0];
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.code, 0);
    }
}

// Stores a word high byte first, as the disk header keeps it: 300 becomes 0x01 0x2C. The caller
// must leave room for two bytes at the offset.
void put16(bytes& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}

// Logical sector 0 is not the disk's first physical sector here, so the header
// that opening reads there (working geometry, directory end, both tables) and
// the one in block 0 read through the table (identification, label, sectors
// per cylinder, the counts) differ in every value that the report prints.
TEST(InformationReport, EachValueFromItsPlace)
{
    geometry g;
    // After the swap logical sector 0 lies at table value 128 and logical sector 3 at value 0,
    // which is why the expected mapping table starts 128 3 6 0 instead of 0 3 6 128.
    std::swap(g.log_to_phys[0], g.log_to_phys[3]); // physical sector 1 holds logical sector 3
    ql_image img(g, 0x00);

    // This copy must be taken before the edits to block 0 below. It keeps the builder's own
    // geometry and directory end, which are the values the report has to print: 9 sectors per
    // track, 80 cylinders, offset 5, 0 sectors and 64 bytes.
    bytes first = img.header_bytes(0, sector_size);
    std::fill_n(first.begin() + hdr::label, label_length, 'A');
    // The label of A's and the counts 100, 200 and 300 are decoys: if one shows up in the report,
    // it was read from the first physical sector instead of block 0.
    put16(first, hdr::free_sectors, 100);
    put16(first, hdr::good_sectors, 200);
    put16(first, hdr::total_sectors, 300);
    // These 18 bytes are not the inverse of the other table. The report has to print what is
    // stored, byte by byte and unsigned, so 0xFF appears as 255.
    const bytes inverse = {0x81, 0x7F, 0xFF, 0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
    std::copy(inverse.begin(), inverse.end(), first.begin() + hdr::phys_to_log);

    img.set_bytes(hdr::disk_id, bytes{'Q', 'L', 0x00, 0xFF});
    // The literal is split after \x01 because a hex escape takes in every hex digit that follows,
    // and "be" would become part of it. The explicit lengths, 6 and 4, keep the zero byte inside
    // the ten-byte label.
    img.set_bytes(hdr::label, to_bytes(std::string("L\x01"
                                                   "bel\xFE",
                                                   6) +
                                       std::string("\0  X", 4)));
    // The free count is printed as a signed 16-bit number: 40000 - 65536 = -25536.
    img.set_word(hdr::free_sectors, 40000);
    img.set_word(hdr::good_sectors, 1234);
    img.set_word(hdr::total_sectors, 1400);
    // From here the decoys are in block 0: 7 sectors per track, 40 cylinders, directory end 3 and
    // 320, offset 2 and table byte 0x11 must not be printed. The 16 sectors per cylinder is the
    // exception, read from this header.
    img.set_word(hdr::sectors_per_track, 7);
    img.set_word(hdr::sectors_per_cylinder, 16);
    img.set_word(hdr::cylinders, 40);
    img.set_word(hdr::dir_end_sectors, 3);
    img.set_word(hdr::dir_end_bytes, 320);
    img.set_word(hdr::sector_offset, 2);
    img.set_byte(hdr::phys_to_log, 0x11);
    bytes image = img.bytes();
    // The saved header goes over the start of the raw image, which is physical sector 1. Because
    // of the swap that place belongs to logical sector 3, so the header of block 0 written above
    // survives.
    std::copy(first.begin(), first.end(), image.begin());
    const disk_on_a disk(image);

    const run_result r = disk.run({"-i"});
    // The lengths 24 and 30 are needed because the identification and the label contain zero
    // bytes, at which a plain literal would end: 19 characters of caption, 4 or 10 bytes of data
    // and the newline.
    EXPECT_EQ(r.out, std::string("Disk ID          : QL\0\xFF\n", 24) +
                         std::string("Disk Label       : L\x01"
                                     "bel\xFE\0  X\n",
                                     30) +
                         "sectors per track: 9\n"
                         "sectors per cyl. : 16\n"
                         "number of cylind.: 80\n"
                         "allocation block : 3\n"
                         "sector offset/cyl: 5\n"
                         "free sectors     : -25536\n"
                         "good sectors     : 1234\n"
                         "total sectors    : 1400\n"
                         "directory is     : 0 sectors and 64 bytes\n"
                         "\nlogical-to-physical sector mapping table:\n\n"
                         "128 3 6 0 131 134 1 4 7 129 132 135 2 5 8 130 133 136 \n"
                         "\nphysical-to-logical sector mapping table:\n\n"
                         "129 127 255 0 1 2 3 4 5 6 7 8 9 10 11 12 13 14 \n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

// One directory layout with the output expected from both listing forms. The build function
// receives a fresh image and may change its map, directory and header in whatever order the layout
// requires.
struct listing_case {
    std::string name;
    std::function<void(ql_image&)> build;
    std::string long_lines; // after the label and the counts
    // The entire output of -s: names only, with no label or counts before them.
    std::string short_lines;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show a failing parameter by
// name rather than as a dump of its bytes.
void PrintTo(const listing_case& c, std::ostream* os) { *os << c.name; }

const std::string x38(38, 'x');
const std::string y40(40, 'y');
const std::string odd_name("a\x01\xFF\tb", 5);
// An entry is 64 bytes with its name from byte 16, so 48 characters fill it to its very end, past
// the 36 bytes of the name field.
const std::string n48(48, 'N');

// A name whose length word passes 36 is listed cut to its field, its damage at
// the end of the long line.
std::string cut_line(int number, char letter, std::string_view type_column, long data_length, int name_length)
{
    std::string line = long_line(number, std::string(36, letter), type_column, data_length);
    // The line already ends in a newline, so the note is inserted one position before the end.
    line.insert(line.size() - 1, " (name length " + std::to_string(name_length) + " past 36)");
    return line;
}

std::vector<listing_case> listing_cases()
{
    return {
        {"EveryKindOfEntry",
         [](ql_image& img) {
             // The stored length includes 64 bytes of header, so 164 is listed as 100. The
             // subtraction is not clamped: length 10 gives -54 and length 64 gives 0.
             img.set_dir_entry(1, 164, 0, "plain");
             img.set_dir_entry(2, 0, 0, "gone"); // removed: a gap in the numbers
             img.set_dir_entry(3, 64, 1, "exec");
             img.set_dir_entry(4, 10, 2, "rel");
             img.set_dir_entry(5, 200, 255, "link");
             img.set_dir_entry(6, 100, 3, "three");
             img.set_dir_entry(7, 100, 0, ""); // deleted by a QL: no name, old length
             // The expected line for this entry is written out in full rather than built by the
             // helpers, which ties their column widths to a literal as well.
             put_entry(img, 8, raw_entry(100, 0, 38, x38));
             put_entry(img, 9, raw_entry(100, 2, 40, y40));
             put_entry(img, 10, raw_entry(65, 0, 5, odd_name));
             // The length is taken as signed: 0xFFFFFFFF is -1, and less the header it is listed
             // as -65.
             img.set_dir_entry(11, 0xFFFFFFFF, 0, "huge");
         },
         long_line(1, "plain", data_type, 100) + long_line(3, "exec", "Exec      ", 0) +
             long_line(4, "rel", "Rel       ", -54) + long_line(5, "link", "->        ", 136) +
             long_line(6, "three", "(type   3)", 36) +
             "  8 : xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx                36 (name length 38 past 36)\n" +
             cut_line(9, 'y', "Rel       ", 36, 40) + long_line(10, odd_name, data_type, 1) +
             long_line(11, "huge", data_type, -65),
         "plain\nexec\nrel\nlink\nthree\n" + x38.substr(0, 36) + "\n" + y40.substr(0, 36) + "\n" + odd_name +
             "\nhuge\n"},
        {"EntriesAtTheDirectoryEndNotListed",
         [](ql_image& img) {
             img.set_dir_entry(1, 100, 0, "inside");
             img.set_dir_entry(2, 100, 0, "at_end");
             img.set_dir_entry(3, 100, 0, "beyond");
             // At 64 bytes an entry, 128 bytes cover entries 0 and 1. Entry 2 starts exactly at
             // the end, so it tests that the bound is exclusive.
             img.set_directory_length(128);
         },
         long_line(1, "inside", data_type, 36), "inside\n"},
        {"NameReachesPastTheBuffer",
         [](ql_image& img) {
             // Directory end 0 sectors and 3072 bytes: the buffer is two blocks,
             // and the last entry of the buffer claims a name of 200 bytes.
             put_entry(img, 47, raw_entry(100, 0, 200, n48));
             // Entry 47 occupies bytes 3008 to 3071, with its name from 3024. A name of 200 bytes
             // would run to 3224, 152 past the buffer, so the cut to 36 must come before the name
             // is read.
             img.set_word(hdr::dir_end_sectors, 0);
             img.set_word(hdr::dir_end_bytes, 3072);
         },
         cut_line(47, 'N', data_type, 36, 200), n48.substr(0, 36) + "\n"},
        {"TwoBlocksAt1And230",
         [](ql_image& img) {
             // A block of 1536 bytes holds 24 entries, so entry 30 belongs to directory block 1.
             // The map has to name block 230 for that position before the entry is set, or the
             // entry would not land there.
             img.set_map_entry(230, file_directory, 1);
             img.set_dir_entry(3, 100, 0, "first");
             img.set_dir_entry(30, 100, 0, "second"); // in disk block 230
         },
         long_line(3, "first", data_type, 36) + long_line(30, "second", data_type, 36), "first\nsecond\n"},
        {"MapOutOfBlockOrder",
         [](ql_image& img) {
             // The scan now meets directory block 1 before directory block 0. The names still come
             // out by entry number because each block is loaded at the position its map entry
             // gives.
             img.set_map_entry(1, file_directory, 1);
             img.set_map_entry(230, file_directory, 0);
             img.set_dir_entry(3, 100, 0, "first");   // in disk block 230
             img.set_dir_entry(30, 100, 0, "second"); // in disk block 1
         },
         long_line(3, "first", data_type, 36) + long_line(30, "second", data_type, 36), "first\nsecond\n"},
        {"SamePositionTwiceLoadsTheLaterBlock",
         [](ql_image& img) {
             img.set_dir_entry(1, 100, 0, "early");
             // The second block is written raw, at byte 64 for entry 1, and only then marked in
             // the map. Entry 1 was set while a single block claimed position 0, so "early" stays
             // in block 1.
             img.write_block(230, make_entry(100, 0, "late"), entry_size);
             img.set_map_entry(230, file_directory, 0);
         },
         long_line(1, "late", data_type, 36), "late\n"},
        {"DirectoryEndAbove40Sectors",
         [](ql_image& img) {
             // 331 entries: directory end 41 sectors and 192 bytes, in 14 blocks.
             img.set_dir_entry(1, 100, 0, "e1");
             img.set_dir_entry(200, 100, 0, "e200");
             // Entry 330 is in directory block 13, the last of the 14 (330 / 24 = 13, remainder
             // 18), and entry 200 is in block 8.
             img.set_dir_entry(330, 100, 0, "e330");
         },
         long_line(1, "e1", data_type, 36) + long_line(200, "e200", data_type, 36) +
             long_line(330, "e330", data_type, 36),
         "e1\ne200\ne330\n"},
        {"DirectoryBlockPastTheBuffer",
         [](ql_image& img) {
             img.set_dir_entry(1, 100, 0, "kept");
             // The fill bytes are letters, so if either block were loaded, its entries would have
             // names and lengths and would show in the listing. Position 4095 is the largest that
             // 12 bits can hold.
             img.fill_block(50, 0x41);
             img.set_map_entry(50, file_directory, 2);
             img.fill_block(51, 0x42);
             img.set_map_entry(51, file_directory, 4095);
         },
         long_line(1, "kept", data_type, 36), "kept\n"},
        {"NoDirectoryInTheMap",
         [](ql_image& img) {
             img.set_dir_entry(1, 100, 0, "lost");
             // The entry is still on the disk, but without a directory mark its block is not
             // loaded. The result is an empty listing with exit code 0, not an error.
             img.set_map_entry(1, file_unused, 0);
         },
         "", ""},
    };
}

// An entry as the long listing reads it: its fields at their places.
bytes dated_entry(std::uint32_t length, std::uint8_t type, std::string_view name, std::uint32_t dataspace,
                  std::uint32_t date, std::uint16_t name_length)
{
    bytes e = raw_entry(length, type, name_length, name);
    for (std::size_t i = 0; i < 4; ++i) {
        e[6 + i] = static_cast<std::uint8_t>(dataspace >> (24 - 8 * i));
        e[0x34 + i] = static_cast<std::uint8_t>(date >> (24 - 8 * i));
    }
    return e;
}
bytes dated_entry(std::uint32_t length, std::uint8_t type, std::string_view name, std::uint32_t dataspace,
                  std::uint32_t date)
{
    return dated_entry(length, type, name, dataspace, date, static_cast<std::uint16_t>(name.size()));
}

// -l: each type by name or number, a dataspace for a program alone, a date
// of 0 left blank, lengths as -d gives them, a damaged name cut with its
// damage at the end, then the free space; the columns stay whatever the name.
TEST(LongListing, EveryKindOfEntry)
{
    ql_image img(geometry{}, 0x00);
    put_entry(img, 1, dated_entry(164, 0, "plain", 0, 800719407));          // 1986-05-17 14:03:27
    put_entry(img, 3, dated_entry(64 + 3000, 1, "exec", 8192, 1235865599)); // 2000-02-29 23:59:59
    put_entry(img, 4, dated_entry(10, 2, "rel", 4096, 1));                  // dataspace bytes are no dataspace here
    put_entry(img, 5, dated_entry(200, 255, "dir", 0, 0));
    put_entry(img, 6, dated_entry(100, 3, "three", 0, 0xFFFFFFFF)); // 2097-02-06 06:28:15
    put_entry(img, 7, dated_entry(100, 0, "", 0, 0));               // deleted by a QL: not listed
    put_entry(img, 8, dated_entry(100, 1, x38, 0, 0, 38));
    put_entry(img, 9, dated_entry(0xFFFFFFFF, 0, "huge", 0, 0));
    img.set_word(hdr::free_sectors, 1407);
    const disk_on_a disk(img);
    const run_result r = disk.run({"-l"});
    EXPECT_EQ(r.out, "TESTDISK  \n"
                     " no.  type         length  dataspace  updated           name\n"
                     "   1  data            100             1986-05-17 14:03  plain\n"
                     "   3  program        3000       8192  2000-02-29 23:59  exec\n"
                     "   4  relocatable     -54             1961-01-01 00:00  rel\n"
                     "   5  directory       136                               dir\n"
                     "   6  3                36             2097-02-06 06:28  three\n"
                     "   8  program          36          0                    " +
                         x38.substr(0, 36) +
                         " (name length 38 past 36)\n"
                         "   9  data            -65                               huge\n"
                         "703.5 KB free (1407 of 1440 sectors)\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

// The free and good sector words: -d prints them signed, the long listing
// unsigned, in kilobytes too.
TEST(LongListing, HeaderWordsSignedInTheDirectoryUnsignedInTheLongListing)
{
    struct words_case {
        std::uint16_t free;
        std::uint16_t good;
        std::string heading; // -d's
        std::string room;    // -l's last line
    };
    for (const words_case& c : {
             words_case{0x8001, 0xFFFF, "-32767/-1 sectors.", "16384.5 KB free (32769 of 65535 sectors)"},
             words_case{0x7FFF, 0x8000, "32767/-32768 sectors.", "16383.5 KB free (32767 of 32768 sectors)"},
         }) {
        SCOPED_TRACE(c.heading);
        ql_image img;
        img.set_word(hdr::free_sectors, c.free);
        img.set_word(hdr::good_sectors, c.good);
        const disk_on_a disk(img);
        const run_result listed = disk.run({"-d"});
        EXPECT_EQ(listed.out, "TESTDISK  \n" + c.heading + "\n\n");
        EXPECT_EQ(listed.code, 0);
        const run_result long_listed = disk.run({"-l"});
        EXPECT_EQ(long_listed.out, "TESTDISK  \n"
                                   " no.  type         length  dataspace  updated           name\n" +
                                       c.room + "\n");
        EXPECT_EQ(long_listed.code, 0);
    }
}

class Listing : public testing::TestWithParam<listing_case> {};

TEST_P(Listing, LongAndShortForms)
{
    const listing_case& c = GetParam();
    ql_image img(geometry{}, 0x00);
    c.build(img);
    const disk_on_a disk(img);

    const run_result full = disk.run({"-d"});
    // The count is cast to 16-bit signed to match how the program prints it, and the label keeps
    // its padding to ten characters.
    EXPECT_EQ(full.out, "TESTDISK  \n" + std::to_string(static_cast<std::int16_t>(img.word(hdr::free_sectors))) +
                            "/1440 sectors.\n\n" + c.long_lines);
    EXPECT_EQ(full.err, "");
    EXPECT_EQ(full.code, 0);
    const run_result brief = disk.run({"-s"});
    EXPECT_EQ(brief.out, c.short_lines);
    EXPECT_EQ(brief.err, "");
    EXPECT_EQ(brief.code, 0);
}

// The case name becomes part of the test name, so it must be unique and may contain only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Directories, Listing, testing::ValuesIn(listing_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace qltest
