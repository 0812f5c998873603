// Extraction end to end, by number and by name: the data bytes of every length
// class, files whose blocks lie anywhere in any map order, missing and doubled
// blocks, the lookup's rules, and images too short for their own header.

#include "disk_on_a.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace qltest {
namespace {

std::vector<std::uint8_t> data(std::size_t size) { return xorshift_bytes(0x3A5E, size); }
std::string text(std::size_t size) { return as_text(data(size)); }

// A file of `length` bytes, header included, whose block 0 is in the map.
std::function<void(ql_image&)> short_file(std::uint32_t length)
{
    return [length](ql_image& img) {
        img.add_file("short", {});
        img.set_dir_entry(1, length, 0, "short");
    };
}

std::function<void(ql_image&)> file_of(std::size_t size)
{
    return [size](ql_image& img) { img.add_file("file", data(size)); };
}

// The file in the given disk blocks, block-within-file order; a block past
// those that carry its bytes is a spare one.
std::function<void(ql_image&)> file_at(std::size_t size, std::vector<int> blocks)
{
    return [size, blocks](ql_image& img) { img.add_file_at_blocks("file", data(size), blocks); };
}

const std::string erased = "\n\nBlock #0 of file #1 not found\n\nI think this file was erased\n\n";

struct extract_case {
    std::string name;
    std::function<void(ql_image&)> build;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code = 0;
    std::size_t image_bytes = 0; // cut the image to this size; 0 keeps it whole
};

void PrintTo(const extract_case& c, std::ostream* os) { *os << c.name; }

std::vector<extract_case> extract_cases()
{
    return {
        {"Length0", short_file(0), {"-n1"}, "", "", 0},
        {"Length1", short_file(1), {"-n1"}, "", "", 0},
        {"Length63", short_file(63), {"-n1"}, "", "", 0},
        {"Length64", file_of(0), {"-n1"}, "", "", 0},
        {"Length100", file_of(36), {"-n1"}, text(36), "", 0},
        {"Length1536NoSpareBlock", file_of(1472), {"-n1"}, text(1472), "", 0},
        {"Length1536WithSpareBlock", file_at(1472, {2, 3}), {"-n1"}, text(1472), "", 0},
        {"Length3000", file_of(2936), {"-n1"}, text(2936), "", 0},
        {"Length3072NoSpareBlock", file_of(3008), {"-n1"}, text(3008), "", 0},
        {"Length3072WithSpareBlock", file_at(3008, {2, 3, 4}), {"-n1"}, text(3008), "", 0},
        {"ScatteredOutOfMapOrder", file_at(5000, {300, 17, 450, 99}), {"-n1"}, text(5000), "", 0},
        {"ScatteredByName", file_at(5000, {300, 17, 450, 99}), {"file"}, text(5000), "", 0},
        // A length that needs more blocks than the disk's 480 cannot be: nothing
        // is written, and the read fails at the first block that the file lacks.
        {"TopBitOfLengthSet",
         [](ql_image& img) {
             img.add_file("big", data(100));
             img.set_dir_entry(1, 0x80000064, 0, "big");
         },
         {"-n1"},
         "",
         "Disk read error in block 1\n",
         1},
        {"LengthPastTheDiskByName",
         [](ql_image& img) {
             img.add_file_at_blocks("big", data(3008), {2, 3, 7});
             img.set_dir_entry(1, 480 * 1536 + 1, 0, "big");
         },
         {"big"},
         "",
         "Disk read error in block 3\n",
         1},
        // Without its block 0 the file is gone, whatever its length says.
        {"LengthPastTheDiskWithoutBlock0",
         [](ql_image& img) { img.set_dir_entry(1, 0xFFFFFFF0, 0, "gone"); },
         {"-n1"},
         "",
         erased,
         1},
        // The whole disk's blocks: a length that may be, with its blocks missing.
        {"LengthOfTheWholeDisk",
         [](ql_image& img) {
             img.add_file("big", data(1472));
             img.set_dir_entry(1, 480 * 1536, 0, "big");
         },
         {"-n1"},
         text(1472),
         "\n\nBlock #1 of file #1 not found\n\n",
         1},
        {"MissingMiddleBlock",
         [](ql_image& img) {
             img.add_file("gap", data(5000)); // blocks 2 to 5
             img.set_map_entry(4, file_unused, 0);
         },
         {"-n1"},
         text(5000).substr(0, 3008),
         "\n\nBlock #2 of file #1 not found\n\n",
         1},
        {"RemovedFile",
         [](ql_image& img) {
             img.add_file("gone", data(100));
             img.remove_file(1);
         },
         {"-n1"},
         "",
         erased,
         1},
        {"BlockNamedTwiceIsWrittenTwice",
         [](ql_image& img) {
             img.add_file("twice", data(2936)); // blocks 2 and 3
             img.fill_block(200, 'Z');
             img.set_map_entry(200, 1, 1);
         },
         {"-n1"},
         text(2936) + std::string(1464, 'Z'),
         "",
         0},
        {"NumberBelowTheBuffer", file_of(10), {"-n-3"}, "", "File #-3 is not in the directory\n", 1},
        {"NumberPastTheBuffer", file_of(10), {"-n48"}, "", "File #48 is not in the directory\n", 1},
        {"DeletedEntryDoesNotHideALiveOne",
         [](ql_image& img) {
             img.set_dir_entry(1, 0, 0, "dup");
             img.add_file("dup", data(100));
         },
         {"dup"},
         text(100),
         "",
         0},
        {"OnlyADeletedEntryHasTheName",
         [](ql_image& img) { img.set_dir_entry(1, 0, 0, "ghost"); },
         {"ghost"},
         "",
         "file not found\n",
         2},
        {"NamesDifferingInCase",
         [](ql_image& img) { img.add_file("Readme", data(10)); },
         {"readme"},
         "",
         "file not found\n",
         2},
        {"NameReachingPastTheBufferIsNoMatch",
         [](ql_image& img) {
             // The last entry of a two-block buffer claims a name of 200 bytes.
             put_entry(img, 47, raw_entry(100, 0, 200, std::string(48, 'N')));
             img.set_word(hdr::dir_end_sectors, 0);
             img.set_word(hdr::dir_end_bytes, 3072);
         },
         {std::string(200, 'N')},
         "",
         "file not found\n",
         2},
        {"TruncatedImageDirectoryBlock",
         [](ql_image& img) {
             img.set_dir_entry(1, 100, 0, "far");
             img.write_block(300, img.read_block(1));
             img.set_map_entry(300, file_directory, 0);
             img.set_map_entry(1, file_unused, 0);
         },
         {"-d"},
         "",
         "Disk read error in block 300\n",
         1,
         368640},
        {"TruncatedImageDataBlock",
         [](ql_image& img) { img.add_file_at_blocks("far", data(100), {400}); },
         {"-n1"},
         "",
         "Disk read error in block 400\n",
         1,
         368640},
    };
}

class Extraction : public testing::TestWithParam<extract_case> {};

TEST_P(Extraction, WritesTheFileData)
{
    const extract_case& c = GetParam();
    ql_image img(geometry{}, 0x30);
    c.build(img);
    std::vector<std::uint8_t> image = img.bytes();
    if (c.image_bytes != 0) image.resize(c.image_bytes);
    const disk_on_a disk(image);

    const run_result r = disk.run(c.args);
    EXPECT_EQ(r.out.size(), c.out.size());
    EXPECT_TRUE(r.out == c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(Files, Extraction, testing::ValuesIn(extract_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// Block addresses scale with the disk's own block size: files of several
// blocks, out of order, on disks of 4 and 6 sectors per block come out byte
// for byte.
TEST(ExtractionOfOtherBlockSizes, ReadsEveryBlockWhereItLies)
{
    for (const int sectors : {4, 6}) {
        SCOPED_TRACE(std::to_string(sectors) + " sectors per block");
        geometry g;
        g.sectors_per_block = sectors;
        ql_image img(g, 0x30);
        const std::size_t block_bytes = g.block_bytes();
        const std::vector<std::uint8_t> first = data(3 * block_bytes - 64);
        const std::vector<std::uint8_t> second = xorshift_bytes(0x0B5, 2 * block_bytes + 100);
        img.add_file_at_blocks("first", first, {40, 12, 25});
        img.add_file_at_blocks("second", second, {13, 41, 26});
        const disk_on_a disk(img);

        for (const auto& [number, expected] : {std::pair{"-n1", &first}, std::pair{"-n2", &second}}) {
            const run_result r = disk.run({number});
            EXPECT_EQ(r.out.size(), expected->size()) << number;
            EXPECT_TRUE(r.out == as_text(*expected)) << number;
            EXPECT_EQ(r.err, "") << number;
            EXPECT_EQ(r.code, 0) << number;
        }
    }
}

} // namespace
} // namespace qltest
