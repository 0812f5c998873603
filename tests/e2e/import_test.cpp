// -w NAME through the real binary on builder images: what lands on the disk, byte
// for byte, and that the program gives the file back; directory growth; every
// refusal leaves the image exactly as it was.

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

constexpr std::size_t block = 1536;

bytes data_of(std::size_t size) { return xorshift_bytes(0x1F0A7u, size); }

// The header and data of a new file, as one sequence of L bytes.
bytes file_sequence(const std::string& name, const bytes& data)
{
    const auto header = new_entry(static_cast<std::uint32_t>(data.size() + entry_size), 0, name);
    bytes seq(entry_size + data.size());
    for (std::size_t i = 0; i < entry_size; ++i) seq[i] = header[i];
    std::copy(data.begin(), data.end(), seq.begin() + entry_size);
    return seq;
}

// A directory slot after the import has filled it: written whole, whatever it held.
bytes filled_slot(std::uint32_t length, const std::string& name)
{
    const auto e = new_entry(length, 0, name);
    return {e.begin(), e.end()};
}

// The blocks of the new file as the import writes them: one block-sized buffer,
// filled from the file's sequence; where the sequence has ended the buffer keeps
// the bytes of the block before.
void write_file_blocks(ql_image& image, const std::vector<int>& blocks, int file, const bytes& seq)
{
    bytes buffer(block, 0);
    for (std::size_t k = 0; k < blocks.size(); ++k) {
        const std::size_t start = std::min(k * block, seq.size());
        const std::size_t end = std::min(start + block, seq.size());
        std::copy(seq.begin() + static_cast<std::ptrdiff_t>(start), seq.begin() + static_cast<std::ptrdiff_t>(end),
                  buffer.begin());
        image.write_block(blocks[k], buffer);
        image.set_map_entry(blocks[k], file, static_cast<int>(k));
    }
}

// The directory end words for a directory of `length` bytes as the import keeps
// them: a full last sector reads as 512 bytes of it.
void set_program_dir_end(ql_image& image, std::uint32_t length)
{
    set_dir_end(image, static_cast<std::uint16_t>((length - 1) / 512),
                static_cast<std::uint16_t>((length - 1) % 512 + 1));
}

std::vector<int> consecutive(int first, int count)
{
    std::vector<int> blocks(static_cast<std::size_t>(count));
    for (int k = 0; k < count; ++k) blocks[static_cast<std::size_t>(k)] = first + k;
    return blocks;
}

// ---- round trips ----------------------------------------------------------------

struct round_trip_case {
    std::size_t size;
    int nblocks; // ((L >> 9) + 1) / 3 + 1 with L = size + 64
};

void PrintTo(const round_trip_case& c, std::ostream* os) { *os << "size_" << c.size; }

// A fresh 720K disk holds 478 free blocks; with four one-block files on it 474
// are left, and 727487 bytes (L = 727551) is the largest host file that fits them.
const round_trip_case round_trips[] = {
    {0, 1},    {1, 1},    {100, 1},  {1000, 2}, {1471, 2},     {1472, 2},
    {1473, 2}, {1536, 2}, {3008, 3}, {3072, 3}, {727487, 474},
};

class RoundTrip : public ::testing::TestWithParam<round_trip_case> {};

TEST_P(RoundTrip, ImportThenExtractGivesTheHostFileBack)
{
    const round_trip_case& c = GetParam();
    ql_image before;
    for (int i = 1; i <= 4; ++i) before.add_file("a" + std::to_string(i), data_of(10));
    write_disk disk(before);
    const std::string name = "f" + std::to_string(c.size);
    const bytes data = data_of(c.size);
    disk.host_file(name, data);
    const auto length = static_cast<std::uint32_t>(c.size + entry_size);
    const int first = lowest_free_from_1(before);
    ASSERT_EQ(first, 6);

    EXPECT_RUN(disk.run({"a:", "-w", name}), "", "", 0);

    ql_image expected = before;
    write_file_blocks(expected, consecutive(first, c.nblocks), 5, file_sequence(name, data));
    expected.set_word(hdr::free_sectors, static_cast<std::uint16_t>(1422 - 3 * c.nblocks));
    expected.set_dir_bytes(5 * entry_size, filled_slot(length, name));
    count_update(expected);
    set_program_dir_end(expected, 6 * entry_size);
    const ql_image after = disk.load();
    EXPECT_SAME_IMAGE(after, expected);

    EXPECT_EQ(after.word(hdr::free_sectors), 1422 - 3 * c.nblocks);
    EXPECT_EQ(after.map_bytes(first), (std::array<std::uint8_t, 3>{0x00, 0x50, 0x00}));
    if (c.nblocks > 1) {
        EXPECT_EQ(after.map_bytes(first + 1), (std::array<std::uint8_t, 3>{0x00, 0x50, 0x01}));
    }
    if (first + c.nblocks < after.geom().total_blocks()) {
        EXPECT_EQ(after.map_bytes(first + c.nblocks), (std::array<std::uint8_t, 3>{0xFD, 0xF0, 0x00}));
    }
    const bytes first_block = after.read_block(first);
    const auto header = new_entry(length, 0, name);
    EXPECT_TRUE(std::equal(header.begin(), header.end(), first_block.begin()));
    if (length < block) {
        EXPECT_TRUE(std::all_of(first_block.begin() + length, first_block.end(), [](auto b) { return b == 0; }));
    }
    EXPECT_EQ(after.word(hdr::dir_end_sectors), 0);
    EXPECT_EQ(after.word(hdr::dir_end_bytes), 384);

    EXPECT_RUN(disk.run({"a:", "-n5"}), as_text(data), "", 0);
    EXPECT_RUN(disk.run({"a:", name}), as_text(data), "", 0);
}

INSTANTIATE_TEST_SUITE_P(HostSizes, RoundTrip, ::testing::ValuesIn(round_trips),
                         [](const auto& p) { return "size_" + std::to_string(p.param.size); });

// ---- directory growth -------------------------------------------------------------

struct growth_case {
    const char* what;
    std::uint16_t end_sectors;
    std::uint16_t end_bytes;
    bool slot_2_deleted; // by a QL: name length 0, blocks marked FD
    int file;            // the number the new file gets
};

void PrintTo(const growth_case& c, std::ostream* os) { *os << c.what; }

const growth_case growths[] = {
    {"this_program_s_end_2_sectors_512_bytes", 2, 512, false, 24},
    {"a_QL_s_end_3_sectors_0_bytes", 3, 0, false, 24},
    {"slot_2_empty", 2, 512, true, 2},
};

class FullDirectory : public ::testing::TestWithParam<growth_case> {};

TEST_P(FullDirectory, GrowsByABlockThatIsChargedAndWritten)
{
    const growth_case& c = GetParam();
    ql_image before;
    for (int i = 1; i <= 23; ++i) before.add_file("a" + std::to_string(i), data_of(100 + static_cast<std::size_t>(i)));
    if (c.slot_2_deleted) before.remove_file(2);
    set_dir_end(before, c.end_sectors, c.end_bytes);
    write_disk disk(before);
    const bytes data = data_of(700);
    disk.host_file("new", data);
    const int grown = lowest_free_from_1(before);
    ql_image taken = before;
    taken.set_map_entry(grown, file_directory, 1);
    const int data_block = lowest_free_from_1(taken);

    EXPECT_RUN(disk.run({"a:", "-w", "new"}), "New Directory Block in block " + std::to_string(grown), "", 0);

    ql_image expected = before;
    expected.set_map_entry(grown, file_directory, 1);
    expected.write_block(grown, bytes(block, 0));
    write_file_blocks(expected, {data_block}, c.file, file_sequence("new", data));
    expected.set_word(hdr::free_sectors, static_cast<std::uint16_t>(before.word(hdr::free_sectors) - 6));
    expected.set_dir_bytes(static_cast<std::size_t>(c.file) * entry_size, filled_slot(764, "new"));
    count_update(expected);
    set_dir_end(expected, 3, 64);
    const ql_image after = disk.load();
    EXPECT_SAME_IMAGE(after, expected);
    EXPECT_EQ(after.dir_entry(c.file), (file_entry{764, 0, "new"}));

    EXPECT_RUN(disk.run({"a:", "-d"}), expected_listing(after), "", 0);
    EXPECT_RUN(disk.run({"a:", "-n" + std::to_string(c.file)}), as_text(data), "", 0);
}

INSTANTIATE_TEST_SUITE_P(DirectoryEnds, FullDirectory, ::testing::ValuesIn(growths),
                         [](const auto& p) { return std::string(p.param.what); });

// 75 imports from a fresh disk: the directory takes a new block at the 24th,
// 48th and 72nd, and every file stays listed and extractable.
TEST(DirectoryGrowth, AgainAndAgainEveryFileStaysListedAndExtractable)
{
    write_disk disk{ql_image{}};
    std::vector<bytes> files;
    for (int n = 1; n <= 75; ++n) {
        const ql_image before = disk.load();
        const std::string name = "g" + std::to_string(n);
        files.push_back(data_of(static_cast<std::size_t>(n) * 41 % 2000));
        disk.host_file(name, files.back());
        const std::string grew =
            n % 24 == 0 ? "New Directory Block in block " + std::to_string(lowest_free_from_1(before)) : "";
        ASSERT_NO_FATAL_FAILURE(EXPECT_RUN(disk.run({"a:", "-w", name}), grew, "", 0)) << "import " << n;
        const ql_image after = disk.load();
        const int length = (n + 1) * 64; // a full last sector reads as 512 bytes of it
        EXPECT_EQ(after.word(hdr::dir_end_sectors), (length - 1) / 512) << "import " << n;
        EXPECT_EQ(after.word(hdr::dir_end_bytes), (length - 1) % 512 + 1) << "import " << n;
        EXPECT_EQ(after.word(hdr::free_sectors), 3 * after.free_blocks()) << "import " << n;
    }
    const ql_image last = disk.load();
    EXPECT_EQ(last.blocks_of(file_directory).size(), 4u);
    EXPECT_RUN(disk.run({"a:", "-d"}), expected_listing(last), "", 0);
    std::string names;
    for (int n = 1; n <= 75; ++n) {
        names += "g" + std::to_string(n) + "\n";
        EXPECT_RUN(disk.run({"a:", "-n" + std::to_string(n)}), as_text(files[static_cast<std::size_t>(n) - 1]), "", 0);
        EXPECT_EQ(last.file_data(n), files[static_cast<std::size_t>(n) - 1]) << "file " << n;
    }
    EXPECT_RUN(disk.run({"a:", "-s"}), names, "", 0);
}

// ---- refusals ---------------------------------------------------------------------

struct refusal_case {
    const char* what;
    std::function<void(ql_image&)> setup;
    std::string host; // the name after -w
    std::string out;
    std::string err;
};

void PrintTo(const refusal_case& c, std::ostream* os) { *os << c.what; }

void fill_directory(ql_image& image, int files)
{
    while (image.directory_length() < static_cast<std::uint32_t>(files + 1) * entry_size)
        image.add_file("d" + std::to_string(image.directory_length() / entry_size), data_of(50));
}

// Marks blocks as bad from the top of the disk until `left` free blocks remain;
// the header's free count is left as it was.
void leave_free_blocks(ql_image& image, int left)
{
    for (int b = image.geom().total_blocks() - 1; image.free_blocks() > left; --b)
        if (is_free(image.map_entry(b))) image.set_map_entry(b, file_bad, 0);
}

ql_image four_sectors_per_block()
{
    geometry g;
    g.sectors_per_block = 4;
    ql_image image(g);
    image.add_file("a", data_of(100));
    return image;
}

const std::string refused = "Cannot write to this disk: ";

const refusal_case refusals[] = {
    {"host_file_missing", [](ql_image&) {}, "missing", "File missing not open", ""},
    {"L_above_free_sectors_times_512", [](ql_image& i) { i.set_word(hdr::free_sectors, 2); }, "h1000",
     "File h1000 too large", ""},
    {"charge_above_free_sectors", [](ql_image& i) { i.set_word(hdr::free_sectors, 6); }, "h3008",
     "File h3008 too large", ""},
    {"map_has_fewer_free_blocks", [](ql_image& i) { leave_free_blocks(i, 1); }, "h1000", "File h1000 too large", ""},
    {"growth_block_not_in_free_sectors",
     [](ql_image& i) {
         fill_directory(i, 23);
         set_dir_end(i, 2, 512);
         i.set_word(hdr::free_sectors, 3);
     },
     "h100", "File h100 too large", ""},
    {"growth_block_not_in_the_map",
     [](ql_image& i) {
         fill_directory(i, 23);
         set_dir_end(i, 2, 512);
         leave_free_blocks(i, 1);
     },
     "h100", "File h100 too large", ""},
    {"four_sectors_per_block", [](ql_image& i) { i = four_sectors_per_block(); }, "h100", "",
     refused + "sectors per block is 4, not 3\n"},
    {"directory_end_0", [](ql_image& i) { set_dir_end(i, 0, 0); }, "h100", "",
     refused + "directory end of 0 bytes is not a whole number of entries\n"},
    {"directory_end_not_a_multiple_of_64", [](ql_image& i) { set_dir_end(i, 0, 100); }, "h100", "",
     refused + "directory end of 100 bytes is not a whole number of entries\n"},
    {"directory_end_bytes_above_512", [](ql_image& i) { set_dir_end(i, 1, 576); }, "h100", "",
     refused + "directory end of 576 bytes in its last sector\n"},
    {"directory_end_past_65535", [](ql_image& i) { set_dir_end(i, 128, 64); }, "h100", "",
     refused + "directory end lies past 65535 bytes\n"},
    {"directory_longer_than_its_blocks", [](ql_image& i) { set_dir_end(i, 3, 64); }, "h100", "",
     refused + "directory of 1600 bytes is longer than its blocks\n"},
    {"directory_block_named_twice", [](ql_image& i) { i.set_map_entry(10, file_directory, 0); }, "h100", "",
     refused + "the map names directory block 0 twice\n"},
    {"gap_among_directory_blocks",
     [](ql_image& i) {
         set_dir_end(i, 1, 0);
         i.set_map_entry(10, file_directory, 2);
     },
     "h100", "", refused + "directory block 1 is missing from the map\n"},
    {"directory_block_past_the_buffer", [](ql_image& i) { i.set_map_entry(10, file_directory, 2); }, "h100", "",
     refused + "directory block 2 in block 10 lies past the directory\n"},
    {"block_0_not_the_map", [](ql_image& i) { i.set_map_bytes(0, 0xFD, 0xF0, 0x00); }, "h100", "",
     refused + "block 0 is not marked as the map\n"},
    {"block_0_marked_as_map_block_1", [](ql_image& i) { i.set_map_bytes(0, 0xF8, 0x00, 0x01); }, "h100", "",
     refused + "block 0 is not marked as the map\n"},
    // The new entry would take number 2, which a block in the map still names
    // (an interrupted run can leave such a block): the file would gain it.
    {"next_file_number_already_owns_blocks", [](ql_image& i) { i.set_map_entry(20, 2, 0); }, "h100", "",
     refused + "file number 2 already owns blocks\n"},
};

class ImportRefusal : public ::testing::TestWithParam<refusal_case> {};

TEST_P(ImportRefusal, LeavesTheImageUnchanged)
{
    const refusal_case& c = GetParam();
    ql_image image;
    image.add_file("a", data_of(100));
    c.setup(image);
    write_disk disk(image);
    for (const std::size_t size : {std::size_t{100}, std::size_t{1000}, std::size_t{3008}})
        disk.host_file("h" + std::to_string(size), data_of(size));

    EXPECT_RUN(disk.run({"a:", "-w", c.host}), c.out, c.err, 1);
    EXPECT_SAME_IMAGE(disk.load(), image);
}

INSTANTIATE_TEST_SUITE_P(Refusals, ImportRefusal, ::testing::ValuesIn(refusals),
                         [](const auto& p) { return std::string(p.param.what); });

// A directory of exactly one block whose second block the map already holds:
// the new entry goes into that block, and no block is added.
TEST(FullDirectory, WhoseNextBlockExistsIsNotGrown)
{
    ql_image before;
    for (int i = 1; i <= 23; ++i) before.add_file("a" + std::to_string(i), data_of(100 + static_cast<std::size_t>(i)));
    ASSERT_EQ(before.directory_length(), block);
    before.set_map_entry(400, file_directory, 1);
    before.fill_block(400, 0);
    before.recount_free();
    const std::vector<int> directory_blocks = before.blocks_of(file_directory);
    ASSERT_EQ(directory_blocks, (std::vector<int>{1, 400}));
    write_disk disk(before);
    const bytes data = data_of(700);
    disk.host_file("new", data);
    const int data_block = lowest_free_from_1(before);

    EXPECT_RUN(disk.run({"a:", "-w", "new"}), "", "", 0);

    const ql_image after = disk.load();
    EXPECT_EQ(after.blocks_of(file_directory), directory_blocks);
    EXPECT_EQ(after.blocks_of(24), (std::vector<int>{data_block}));
    EXPECT_EQ(after.dir_entry(24), (file_entry{764, 0, "new"}));
    EXPECT_EQ(after.directory_length(), block + entry_size);
    EXPECT_EQ(after.word(hdr::free_sectors), before.word(hdr::free_sectors) - 3);
    EXPECT_EQ(after.word(hdr::free_sectors), 3 * after.free_blocks());
    EXPECT_RUN(disk.run({"a:", "-n24"}), as_text(data), "", 0);
}

} // namespace
} // namespace qltest
