// -rFN through the real binary on builder images: the blocks freed and counted,
// the entry emptied, the slot reused; every refusal leaves the image exactly as it
// was. (A read-only image as a write-protected disk: the opening tests.)

#include "e2e/write_disk.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace qltest {
namespace {

bytes data_of(std::size_t size) { return xorshift_bytes(0x2E770u, size); }

const std::string erased_2 = "\n\nBlock #0 of file #2 not found\n\nI think this file was erased\n\n";

struct removal_case {
    const char* what;
    std::vector<int> blocks; // disk blocks of file 2, by block within file
    std::size_t size;        // host bytes: L = size + 64
    std::string out;         // "\n fff%i\n": 3 sectors for every block freed
};

void PrintTo(const removal_case& c, std::ostream* os) { *os << c.what; }

const removal_case removals[] = {
    // A QL writes a 1064-byte file into one block; this program's import would charge two.
    {"QL_written_1064_bytes_in_one_block", {7}, 1000, "\n fff3\n"},
    {"imported_1064_bytes_with_its_spare_block", {7, 8}, 1000, "\n fff6\n"},
    {"scattered_in_any_order", {300, 12, 479, 40}, 5000, "\n fff12\n"},
};

class Removal : public ::testing::TestWithParam<removal_case> {};

TEST_P(Removal, FreesWhatTheMapHoldsAndEmptiesTheEntry)
{
    const removal_case& c = GetParam();
    ql_image before;
    before.add_file("first", data_of(300));
    before.add_file_at_blocks("victim", data_of(c.size), c.blocks);
    before.add_file("third", data_of(2000));
    write_disk disk(before);

    EXPECT_RUN(disk.run({"a:", "-r2"}), c.out, "", 0);

    ql_image expected = before;
    free_blocks_of(expected, 2);
    expected.set_word(hdr::free_sectors,
                      static_cast<std::uint16_t>(before.word(hdr::free_sectors) + 3 * c.blocks.size()));
    auto entry = before.dir_entry_bytes(2);
    std::fill_n(entry.begin(), 4, 0); // length
    entry[5] = 0;                     // type
    entry[14] = entry[15] = 0;        // name length; the name bytes stay
    expected.set_dir_bytes(2 * entry_size, entry);
    count_update(expected);
    const ql_image after = disk.load();
    EXPECT_SAME_IMAGE(after, expected);
    for (int b : c.blocks) EXPECT_EQ(after.map_bytes(b), (std::array<std::uint8_t, 3>{0xFD, 0xF0, 0x00}));
    EXPECT_EQ(after.word(hdr::free_sectors), 3 * after.free_blocks());

    EXPECT_RUN(disk.run({"a:", "-n2"}), "", erased_2, 1);
    EXPECT_RUN(disk.run({"a:", "-d"}),
               "TESTDISK  \n" + std::to_string(after.word(hdr::free_sectors)) + "/1440 sectors.\n\n" +
                   long_line(1, "first", data_type, 300) + long_line(3, "third", data_type, 2000),
               "", 0);
}

INSTANTIATE_TEST_SUITE_P(Files, Removal, ::testing::ValuesIn(removals),
                         [](const auto& p) { return std::string(p.param.what); });

// The directory end moves on by one entry although the slot was reused; the slot
// it takes in held FORMAT's fill and would list as a file of 808464432 bytes.
TEST(Removal, TheNextImportReusesTheSlotAndTheEndTakesInAnEmptyEntry)
{
    ql_image image;
    for (const char* name : {"one", "two", "three"}) image.add_file(name, data_of(500));
    write_disk disk(image);
    const bytes data = data_of(2000);
    disk.host_file("new", data);

    EXPECT_RUN(disk.run({"a:", "-r2"}), "\n fff3\n", "", 0);
    EXPECT_RUN(disk.run({"a:", "-w", "new"}), "", "", 0);

    const ql_image after = disk.load();
    EXPECT_EQ(after.dir_entry(2), (file_entry{2064, 0, "new"}));
    EXPECT_EQ(after.blocks_of(2), (std::vector<int>{3, 5}));
    EXPECT_EQ(after.directory_length(), 5 * entry_size);
    EXPECT_EQ(after.dir_entry_bytes(4), (std::array<std::uint8_t, entry_size>{}));
    EXPECT_EQ(after.word(hdr::free_sectors), 3 * after.free_blocks());
    EXPECT_RUN(disk.run({"a:", "-n2"}), as_text(data), "", 0);
    EXPECT_RUN(disk.run({"a:", "-s"}), "one\nnew\nthree\n", "", 0);
}

// A type-255 entry leads to files only from inside the tree, through its
// blocks: one without a name, past the directory's end, or whose blocks hold
// no named entry goes as any file does.
struct directory_entry_case {
    const char* what;
    std::function<void(ql_image&)> setup; // file 2 is the directory "dir" of one block
};

void PrintTo(const directory_entry_case& c, std::ostream* os) { *os << c.what; }

// Entries of a directory file from its byte 64: one named file of length L,
// carrying the number 2148 (0x800 + block 100).
bytes directory_holding(std::string_view name, std::uint32_t length)
{
    const auto entry = make_entry(length, 0, name);
    bytes entries(entry.begin(), entry.end());
    entries[0x3A] = 2149 >> 8;
    entries[0x3B] = 2149 & 0xFF;
    return entries;
}

const directory_entry_case directories_removed_as_files[] = {
    // The reported one: slot 2 nameless, of length 64, its block only the header slot.
    {"nameless_and_empty", [](ql_image& i) { i.set_dir_bytes(2 * entry_size + 14, bytes(2, 0)); }},
    {"nameless_holding_a_name",
     [](ql_image& i) {
         i.write_block(i.blocks_of(2).at(0), directory_holding("dir_a", 100), entry_size);
         i.set_dir_bytes(2 * entry_size, bytes{0, 0, 0, 128});
         i.set_dir_bytes(2 * entry_size + 14, bytes(2, 0));
     }},
    {"past_the_directory_end",
     [](ql_image& i) {
         i.write_block(i.blocks_of(2).at(0), directory_holding("dir_a", 100), entry_size);
         i.set_dir_bytes(2 * entry_size, bytes{0, 0, 0, 128});
         i.set_directory_length(2 * entry_size);
     }},
    // A Trump Card deleted dir_a by its name length: nothing in it has a name.
    {"holding_no_named_entry",
     [](ql_image& i) {
         bytes entries = directory_holding("dir_a", 100);
         entries[14] = entries[15] = 0;
         i.write_block(i.blocks_of(2).at(0), entries, entry_size);
         i.set_dir_bytes(2 * entry_size, bytes{0, 0, 0, 128});
     }},
};

class DirectoryRemoval : public ::testing::TestWithParam<directory_entry_case> {};

TEST_P(DirectoryRemoval, OfAnEntryThatLeadsToNoFileIsAFilesRemoval)
{
    ql_image before;
    before.add_file("first", data_of(300));
    before.add_file("dir", {}, 255);
    before.add_file("third", data_of(2000));
    GetParam().setup(before);
    const int block = before.blocks_of(2).at(0);
    write_disk disk(before);

    EXPECT_RUN(disk.run({"a:", "-r2"}), "\n fff3\n", "", 0);
    const ql_image after = disk.load();
    EXPECT_EQ(after.dir_entry(2), (file_entry{0, 0, ""}));
    EXPECT_EQ(after.map_bytes(block), (std::array<std::uint8_t, 3>{0xFD, 0xF0, 0x00}));
    EXPECT_EQ(after.word(hdr::free_sectors), 3 * after.free_blocks());
}

INSTANTIATE_TEST_SUITE_P(Directories, DirectoryRemoval, ::testing::ValuesIn(directories_removed_as_files),
                         [](const auto& p) { return std::string(p.param.what); });

// A directory that holds a file is refused under its name, cut at the 36 bytes
// of its field when its name length says more.
TEST(DirectoryRemoval, OfADirectoryHoldingAFileIsRefusedUnderItsName)
{
    for (const std::uint16_t name_length : {std::uint16_t{3}, std::uint16_t{40}}) {
        ql_image image;
        image.add_file("first", data_of(300));
        image.add_file("dir", {}, 255);
        image.write_block(image.blocks_of(2).at(0), directory_holding("dir_a", 100), entry_size);
        image.set_dir_bytes(2 * entry_size, bytes{0, 0, 0, 128});
        image.set_dir_bytes(2 * entry_size + 14, bytes{0, static_cast<std::uint8_t>(name_length)});
        image.set_dir_bytes(2 * entry_size + 16 + 3, to_bytes(std::string(33, 'r')));
        write_disk disk(image);
        const std::string name = name_length == 3 ? "dir" : "dir" + std::string(33, 'r') + " (name length 40 past 36)";
        EXPECT_RUN(disk.run({"a:", "-r2"}), "", "Directory " + name + " is not empty\n", 1);
        EXPECT_SAME_IMAGE(disk.load(), image);
    }
}

// Directories c1 to c37, each in the one before it (names of a damaged disk:
// a QL's whole names of at most 36 bytes nest no deeper than 18), c_i in
// block 100 + i with the number 0x800 + 100 + i but c1, root file 1; the last
// holds nothing, or the file f.
ql_image nested_directories(int depth, bool last_holds_a_file)
{
    ql_image image;
    const auto number = [](int i) { return 0x800 + 100 + i; };
    const auto entry_carrying = [](std::uint32_t length, std::uint8_t type, const std::string& name, int n) {
        auto e = make_entry(length, type, name);
        e[0x3A] = static_cast<std::uint8_t>((n + 1) >> 8);
        e[0x3B] = static_cast<std::uint8_t>(n + 1);
        return bytes(e.begin(), e.end());
    };
    // The length of c_i: its header slot, and a slot for what it holds.
    const auto length = [&](int i) {
        return static_cast<std::uint32_t>(i < depth || last_holds_a_file ? 2 * entry_size : entry_size);
    };
    for (int i = 1; i <= depth; ++i) {
        bytes entries;
        if (i < depth) entries = entry_carrying(length(i + 1), 255, "c" + std::to_string(i + 1), number(i + 1));
        if (i == depth && last_holds_a_file) {
            entries = entry_carrying(entry_size + 100, 0, "f", 0x800 + 200);
            image.set_map_entry(200, 0x800 + 200, 0);
        }
        image.write_block(100 + i, entries, entry_size);
        image.set_map_entry(100 + i, i == 1 ? 1 : number(i), 0);
    }
    image.set_dir_entry(1, length(1), 255, "c1");
    image.recount_free();
    return image;
}

// A directory is read at any depth: c37 is removed when it is empty, as c36
// is, and refused when it holds a file.
TEST(DirectoryRemoval, ThirtySevenDeepIsRemovedOnlyWhenEmpty)
{
    const std::string c37 = "-r" + std::to_string(0x800 + 137);
    {
        write_disk disk(nested_directories(37, false));
        EXPECT_RUN(disk.run({"a:", c37}), "\n fff3\n", "", 0);
        EXPECT_RUN(run_dskport_check({disk.path().string()}), "", "", 0);
    }
    {
        const ql_image image = nested_directories(37, true);
        write_disk disk(image);
        EXPECT_RUN(disk.run({"a:", c37}), "", "Directory c37 is not empty\n", 1);
        EXPECT_SAME_IMAGE(disk.load(), image);
    }
}

// ---- refusals ---------------------------------------------------------------------

struct refusal_case {
    const char* what;
    std::function<void(ql_image&)> setup;
    std::string number; // after -r
    std::string err;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.what; }

const std::string unknown = "File to delete unknow";
const std::string refused = "Cannot write to this disk: ";

void four_sectors_per_block(ql_image& image)
{
    geometry g;
    g.sectors_per_block = 4;
    image = ql_image(g);
    image.add_file("a", data_of(100));
}

const refusal_case refusals[] = {
    {"removed_by_a_QL", [](ql_image& i) { i.remove_file(1); }, "1", unknown},
    {"negative_number", [](ql_image&) {}, "-1", unknown},
    {"past_the_directory_buffer", [](ql_image&) {}, "30000", unknown},
    {"where_no_directory_block_was_loaded", [](ql_image&) {}, "30", unknown},
    {"unknown_entry_before_an_unwritable_disk", four_sectors_per_block, "40", unknown},
    {"four_sectors_per_block", four_sectors_per_block, "1", refused + "sectors per block is 4, not 3\n"},
    {"block_0_not_the_map", [](ql_image& i) { i.set_map_bytes(0, 0xFD, 0xF0, 0x00); }, "1",
     refused + "block 0 is not marked as the map\n"},
    {"directory_block_named_twice", [](ql_image& i) { i.set_map_entry(10, file_directory, 0); }, "1",
     refused + "the map names directory block 0 twice\n"},
    {"block_0_marked_as_map_block_1", [](ql_image& i) { i.set_map_bytes(0, 0xF8, 0x00, 0x01); }, "1",
     refused + "block 0 is not marked as the map\n"},
};

class RemovalRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(RemovalRefusal, LeavesTheImageUnchanged)
{
    const refusal_case& c = GetParam();
    ql_image image;
    image.add_file("a", data_of(100));
    c.setup(image);
    write_disk disk(image);

    EXPECT_RUN(disk.run({"a:", "-r" + c.number}), "", c.err, 1);
    EXPECT_SAME_IMAGE(disk.load(), image);
}

INSTANTIATE_TEST_SUITE_P(Refusals, RemovalRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& p) { return std::string(p.param.what); });

// File numbers from 0xF80 on mark the map, unused, bad and missing blocks: an entry
// that far into a long directory is no file, and removing it freed such blocks.
TEST(RemovalOfASpecialFileNumber, FreesNoMapUnusedBadOrMissingBlock)
{
    for (const int number : {file_map, file_unused, file_bad, file_none}) {
        SCOPED_TRACE("file number " + std::to_string(number));
        ql_image image;
        image.set_map_entry(470, file_bad, 0);
        image.set_map_entry(479, file_none, 0xFFF);
        image.set_dir_entry(number, 164, 0, "special");
        write_disk disk(image);

        EXPECT_RUN(disk.run({"a:", "-r" + std::to_string(number)}), "", unknown, 1);
        EXPECT_SAME_IMAGE(disk.load(), image);
    }
}

// The removal empties the type byte too: an executable (type 1) leaves an
// entry of type 0, length 0 and name length 0, its name bytes kept.
TEST(Removal, OfAnExecutableClearsItsType)
{
    ql_image before;
    before.add_file("first", data_of(300));
    before.add_file("prog", data_of(2000), 1);
    ASSERT_EQ(before.dir_entry(2).type, 1);
    write_disk disk(before);

    EXPECT_RUN(disk.run({"a:", "-r2"}), "\n fff6\n", "", 0);

    auto expected = before.dir_entry_bytes(2);
    std::fill_n(expected.begin(), 4, 0);
    expected[5] = 0;
    expected[14] = expected[15] = 0;
    const ql_image after = disk.load();
    EXPECT_EQ(after.dir_entry_bytes(2), expected);
    EXPECT_EQ(after.dir_entry(2), (file_entry{0, 0, ""}));
}

} // namespace
} // namespace qltest
