// Checks of the test kit itself: the image builder's sector conversion against
// hand-worked numbers and against disks written by a real QL, the data
// generator against the fixture files, and the process runner.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qltest {
namespace {

using bytes = std::vector<std::uint8_t>;

// Turns pairs of hex digits into bytes, "f80001" into F8 00 01, so that expected values can be
// written as they would appear in a dump. An empty text gives no bytes.
bytes hex(std::string_view text)
{
    bytes out;
    // Stops before an incomplete pair, so an odd last digit is ignored.
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Map entries are arrays of three bytes; as a vector they can be compared with what hex() returns.
bytes array_bytes(const std::array<std::uint8_t, 3>& raw) { return {raw.begin(), raw.end()}; }

// ---- sector conversion ----------------------------------------------------

TEST(SectorConversion, HandWorkedExample)
{
    // The default geometry is the double-density one. Changing a single table entry proves that
    // the conversion reads the table it is given.
    geometry g;
    g.log_to_phys[4] = 0x81;
    // 22 / 18 = cylinder 1, index 4 -> 0x81: side 1, (1 + 5*1) % 9 = 6.
    const physical_sector p = logical_to_physical(g, 22);
    // Cylinder, side, sector, the sector counted from 0.
    EXPECT_EQ(p, (physical_sector{1, 1, 6}));
    // The BIOS counts sectors from 1, so 6 becomes 7.
    EXPECT_EQ(p.bios_sector(), 7);
    // Tracks go cylinder by cylinder, side 0 before side 1: (1 × 2 + 1) × 9 + 6 = 33.
    EXPECT_EQ(linear_sector(g, p), 33U);
    EXPECT_EQ(logical_sector_offset(g, 22), 33U * 512U);
}

TEST(SectorConversion, DefaultDoubleDensityTable)
{
    const geometry g;
    // Cylinder 0 has no sector offset, so the table entries apply here as they are.
    EXPECT_EQ(logical_sector_offset(g, 0), 0U);
    EXPECT_EQ(logical_sector_offset(g, 1), 3U * 512U); // 0x03
    EXPECT_EQ(logical_sector_offset(g, 3), 9U * 512U); // 0x80: head 1, sector 1
    // cylinder 1, index 4 -> 0x83: head 1, (3 + 5) % 9 = 8; (2 + 1)*9 + 8 = 35.
    EXPECT_EQ(logical_sector_offset(g, 22), 35U * 512U);
    // cylinder 2, index 0 -> 0x00: head 0, (0 + 10) % 9 = 1; 4*9 + 1 = 37.
    EXPECT_EQ(logical_sector_offset(g, 36), 37U * 512U);
}

TEST(SectorConversion, PhysToLogIsWhatARealQlWrites)
{
    // The inverse of the logical-to-physical table. Entry 1 is 06 because logical sector 6 lies on
    // physical sector 1; side 1 starts at entry 9, which is 03 because logical sector 3 maps to
    // 0x80.
    EXPECT_EQ(phys_to_log(geometry{}), hex("00060c01070d02080e03090f040a10050b11"));
}

TEST(SectorConversion, HighDensityTableIsWhatARealQlWrites)
{
    const geometry g = geometry::high_density();
    // Takes the even sectors of side 0, then those of side 1 with 0x80 added, then the odd ones in
    // the same way: 36 entries for the 36 sectors of a cylinder.
    EXPECT_EQ(g.log_to_phys, hex("00020406080a0c0e1080828486888a8c8e90"
                                 "01030507090b0d0f1181838587898b8d8f91"));
    // Block 0 is logical sectors 0, 1 and 2, at image offsets 0, 1024 and 2048.
    EXPECT_EQ(logical_sector_offset(g, 0), 0U);
    EXPECT_EQ(logical_sector_offset(g, 1), 1024U);
    EXPECT_EQ(logical_sector_offset(g, 2), 2048U);
}

TEST(MapEntry, EncodesTwelveBitNumbers)
{
    // A file number and a block number of 12 bits each share three bytes.
    EXPECT_EQ(array_bytes(encode_map_entry(0xF80, 1)), hex("f80001"));
    // Six different digits show where each one goes: the middle byte holds the last digit of the
    // file number and the first digit of the block number.
    EXPECT_EQ(array_bytes(encode_map_entry(0x123, 0x456)), hex("123456"));
    EXPECT_EQ(decode_map_entry({0xFD, 0xC0, 0x00}), (block_owner{0xFDC, 0}));
    // Small numbers with leading zeros: the middle byte 81 splits into the 8 of file 0x008 and the
    // 1 of block 0x105.
    EXPECT_EQ(decode_map_entry({0x00, 0x81, 0x05}), (block_owner{0x008, 0x105}));
}

// ---- a fresh image --------------------------------------------------------

TEST(FreshImage, HeaderOfADoubleDensityDisk)
{
    const ql_image img;
    EXPECT_EQ(img.bytes().size(), 737280U);
    EXPECT_EQ(img.disk_id(), "QL5A");
    EXPECT_EQ(img.label(), "TESTDISK  ");
    // 480 blocks less one for the map and one for the directory.
    EXPECT_EQ(img.word(hdr::free_sectors), 478 * 3);
    EXPECT_EQ(img.word(hdr::good_sectors), 1440);
    EXPECT_EQ(img.word(hdr::total_sectors), 1440);
    EXPECT_EQ(img.word(hdr::sectors_per_track), 9);
    EXPECT_EQ(img.word(hdr::sectors_per_cylinder), 18);
    EXPECT_EQ(img.word(hdr::cylinders), 80);
    EXPECT_EQ(img.word(hdr::sectors_per_block), 3);
    // Sectors and bytes together give the end of the directory: 0 × 512 + 64 bytes, the length of
    // a single entry.
    EXPECT_EQ(img.word(hdr::dir_end_sectors), 0);
    EXPECT_EQ(img.word(hdr::dir_end_bytes), 64);
    EXPECT_EQ(img.word(hdr::sector_offset), 5);
    // Both tables are stored in the header, 18 bytes each, one for every sector of a cylinder.
    EXPECT_EQ(img.header_bytes(hdr::log_to_phys, 18), geometry{}.log_to_phys);
    EXPECT_EQ(img.header_bytes(hdr::phys_to_log, 18), phys_to_log(geometry{}));
    EXPECT_EQ(img.header_bytes(hdr::spare, 20), bytes(20, 0xFF));
    // The header is the first sector of the image.
    EXPECT_EQ(bytes(img.bytes().begin(), img.bytes().begin() + 4), to_bytes("QL5A"));
}

TEST(FreshImage, MapOfADoubleDensityDisk)
{
    const ql_image img;
    // Block 0 belongs to file 0xF80, the map; block 1 belongs to file 0, the directory.
    EXPECT_EQ(array_bytes(img.map_bytes(0)), hex("f80000"));
    EXPECT_EQ(array_bytes(img.map_bytes(1)), hex("000000"));
    for (int b = 2; b < 480; ++b) {
        // An ASSERT, so a wrong map stops at its first bad block instead of reporting up to 478
        // failures.
        ASSERT_EQ(array_bytes(img.map_bytes(b)), hex("fdf000")) << "block " << b;
    }
    EXPECT_EQ(img.free_blocks(), 478);
    EXPECT_EQ(img.free_blocks() * 3, img.word(hdr::free_sectors));
    EXPECT_EQ(img.blocks_of(file_directory), std::vector<int>{1});
    EXPECT_EQ(img.directory_length(), 64U);
    // The 64 bytes counted in a new directory hold nothing but the fill byte. Files are numbered
    // from 1, after this entry.
    EXPECT_EQ(img.directory(), bytes(64, format_fill));
}

TEST(FreshImage, HighDensityMapTakesTwoBlocks)
{
    // The map starts at byte 96 and takes 3 bytes per block. For 480 blocks that ends at 96 + 1440
    // = 1536, exactly one block; for 960 it ends at 2976 and needs a second one.
    const ql_image img(geometry::high_density());
    EXPECT_EQ(img.bytes().size(), 1474560U);
    EXPECT_EQ(img.disk_id(), "QL5B");
    EXPECT_EQ(img.word(hdr::total_sectors), 2880);
    // 960 blocks less two for the map and one for the directory.
    EXPECT_EQ(img.word(hdr::free_sectors), 957 * 3);
    EXPECT_EQ(img.header_bytes(hdr::log_to_phys, 36), geometry::high_density().log_to_phys);
    EXPECT_EQ(img.header_bytes(hdr::spare, 20), bytes(20, 0xFF));
    EXPECT_EQ(img.map_entry(0), (block_owner{file_map, 0}));
    EXPECT_EQ(img.map_entry(1), (block_owner{file_map, 1}));
    EXPECT_EQ(img.map_entry(2), (block_owner{file_directory, 0}));
    EXPECT_EQ(img.map_entry(959), (block_owner{file_unused, 0}));
    // The rest of the second map block, from byte 2976 to 3072, lies past the last disk block and
    // must read FF.
    EXPECT_EQ(img.header_bytes(96 + 960 * 3, 96), bytes(96, 0xFF));
}

TEST(FreshImage, SurvivesARoundTripThroughItsBytes)
{
    const ql_image img(geometry::high_density());
    // Passes just the bytes, so the geometry has to be found again from the header. High density
    // is used because its table and its offset of 2 differ from the defaults; a geometry left at
    // the defaults would fail here.
    const ql_image again = ql_image::from_bytes(img.bytes());
    EXPECT_EQ(again.geom().log_to_phys, img.geom().log_to_phys);
    EXPECT_EQ(again.geom().offset, 2);
    EXPECT_EQ(again.bytes(), img.bytes());
}

// ---- building files -------------------------------------------------------

TEST(AddFile, TakesTheLowestFreeBlocksAndReadsBack)
{
    ql_image img;
    // The 64-byte header counts towards L: 3008 + 64 = 3072.
    const bytes data = xorshift_bytes(7, 3008); // L = 3072: exactly two blocks
    const int file = img.add_file("two_blocks", data);
    EXPECT_EQ(file, 1);
    // Blocks 0 and 1 hold map and directory, so 2 is the first free one.
    EXPECT_EQ(img.blocks_of(file), (std::vector<int>{2, 3}));
    EXPECT_EQ(img.map_entry(3), (block_owner{1, 1}));
    // The length in a directory entry includes the 64-byte file header, while file_data returns
    // the data without it.
    EXPECT_EQ(img.dir_entry(1), (file_entry{3072, 0, "two_blocks"}));
    EXPECT_EQ(img.directory_length(), 128U);
    // A file that ends exactly at a block boundary takes no spare block in the test kit. dskport
    // does take one, as the round trip in format_test.cpp expects for 1472 bytes.
    EXPECT_EQ(img.word(hdr::free_sectors), (478 - 2) * 3);
    EXPECT_EQ(img.file_data(file), data);
    // The data follows a 64-byte header in the first block.
    const bytes first = img.read_block(2);
    EXPECT_EQ(bytes(first.begin() + 64, first.end()), bytes(data.begin(), data.begin() + 1472));
}

TEST(AddFile, EmptyFileStillTakesABlock)
{
    ql_image img;
    const int file = img.add_file("empty", {}, 1);
    // The header alone needs a block, and the stored length is 64 rather than 0. A length of 0 is
    // what a removed file has.
    EXPECT_EQ(img.blocks_of(file).size(), 1U);
    EXPECT_EQ(img.dir_entry(file), (file_entry{64, 1, "empty"}));
    EXPECT_TRUE(img.file_data(file).empty());
}

TEST(AddFile, DirectoryGrowsIntoASecondBlock)
{
    ql_image img;
    // 23 entries and the leading one make 24 × 64 = 1536 bytes, which fill the directory's first
    // block to the end.
    for (int i = 1; i <= 23; ++i) {
        img.add_file("f" + std::to_string(i), to_bytes("x"));
    }
    EXPECT_EQ(img.directory_length(), 1536U);
    EXPECT_EQ(img.word(hdr::dir_end_sectors), 3); // 3/0, not 2/512
    EXPECT_EQ(img.word(hdr::dir_end_bytes), 0);
    // The full block doesn't yet bring a second one; that is taken when the next entry needs it.
    EXPECT_EQ(img.blocks_of(file_directory).size(), 1U);

    const int file = img.add_file("f24", to_bytes("last"));
    EXPECT_EQ(file, 24);
    // Entry 24 starts at byte 1536, in the second block, and ends at 1600, or 3 × 512 + 64.
    EXPECT_EQ(img.directory_length(), 1600U);
    EXPECT_EQ(img.word(hdr::dir_end_sectors), 3);
    EXPECT_EQ(img.word(hdr::dir_end_bytes), 64);
    // Files 1..23 took blocks 2..24; the directory's second block comes next.
    EXPECT_EQ(img.blocks_of(file_directory), (std::vector<int>{1, 25}));
    // The directory took block 25 first, so the file's own data follows in 26.
    EXPECT_EQ(img.blocks_of(file), std::vector<int>{26});
    EXPECT_EQ(img.dir_entry(24).name, "f24");
    EXPECT_EQ(img.file_data(24), to_bytes("last"));
    EXPECT_EQ(img.free_blocks() * 3, img.word(hdr::free_sectors));
}

TEST(AddFile, ScatteredOverGivenBlocks)
{
    ql_image img;
    const bytes data = xorshift_bytes(9, 4000); // L = 4064: three blocks
    const int file = img.add_file_at_blocks("scattered", data, {300, 7, 100});
    // The order given is the order within the file, not the order on the disk.
    EXPECT_EQ(img.blocks_of(file), (std::vector<int>{300, 7, 100}));
    // Block numbers within a file count from 0, so the third block given holds number 2.
    EXPECT_EQ(img.map_entry(100), (block_owner{file, 2}));
    EXPECT_EQ(img.file_data(file), data);
    const bytes last = img.read_block(100);
    // The first two blocks hold 3072 of the 4064 bytes, which leaves 992 for the last one.
    constexpr std::ptrdiff_t tail = 4064 - 3072;
    EXPECT_EQ(bytes(last.begin(), last.begin() + tail), bytes(data.end() - tail, data.end()));
    // Block 7 already belongs to the file above, so the whole request must be refused.
    EXPECT_THROW(img.add_file_at_blocks("taken", data, {7, 8, 9}), std::invalid_argument);
}

TEST(AddFile, ByteLevelAccessAgreesWithTheRawImage)
{
    ql_image img;
    // Words are stored with the high byte first; the free count lies at byte 0x14 of the image.
    img.set_word(hdr::free_sectors, 0x1234);
    EXPECT_EQ(img.bytes()[0x14], 0x12);
    EXPECT_EQ(img.bytes()[0x15], 0x34);
    const bytes sector(512, 0xA5);
    img.write_logical_sector(22, sector);
    // The default table puts logical sector 22 at linear sector 35, as worked out in
    // DefaultDoubleDensityTable.
    EXPECT_EQ(bytes(img.bytes().begin() + 35 * 512, img.bytes().begin() + 36 * 512), sector);
    EXPECT_EQ(img.read_logical_sector(22), sector);
    // Logical sector 22 is the second sector of block 7.
    const bytes block = img.read_block(7);
    // Block 7 covers logical sectors 21 to 23, so sector 22 is at bytes 512 to 1023 of the block
    // although the three lie apart in the image.
    EXPECT_EQ(bytes(block.begin() + 512, block.begin() + 1024), sector);
}

TEST(RemoveFile, DoesWhatDeleteDoes)
{
    ql_image img;
    img.add_file("keep", to_bytes("a"));
    // "keep" has block 2. This file needs 2000 + 64 bytes and so gets blocks 3 and 4.
    const int gone = img.add_file("gone", xorshift_bytes(3, 2000));
    img.remove_file(gone);
    EXPECT_EQ(img.dir_entry(gone).length, 0U);
    // The freed entries keep the file number 2 after FD, and the block numbers 0 and 1, yet they
    // count as free.
    EXPECT_EQ(array_bytes(img.map_bytes(3)), hex("fd2000"));
    EXPECT_EQ(array_bytes(img.map_bytes(4)), hex("fd2001"));
    EXPECT_EQ(img.free_blocks() * 3, img.word(hdr::free_sectors));
    // A freed block is free again for the next file.
    const int next = img.add_file("next", to_bytes("b"));
    // The new file gets the next number, not the 2 of the removed one; just its blocks are used
    // again.
    EXPECT_EQ(next, 3);
    EXPECT_EQ(img.blocks_of(next), std::vector<int>{3});
}

TEST(Files, SaveAndLoad)
{
    const temp_dir dir;
    ql_image img;
    img.add_file("saved", to_bytes("hello"));
    img.save(dir / "disk.img");
    const ql_image loaded = ql_image::load(dir / "disk.img");
    // Compares all bytes first, so that a failure of the next line points to reading the file
    // rather than to saving the image.
    EXPECT_EQ(loaded.bytes(), img.bytes());
    EXPECT_EQ(loaded.file_data(1), to_bytes("hello"));
    EXPECT_EQ(read_file(dir / "disk.img").size(), 737280U);
}

TEST(Files, TempDirIsRemoved)
{
    // Declared outside the block because the path is needed after the directory object is gone.
    std::filesystem::path where;
    {
        const temp_dir dir;
        where = dir.path();
        // With a file inside, the test shows that a directory with content is removed too.
        write_file(dir / "a.txt", "text");
        EXPECT_EQ(read_file(dir / "a.txt"), "text");
    }
    EXPECT_FALSE(std::filesystem::exists(where));
}

// ---- the data generator ---------------------------------------------------

TEST(Xorshift, ReproducesTheFixtureFiles)
{
    // The tests on real disks below take generated bytes as the expected file contents, so the
    // generator must match the fixtures first. The sizes include 0 and both sides of the 1472
    // bytes that fit into a first block.
    for (std::size_t size : {0U, 1U, 100U, 1000U, 1471U, 1472U, 1473U, 3008U, 3072U, 5000U}) {
        const auto path = fixtures_dir() / "qlos" / "files" / ("size_" + std::to_string(size) + "_bin");
        EXPECT_EQ(read_binary(path), xorshift_bytes(qlos_seed, size)) << path;
    }
    // The high-density files come from a seed of their own, so mixing up the two sets would be
    // noticed.
    for (std::size_t size : {1U, 1472U, 5000U}) {
        const auto path = fixtures_dir() / "qlos-hd" / "files" / ("size_" + std::to_string(size) + "_bin");
        EXPECT_EQ(read_binary(path), xorshift_bytes(qlos_hd_seed, size)) << path;
    }
}

// ---- disks written by a real QL -------------------------------------------

class RealDisk : public ::testing::Test {
protected:
    // Loads the image anew for each test, so the tests share nothing.
    static ql_image load(const char* dir, const char* image) { return ql_image::load(fixtures_dir() / dir / image); }
};

TEST_F(RealDisk, DoubleDensityGeometryAndDirectory)
{
    const ql_image img = load("qlos", "sample.img");
    EXPECT_EQ(img.geom().sectors_per_track, 9);
    EXPECT_EQ(img.geom().offset, 5);
    EXPECT_EQ(img.geom().log_to_phys, geometry{}.log_to_phys);
    EXPECT_EQ(img.label(), "SAMPLE    ");
    // 46 entries × 64 bytes. That is more than the 1536 bytes of one block, hence the two
    // directory blocks.
    EXPECT_EQ(img.directory_length(), 2944U);
    EXPECT_EQ(img.blocks_of(file_directory), (std::vector<int>{1, 2}));
    // Counted from the map, then read from the header: both must give 339 free blocks, or 1017
    // sectors.
    EXPECT_EQ(img.free_blocks() * 3, 1017);
    EXPECT_EQ(img.word(hdr::free_sectors), 1017);
    EXPECT_EQ(img.directory().size() / 64, 46U);
    EXPECT_EQ(img.dir_entry(44).name, "a_file_name_of_exactly_36_characters");
    EXPECT_EQ(img.dir_entry(18).length, 0U); // n05_txt, deleted
    // 86 bytes with the header, so 22 bytes of data. The 1 is what sets it apart from the plain
    // data files, which have 0.
    EXPECT_EQ(img.dir_entry(45), (file_entry{86, 1, "prog_exe"}));
}

TEST_F(RealDisk, DoubleDensityFilesMatchTheirSources)
{
    const ql_image img = load("qlos", "sample.img");
    EXPECT_EQ(img.dir_entry(10), (file_entry{5064, 0, "size_5000_bin"}));
    // 5064 bytes need four blocks of 1536, the last one partly filled.
    EXPECT_EQ(img.blocks_of(10), (std::vector<int>{19, 20, 21, 22}));
    EXPECT_EQ(img.file_data(10), xorshift_bytes(qlos_seed, 5000));
    EXPECT_EQ(img.file_data(4), xorshift_bytes(qlos_seed, 1000));
    EXPECT_EQ(img.file_data(6), xorshift_bytes(qlos_seed, 1472));
    EXPECT_EQ(img.file_data(11), xorshift_bytes(qlos_seed, 40000));
    EXPECT_EQ(img.dir_entry(12).length, 100064U);
    // A file of 66 blocks, so that many map entries have to be found and put in order.
    EXPECT_EQ(img.file_data(12), xorshift_bytes(qlos_seed, 100000));
    EXPECT_EQ(img.file_data(13), read_binary(fixtures_dir() / "qlos/files/readme_txt"));
    EXPECT_EQ(img.file_data(45), read_binary(fixtures_dir() / "qlos/files/prog_bin"));
}

TEST_F(RealDisk, HighDensityFilesMatchTheirSources)
{
    const ql_image img = load("qlos-hd", "sample-hd.img");
    EXPECT_EQ(img.disk_id(), "QL5B");
    EXPECT_EQ(img.geom().log_to_phys, geometry::high_density().log_to_phys);
    EXPECT_EQ(img.geom().map_blocks(), 2);
    EXPECT_EQ(img.blocks_of(file_map), (std::vector<int>{0, 1}));
    EXPECT_EQ(img.blocks_of(file_directory), (std::vector<int>{2, 3}));
    // 41 entries × 64 bytes, again more than one block.
    EXPECT_EQ(img.directory_length(), 2624U);
    EXPECT_EQ(img.free_blocks() * 3, 1968);
    EXPECT_EQ(img.dir_entry(8), (file_entry{300064, 0, "size_300000_bin"}));
    const std::vector<int> blocks = img.blocks_of(8);
    // 300064 / 1536 is a little over 195, so 196 blocks. An ASSERT, because front() and back()
    // need a list that isn't empty. First block 89 and last block 284 fit an unbroken run: 284 -
    // 89 + 1 = 196.
    ASSERT_EQ(blocks.size(), 196U);
    EXPECT_EQ(blocks.front(), 89);
    EXPECT_EQ(blocks.back(), 284);
    EXPECT_EQ(img.file_data(8), xorshift_bytes(qlos_hd_seed, 300000));
    EXPECT_EQ(img.file_data(6), xorshift_bytes(qlos_hd_seed, 5000));
    EXPECT_EQ(img.file_data(9), read_binary(fixtures_dir() / "qlos-hd/files/readme_txt"));
    EXPECT_EQ(array_bytes(img.map_bytes(288)), hex("fdc000")); // n03_txt, deleted
}

// ---- the process runner ---------------------------------------------------

run_result shell(const std::string& script, const std::map<std::string, std::string>& env = {})
{
    // A shell gives each test its child behaviour without a helper program. The variables in env
    // are added through child_environment, which the environment test below examines.
    return run_process({"/bin/sh", "-c", script}, child_environment(env));
}

TEST(Process, CapturesLargeOutputsSeparately)
{
    // Over a megabyte on each stream is far more than a pipe holds. A runner that read one stream
    // to its end before the other, or waited for the exit first, could block for ever. The sizes
    // differ by one byte so that swapped streams are noticed.
    const run_result r = shell("head -c 1048576 /dev/zero; head -c 1048577 /dev/zero >&2; exit 3");
    EXPECT_EQ(r.out.size(), 1048576U);
    EXPECT_EQ(r.err.size(), 1048577U);
    EXPECT_EQ(r.code, 3);
    EXPECT_FALSE(r.timed_out);
}

TEST(Process, EnvironmentAndStandardInput)
{
    ::setenv("DSKPORT_A", "from-parent", 1);
    // DSKPORT_A is set in the parent, and ${DSKPORT_A-unset} prints "unset" just when the child
    // has no such variable, so a drive set by the user can't reach a test. The cat at the end
    // returns at once when standard input is empty and would otherwise wait for input.
    const run_result r =
        shell("echo \"${DSKPORT_A-unset} $DSKPORT_B $EXTRA\"; cat", {{"DSKPORT_B", "b"}, {"EXTRA", "x"}});
    ::unsetenv("DSKPORT_A");
    EXPECT_EQ(r.out, "unset b x\n");
    EXPECT_EQ(r.code, 0);
}

TEST(Process, SignalsAndMissingPrograms)
{
    // $$ is the shell's own process number, so it ends itself. A death by signal is reported the
    // way shells do it, as 128 plus the signal number: 143 for SIGTERM.
    EXPECT_EQ(shell("kill -TERM $$").code, 128 + 15);
    const run_result missing = run_process({"/nonexistent/program"}, {});
    // 127 is the shell's code for a command not found. The text in err tells this case from a
    // program that itself exits with 127.
    EXPECT_EQ(missing.code, 127);
    EXPECT_NE(missing.err.find("cannot run"), std::string::npos);
}

TEST(Process, WorkingDirectoryAndTimeout)
{
    const temp_dir dir;
    process_options options;
    options.cwd = dir.path();
    EXPECT_EQ(run_process({"/bin/pwd"}, {}, options).out, dir.path().string() + "\n");
    // The working directory stays set in options; just the time limit is added, far below the 30
    // seconds of the sleep.
    options.timeout = std::chrono::milliseconds(200);
    const run_result slow = run_process({"/bin/sleep", "30"}, {}, options);
    EXPECT_TRUE(slow.timed_out);
    // 9 is SIGKILL, which a child can't catch or ignore, so a hanging program can't hold up the
    // tests.
    EXPECT_EQ(slow.code, 128 + 9);
}

TEST(Dskport, WithoutArgumentsExitsWithOne)
{
    const run_result r = run_dskport({});
    // Prints the error output on failure, since the code alone wouldn't say whether the program
    // could be started.
    EXPECT_EQ(r.code, 1) << r.err;
}

} // namespace
} // namespace qltest
