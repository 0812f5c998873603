// The disk that a QL's own operating system wrote (tests/fixtures/qlos): both
// listings and every file's data, exactly (its report is checked with the
// high-density disk's).

#include "disk_on_a.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace qltest {
namespace {

// One table of expected files drives both the long listing test and the extraction test, so a
// wrong row shows up in both. Each test runs the program on a disk built from the fixture's image
// and compares its output, error text and exit code exactly. Short names come from the QL's own
// DIR output instead of the table. A deleted slot is checked separately, by number and by name.
struct ql_file {
    int number;
    std::string name;
    long data_length;
    int type;
    std::string source; // in files/; the size_N_bin ones are generated
};

// From the fixture's manifest.json. Slots 18, 23, 28, 33 and 38 were deleted.
const std::vector<ql_file> files = {
    {1, "size_0_bin", 0, 0, ""},
    {2, "size_1_bin", 1, 0, ""},
    {3, "size_100_bin", 100, 0, ""},
    {4, "size_1000_bin", 1000, 0, ""},
    {5, "size_1471_bin", 1471, 0, ""},
    {6, "size_1472_bin", 1472, 0, ""},
    {7, "size_1473_bin", 1473, 0, ""},
    {8, "size_3008_bin", 3008, 0, ""},
    {9, "size_3072_bin", 3072, 0, ""},
    {10, "size_5000_bin", 5000, 0, ""},
    {11, "size_40000_bin", 40000, 0, ""},
    {12, "size_100000_bin", 100000, 0, ""},
    {13, "readme_txt", 175, 0, "readme_txt"},
    {14, "n01_txt", 21, 0, "n01_txt"},
    {15, "n02_txt", 22, 0, "n02_txt"},
    {16, "n03_txt", 23, 0, "n03_txt"},
    {17, "n04_txt", 24, 0, "n04_txt"},
    {19, "n06_txt", 26, 0, "n06_txt"},
    {20, "n07_txt", 20, 0, "n07_txt"},
    {21, "n08_txt", 21, 0, "n08_txt"},
    {22, "n09_txt", 22, 0, "n09_txt"},
    {24, "n11_txt", 24, 0, "n11_txt"},
    {25, "n12_txt", 25, 0, "n12_txt"},
    {26, "n13_txt", 26, 0, "n13_txt"},
    {27, "n14_txt", 20, 0, "n14_txt"},
    {29, "n16_txt", 22, 0, "n16_txt"},
    {30, "n17_txt", 23, 0, "n17_txt"},
    {31, "n18_txt", 24, 0, "n18_txt"},
    {32, "n19_txt", 25, 0, "n19_txt"},
    {34, "n21_txt", 20, 0, "n21_txt"},
    {35, "n22_txt", 21, 0, "n22_txt"},
    {36, "n23_txt", 22, 0, "n23_txt"},
    {37, "n24_txt", 23, 0, "n24_txt"},
    {39, "n26_txt", 25, 0, "n26_txt"},
    {40, "n27_txt", 26, 0, "n27_txt"},
    {41, "n28_txt", 20, 0, "n28_txt"},
    {42, "n29_txt", 21, 0, "n29_txt"},
    {43, "n30_txt", 22, 0, "n30_txt"},
    {44, "a_file_name_of_exactly_36_characters", 66, 0, "longname_txt"},
    {45, "prog_exe", 22, 1, "prog_bin"},
};

std::filesystem::path fixture() { return fixtures_dir() / "qlos"; }

// GoogleTest constructs this class anew for every test, so each one starts from the image as read
// from the fixture.
class RealQlDisk : public testing::Test {
protected:
    RealQlDisk() : disk(read_binary(fixture() / "sample.img")) {}
    disk_on_a disk;
};

// dir.txt is what the QL's DIR printed: its medium line and counts, then the names.
TEST_F(RealQlDisk, ShortListingHasTheNamesTheQlListed)
{
    std::istringstream dir(read_file(fixture() / "dir.txt"));
    std::string line, names;
    // The first two lines are skipped; getline strips the newline, so it is put back to match the
    // program's output.
    for (int n = 0; std::getline(dir, line); ++n)
        if (n >= 2) names += line + "\n";
    // Without this check, an empty list of names would match a program that printed nothing.
    ASSERT_FALSE(names.empty());
    const run_result r = disk.run({"-s"});
    EXPECT_EQ(r.out, names);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

TEST_F(RealQlDisk, LongListing)
{
    // The free count follows from the table: with a 64-byte header each, the files fill 138 blocks
    // of 1536 bytes; the map takes 1 and the directory 2. That leaves 339 of 480 blocks, or 1017
    // sectors.
    std::string expected = "SAMPLE    \n1017/1440 sectors.\n\n";
    for (const ql_file& f : files)
        expected += long_line(f.number, f.name, f.type == 1 ? "Exec      " : data_type, f.data_length);
    const run_result r = disk.run({"-d"});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

TEST_F(RealQlDisk, EveryFileExtractsByNumberAndByName)
{
    for (const ql_file& f : files) {
        const std::string source = f.source.empty()
                                       ? as_text(xorshift_bytes(qlos_seed, static_cast<std::size_t>(f.data_length)))
                                       : read_file(fixture() / "files" / f.source);
        // Catches a table length that disagrees with the stored source file before the program is
        // blamed.
        ASSERT_EQ(source.size(), static_cast<std::size_t>(f.data_length)) << f.name;
        for (const std::string& arg : {"-n" + std::to_string(f.number), f.name}) {
            const run_result r = disk.run({arg});
            // EXPECT_TRUE keeps a mismatch from printing up to 100000 bytes of binary data.
            EXPECT_TRUE(r.out == source) << arg;
            EXPECT_EQ(r.err, "") << arg;
            EXPECT_EQ(r.code, 0) << arg;
        }
    }
}

// The QL's DELETE cleared the length: the entry is a gap, its data gone.
TEST_F(RealQlDisk, DeletedFileIsErased)
{
    const run_result r = disk.run({"-n18"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "\n\nBlock #0 of file #18 not found\n\nI think this file was erased\n\n");
    EXPECT_EQ(r.code, 1);
    // n05_txt was in slot 18, between n04_txt and n06_txt. A lookup by name fails with a different
    // message from the one by number.
    EXPECT_EQ(disk.run({"n05_txt"}).err, "file not found\n");
}

} // namespace
} // namespace qltest
