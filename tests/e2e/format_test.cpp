// dskport-format end to end: the volume it writes, read back by dskport and by
// the test kit's own reading of the format; files written onto it and read
// back; its refusals and usage errors.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

// The map becomes the child's environment: the image is bound to drive a, which the tests then
// name as "a:" in the dskport arguments.
std::map<std::string, std::string> drive_a(const fs::path& image) { return {{"DSKPORT_A", image.string()}}; }

// Takes the arguments by value, so the flags of a shared test case stay as they are. The path goes
// last, after the options.
std::vector<std::string> with_path(std::vector<std::string> args, const fs::path& path)
{
    args.push_back(path.string());
    return args;
}

// Every "@" in the text replaced by the path.
std::string at_path(const std::string& text, const fs::path& path)
{
    // One pass over the original text, so an "@" inside the path itself is not replaced again.
    // "@2" becomes the path followed by a 2, which gives a second, different path.
    std::string out;
    for (const char c : text) out += c == '@' ? path.string() : std::string(1, c);
    return out;
}

// The first byte where two images differ, or -1: a whole-image EXPECT_EQ would
// print megabytes.
long first_difference(const bytes& a, const bytes& b)
{
    // Images of different size count as different from byte 0. The check also keeps b[i] in range
    // below.
    if (a.size() != b.size()) return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return static_cast<long>(i);
    // -1 rather than the size, so that callers can compare with one fixed value whatever the image
    // size.
    return -1;
}

// Map listing lines "B\t4063\t0\terased unused\n" for blocks first to last.
std::string unused_lines(int first, int last)
{
    // 4063 is 0xFDF, the file number that the map holds for a block never used since formatting;
    // the bytes FD F0 00 decode to file 0xFDF, block 0. Both ends are included, so 2 to 479 gives
    // 478 lines.
    std::string text;
    for (int b = first; b <= last; ++b) text += std::to_string(b) + "\t4063\t0\terased unused\n";
    return text;
}

// A line of the long listing: number, name in 38 columns, the blank type of a
// data file, the data length.
std::string listing_line(int number, const std::string& name, std::size_t length)
{
    // The paddings are unsigned subtractions, so the number may have at most 3 digits and the name
    // at most 38 characters; beyond that the count would wrap round to a huge one. Number 5
    // becomes "  5 : ".
    std::string n = std::to_string(number);
    return std::string(3 - n.size(), ' ') + n + " : " + name + std::string(38 - name.size(), ' ') +
           std::string(10, ' ') + "    " + std::to_string(length) + "\n";
}

// The second table is the inverse of the first. In the first, 128 is added for side 1, so index 4
// holds 131: side 1, sector 3. In the second, side 1 starts at index 9, so index 9 + 3 = 12 holds
// 4.
const std::string dd_tables = "\nlogical-to-physical sector mapping table:\n\n"
                              "0 3 6 128 131 134 1 4 7 129 132 135 2 5 8 130 133 136 \n"
                              "\nphysical-to-logical sector mapping table:\n\n"
                              "0 6 12 1 7 13 2 8 14 3 9 15 4 10 16 5 11 17 \n";

geometry forty_cylinders()
{
    // Just the cylinder count differs from the 80-cylinder disk: 40 × 18 = 720 sectors, or 240
    // blocks of 3. The sector table and the offset per cylinder stay the same.
    geometry g = geometry::double_density();
    g.cylinders = 40;
    return g;
}

// One format run and what must come of it. The flags go to dskport-format, while layout and label
// go to the test kit, so the expected image is built without the program under test.
struct fresh_case {
    std::string name;
    std::vector<std::string> flags;
    geometry layout;        // the test kit's description of the same format
    std::string label;      // as stored: padded to 10
    std::string format_out; // after the image path
    std::string listing;    // dskport a: -i -d -m
};

// The free counts follow from the blocks that map and directory take. Double density: 1440 / 3 =
// 480 blocks, less one for each, leaves 478 × 3 = 1434 sectors. Forty cylinders: 238 × 3 = 714.
// High density: 960 blocks, less two for the map and one for the directory, leaves 957 × 3 = 2871.
std::vector<fresh_case> fresh_cases()
{
    // The label is given once as a separate argument and once joined to -l, with the full ten
    // characters. In each listing the unused blocks start right after the directory block and run
    // to the last block of the disk, so a change of layout must change both the range and the free
    // counts. File 3968 is 0xF80, the map itself, and file 0 is the directory.
    return {
        {"DoubleDensity",
         {"-l", "WORK"},
         geometry::double_density(),
         "WORK      ",
         ": QL5A volume, 1434 of 1440 sectors free\n",
         "\nblock\tfile\tpos\n\n"
         "0\t3968\t0\tmap\n"
         "1\t0\t0\tdirectory 0\n" +
             unused_lines(2, 479) +
             "Disk ID          : QL5A\n"
             "Disk Label       : WORK      \n"
             "sectors per track: 9\n"
             "sectors per cyl. : 18\n"
             "number of cylind.: 80\n"
             "allocation block : 3\n"
             "sector offset/cyl: 5\n"
             "free sectors     : 1434\n"
             "good sectors     : 1440\n"
             "total sectors    : 1440\n"
             "directory is     : 0 sectors and 64 bytes\n" +
             dd_tables +
             "WORK      \n"
             "1434/1440 sectors.\n\n"},
        {"FortyCylindersNoLabel",
         {"-c", "40"},
         forty_cylinders(),
         "          ",
         ": QL5A volume, 714 of 720 sectors free\n",
         "\nblock\tfile\tpos\n\n"
         "0\t3968\t0\tmap\n"
         "1\t0\t0\tdirectory 0\n" +
             unused_lines(2, 239) +
             "Disk ID          : QL5A\n"
             "Disk Label       :           \n"
             "sectors per track: 9\n"
             "sectors per cyl. : 18\n"
             "number of cylind.: 40\n"
             "allocation block : 3\n"
             "sector offset/cyl: 5\n"
             "free sectors     : 714\n"
             "good sectors     : 720\n"
             "total sectors    : 720\n"
             "directory is     : 0 sectors and 64 bytes\n" +
             dd_tables +
             "          \n"
             "714/720 sectors.\n\n"},
        {"HighDensityTenLetterLabel",
         {"-H", "-lTENLETTERS"},
         geometry::high_density(),
         "TENLETTERS",
         ": QL5B volume, 2871 of 2880 sectors free\n",
         "\nblock\tfile\tpos\n\n"
         "0\t3968\t0\tmap\n"
         "1\t3968\t1\tmap\n"
         "2\t0\t0\tdirectory 0\n" +
             unused_lines(3, 959) +
             "Disk ID          : QL5B\n"
             "Disk Label       : TENLETTERS\n"
             "sectors per track: 18\n"
             "sectors per cyl. : 36\n"
             "number of cylind.: 80\n"
             "allocation block : 3\n"
             "sector offset/cyl: 2\n"
             "free sectors     : 2871\n"
             "good sectors     : 2880\n"
             "total sectors    : 2880\n"
             "directory is     : 0 sectors and 64 bytes\n"
             "\nlogical-to-physical sector mapping table:\n\n"
             "0 2 4 6 8 10 12 14 16 128 130 132 134 136 138 140 142 144 "
             "1 3 5 7 9 11 13 15 17 129 131 133 135 137 139 141 143 145 \n"
             "TENLETTERS\n"
             "2871/2880 sectors.\n\n"},
    };
}

// googletest finds this overload through the namespace of the type and uses it wherever it prints
// the parameter. Without it, a failure would show the raw bytes of the struct.
void PrintTo(const fresh_case& c, std::ostream* os) { *os << c.name; }

// Holds no state of its own; each case works in its own temporary directory, so the cases can run
// in any order.
class FreshVolume : public testing::TestWithParam<fresh_case> {};

// The image is what the test kit builds for a freshly formatted disk of the
// same layout with zeroed data (so every sector went through the sector table,
// and entries past the last block read FF FF FF), apart from the random word
// by which a QL tells disks apart; and dskport shows it exactly.
TEST_P(FreshVolume, IsTheEmptyVolumeAndListsExactly)
{
    const fresh_case& c = GetParam();
    // The directory and the image in it are removed when this object goes out of scope, also when
    // an ASSERT leaves the test early.
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    const run_result made = run_dskport_format(with_path(c.flags, image));
    // The path changes from run to run, so the case stores just the text after it.
    EXPECT_EQ(made.out, image.string() + c.format_out);
    EXPECT_EQ(made.err, "");
    EXPECT_EQ(made.code, 0);

    const bytes written = read_binary(image);
    // An ASSERT, since the steps below read the header and compare byte by byte, which tells
    // nothing about an image of the wrong size. 80 cylinders × 18 sectors × 512 bytes is 737280.
    ASSERT_EQ(written.size(), c.layout.image_bytes());
    ql_image expected(c.layout, 0x00);
    expected.set_label(c.label);
    // Copies the two random bytes from the written image into the expected one, so they can't
    // cause a difference. RandomWord below tests that word by itself.
    expected.set_bytes(hdr::random, ql_image::from_bytes(written).header_bytes(hdr::random, 2));
    // A failure prints the offset of the first wrong byte, which leads to the sector and so to the
    // field.
    EXPECT_EQ(first_difference(written, expected.bytes()), -1);

    // The output order is fixed and doesn't follow the options: the block map of -m comes first
    // although it is asked for last, then the disk data, then the directory with the label and the
    // sector counts.
    const run_result listed = run_dskport({"a:", "-i", "-d", "-m"}, drive_a(image));
    EXPECT_EQ(listed.out, c.listing);
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.code, 0);
}

// The case name becomes the last part of the test name, so it must be unique in its list and made
// of letters, digits and underscores, as googletest requires.
INSTANTIATE_TEST_SUITE_P(Layouts, FreshVolume, testing::ValuesIn(fresh_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The random word is new for each volume: of four formats, not all give the
// same word (a word that never changes, 0 say, would tell no disk from another).
// Four words drawn at random are all equal once in 2^48.
TEST(RandomWord, EachFormatDrawsItsOwn)
{
    const temp_dir dir;
    // Each round formats a new file, so no word can be left over from an earlier volume.
    std::vector<std::uint16_t> words;
    for (int n = 0; n < 4; ++n) {
        const fs::path image = dir / ("disk" + std::to_string(n) + ".img");
        // Stops here on failure, because there would be no volume to load the word from.
        ASSERT_EQ(run_dskport_format({image.string()}).code, 0);
        words.push_back(ql_image::load(image).word(hdr::random));
    }
    // Counts how many words equal the first one; 4 means that all are the same. Two or three equal
    // words still pass.
    EXPECT_NE(std::count(words.begin(), words.end(), words.front()), 4)
        << "every format wrote the word " << words.front();
}

// Free sectors in the header equal 3 × the blocks that the map marks free.
void expect_header_agrees_with_map(const fs::path& image)
{
    // Reads the image afresh from disk, so it must be called after the program has ended. The two
    // counts are kept in different places, and a write or removal has to change both: 478 free
    // blocks go with 1434 free sectors.
    const ql_image disk = ql_image::load(image);
    EXPECT_EQ(disk.word(hdr::free_sectors), 3 * disk.free_blocks()) << image;
}

// The sector counts are those of the empty volume; the test works out all later totals from them.
struct round_trip_case {
    std::string name;
    std::vector<std::string> flags;
    int free_sectors;
    int good_sectors;
};

void PrintTo(const round_trip_case& c, std::ostream* os) { *os << c.name; }

// Runs the same sequence of steps on both densities. Each step builds on the volume that the step
// before left behind.
class RoundTrip : public testing::TestWithParam<round_trip_case> {};

// Files of the sizes around a block written onto a fresh volume list, extract
// by name and by number, go on removal and come back in the freed slot.
TEST_P(RoundTrip, ImportExtractRemove)
{
    const round_trip_case& c = GetParam();
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    ASSERT_EQ(run_dskport_format(with_path(c.flags, image)).code, 0);
    const auto env = drive_a(image);

    // The sizes sit around the block limit: a file starts with a 64-byte header, so 1472 bytes
    // fill a block of 1536 exactly and 1473 spill over by one. 30000 + 64 bytes need 20 blocks,
    // which makes the file worth removing later.
    const std::vector<std::size_t> sizes = {0, 1, 1472, 1473, 30000};
    // Blocks taken: 1, 1, 2 (a whole last block takes a spare), 2, 20.
    const int taken = 3 * (1 + 1 + 2 + 2 + 20);
    std::vector<std::string> names;
    std::string lines;
    for (const std::size_t size : sizes) {
        const std::string name = "f" + std::to_string(size);
        // The data depends on the seed and size alone, so a failure can be repeated.
        write_file(dir / name, xorshift_bytes(0x464D5431, size));
        // Runs inside the temporary directory so that the file can be given by its bare name,
        // which is also the name that the listing must show.
        const run_result r = run_dskport_in(dir.path(), {"a:", "-w", name}, env);
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.code, 0) << name;
        names.push_back(name);
        // names has already grown by this file, so its size is the file number, counted from 1.
        lines += listing_line(static_cast<int>(names.size()), name, size);
    }
    // Starts at the slash because the free count before it changes from step to step while the
    // good sectors stay the same.
    const std::string totals = "/" + std::to_string(c.good_sectors) + " sectors.\n\n";
    // The flags set no label, so the listing shows ten blanks.
    const std::string label(10, ' ');
    run_result listed = run_dskport({"a:", "-d"}, env);
    // On double density, 26 blocks of 3 sectors are 78, so the line reads 1434 - 78 = 1356 of
    // 1440. A wrong number of spare blocks would show up here.
    EXPECT_EQ(listed.out, label + "\n" + std::to_string(c.free_sectors - taken) + totals + lines);
    EXPECT_EQ(listed.code, 0);
    expect_header_agrees_with_map(image);

    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string data = read_file(dir / names[i]);
        // Each file is fetched twice, by name and by its number from 1, and both must give the
        // same bytes. The file of 0 bytes must give empty output without an error.
        for (const std::string& how : {names[i], "-n" + std::to_string(i + 1)}) {
            const run_result r = run_dskport({"a:", how}, env);
            EXPECT_EQ(r.out, data) << how;
            EXPECT_EQ(r.err, "") << how;
            EXPECT_EQ(r.code, 0) << how;
        }
    }

    // File 5 is f30000. Its 20 blocks × 3 sectors are the 60 in the reply and the 60 added to the
    // free count below.
    const run_result removed = run_dskport({"a:", "-r5"}, env);
    EXPECT_EQ(removed.out, "\n fff60\n");
    EXPECT_EQ(removed.code, 0);
    listed = run_dskport({"a:", "-d"}, env);
    // Cuts the expected lines where the line of file 5 starts. It is the last one, so the files
    // before it keep their numbers and lines.
    const std::string first_four = lines.substr(0, lines.rfind("  5 : "));
    // On double density: 1434 - 78 + 60 = 1416 free sectors.
    EXPECT_EQ(listed.out, label + "\n" + std::to_string(c.free_sectors - taken + 60) + totals + first_four);
    expect_header_agrees_with_map(image);

    // Writes the same file again. It must get number 5 back, so that -n5 finds it and the listing
    // equals the one before the removal, free count included.
    EXPECT_EQ(run_dskport_in(dir.path(), {"a:", "-w", "f30000"}, env).code, 0);
    EXPECT_EQ(run_dskport({"a:", "-n5"}, env).out, read_file(dir / "f30000"));
    listed = run_dskport({"a:", "-d"}, env);
    EXPECT_EQ(listed.out, label + "\n" + std::to_string(c.free_sectors - taken) + totals + lines);
    expect_header_agrees_with_map(image);
}

// The counts are the same as in fresh_cases and have to change together with them.
INSTANTIATE_TEST_SUITE_P(Layouts, RoundTrip,
                         testing::Values(round_trip_case{"DoubleDensity", {}, 1434, 1440},
                                         round_trip_case{"HighDensity", {"-H"}, 2871, 2880}),
                         [](const auto& param_info) { return param_info.param.name; });

// What lies at PATH before the run.
enum class before { nothing, file, directory };

// One target for dskport-format: what is there before, how the program is called, and what must be
// left afterwards.
struct target_case {
    std::string name;
    before existing;
    std::size_t existing_bytes; // of a file filled with 0x55
    std::vector<std::string> flags;
    bool dev_null;   // PATH is /dev/null rather than in the temp directory
    std::string out; // "@" stands for PATH
    std::string err;
    int code;
    std::size_t bytes_after; // size of a volume written; 0 when refused
};

// The sizes are sectors × 512: 737280 for 1440 sectors, 1474560 for 2880 and 368640 for 720.
std::vector<target_case> target_cases()
{
    const std::string dd = "@: QL5A volume, 1434 of 1440 sectors free\n";
    // The rule behind the cases: an existing file is overwritten without -f just when its size is
    // the one asked for. An empty file counts as a file of the wrong size, and so does a
    // double-density image under -H. With -f a file is brought to the right size, but a device of
    // another size is refused all the same.
    return {
        {"MissingFileIsCreated", before::nothing, 0, {}, false, dd, "", 0, 737280},
        {"WrongSizeIsRefused",
         before::file,
         1000,
         {},
         false,
         "",
         "dskport-format: @ is 1000 bytes, not 737280; use -f to overwrite it\n",
         1,
         0},
        {"EmptyFileIsRefused",
         before::file,
         0,
         {},
         false,
         "",
         "dskport-format: @ is 0 bytes, not 737280; use -f to overwrite it\n",
         1,
         0},
        {"ForceOverwritesWrongSize", before::file, 1000, {"-f"}, false, dd, "", 0, 737280},
        {"RightSizeIsOverwritten", before::file, 737280, {}, false, dd, "", 0, 737280},
        {"DoubleDensitySizeRefusedForHighDensity",
         before::file,
         737280,
         {"-H"},
         false,
         "",
         "dskport-format: @ is 737280 bytes, not 1474560; use -f to overwrite it\n",
         1,
         0},
        {"ForceShrinksToFortyCylinders",
         before::file,
         1474560,
         {"-f", "-c", "40"},
         false,
         "@: QL5A volume, 714 of 720 sectors free\n",
         "",
         0,
         368640},
        {"DeviceIsNeverResized",
         before::nothing,
         0,
         {"-f"},
         true,
         "",
         "dskport-format: /dev/null is a device of 0 bytes, not 737280\n",
         1,
         0},
        {"DirectoryIsRefused",
         before::directory,
         0,
         {},
         false,
         "",
         "dskport-format: cannot open @: Is a directory\n",
         1,
         0},
    };
}

void PrintTo(const target_case& c, std::ostream* os) { *os << c.name; }

class Target : public testing::TestWithParam<target_case> {};

TEST_P(Target, IsWrittenOrLeftAlone)
{
    const target_case& c = GetParam();
    if (testing_windows_binary() && c.dev_null) GTEST_SKIP() << "/dev/null is not a device to a Windows program";
    const temp_dir dir;
    // A /dev/null case must keep "nothing" as its existing state, or the set-up below would act on
    // the device itself.
    const fs::path path = c.dev_null ? fs::path("/dev/null") : dir / "disk.img";
    // The fill makes the old content recognisable, so a refusal that had already written something
    // would show.
    const bytes old(c.existing_bytes, 0x55);
    // With existing_bytes 0 this still creates a file, an empty one, which is a different case
    // from a missing path.
    if (c.existing == before::file) write_file(path, old);
    if (c.existing == before::directory) fs::create_directory(path);

    const run_result r = run_dskport_format(with_path(c.flags, path));
    EXPECT_EQ(r.out, at_path(c.out, path));
    EXPECT_EQ(r.err, at_path(c.err, path));
    EXPECT_EQ(r.code, c.code);
    // Neither a device nor a directory has file content to compare, so the message and exit code
    // are the whole test for them.
    if (c.dev_null || c.existing == before::directory) return;

    // 0 stands for a refusal: an existing file must be the same byte for byte, not just of the
    // same size.
    if (c.bytes_after == 0) {
        if (c.existing == before::file)
            EXPECT_EQ(read_binary(path), old);
        else
            EXPECT_FALSE(fs::exists(path));
        return;
    }
    // Checks the exact size because -f has to shorten as well: 1474560 bytes become 368640, with
    // no old tail left behind.
    EXPECT_EQ(fs::file_size(path), c.bytes_after);
    // dskport must accept the new volume with exit code 0 and print nothing.
    const run_result listed = run_dskport({"a:", "-s"}, drive_a(path));
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(listed.code, 0);
    expect_header_agrees_with_map(path);
}

INSTANTIATE_TEST_SUITE_P(Paths, Target, testing::ValuesIn(target_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// A disk that already holds a QL volume with files is formatted only with
// -f: the QL-written disks are refused and left as they were, by their label
// and the count of every live entry of their tree (directories and the files
// in them included); a blank volume is formatted as any other target.
struct guard_case {
    std::string name;
    std::string fixture; // under tests/fixtures
    std::function<void(ql_image&)> change;
    std::vector<std::string> flags;
    std::string err;           // "@" stands for PATH; empty: formatted
    std::size_t bytes_after{}; // of a volume written
};

std::vector<guard_case> guard_cases()
{
    const auto holds = [](const std::string& what) {
        return "dskport-format: @ holds " + what + "; use -f to format it anyway\n";
    };
    return {
        {"BlankVolumeIsFormatted", "qlos/blank.img", {}, {}, "", 737280},
        {"FullVolumeIsRefused", "qlos/sample.img", {}, {}, holds("the QL volume SAMPLE with 40 files")},
        {"SubdirectoriesAndTheirFilesCount",
         "qlos-l2/sample-l2.img",
         {},
         {},
         holds("the QL volume SAMPLE-L2 with 43 files")},
        {"ForceFormatsAFullVolume", "qlos/sample.img", {}, {"-f"}, "", 737280},
        // Before the size: -f would lose the files, not only resize the file.
        {"VolumeOfAnotherSizeIsRefusedForItsFiles",
         "qlos-hd/sample-hd.img",
         {},
         {},
         holds("the QL volume SAMPLEHD with 35 files")},
        {"HighDensityOverAFullDoubleDensityVolume",
         "qlos/sample.img",
         {},
         {"-H"},
         holds("the QL volume SAMPLE with 40 files")},
        {"ForceResizesAFullVolumeOfAnotherSize", "qlos-hd/sample-hd.img", {}, {"-f"}, "", 737280},
        {"OneFileWithoutALabel",
         "qlos/blank.img",
         [](ql_image& disk) {
             disk.set_label("");
             disk.add_file("notes", to_bytes("one line\n"));
         },
         {},
         holds("a QL volume with 1 file")},
        // Files whose entries are gone, which dskport-check -f gives back.
        {"BlocksWithoutEntriesAreRefused",
         "qlos/sample.img",
         [](ql_image& disk) { disk.set_directory_length(64); },
         {},
         holds("the QL volume SAMPLE with no files but 138 blocks in use")},
        {"OneBlockWithoutAnEntryIsRefused",
         "qlos/blank.img",
         [](ql_image& disk) {
             disk.add_file("notes", to_bytes("one line\n"));
             disk.set_directory_length(64);
         },
         {},
         holds("the QL volume BLANK with no files but 1 block in use")},
        // Whether it holds files cannot be told: it is not lost on a guess.
        {"VolumeThatCannotBeReadIsRefused",
         "qlos/sample.img",
         [](ql_image& disk) { disk.set_word(hdr::sectors_per_block, 0); },
         {},
         holds("the QL volume SAMPLE, whose files cannot be read")},
        // Greaseweazle's fill where a sector could not be read is a read
        // error to the format as to every program: the root's block, a
        // sector of a subdirectory.
        {"FillInTheRootIsUnreadable",
         "qlos-l2/sample-l2.img",
         [](ql_image& disk) { disk.fill_block_as_unread(1); },
         {},
         holds("the QL volume SAMPLE-L2, whose files cannot be read")},
        {"FillInASubdirectoryIsUnreadable",
         "qlos-l2/sample-l2.img",
         [](ql_image& disk) { disk.fill_sector_as_unread(52, 1); },
         {},
         holds("the QL volume SAMPLE-L2, whose files cannot be read")},
    };
}

void PrintTo(const guard_case& c, std::ostream* os) { *os << c.name; }

class Guard : public testing::TestWithParam<guard_case> {};

TEST_P(Guard, KeepsAVolumeWithFilesUnlessForced)
{
    const guard_case& c = GetParam();
    const temp_dir dir;
    const fs::path path = dir / "disk.img";
    ql_image disk = ql_image::load(fixtures_dir() / c.fixture);
    if (c.change) c.change(disk);
    disk.save(path);

    const run_result r = run_dskport_format(with_path(c.flags, path));
    if (!c.err.empty()) {
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, at_path(c.err, path));
        EXPECT_EQ(r.code, 1);
        EXPECT_EQ(read_binary(path), disk.bytes());
        return;
    }
    EXPECT_EQ(r.out, path.string() + ": QL5A volume, 1434 of 1440 sectors free\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(fs::file_size(path), c.bytes_after);
    const run_result listed = run_dskport({"a:", "-s"}, drive_a(path));
    EXPECT_EQ(listed.out, "");
    EXPECT_EQ(listed.code, 0);
}

INSTANTIATE_TEST_SUITE_P(Disks, Guard, testing::ValuesIn(guard_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

struct usage_case {
    std::string name;
    std::vector<std::string> args; // "@" stands for a path in the temp directory
    std::string reason;
};

std::vector<usage_case> usage_cases()
{
    return {
        {"NoArguments", {}, "no PATH given"},
        {"LabelOfElevenCharacters", {"-l", "ELEVENCHARS", "@"}, "label 'ELEVENCHARS' is longer than 10 characters"},
        {"LabelWithoutValue", {"@", "-l"}, "option -l needs a value"},
        {"FiftyCylinders", {"-c", "50", "@"}, "-c takes 40 or 80 cylinders, not '50'"},
        {"HighDensityOfFortyCylinders",
         {"-c40", "-H", "@"},
         "a high-density disk has 80 cylinders; -H cannot go with -c 40"},
        {"UnknownOption", {"-x", "@"}, "unknown option -x"},
        {"UnknownOptionInAGroup", {"-fq", "@"}, "unknown option -q"},
        {"TwoPaths", {"@", "@2"}, "more than one PATH given"},
        {"UnknownLongOption", {"--label=WORK", "@"}, "unknown option --label=WORK"},
        {"UnknownType", {"-t", "qxl", "@"}, "-t takes flp, win or mdv, not 'qxl'"},
        {"ContainerWithoutSize", {"-t", "win", "@"}, "-t win needs the container's size: -s SIZE"},
        {"SizeOfAFloppy",
         {"-s", "40M", "@"},
         "-s is the size of a QXL.WIN container (-t win): it does not go with -t flp"},
        {"SizeOfACartridge",
         {"-s40M", "-tmdv", "@"},
         "-s is the size of a QXL.WIN container (-t win): it does not go with -t mdv"},
        {"CylindersOfAContainer",
         {"-c", "40", "-t", "win", "-s", "40M", "@"},
         "-c is for a floppy (-t flp): it does not go with -t win"},
        {"HighDensityCartridge", {"-H", "-t", "mdv", "@"}, "-H is for a floppy (-t flp): it does not go with -t mdv"},
        {"SizeWithoutANumber",
         {"-t", "win", "-s", "M", "@"},
         "-s takes a size in bytes, or in K, M or G (40M), not 'M'"},
        {"SizeOfAnotherUnit",
         {"-t", "win", "-s", "40MB", "@"},
         "-s takes a size in bytes, or in K, M or G (40M), not '40MB'"},
        {"SizeWithASign",
         {"-t", "win", "-s", "-40M", "@"},
         "-s takes a size in bytes, or in K, M or G (40M), not '-40M'"},
        // Numbers past 64 bits are larger still, never wrapped into a size:
        // 2^34 + 1 gigabytes would wrap to 1G.
        {"SizeOfThirteenDigits",
         {"-t", "win", "-s", "1000000000000", "@"},
         "-s 1000000000000 is larger than a QXL.WIN container can be: at most 4261347840 bytes"},
        {"SizeThatWouldWrap",
         {"-t", "win", "-s", "17179869185G", "@"},
         "-s 17179869185G is larger than a QXL.WIN container can be: at most 4261347840 bytes"},
        {"SizePastSixtyFourBits",
         {"-t", "win", "-s", "99999999999999999999999", "@"},
         "-s 99999999999999999999999 is larger than a QXL.WIN container can be: at most 4261347840 bytes"},
        // 65,535 groups of 127 sectors, and one byte more.
        {"ContainerPastTheLargest",
         {"-t", "win", "-s", "4261347841", "@"},
         "-s 4261347841 is larger than a QXL.WIN container can be: at most 4261347840 bytes"},
        {"ContainerOfFourGigabytes",
         {"-t", "win", "-s", "4G", "@"},
         "-s 4G is larger than a QXL.WIN container can be: at most 4261347840 bytes"},
        // Two groups of 4 sectors: the map's and the root's.
        {"ContainerBelowTheSmallest",
         {"-t", "win", "-s", "4095", "@"},
         "-s 4095 is smaller than a QXL.WIN container can be: at least 4096 bytes"},
        {"ContainerLabelOfTwentyOne",
         {"-t", "win", "-s", "2M", "-l", "TWENTY-ONE-CHARACTERS", "@"},
         "label 'TWENTY-ONE-CHARACTERS' is longer than 20 characters"},
        {"CartridgeLabelOfEleven",
         {"-t", "mdv", "-l", "ELEVENCHARS", "@"},
         "label 'ELEVENCHARS' is longer than 10 characters"},
    };
}

void PrintTo(const usage_case& c, std::ostream* os) { *os << c.name; }

class Usage : public testing::TestWithParam<usage_case> {};

TEST_P(Usage, ErrorsTouchNothing)
{
    const usage_case& c = GetParam();
    const temp_dir dir;
    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(at_path(a, dir / "disk.img"));
    const run_result r = run_dskport_format(args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dskport-format: " + c.reason +
                         "\nUsage: dskport-format [-t flp|win|mdv] [-l LABEL] [-c 40|80] [-H] [-s SIZE] [-f] PATH\n"
                         "Try 'dskport-format -h' for more information.\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

INSTANTIATE_TEST_SUITE_P(CommandLines, Usage, testing::ValuesIn(usage_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

} // namespace
} // namespace qltest
