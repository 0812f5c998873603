// High-density (QL5B, 1.44M) disks through the real binary: the disk that a QL
// wrote (tests/fixtures/qlos-hd), a generated disk and a dskport-format -H
// volume whose second map block matters, a map that runs past its map blocks,
// and the double-density report that must not change.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace qltest {
namespace {

using bytes = std::vector<std::uint8_t>;

// The range constructor keeps zero bytes, so binary file data can be compared with captured output
// at its full length.
std::string text(const bytes& b) { return {b.begin(), b.end()}; }

std::filesystem::path hd_dir() { return fixtures_dir() / "qlos-hd"; }
std::filesystem::path hd_image() { return hd_dir() / "sample-hd.img"; }

// Runs the binary with "a:" as the first argument and points DSKPORT_A at the image, so args holds
// just what follows the drive name.
run_result run_on(const std::filesystem::path& image, const std::vector<std::string>& args)
{
    std::vector<std::string> all{"a:"};
    all.insert(all.end(), args.begin(), args.end());
    return run_dskport(all, {{"DSKPORT_A", image.string()}});
}

// Compares output, error text and exit code with EXPECT rather than ASSERT, so one failing run
// reports all the parts that differ; what names the run in the message.
void expect_run(const run_result& r, const std::string& out, const std::string& err, int code, const std::string& what)
{
    EXPECT_EQ(r.out, out) << what;
    EXPECT_EQ(r.err, err) << what;
    EXPECT_EQ(r.code, code) << what;
}

// ---- what is on the QL-written disk, from its README and manifest ---------

struct hd_file {
    // The directory slot, which is also what -n and -r take. Deleted files leave gaps, so it is
    // not the index in the vector.
    int number;
    std::string name;
    std::uint8_t type;
    bytes data;
};

// Slots of the deleted notes. Note n has number n + 9, so 12 is n03_txt and 37 is n28_txt.
bool deleted_note(int number) { return std::set<int>{12, 18, 23, 30, 37}.contains(number); }

// Builds the files still on the disk in ascending slot order, which the listing tests rely on:
// eight generated sizes as 1-8, the readme as 9, the notes as 10-39 and the program as 40.
std::vector<hd_file> fixture_files()
{
    std::vector<hd_file> files;
    int number = 1;
    for (std::size_t size : {0U, 1U, 1472U, 1473U, 3008U, 5000U, 100000U, 300000U}) {
        files.push_back({number++, "size_" + std::to_string(size) + "_bin", 0, xorshift_bytes(qlos_hd_seed, size)});
    }
    files.push_back({number++, "readme_txt", 0, read_binary(hd_dir() / "files/readme_txt")});
    // The number advances for deleted notes as well, so the notes behind them keep the slots they
    // have on the disk.
    for (int n = 1; n <= 30; ++n, ++number) {
        const std::string name = (n < 10 ? "n0" : "n") + std::to_string(n) + "_txt";
        if (!deleted_note(number)) {
            files.push_back({number, name, 0, read_binary(hd_dir() / "files" / name)});
        }
    }
    // The type byte is 1 here, which gives "Exec" in the long listing. The host copy of the data
    // is named prog_bin, the file on the disk prog_exe.
    files.push_back({40, "prog_exe", 1, read_binary(hd_dir() / "files/prog_bin")});
    return files;
}

// One line of the long listing: number, name padded to 38, type column, data length.
std::string listing_line(int number, const std::string& name, std::uint8_t type, std::size_t data)
{
    // The number is right-aligned to three places. Both paddings compare before subtracting,
    // because the sizes are unsigned and a longer text would wrap round to a huge count.
    const std::string digits = std::to_string(number);
    std::string line = std::string(digits.size() < 3 ? 3 - digits.size() : 0, ' ') + digits + " : " + name;
    line += std::string(name.size() < 38 ? 38 - name.size() : 0, ' ');
    line += type == 1 ? "Exec      " : "          ";
    return line + "    " + std::to_string(data) + "\n";
}

// Expected -d output. The files are printed in the order given, so a caller that adds one must
// insert it at its slot number.
std::string long_listing(const std::vector<hd_file>& files, int free_sectors)
{
    std::string out = "SAMPLEHD  \n" + std::to_string(free_sectors) + "/2880 sectors.\n\n";
    for (const hd_file& f : files) out += listing_line(f.number, f.name, f.type, f.data.size());
    return out;
}

// The owner of every block as the README lays the disk out.
struct owner {
    // File and pos are the two 12-bit halves of a three-byte map entry. Special owners use the
    // same field: 0 is the directory, 0xF80 the map and 0xFDx a free block.
    int file;
    int pos;
    // The top eight bits of the file number, kept apart because map_line decides on "erased" from
    // this byte.
    int first_byte;
};

// Gives the expected map entry for a block. The free blocks it yields are 4-11, the five freed
// ones and 317-959: 8 + 5 + 643 = 656 blocks, or the 1968 free sectors of the report.
owner fixture_owner(int b)
{
    // A block freed by the QL keeps the low four bits of its old file number. Block 288 held file
    // 12 (0x00C), so its entry now reads 0xFDC, printed as 4060.
    const std::map<int, int> freed{{288, 0xC}, {294, 0x2}, {299, 0x7}, {306, 0xE}, {313, 0x5}};
    if (b <= 1) return {0xF80, b, 0xF8};
    if (b <= 3) return {0, b - 2, 0x00};
    // This must come before the range checks below, since the freed blocks lie within 286-316 and
    // would otherwise be given to their deleted files.
    if (const auto f = freed.find(b); f != freed.end()) return {0xFD0 | f->second, 0, 0xFD};
    // First block of each file 1..9, then one block each for 10..39 and 40.
    const int starts[] = {12, 13, 14, 15, 17, 19, 23, 89, 285, 286};
    if (b >= 12 && b <= 285) {
        // Walks back from file 9 to the last start not above b. Block 25 passes 285 and 89 and
        // stops at 23, so it is file 7, position 2. The search ends at file 1 at the latest,
        // because b is at least 12.
        int file = 9;
        while (starts[file - 1] > b) --file;
        return {file, b - starts[file - 1], file >> 4};
    }
    if (b >= 286 && b <= 316) {
        const int file = b == 316 ? 40 : 10 + (b - 286);
        return {file, 0, file >> 4};
    }
    return {0xFDF, 0xFFF, 0xFD}; // FD FF FF: never used since FORMAT
}

// One line of the -m listing. File numbers are printed in decimal, so a map block shows 3968 and a
// never-used block 4063 with position 4095.
std::string map_line(int b, owner o)
{
    std::string line = std::to_string(b) + "\t" + std::to_string(o.file) + "\t" + std::to_string(o.pos) + "\t";
    // The mask ignores bit 1, so 0xFD and 0xFF both count as erased. A freed block ends after
    // "erased " with its trailing space, while a never-used one goes on with "unused".
    if ((o.first_byte & 0xFD) == 0xFD) line += "erased ";
    if (o.file == 0) return line + "directory " + std::to_string(o.pos) + "\n";
    if (o.file == 0xF80) return line + "map\n";
    if (o.file == 0xFDF) return line + "unused\n";
    return line + "\n";
}

// The directory end of 5 * 512 + 64 = 2624 bytes is 41 entries of 64 bytes: the header and slots
// 1-40, deleted ones included. In the table, 128 is added to sectors on side 1, so the last entry,
// 145, is sector 17 there. No physical-to-logical table follows, unlike in the double-density
// report.
const char* const hd_report = "Disk ID          : QL5B\n"
                              "Disk Label       : SAMPLEHD  \n"
                              "sectors per track: 18\n"
                              "sectors per cyl. : 36\n"
                              "number of cylind.: 80\n"
                              "allocation block : 3\n"
                              "sector offset/cyl: 2\n"
                              "free sectors     : 1968\n"
                              "good sectors     : 2880\n"
                              "total sectors    : 2880\n"
                              "directory is     : 5 sectors and 64 bytes\n"
                              "\nlogical-to-physical sector mapping table:\n\n"
                              "0 2 4 6 8 10 12 14 16 128 130 132 134 136 138 140 142 144 "
                              "1 3 5 7 9 11 13 15 17 129 131 133 135 137 139 141 143 145 \n";

// ---- the QL-written disk ---------------------------------------------------

TEST(QlWrittenHighDensity, ConversionTableCoversAll2880Sectors)
{
    // The expected table comes from the fixture's own geometry code, so two lines are also checked
    // against literals, in case that code and the program share a mistake.
    const geometry g = geometry::high_density();
    std::string expected = "\nCONVERSION TABLE\n\nlogic\ttrack\tside\tsector\tunix_dev\n\n";
    for (int s = 0; s < 2880; ++s) {
        const physical_sector p = logical_to_physical(g, s);
        expected += std::to_string(s) + "\t" + std::to_string(p.cylinder) + "\t" + std::to_string(p.head) + "\t" +
                    std::to_string(p.index) + "\t" + std::to_string(linear_sector(g, p)) + "\n";
    }
    // Worked by hand: logical 37 is cylinder 1, entry 1 (0x02), sector (2 + 2) % 18;
    // logical 2879 is cylinder 79, entry 35 (0x91), side 1, sector (17 + 158) % 18.
    EXPECT_NE(expected.find("\n37\t1\t0\t4\t40\n"), std::string::npos);
    // The last column is the linear sector: 79 * 36 + 18 + 13 = 2875, with 18 for side 1.
    EXPECT_NE(expected.find("\n2879\t79\t1\t13\t2875\n"), std::string::npos);

    const run_result r = run_on(hd_image(), {"-c"});
    expect_run(r, expected, "", 0, "-c");
    // The heading accounts for five newlines, then there is one line per sector.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 5 + 2880);
}

TEST(QlWrittenHighDensity, MapListingShowsBothMapBlocksAndAll960Blocks)
{
    std::string expected = "\nblock\tfile\tpos\n\n";
    for (int b = 0; b < 960; ++b) expected += map_line(b, fixture_owner(b));
    // Checks the expected text itself before it is used, so a slip in fixture_owner or map_line
    // shows up as such and not as a failure of the program.
    ASSERT_NE(expected.find("\n0\t3968\t0\tmap\n1\t3968\t1\tmap\n2\t0\t0\tdirectory 0\n"), std::string::npos);
    expect_run(run_on(hd_image(), {"-m"}), expected, "", 0, "-m");
}

TEST(QlWrittenHighDensity, ReportAndListings)
{
    const std::vector<hd_file> files = fixture_files();
    // Forty slots less the five deleted notes.
    ASSERT_EQ(files.size(), 35U);
    std::string names;
    for (const hd_file& f : files) names += f.name + "\n";
    expect_run(run_on(hd_image(), {"-i"}), hd_report, "", 0, "-i");
    expect_run(run_on(hd_image(), {"-d"}), long_listing(files, 1968), "", 0, "-d");
    expect_run(run_on(hd_image(), {"-s"}), names, "", 0, "-s");
}

TEST(QlWrittenHighDensity, EveryFileExtractsByteForByte)
{
    for (const hd_file& f : fixture_files()) {
        expect_run(run_on(hd_image(), {"-n" + std::to_string(f.number)}), text(f.data), "", 0, f.name);
    }
}

TEST(QlWrittenHighDensity, ImportAndRemovalKeepTheDiskConsistent)
{
    const temp_dir dir;
    const auto image = dir / "disk.img";
    // The import and the removal write to the image, so they work on a copy and leave the shared
    // fixture as it is.
    std::filesystem::copy_file(hd_image(), image);
    const bytes data = xorshift_bytes(0x1234, 5000);
    write_file(dir / "new_file", data);

    // The first nameless slot is 12 (n03_txt, deleted); the lowest free blocks are 4-7.
    expect_run(run_dskport_in(dir.path(), {"a:", "-w", "new_file"}, {{"DSKPORT_A", image.string()}}), "", "", 0,
               "import");
    // size_100000_bin held 66 blocks.
    expect_run(run_on(image, {"-r7"}), "\n fff198\n", "", 0, "removal");

    std::vector<hd_file> files = fixture_files();
    std::erase_if(files, [](const hd_file& f) { return f.number == 7; });
    // The new file reuses slot 12, so it goes in front of file 13 to keep the expected listing in
    // slot order.
    files.insert(std::find_if(files.begin(), files.end(), [](const hd_file& f) { return f.number > 12; }),
                 hd_file{12, "new_file", 0, data});
    // The import takes four blocks, as 5000 + 64 header bytes exceed three blocks of 1536. The
    // removal gives back 66, so the result is 1968 - 12 + 198 = 2154.
    const int free_sectors = 1968 - 4 * 3 + 66 * 3;
    expect_run(run_on(image, {"-d"}), long_listing(files, free_sectors), "", 0, "-d after");
    for (const hd_file& f : files) {
        expect_run(run_on(image, {"-n" + std::to_string(f.number)}), text(f.data), "", 0, f.name + " after");
    }
    // Asking for the removed file must give no data, the message on the error stream and exit code
    // 1.
    expect_run(run_on(image, {"-n7"}), "", "\n\nBlock #0 of file #7 not found\n\nI think this file was erased\n\n", 1,
               "removed file");

    const ql_image disk = ql_image::load(image);
    EXPECT_EQ(disk.blocks_of(12), (std::vector<int>{4, 5, 6, 7}));
    EXPECT_EQ(disk.word(hdr::free_sectors), free_sectors);
    EXPECT_EQ(disk.free_blocks() * 3, free_sectors); // map block 1's 480 entries included
}

// ---- a generated disk that fills into the second map block ------------------

TEST(GeneratedHighDensity, ImportBeyondBlock480IsKeptInMapBlock1)
{
    const temp_dir dir;
    const auto image = dir / "disk.img";
    ql_image img(geometry::high_density());
    std::vector<int> filler;
    // Blocks 0 and 1 hold the map and block 2 the directory, so the filler takes 3-899, which is
    // 897 blocks.
    for (int b = 3; b < 900; ++b) filler.push_back(b);
    // The 64 bytes left out are the room for the file's header, so header and data fill the 897
    // blocks exactly.
    img.add_file_at_blocks("filler", xorshift_bytes(7, filler.size() * 1536 - 64), filler);
    ASSERT_EQ(img.free_blocks(), 60); // blocks 900-959, whose entries lie in map block 1
    img.save(image);

    const bytes data = xorshift_bytes(0xBEEF, 5000); // four blocks
    write_file(dir / "late", data);
    expect_run(run_dskport_in(dir.path(), {"a:", "-w", "late"}, {{"DSKPORT_A", image.string()}}), "", "", 0, "import");

    // A fresh open reads the new entries back from disk block 1.
    const ql_image after = ql_image::load(image);
    EXPECT_EQ(after.blocks_of(2), (std::vector<int>{900, 901, 902, 903}));
    // The 60 free blocks are 180 sectors, and the import takes 12 of them. The header count and
    // the count taken from the map must agree.
    EXPECT_EQ(after.word(hdr::free_sectors), 168);
    EXPECT_EQ(after.free_blocks() * 3, 168);
    expect_run(run_on(image, {"-n2"}), text(data), "", 0, "-n2");
    expect_run(run_on(image, {"-d"}),
               "TESTDISK  \n168/2880 sectors.\n\n" + listing_line(1, "filler", 0, filler.size() * 1536 - 64) +
                   listing_line(2, "late", 0, 5000),
               "", 0, "-d");

    expect_run(run_on(image, {"-r2"}), "\n fff12\n", "", 0, "removal");
    const ql_image removed = ql_image::load(image);
    // Removal has to clear the entries in map block 1 too, not just correct the header count.
    for (int b = 900; b < 904; ++b) EXPECT_EQ(removed.map_entry(b), (block_owner{file_unused, 0})) << b;
    EXPECT_EQ(removed.free_blocks() * 3, 180);
    EXPECT_EQ(removed.word(hdr::free_sectors), 180);
}

// The same import and removal on an empty volume from dskport-format -H, where
// a file large enough to run past block 479 puts its entries into map block 1.
TEST(FormattedHighDensity, ImportAndRemovalAcrossBothMapBlocks)
{
    const temp_dir dir;
    const auto image = dir / "disk.img";
    // An ASSERT, because nothing below can work without a formatted image.
    ASSERT_EQ(run_dskport_format({"-H", image.string()}).code, 0);
    const bytes big = xorshift_bytes(0xB16, 1000000); // 652 blocks: 3-654
    const bytes data = xorshift_bytes(0x1234, 5000);  // 4 blocks: 655-658
    write_file(dir / "big", big);
    write_file(dir / "new_file", data);
    const std::map<std::string, std::string> env{{"DSKPORT_A", image.string()}};
    // The order matters: "big" must come first to fill blocks 3-654, so that "new_file" becomes
    // file 2 and starts at 655.
    for (const char* name : {"big", "new_file"}) {
        expect_run(run_dskport_in(dir.path(), {"a:", "-w", name}, env), "", "", 0, name);
    }
    EXPECT_EQ(ql_image::load(image).blocks_of(2), (std::vector<int>{655, 656, 657, 658}));
    expect_run(run_on(image, {"-n1"}), text(big), "", 0, "-n1");
    // 652 blocks of three sectors. Their entries span both map blocks: 477 of them for blocks
    // 3-479 and 175 for 480-654.
    expect_run(run_on(image, {"-r1"}), "\n fff1956\n", "", 0, "removal");

    // An empty volume has 960 - 3 = 957 free blocks, or 2871 sectors, after two map blocks and one
    // directory block. Only the four blocks of new_file remain taken, giving 2859.
    const int free_sectors = 2871 - 4 * 3;
    // The formatted volume has a blank label of ten spaces. Slot 1 is empty after the removal, and
    // new_file keeps its number 2.
    expect_run(run_on(image, {"-d"}),
               std::string(10, ' ') + "\n" + std::to_string(free_sectors) + "/2880 sectors.\n\n" +
                   listing_line(2, "new_file", 0, 5000),
               "", 0, "-d");
    expect_run(run_on(image, {"-n2"}), text(data), "", 0, "-n2");
    const ql_image disk = ql_image::load(image);
    EXPECT_EQ(disk.blocks_of(2), (std::vector<int>{655, 656, 657, 658}));
    EXPECT_EQ(disk.word(hdr::free_sectors), free_sectors);
    EXPECT_EQ(disk.free_blocks() * 3, free_sectors);
}

// Block 1 must be marked as map block 1 (F8 00 01) on a disk of 960 blocks, because block 0 has
// entries for just the first 480. Each row spoils that one entry in another way, and the program
// must refuse before it lists anything.
TEST(GeneratedHighDensity, MapPastItsMapBlocksIsRefused)
{
    struct row {
        const char* what;
        std::uint8_t e0, e1, e2; // the map entry of block 1
    };
    const row rows[] = {
        {"block 1 free", 0xFD, 0xF0, 0x00},
        {"block 1 named map block 2", 0xF8, 0x00, 0x02},
        {"block 1 a directory block", 0x00, 0x00, 0x01},
    };
    for (const row& r : rows) {
        const temp_dir dir;
        ql_image img(geometry::high_density());
        img.set_map_bytes(1, r.e0, r.e1, r.e2);
        img.save(dir / "disk.img");
        expect_run(run_on(dir / "disk.img", {"-d"}), "",
                   "Unsupported disk geometry: block map of 960 blocks runs past its map blocks\n", 1, r.what);
    }
}

// ---- double density: the 18-entry report with both tables -------------------

TEST(DoubleDensity, ReportKeepsBothEighteenEntryTables)
{
    // The two tables are inverses of each other. Logical 3 is 128, side 1 sector 0, which is
    // position 9 in the second table, and that position holds 3.
    expect_run(run_on(fixtures_dir() / "qlos/sample.img", {"-i"}),
               "Disk ID          : QL5A\n"
               "Disk Label       : SAMPLE    \n"
               "sectors per track: 9\n"
               "sectors per cyl. : 18\n"
               "number of cylind.: 80\n"
               "allocation block : 3\n"
               "sector offset/cyl: 5\n"
               "free sectors     : 1017\n"
               "good sectors     : 1440\n"
               "total sectors    : 1440\n"
               "directory is     : 5 sectors and 384 bytes\n"
               "\nlogical-to-physical sector mapping table:\n\n"
               "0 3 6 128 131 134 1 4 7 129 132 135 2 5 8 130 133 136 \n"
               "\nphysical-to-logical sector mapping table:\n\n"
               "0 6 12 1 7 13 2 8 14 3 9 15 4 10 16 5 11 17 \n",
               "", 0, "-i");
}

} // namespace
} // namespace qltest
