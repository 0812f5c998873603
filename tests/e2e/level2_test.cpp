// A level-2 disk that SMSQ/E wrote (tests/fixtures/qlos-l2), with nested
// subdirectories, a directory that MAKE_DIR filled from the root, a reused slot
// and a directory of two blocks: both listings of the whole tree, every file by
// number and by whole name, imports into subdirectories as the QL looks them up,
// removals, and the refusals of directory files that cannot be written safely.

#include "e2e/write_disk.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace qltest {
namespace {

struct l2_entry {
    int number;
    std::string name;
    long data_length;
    int type;
};

// From the fixture's manifest.json, in listing order (depth first, slot order).
const std::vector<l2_entry> entries = {
    {1, "readme_txt", 252, 0},
    {2, "games", 192, 255},
    {2060, "games_tetris_bas", 831, 0},
    {2061, "games_chess_exe", 3000, 1},
    {2063, "games_arcade", 192, 255},
    {2064, "games_arcade_scores_dat", 100, 0},
    {2065, "games_arcade_pacman_exe", 5000, 1},
    {2069, "games_arcade_big_bin", 40000, 0},
    {3, "docs", 192, 255},
    {2097, "docs_a_txt", 126, 0},
    {2128, "docs_d_txt", 63, 0},
    {2099, "docs_c_txt", 126, 0},
    {4, "tools", 128, 255},
    {2055, "tools_edit_txt", 201, 0},
    {2056, "tools_copy_bin", 2000, 0},
    {5, "notes_txt", 186, 0},
    {6, "many", 1664, 255},
    {2101, "many_f01", 60, 0},
    {2102, "many_f02", 70, 0},
    {2103, "many_f03", 80, 0},
    {2104, "many_f04", 90, 0},
    {2105, "many_f05", 100, 0},
    {2106, "many_f06", 110, 0},
    {2107, "many_f07", 120, 0},
    {2108, "many_f08", 130, 0},
    {2109, "many_f09", 140, 0},
    {2110, "many_f10", 150, 0},
    {2111, "many_f11", 160, 0},
    {2112, "many_f12", 170, 0},
    {2113, "many_f13", 180, 0},
    {2114, "many_f14", 190, 0},
    {2115, "many_f15", 200, 0},
    {2116, "many_f16", 210, 0},
    {2117, "many_f17", 220, 0},
    {2118, "many_f18", 230, 0},
    {2119, "many_f19", 240, 0},
    {2120, "many_f20", 250, 0},
    {2121, "many_f21", 260, 0},
    {2122, "many_f22", 270, 0},
    {2123, "many_f23", 280, 0},
    {2125, "many_f24", 290, 0},
    {2126, "many_f25", 300, 0},
    {2127, "many_f26", 310, 0},
};

std::filesystem::path fixture() { return fixtures_dir() / "qlos-l2"; }
ql_image l2_disk() { return ql_image::load(fixture() / "sample-l2.img"); }
bytes source_of(const std::string& name) { return read_binary(fixture() / "files" / name); }
bytes data_of(std::size_t size) { return xorshift_bytes(0x12D15u, size); }

std::string type_column(int type) { return type == 255 ? "->        " : type == 1 ? "Exec      " : "          "; }

std::string long_listing(const std::string& counts, const std::vector<l2_entry>& list)
{
    std::string text = "SAMPLE-L2 \n" + counts + " sectors.\n\n";
    for (const l2_entry& e : list) text += long_line(e.number, e.name, type_column(e.type), e.data_length);
    return text;
}

std::string short_listing(const std::vector<l2_entry>& list)
{
    std::string text;
    for (const l2_entry& e : list) text += e.name + "\n";
    return text;
}

// Bytes of an entry of a subdirectory: the directory file holds it at 64 × slot.
bytes sub_entry(const ql_image& image, int directory, int slot)
{
    const bytes file = image.file_contents(directory, 64 * static_cast<std::uint32_t>(slot + 1));
    const auto at = static_cast<std::ptrdiff_t>(slot * 64);
    return {file.begin() + at, file.begin() + at + 64};
}

int carried(const bytes& entry) { return (entry[0x3A] << 8 | entry[0x3B]) - 1; }

TEST(Level2Disk, ListsTheWholeTree)
{
    disk_on_a disk(l2_disk());
    EXPECT_RUN(disk.run({"-d"}), long_listing("1209/1440", entries), "", 0);
    EXPECT_RUN(disk.run({"-s"}), short_listing(entries), "", 0);
}

TEST(Level2Disk, EveryFileExtractsByNumberAndByWholeName)
{
    disk_on_a disk(l2_disk());
    const ql_image image = l2_disk();
    for (const l2_entry& e : entries) {
        // A directory's own entry gives the raw bytes of its directory file.
        bytes expected;
        if (e.type == 255) {
            expected = image.file_contents(e.number, static_cast<std::uint32_t>(e.data_length + 64));
            expected.erase(expected.begin(), expected.begin() + 64);
        } else {
            expected = source_of(e.name);
        }
        for (const std::string& arg : {"-n" + std::to_string(e.number), e.name}) {
            SCOPED_TRACE(arg);
            EXPECT_RUN(disk.run({arg}), as_text(expected), "", 0);
        }
    }
    // Whole names only, compared exactly.
    EXPECT_RUN(disk.run({"chess_exe"}), "", "file not found\n", 2);
    EXPECT_RUN(disk.run({"GAMES_chess_exe"}), "", "file not found\n", 2);
    EXPECT_RUN(disk.run({"-n2062"}), "", "File #2062 is not in the directory\n", 1);
}

// A subdirectory's file is read through the map; entries with an implausible
// number, or whose block 0 the map lacks, are left out.
TEST(Level2Disk, DamagedDirectoryFileListsOnlyPlausibleEntries)
{
    ql_image image = l2_disk();
    bytes games = image.file_contents(2, 1536);
    // slot 1: a number below 0x800; slot 2: a number whose block 0 is not in the
    // map; slot 3 (games_arcade) kept. Then garbage slots past the length.
    games[64 + 0x3A] = 0x00;
    games[64 + 0x3B] = 0x05;
    games[128 + 0x3A] = 0x0F;
    games[128 + 0x3B] = 0x00;
    for (std::size_t i = 256; i < 1536; ++i) games[i] = static_cast<std::uint8_t>(i * 7);
    image.write_block(11, games);
    // docs loses its only block: its entries are gone from the listing.
    image.set_map_bytes(48, 0xFD, 0xF0, 0x00);
    disk_on_a disk(image);
    std::vector<l2_entry> shown;
    for (const l2_entry& e : entries)
        if (e.name != "games_tetris_bas" && e.name != "games_chess_exe" && e.name.rfind("docs_", 0) != 0)
            shown.push_back(e);
    EXPECT_RUN(disk.run({"-s"}), short_listing(shown), "", 0);
    EXPECT_RUN(disk.run({"games_arcade_big_bin"}), as_text(source_of("games_arcade_big_bin")), "", 0);
}

// games_tetris_bas made to carry games_chess_exe's number (2061): each name
// gives its own entry's length of that number's blocks, by number the first.
TEST(Level2Disk, TwoEntriesWithOneNumberExtractByNameAsNamed)
{
    ql_image image = l2_disk();
    bytes games = image.file_contents(2, 1536);
    games[64 + 0x3A] = 2062 >> 8;
    games[64 + 0x3B] = 2062 & 0xFF;
    image.write_block(11, games);
    disk_on_a disk(image);
    const bytes chess = source_of("games_chess_exe");
    EXPECT_RUN(disk.run({"games_chess_exe"}), as_text(chess), "", 0);
    EXPECT_RUN(disk.run({"games_tetris_bas"}), as_text(chess).substr(0, 831), "", 0);
    EXPECT_RUN(disk.run({"-n2061"}), as_text(chess).substr(0, 831), "", 0);
}

// many_f13 (slot 13 of many, whose block 0 is disk block 52) with the length
// 0xFFFFFFF0: more blocks than the disk has, and none of its bytes is written.
TEST(Level2Disk, LengthPastTheDiskIsAReadError)
{
    ql_image image = l2_disk();
    image.write_block(52, bytes{0xFF, 0xFF, 0xFF, 0xF0}, 13 * 64);
    disk_on_a disk(image);
    EXPECT_RUN(disk.run({"many_f13"}), "", "Disk read error in block 1\n", 1);
    EXPECT_RUN(disk.run({"-n2113"}), "", "Disk read error in block 1\n", 1);
    EXPECT_RUN(disk.run({"many_f14"}), as_text(source_of("many_f14")), "", 0);
}

TEST(Level2Import, GoesIntoTheDirectoryItsNameBeginsWith)
{
    write_disk disk(l2_disk());
    const bytes a = data_of(500), b = data_of(2000), c = data_of(10), d = data_of(100);
    disk.host_file("games_new", a);
    disk.host_file("GAMES_ARCADE_hiscore", b);
    disk.host_file("games", c);      // no '_': a root file
    disk.host_file("gamesx_txt", d); // not the directory's name and '_'
    for (const char* name : {"games_new", "GAMES_ARCADE_hiscore", "games", "gamesx_txt"})
        ASSERT_NO_FATAL_FAILURE(EXPECT_RUN(disk.run({"a:", "-w", name}), "", "", 0)) << name;

    const ql_image after = disk.load();
    // games_new: appended to games as its 4th slot; its number is 0x800 + its block 0.
    const bytes games_new = sub_entry(after, 2, 4);
    const int n1 = carried(games_new);
    EXPECT_EQ(after.blocks_of(n1).at(0) + 0x800, n1);
    auto written = new_entry(564, 0, "games_new");
    written[0x3A] = static_cast<std::uint8_t>((n1 + 1) >> 8);
    written[0x3B] = static_cast<std::uint8_t>(n1 + 1);
    EXPECT_EQ(games_new, bytes(written.begin(), written.end()));
    // Its own header, at the start of its block 0, is the same.
    EXPECT_EQ(after.file_contents(n1, 64), bytes(written.begin(), written.end()));
    EXPECT_EQ(after.dir_entry(2).length, 256u + 64u); // the parent's length grew by one slot
    // The nested directory games_arcade (2063) took the second.
    const int n2 = carried(sub_entry(after, 2063, 4));
    EXPECT_EQ(after.file_contents(n2, 2064).size(), 2064u);

    std::vector<l2_entry> expected = entries;
    auto after_entry = [&](const std::string& name) {
        return std::find_if(expected.begin(), expected.end(), [&](const l2_entry& e) { return e.name == name; }) + 1;
    };
    expected.insert(after_entry("games_arcade_big_bin"), {n2, "GAMES_ARCADE_hiscore", 2000, 0});
    expected.insert(after_entry("GAMES_ARCADE_hiscore"), {n1, "games_new", 500, 0});
    // The two directories' entries grew by a slot each.
    for (l2_entry& e : expected)
        if (e.name == "games_arcade" || e.name == "games") e.data_length += 64;
    expected.push_back({7, "games", 10, 0});
    expected.push_back({8, "gamesx_txt", 100, 0});
    const std::string free = std::to_string(after.word(hdr::free_sectors));
    EXPECT_RUN(disk.run({"a:", "-d"}), long_listing(free + "/1440", expected), "", 0);
    EXPECT_EQ(after.word(hdr::free_sectors), 1209 - 3 - 6 - 3 - 3);

    EXPECT_RUN(disk.run({"a:", "games_new"}), as_text(a), "", 0);
    EXPECT_RUN(disk.run({"a:", "-n" + std::to_string(n2)}), as_text(b), "", 0);
    EXPECT_RUN(disk.run({"a:", "-n7"}), as_text(c), "", 0);
    for (const l2_entry& e : entries)
        if (e.type != 255) {
            SCOPED_TRACE(e.name);
            EXPECT_RUN(disk.run({"a:", e.name}), as_text(source_of(e.name)), "", 0);
        }
}

TEST(Level2Import, AddsADirectoryBlockWhenTheLastIsFull)
{
    write_disk disk(l2_disk());
    // tools holds 2 slots (192 bytes); 21 more fill its one block exactly.
    for (int i = 1; i <= 21; ++i) {
        const std::string name = "tools_f" + std::to_string(i);
        disk.host_file(name, data_of(static_cast<std::size_t>(i)));
        ASSERT_NO_FATAL_FAILURE(EXPECT_RUN(disk.run({"a:", "-w", name}), "", "", 0)) << name;
    }
    const ql_image full = disk.load();
    ASSERT_EQ(full.dir_entry(4).length, 1536u);
    const int grown = lowest_free_from_1(full);
    disk.host_file("tools_last", data_of(3000));
    EXPECT_RUN(disk.run({"a:", "-w", "tools_last"}), "New Directory Block in block " + std::to_string(grown), "", 0);
    const ql_image after = disk.load();
    EXPECT_EQ(after.map_entry(grown), (block_owner{4, 1}));
    EXPECT_EQ(after.dir_entry(4).length, 1600u);
    // The directory block and the file's 3 blocks are charged.
    EXPECT_EQ(after.word(hdr::free_sectors), full.word(hdr::free_sectors) - 3 - 9);
    EXPECT_EQ(after.word(hdr::free_sectors), 3 * after.free_blocks());
    const bytes entry = sub_entry(after, 4, 24);
    EXPECT_EQ(carried(entry), 0x800 + lowest_free_from_1(full) + 1);
    EXPECT_RUN(disk.run({"a:", "tools_last"}), as_text(data_of(3000)), "", 0);
    EXPECT_RUN(disk.run({"a:", "tools_f21"}), as_text(data_of(21)), "", 0);
    EXPECT_RUN(disk.run({"a:", "tools_copy_bin"}), as_text(source_of("tools_copy_bin")), "", 0);
}

TEST(Level2Remove, ClearsTheEntryAndTheSlotIsReused)
{
    const ql_image before = l2_disk();
    write_disk disk(before);
    // docs_a_txt: file 2097 in slot 1 of docs, one block (49).
    EXPECT_RUN(disk.run({"a:", "-r2097"}), "\n fff3\n", "", 0);
    const ql_image removed = disk.load();
    const bytes old_entry = sub_entry(before, 3, 1);
    bytes cleared = old_entry;
    std::fill_n(cleared.begin(), 16, 0);
    EXPECT_EQ(sub_entry(removed, 3, 1), cleared);
    EXPECT_EQ(removed.map_bytes(49), (std::array<std::uint8_t, 3>{0xFD, 0xF0, 0x00}));
    EXPECT_EQ(removed.word(hdr::free_sectors), 1212);
    EXPECT_EQ(update_count(removed), update_count(before) + 1);
    EXPECT_RUN(disk.run({"a:", "-n2097"}), "", "File #2097 is not in the directory\n", 1);
    EXPECT_RUN(disk.run({"a:", "docs_a_txt"}), "", "file not found\n", 2);

    disk.host_file("docs_e_txt", data_of(70));
    EXPECT_RUN(disk.run({"a:", "-w", "docs_e_txt"}), "", "", 0);
    const ql_image after = disk.load();
    const bytes reused = sub_entry(after, 3, 1);
    EXPECT_EQ(carried(reused), 0x800 + lowest_free_from_1(removed));
    EXPECT_EQ(after.dir_entry(3).length, 256u); // a reused slot: the length stays
    EXPECT_RUN(disk.run({"a:", "docs_e_txt"}), as_text(data_of(70)), "", 0);
    EXPECT_RUN(disk.run({"a:", "docs_c_txt"}), as_text(source_of("docs_c_txt")), "", 0);
}

TEST(Level2Remove, DirectoryWithANamedEntryIsRefusedAndAnEmptyOneRemoved)
{
    const ql_image before = l2_disk();
    write_disk disk(before);
    EXPECT_RUN(disk.run({"a:", "-r4"}), "", "Directory tools is not empty\n", 1);
    EXPECT_RUN(disk.run({"a:", "-r2063"}), "", "Directory games_arcade is not empty\n", 1);
    EXPECT_SAME_IMAGE(disk.load(), before);
    EXPECT_RUN(disk.run({"a:", "-r2055"}), "\n fff3\n", "", 0);
    EXPECT_RUN(disk.run({"a:", "-r2056"}), "\n fff6\n", "", 0);
    EXPECT_RUN(disk.run({"a:", "-r4"}), "\n fff3\n", "", 0);
    const ql_image after = disk.load();
    EXPECT_EQ(after.word(hdr::free_sectors), 1209 + 12);
    EXPECT_EQ(after.word(hdr::free_sectors), 3 * after.free_blocks());
}

// The number a new file in a subdirectory would take (0x800 + its block 0)
// already owns a block: the new file would be mixed with it.
TEST(Level2Import, NumberThatOwnsBlocksIsRefused)
{
    ql_image image = l2_disk();
    const int number = 0x800 + lowest_free_from_1(image);
    image.set_map_entry(image.geom().total_blocks() - 1, number, 5);
    write_disk disk(image);
    disk.host_file("games_h", data_of(10));
    EXPECT_RUN(disk.run({"a:", "-w", "games_h"}), "",
               "Cannot write to this disk: file number " + std::to_string(number) + " already owns blocks\n", 1);
    EXPECT_SAME_IMAGE(disk.load(), image);
}

// A slot of the directory that keeps its name but lost its length (as a Trump
// Card deletes) still carries its number: a new file must not take it, though
// the number owns no block.
TEST(Level2Import, NumberThatANamedSlotCarriesIsRefused)
{
    ql_image image = l2_disk();
    const int number = 0x800 + lowest_free_from_1(image);
    bytes games = image.file_contents(2, 1536);
    games[64] = games[65] = games[66] = games[67] = 0; // games_tetris_bas: no length, its name kept
    games[64 + 0x3A] = static_cast<std::uint8_t>((number + 1) >> 8);
    games[64 + 0x3B] = static_cast<std::uint8_t>(number + 1);
    image.write_block(11, games);
    write_disk disk(image);
    disk.host_file("games_h", data_of(10));
    EXPECT_RUN(disk.run({"a:", "-w", "games_h"}), "",
               "Cannot write to this disk: file number " + std::to_string(number) + " already owns blocks\n", 1);
    EXPECT_SAME_IMAGE(disk.load(), image);
}

// A whole name has at most 36 bytes: one of 36 goes into its directory (37 is
// a usage error: the command line tests).
TEST(Level2Import, NameOf36BytesIsTaken)
{
    const std::string name36 = "games_" + std::string(30, 'n');
    ASSERT_EQ(name36.size(), 36U);
    write_disk disk(l2_disk());
    disk.host_file(name36, data_of(10));
    EXPECT_RUN(disk.run({"a:", "-w", name36}), "", "", 0);
    const bytes entry = sub_entry(disk.load(), 2, 4);
    EXPECT_EQ(std::string(entry.begin() + 16, entry.begin() + 52), name36);
    EXPECT_RUN(disk.run({"a:", name36}), as_text(data_of(10)), "", 0);
}

struct l2_refusal {
    const char* what;
    std::function<void(ql_image&)> damage;
    std::string reason;
};

void PrintTo(const l2_refusal& c, std::ostream* os) { *os << c.what; }

void set_carried(ql_image& image, int directory, int slot, int number)
{
    bytes file = image.file_contents(directory, 1536);
    file[static_cast<std::size_t>(slot) * 64 + 0x3A] = static_cast<std::uint8_t>((number + 1) >> 8);
    file[static_cast<std::size_t>(slot) * 64 + 0x3B] = static_cast<std::uint8_t>(number + 1);
    image.write_block(image.blocks_of(directory).at(0), file);
}

const l2_refusal l2_refusals[] = {
    {"directory_block_missing", [](ql_image& i) { i.set_map_bytes(76, 0xFD, 0xF0, 0x00); },
     "directory many: its block 1 is missing from the map"},
    {"directory_block_named_twice", [](ql_image& i) { i.set_map_entry(400, 6, 0); },
     "directory many: the map names its block 0 twice"},
    {"length_not_whole_entries",
     [](ql_image& i) {
         auto e = i.dir_entry_bytes(4);
         e[3] = 200;
         put_entry(i, 4, e);
     },
     "directory tools: its length 200 is not 64 + a multiple of 64"},
    {"number_outside_the_range", [](ql_image& i) { set_carried(i, 2, 1, 0x7FF); },
     "directory games: slot 1 has number 2047, outside 2048 to 3967"},
    {"two_entries_one_number", [](ql_image& i) { set_carried(i, 4, 2, 2055); }, "two entries have file number 2055"},
};

class Level2Refusal : public testing::TestWithParam<l2_refusal> {};

TEST_P(Level2Refusal, LeavesTheImageUnchanged)
{
    ql_image image = l2_disk();
    GetParam().damage(image);
    write_disk disk(image);
    disk.host_file("h", data_of(10));
    disk.host_file("games_h", data_of(10));
    const std::string refused = "Cannot write to this disk: " + GetParam().reason + "\n";
    EXPECT_RUN(disk.run({"a:", "-w", "h"}), "", refused, 1);
    EXPECT_RUN(disk.run({"a:", "-w", "games_h"}), "", refused, 1);
    EXPECT_RUN(disk.run({"a:", "-r1"}), "", refused, 1);
    EXPECT_SAME_IMAGE(disk.load(), image);
}

INSTANTIATE_TEST_SUITE_P(DirectoryFiles, Level2Refusal, testing::ValuesIn(l2_refusals),
                         [](const auto& p) { return std::string(p.param.what); });

std::vector<l2_entry> entries_but(const std::vector<std::string>& lost)
{
    std::vector<l2_entry> known;
    for (const l2_entry& e : entries)
        if (std::find(lost.begin(), lost.end(), e.name) == lost.end()) known.push_back(e);
    return known;
}

const std::vector<std::string> in_games = {
    "games_tetris_bas",        "games_chess_exe",         "games_arcade",
    "games_arcade_scores_dat", "games_arcade_pacman_exe", "games_arcade_big_bin"};
const std::vector<std::string> in_many_block_1 = {"many_f24", "many_f25", "many_f26"};

struct unread_listing {
    const char* what;
    std::vector<int> blocks;                       // whose sectors hold the fill
    std::vector<std::string> lost;                 // the entries that they hide
    std::string errors;                            // what a listing says after it
    std::vector<std::pair<int, int>> sectors = {}; // disk block and sector: one sector that holds it
};

std::vector<std::string> many_files(int first, int last)
{
    std::vector<std::string> names;
    for (int i = first; i <= last; ++i)
        names.push_back(std::string("many_f") + (i < 10 ? "0" : "") + std::to_string(i));
    return names;
}

void PrintTo(const unread_listing& c, std::ostream* os) { *os << c.what; }

class Level2UnreadableDirectory : public testing::TestWithParam<unread_listing> {};

// Both listings give every entry that could be read, then a line for each
// directory block that could not be, and end with 1; the header and the map
// are listed as they always are.
TEST_P(Level2UnreadableDirectory, ListsWhatIsKnownThenTheBlocksThatCannotBeRead)
{
    const unread_listing& c = GetParam();
    ql_image image = l2_disk();
    for (const int b : c.blocks) image.fill_block_as_unread(b);
    for (const auto& [b, k] : c.sectors) image.fill_sector_as_unread(b, k);
    disk_on_a disk(image);
    disk_on_a whole(l2_disk());
    EXPECT_RUN(disk.run({"-d"}), long_listing("1209/1440", entries_but(c.lost)), c.errors, 1);
    EXPECT_RUN(disk.run({"-s"}), short_listing(entries_but(c.lost)), c.errors, 1);
    // The long listing of the whole disk without the lines of the lost entries,
    // alone and after -d: the blocks are named once, after both listings.
    std::istringstream whole_lines(whole.run({"-l"}).out);
    std::string long_known;
    for (std::string line; std::getline(whole_lines, line);) {
        const auto names = [&](const std::string& name) { return line.ends_with("  " + name); };
        if (std::none_of(c.lost.begin(), c.lost.end(), names)) long_known += line + "\n";
    }
    EXPECT_RUN(disk.run({"-l"}), long_known, c.errors, 1);
    EXPECT_RUN(disk.run({"-l", "-d"}), long_listing("1209/1440", entries_but(c.lost)) + long_known, c.errors, 1);
    EXPECT_RUN(disk.run({}), "", "", 0);
    for (const char* arg : {"-i", "-m", "-c"}) {
        SCOPED_TRACE(arg);
        const run_result healthy = whole.run({arg});
        EXPECT_RUN(disk.run({arg}), healthy.out, "", 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Blocks, Level2UnreadableDirectory,
    testing::Values(unread_listing{"games", {11}, in_games, "Disk read error in block 11\n"},
                    unread_listing{"second_block_of_many", {76}, in_many_block_1, "Disk read error in block 76\n"},
                    unread_listing{"games_arcade",
                                   {15},
                                   {"games_arcade_scores_dat", "games_arcade_pacman_exe", "games_arcade_big_bin"},
                                   "Disk read error in block 15\n"},
                    // In the order the tree meets them: games is slot 2, many slot 6.
                    unread_listing{"games_and_many",
                                   {76, 11},
                                   [] {
                                       std::vector<std::string> lost = in_games;
                                       lost.insert(lost.end(), in_many_block_1.begin(), in_many_block_1.end());
                                       return lost;
                                   }(),
                                   "Disk read error in block 11\nDisk read error in block 76\n"},
                    // A sector holds 8 entries: many's block 0 (disk block 52)
                    // its slots 1 to 7, 8 to 15 and 16 to 23; the entries of
                    // its other sectors are read.
                    unread_listing{
                        "sector_1_of_many", {}, many_files(8, 15), "Disk read error in block 52\n", {{52, 1}}},
                    unread_listing{"sectors_0_and_2_of_many",
                                   {},
                                   [] {
                                       std::vector<std::string> lost = many_files(1, 7);
                                       const std::vector<std::string> last = many_files(16, 23);
                                       lost.insert(lost.end(), last.begin(), last.end());
                                       return lost;
                                   }(),
                                   "Disk read error in block 52\n",
                                   {{52, 0}, {52, 2}}},
                    // The root's and games' sector 1 hold no entry: none is
                    // lost, but the block could not be read whole.
                    unread_listing{"sector_past_the_end_of_games", {}, {}, "Disk read error in block 11\n", {{11, 1}}},
                    unread_listing{"sector_past_the_end_of_the_root", {}, {}, "Disk read error in block 1\n", {{1, 1}}},
                    // The root's sector 0 holds all its entries: a program goes
                    // on with nothing, where a whole block ends it.
                    unread_listing{"sector_0_of_the_root",
                                   {},
                                   [] {
                                       std::vector<std::string> all;
                                       for (const l2_entry& e : entries) all.push_back(e.name);
                                       return all;
                                   }(),
                                   "Disk read error in block 1\n",
                                   {{1, 0}}}),
    [](const auto& p) { return std::string(p.param.what); });

// The last line of dskport-check -m after a loss: the rescue again (as
// before, where sectors in use were not yet tried), then what else the case
// offers (keep_lost_files, repair_the_rest), if anything.
enum class also { nothing, keep_lost_files, repair_the_rest };
enum class rescue_again { with_more_retries, as_before };
std::string next_step(const std::string& image, const std::string& map, also offer = also::nothing,
                      rescue_again again = rescue_again::with_more_retries)
{
    std::string line = again == rescue_again::as_before
                           ? "next: dskport-rescue SOURCE " + image + " " + map +
                                 " (as before) to go on with the sectors not yet tried"
                           : "next: dskport-rescue -r RETRIES SOURCE " + image + " " + map +
                                 " (RETRIES more than before) to try the unread sectors again";
    if (offer == also::keep_lost_files)
        line +=
            ", or dskport-check -f " + image + " to give them up and keep the files whose entries were lost as lost_N";
    if (offer == also::repair_the_rest)
        line += ", or dskport-check -f -m " + map + " " + image + " to repair what the check found";
    return line + "\n";
}

ql_image many_sector_unread()
{
    ql_image image = l2_disk();
    image.fill_sector_as_unread(52, 1);
    return image;
}

// A sector of a directory block whose other sectors were read: the files of
// those extract by number and by name, those of the lost one are a read
// error, every writing run is refused with the sector named, dskport-check
// names it, and dskport-copy gives the others and names the block.
TEST(Level2UnreadableDirectorySector, EntriesOfTheOtherSectorsAreThereAndTheLostOnesReadErrors)
{
    const ql_image image = many_sector_unread();
    write_disk disk(image);
    const std::string read_error = "Disk read error in block 52\n";
    for (const std::string name : {"many_f07", "many_f16", "many_f26", "readme_txt"}) {
        SCOPED_TRACE(name);
        const auto e = std::find_if(entries.begin(), entries.end(), [&](const l2_entry& x) { return x.name == name; });
        EXPECT_RUN(disk.run({"a:", "-n" + std::to_string(e->number)}), as_text(source_of(name)), "", 0);
        EXPECT_RUN(disk.run({"a:", name}), as_text(source_of(name)), "", 0);
    }
    for (const char* arg : {"-n2108", "-n2115", "many_f08", "many_f15", "no_such_file"}) {
        SCOPED_TRACE(arg);
        EXPECT_RUN(disk.run({"a:", arg}), "", read_error, 1);
    }

    disk.host_file("h", data_of(10));
    disk.host_file("many_h", data_of(10));
    const std::string refused = "Cannot write to this disk: directory many: sector 1 of its block 0 cannot be read\n";
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"a:", "-w", "h"}, {"a:", "-w", "many_h"}, {"a:", "-r2101"}}) {
        SCOPED_TRACE(args[1]);
        EXPECT_RUN(disk.run(args), "", refused, 1);
    }

    const std::string line = "directory many: sector 1 of its block 0 (disk block 52) cannot be read\n";
    EXPECT_RUN(run_dskport_check({disk.path().string()}), line, "", 4);
    EXPECT_RUN(run_dskport_check({"-f", disk.path().string()}), line, refused, 4);

    const std::map<std::string, std::string> env{{"DSKPORT_A", disk.path().string()}};
    EXPECT_RUN(run_dskport_copy(disk.dir(), {"a:", "out/"}, env), "",
               "dskport-copy: a:many: Disk read error in block 52\ndskport-copy: 1 file not copied\n", 1);
    std::vector<std::string> found;
    for (const auto& f : std::filesystem::directory_iterator(disk.dir() / "out" / "many"))
        found.push_back(f.path().filename().string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected;
    for (const std::string& name : many_files(1, 26))
        if (name < "many_f08" || name > "many_f15") expected.push_back(name.substr(5));
    EXPECT_EQ(found, expected);
    EXPECT_EQ(read_binary(disk.dir() / "out" / "many" / "f16"), source_of("many_f16"));

    // The lost sector could have held a match of a pattern of whole names
    // only when the pattern could match a name that begins with many_.
    struct pattern_case {
        std::string pattern;
        std::vector<std::string> copied;
        std::string err;
        int code;
    };
    const std::string not_found = ": no file or directory of that name is on the disk\n";
    const std::vector<pattern_case> patterns{
        {"docs_*", {"a_txt", "c_txt", "d_txt"}, "", 0},
        {"MANY_F0*",
         {"f01", "f02", "f03", "f04", "f05", "f06", "f07"},
         "dskport-copy: a:MANY_F0*: " + read_error + "dskport-copy: 1 file not copied\n",
         1},
        {"many_zz*", {}, "dskport-copy: a:many_zz*: " + read_error + "dskport-copy: 1 file not copied\n", 1},
        {"zz*", {}, "dskport-copy: a:zz*" + not_found + "dskport-copy: 1 file not copied\n", 1},
    };
    for (const pattern_case& c : patterns) {
        SCOPED_TRACE(c.pattern);
        std::filesystem::remove_all(disk.dir() / "picked");
        EXPECT_RUN(run_dskport_copy(disk.dir(), {"a:" + c.pattern, "picked/"}, env), "", c.err, c.code);
        std::vector<std::string> picked;
        if (std::filesystem::exists(disk.dir() / "picked"))
            for (const auto& f : std::filesystem::directory_iterator(disk.dir() / "picked"))
                picked.push_back(f.path().filename().string());
        std::sort(picked.begin(), picked.end());
        EXPECT_EQ(picked, c.copied);
    }
    EXPECT_SAME_IMAGE(disk.load(), image);
}

// The root's own sector: its other sectors' entries are there, in every program.
TEST(Level2UnreadableDirectorySector, RootSectorOfAQlWrittenDisk)
{
    // qlos: the root's block 1 (disk block 2) holds slots 24 to 45; its sector
    // 1 those of n19_txt (32) to n26_txt (39), 33 and 38 deleted.
    ql_image image = ql_image::load(fixtures_dir() / "qlos" / "sample.img");
    image.fill_sector_as_unread(2, 1);
    write_disk disk(image);
    const run_result whole =
        run_dskport({"a:", "-d"}, {{"DSKPORT_A", (fixtures_dir() / "qlos" / "sample.img").string()}});
    std::string known;
    std::istringstream lines(whole.out);
    for (std::string l; std::getline(lines, l);) {
        const int number = l.size() > 5 && l[4] == ':' ? std::atoi(l.c_str()) : 0;
        if (number < 32 || number > 39) known += l + "\n";
    }
    const std::string read_error = "Disk read error in block 2\n";
    EXPECT_RUN(disk.run({"a:", "-d"}), known, read_error, 1);
    EXPECT_RUN(disk.run({"a:", "-n31"}), as_text(read_binary(fixtures_dir() / "qlos" / "files" / "n18_txt")), "", 0);
    EXPECT_RUN(disk.run({"a:", "-n40"}), as_text(read_binary(fixtures_dir() / "qlos" / "files" / "n27_txt")), "", 0);
    for (const char* arg : {"-n32", "-n33", "-n39", "n19_txt", "no_such_file"}) {
        SCOPED_TRACE(arg);
        EXPECT_RUN(disk.run({"a:", arg}), "", read_error, 1);
    }
    for (const char* arg : {"-i", "-m", "-c"}) {
        SCOPED_TRACE(arg);
        EXPECT_RUN(disk.run({"a:", arg}),
                   run_dskport({"a:", arg}, {{"DSKPORT_A", (fixtures_dir() / "qlos" / "sample.img").string()}}).out, "",
                   0);
    }
    disk.host_file("h", data_of(10));
    const std::string refused = "Cannot write to this disk: the directory: sector 1 of its block 1 cannot be read\n";
    EXPECT_RUN(disk.run({"a:", "-w", "h"}), "", refused, 1);
    EXPECT_RUN(disk.run({"a:", "-r1"}), "", refused, 1);
    EXPECT_RUN(run_dskport_check({disk.path().string()}),
               "the directory: sector 1 of its block 1 (disk block 2) cannot be read\n", "", 4);
    const std::map<std::string, std::string> env{{"DSKPORT_A", disk.path().string()}};
    EXPECT_RUN(run_dskport_copy(disk.dir(), {"a:", "out/"}, env), "",
               "dskport-copy: a:: Disk read error in block 2\ndskport-copy: 1 file not copied\n", 1);
    EXPECT_TRUE(std::filesystem::exists(disk.dir() / "out" / "n18_txt"));
    EXPECT_FALSE(std::filesystem::exists(disk.dir() / "out" / "n19_txt"));
    EXPECT_SAME_IMAGE(disk.load(), image);
}

// The rescue of such an image: the report names the lost sector's entries
// alone and the files whose entries they were, and the check with the
// mapfile says so, ends with what to do next and with 4; the check of the
// image alone then keeps those files as lost_N, as the report says.
TEST(Level2UnreadableDirectorySector, RescueNamesTheLostEntriesAndTheCheckSaysWhatNext)
{
    write_disk disk(many_sector_unread());
    const std::filesystem::path dir = disk.dir();
    std::string report = "directory 6 block 0 (disk block 52) sector 1 unreadable, entries 8-15 unknown: many\n";
    for (int n = 2108; n <= 2115; ++n)
        report += "file " + std::to_string(n) +
                  ": its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_" +
                  std::to_string(n) + "\n";
    const run_result rescued = run_dskport_rescue(dir, {"disk.img", "rescued.img", "rescued.map"});
    EXPECT_EQ(rescued.out, report);
    EXPECT_EQ(rescued.code, 1);
    const std::string image = (dir / "rescued.img").string();
    const std::string map = (dir / "rescued.map").string();
    const std::string line = "directory many: sector 1 of its block 0 (disk block 52) cannot be read\n";
    const std::string next = next_step(image, map, also::keep_lost_files);
    EXPECT_RUN(run_dskport_check({"-m", map, image}), report + line + next, "", 4);
    EXPECT_RUN(run_dskport_check({"-f", "-m", map, image}), report + line + next,
               "Cannot write to this disk: directory many: sector 1 of its block 0 cannot be read\n", 4);

    const run_result kept = run_dskport_check({"-f", image});
    EXPECT_EQ(kept.code, 1) << kept.out;
    const std::map<std::string, std::string> on_image{{"DSKPORT_A", image}};
    for (int i = 8; i <= 15; ++i) {
        const std::string name = "many_f" + std::string(i < 10 ? "0" : "") + std::to_string(i);
        const run_result back = run_dskport({"a:", "lost_" + std::to_string(2100 + i)}, on_image);
        EXPECT_EQ(back.code, 0) << name;
        const std::string data = as_text(source_of(name));
        EXPECT_EQ(back.out.substr(0, data.size()), data) << name;
    }
    EXPECT_RUN(run_dskport({"a:", "many_f16"}, on_image), as_text(source_of("many_f16")), "", 0);
}

ql_image games_unread()
{
    ql_image image = l2_disk();
    image.fill_block_as_unread(11);
    return image;
}

// A file whose entry was read extracts as from the whole disk, by number and
// by name; a look-up that finds nothing cannot say that the file is not there,
// unless its number could not be in what was lost (a root slot, a number whose
// block 0 the map does not hold).
TEST(Level2UnreadableDirectory, KnownFilesExtractAndAFailedLookUpIsAReadError)
{
    disk_on_a disk(games_unread());
    for (const std::string name : {"readme_txt", "notes_txt", "docs_a_txt", "many_f26"}) {
        for (const l2_entry& e : entries) {
            if (e.name != name) continue;
            EXPECT_RUN(disk.run({"-n" + std::to_string(e.number)}), as_text(source_of(name)), "", 0);
            EXPECT_RUN(disk.run({name}), as_text(source_of(name)), "", 0);
        }
    }
    const std::string read_error = "Disk read error in block 11\n";
    for (const char* arg : {"-n2061", "-n2063", "-n2069", "games_chess_exe", "games_arcade", "no_such_file"}) {
        SCOPED_TRACE(arg);
        EXPECT_RUN(disk.run({arg}), "", read_error, 1);
    }
    disk_on_a whole(l2_disk());
    for (const char* arg : {"-n2062", "-n9", "-n40"}) {
        SCOPED_TRACE(arg);
        const run_result healthy = whole.run({arg});
        EXPECT_RUN(disk.run({arg}), healthy.out, healthy.err, healthy.code);
    }
    // The listing's errors end the run before what comes after it.
    EXPECT_RUN(disk.run({"-s", "-n1"}), short_listing(entries_but(in_games)), read_error, 1);
}

// Every writing run is refused before it writes, whatever it names: a
// removal of a file that was read, of one that could not be, an import into
// the root and into the directory that could not be read.
TEST(Level2UnreadableDirectory, WritingRunIsRefusedAndTheImageUnchanged)
{
    const ql_image image = games_unread();
    write_disk disk(image);
    disk.host_file("h", data_of(10));
    disk.host_file("games_h", data_of(10));
    const std::string refused = "Cannot write to this disk: directory games: its block 0 cannot be read\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"a:", "-w", "h"}, {"a:", "-w", "games_h"}, {"a:", "-r1"}, {"a:", "-r2061"}, {"a:", "-r3000"}}) {
        SCOPED_TRACE(args[1]);
        EXPECT_RUN(disk.run(args), "", refused, 1);
    }
    EXPECT_SAME_IMAGE(disk.load(), image);
}

// The root's own block keeps ending every run that reads the directory.
TEST(Level2UnreadableDirectory, RootBlockEndsTheRunAsBefore)
{
    ql_image image = l2_disk();
    image.fill_block_as_unread(1);
    disk_on_a disk(image);
    for (const char* arg : {"-d", "-s", "-n1", "readme_txt"}) {
        SCOPED_TRACE(arg);
        EXPECT_RUN(disk.run({arg}), "", "Disk read error in block 1\n", 1);
    }
    EXPECT_RUN(run_dskport_check({disk.path().string()}), "", "Disk read error in block 1\n", 8);
}

// dskport-check reports the block, a row of its own, and nothing of the
// files below it; -f writes nothing to such a disk, whatever else it finds.
TEST(Level2UnreadableDirectory, CheckReportsTheBlockAndRepairsNothing)
{
    const std::string games_line = "directory games: its block 0 (disk block 11) cannot be read\n";
    const std::string refused = "Cannot write to this disk: directory games: its block 0 cannot be read\n";
    {
        const ql_image image = games_unread();
        write_disk disk(image);
        const std::string path = disk.path().string();
        EXPECT_RUN(run_dskport_check({path}), games_line, "", 4);
        EXPECT_RUN(run_dskport_check({"-f", path}), games_line, refused, 4);
        EXPECT_SAME_IMAGE(disk.load(), image);
    }
    {
        ql_image image = l2_disk();
        image.fill_block_as_unread(76);
        write_disk disk(image);
        EXPECT_RUN(run_dskport_check({"-f", disk.path().string()}),
                   "directory many: its block 1 (disk block 76) cannot be read\n",
                   "Cannot write to this disk: directory many: its block 1 cannot be read\n", 4);
        EXPECT_SAME_IMAGE(disk.load(), image);
    }
    {
        // With a problem that -f would repair on a readable disk.
        ql_image image = games_unread();
        image.set_word(hdr::free_sectors, 1200);
        write_disk disk(image);
        const std::string lines = games_line + "the header counts 1200 free sectors, the map 1209 (403 free blocks)\n";
        EXPECT_RUN(run_dskport_check({"-f", disk.path().string()}), lines, refused, 4);
        EXPECT_SAME_IMAGE(disk.load(), image);
    }
}

// dskport-copy copies every file that could be read and names the block in
// place of those it hid; onto such a disk it copies nothing.
TEST(Level2UnreadableDirectory, CopyGivesWhatIsKnownAndNamesTheBlock)
{
    const ql_image image = games_unread();
    write_disk disk(image);
    const std::map<std::string, std::string> env{{"DSKPORT_A", disk.path().string()}};
    const run_result copied = run_dskport_copy(disk.dir(), {"a:", "out/"}, env);
    EXPECT_RUN(copied, "", "dskport-copy: a:games: Disk read error in block 11\ndskport-copy: 1 file not copied\n", 1);
    std::vector<std::string> found;
    for (const auto& f : std::filesystem::recursive_directory_iterator(disk.dir() / "out"))
        found.push_back(std::filesystem::relative(f.path(), disk.dir() / "out").generic_string());
    std::sort(found.begin(), found.end());
    std::vector<std::string> expected;
    for (const l2_entry& e : entries_but(in_games)) {
        std::string path = e.name;
        for (const std::string folder : {"games", "docs", "tools", "many"}) {
            if (path.starts_with(folder + "_")) path = folder + "/" + path.substr(folder.size() + 1);
        }
        expected.push_back(path);
        if (e.type != 255) {
            EXPECT_EQ(read_binary(disk.dir() / "out" / path), source_of(e.name)) << path;
        }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(found, expected);
    EXPECT_RUN(run_dskport_copy(disk.dir(), {"a:games_chess_exe", "chess"}, env), "",
               "dskport-copy: a:games_chess_exe: Disk read error in block 11\ndskport-copy: 1 file not copied\n", 1);
    EXPECT_RUN(run_dskport_copy(disk.dir(), {"out/readme_txt", "a:"}, env), "",
               "dskport-copy: a:: Cannot write to this disk: directory games: its block 0 cannot be read\n", 1);
    EXPECT_SAME_IMAGE(disk.load(), image);
}

// The place in the image of sector k of disk block `block`, counted in sectors.
std::size_t sector_of(const ql_image& image, int block, int k)
{
    const geometry& g = image.geom();
    return linear_sector(g, logical_to_physical(g, block * g.sectors_per_block + k));
}

// A mapfile as GNU ddrescue writes it, for sectors of these statuses
// ('+' read, '-' bad, '?' never tried, '*' failed in a run).
std::string ddrescue_mapfile(const std::vector<char>& status)
{
    auto hex = [](std::size_t n) {
        char text[32];
        std::snprintf(text, sizeof text, "0x%08zX", n);
        return std::string(text);
    };
    std::string text = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                       "# Command line: ddrescue -d -c18 /dev/sdb disk.img disk.map\n"
                       "# Start time:   2026-12-20 10:00:00\n"
                       "# Current time: 2026-12-20 10:04:31\n"
                       "# Finished\n"
                       "# current_pos  current_status  current_pass\n"
                       "0x00000000     +               1\n"
                       "#      pos        size  status\n";
    for (std::size_t s = 0; s < status.size();) {
        std::size_t e = s;
        while (e < status.size() && status[e] == status[s]) ++e;
        text += hex(s * 512) + "  " + hex((e - s) * 512) + "  " + status[s] + "\n";
        s = e;
    }
    return text;
}

// dskport-check -m with the mapfile of a rescue: what was lost, then the
// check of the image as far as it was read. Without -m the zeros of the
// block that was never read look like a directory whose files have gone,
// and a repair would make lost_N files of them.
TEST(Level2RescuedImage, CheckWithTheMapfileOfARescueNamesTheLossAndRepairsNothingAroundIt)
{
    write_disk disk(games_unread());
    const std::filesystem::path dir = disk.dir();
    const run_result rescued = run_dskport_rescue(dir, {"disk.img", "rescued.img", "rescued.map"});
    // The files below games are named by number: the check of the image keeps each as lost_N.
    std::string games_damage = "directory 2 block 0 (disk block 11) unreadable, entries 1-3 unknown: games\n";
    for (const int n : {2060, 2061, 2063, 2064, 2065, 2069})
        games_damage += "file " + std::to_string(n) +
                        ": its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_" +
                        std::to_string(n) + "\n";
    EXPECT_RUN(rescued, games_damage, "dskport-rescue: 249 of 1440 sectors read, 3 unreadable, 1188 unused not read\n",
               1);
    const std::string image = (dir / "rescued.img").string();
    const std::string map = (dir / "rescued.map").string();
    const bytes before = read_binary(image);
    const std::string games_line = "directory games: its block 0 (disk block 11) cannot be read\n";
    const std::string next = next_step(image, map, also::keep_lost_files);
    EXPECT_RUN(run_dskport_check({"-m", map, image}), games_damage + games_line + next, "", 4);
    EXPECT_RUN(run_dskport_check({"-f", "-m", map, image}), games_damage + games_line + next,
               "Cannot write to this disk: directory games: its block 0 cannot be read\n", 4);
    EXPECT_EQ(read_binary(image), before);
    EXPECT_RUN(run_dskport_check({image}),
               "file 2060 has no entry but owns block 0\n"
               "file 2061 has no entry but owns blocks 0-1\n"
               "file 2063 has no entry but owns block 0\n"
               "file 2064 has no entry but owns block 0\n"
               "file 2065 has no entry but owns blocks 0-3\n"
               "file 2069 has no entry but owns blocks 0-26\n",
               "", 4);
}

// A mapfile that ddrescue wrote, by hand: a bad sector in the data of a file,
// a block of a subdirectory never tried and another that failed in a run,
// free space never tried (which the report leaves out).
TEST(Level2RescuedImage, CheckWithADdrescueMapfile)
{
    const ql_image whole = l2_disk();
    write_disk disk(whole);
    const std::size_t sectors = whole.geom().image_bytes() / 512;
    std::vector<char> status(sectors, '+');
    status[sector_of(whole, whole.blocks_of(2097).at(0), 0)] = '-'; // docs_a_txt: its 126 bytes
    status[sector_of(whole, 76, 0)] = '?';                          // many's block 1
    status[sector_of(whole, 76, 2)] = '*';
    for (std::size_t s = sectors - 90; s < sectors; ++s) status[s] = '?';
    write_file(disk.dir() / "disk.map", ddrescue_mapfile(status));
    const std::string map = (disk.dir() / "disk.map").string();
    const std::string path = disk.path().string();
    // many's block 1 holds its slots 24 to 26 in its sector 0, its sector 2 nothing.
    EXPECT_RUN(run_dskport_check({"-m", map, path}),
               "directory 6 block 1 (disk block 76) sectors 0,2 unreadable, entries 24-26 unknown: many\n"
               "file 2097 bytes 0-125 unreadable: docs_a_txt\n"
               "file 2125: its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_2125\n"
               "file 2126: its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_2126\n"
               "file 2127: its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_2127\n"
               "directory many: sectors 0 and 2 of its block 1 (disk block 76) cannot be read\n" +
                   next_step(path, map, also::keep_lost_files, rescue_again::as_before),
               "", 4);

    // The file's loss alone: no problem to check, and none to repair; the
    // loss stays, and with it the exit code.
    std::vector<char> file_only(sectors, '+');
    file_only[sector_of(whole, whole.blocks_of(2097).at(0), 0)] = '-';
    write_file(disk.dir() / "file.map", ddrescue_mapfile(file_only));
    const std::string file_map = (disk.dir() / "file.map").string();
    const std::string retry = next_step(path, file_map);
    EXPECT_RUN(run_dskport_check({"-m", file_map, path}), "file 2097 bytes 0-125 unreadable: docs_a_txt\n" + retry, "",
               4);
    EXPECT_RUN(run_dskport_check({"-f", "-m", file_map, path}),
               "file 2097 bytes 0-125 unreadable: docs_a_txt\n" + retry, "", 4);
    EXPECT_SAME_IMAGE(disk.load(), whole);

    // A problem that the repair heals, through the sectors that were read:
    // without -f the last line offers it.
    ql_image miscounted = whole;
    miscounted.set_word(hdr::free_sectors, 1200);
    disk.save(miscounted);
    const std::string miscount = "the header counts 1200 free sectors, the map 1209 (403 free blocks)\n";
    EXPECT_RUN(run_dskport_check({"-m", file_map, path}),
               "file 2097 bytes 0-125 unreadable: docs_a_txt\n" + miscount +
                   next_step(path, file_map, also::repair_the_rest),
               "", 4);
    EXPECT_RUN(run_dskport_check({"-f", "-m", file_map, path}),
               "file 2097 bytes 0-125 unreadable: docs_a_txt\n" + miscount +
                   "repaired: the free sector count is now 1209\n" + retry,
               "", 4);
    EXPECT_EQ(disk.load().word(hdr::free_sectors), 1209);
}

// The blocks of a number without an entry are kept as lost_N only when the
// first sector that the header goes into was read: its other bytes go back
// as they were, and bytes never read are not covered with a header.
TEST(Level2RescuedImage, RepairKeepsNoFileWhoseBlock0WasNotRead)
{
    ql_image image = l2_disk();
    image.set_dir_bytes(64, bytes(64, 0)); // readme_txt's slot: its block 6 has no entry
    write_disk disk(image);
    std::vector<char> status(image.geom().image_bytes() / 512, '+');
    status[sector_of(image, 6, 0)] = '-';
    write_file(disk.dir() / "disk.map", ddrescue_mapfile(status));
    const std::string map = (disk.dir() / "disk.map").string();
    EXPECT_RUN(run_dskport_check({"-f", "-m", map, disk.path().string()}),
               "file 1 block 0 unreadable, no entry known\nfile 1 has no entry but owns block 0\n" +
                   next_step(disk.path().string(), map),
               "Cannot keep file 1: its block 0 cannot be read\n", 4);
    EXPECT_SAME_IMAGE(disk.load(), image);
}

// A lost_N file whose block 0 is missing takes a free block for its header,
// and under -m only one whose sectors the mapfile marks finished: a rescue
// that goes on (-r 4, as the manual suggests) reads the disk into each sector
// that it has not finished, over a repair's header and zeros there, and the
// file would change under it. Without such a block the file is not kept.
TEST(Level2RescuedImage, RepairWritesOnlyWhereTheRescueRead)
{
    // games_chess_exe (2061, blocks 13 and 14) with its entry cleared and its
    // block 0 freed; block 2, the lowest free block, holds other bytes on the
    // disk, and the rescue never read it.
    ql_image source = l2_disk();
    source.write_block(11, bytes(16, 0), 2 * entry_size);
    source.set_map_bytes(13, 0xFD, 0xF0, 0x00);
    source.recount_free();
    source.fill_block(2, 0x55);
    ql_image rescued = source;
    rescued.fill_block(2, 0x00);
    write_disk disk(source);
    const std::filesystem::path image = disk.dir() / "rescued.img";
    const std::filesystem::path map = disk.dir() / "rescued.map";
    std::vector<char> status(source.geom().image_bytes() / 512, '+');
    for (int k = 0; k < 3; ++k) status[sector_of(source, 2, k)] = '?';
    write_file(map, ddrescue_mapfile(status));
    rescued.save(image);

    bytes kept(1472, 0);
    const bytes block_1 = source.read_block(14);
    kept.insert(kept.end(), block_1.begin(), block_1.end());
    const std::string line = "file 2061 has no entry but owns block 1\n";
    EXPECT_RUN(run_dskport_check({"-f", "-m", map.string(), image.string()}),
               line + "repaired: kept the block of file 2061 as lost_2061, file 7, after a new block 0\n", "", 1);
    const std::map<std::string, std::string> on_image{{"DSKPORT_A", image.string()}};
    EXPECT_RUN(run_dskport({"a:", "lost_2061"}, on_image), as_text(kept), "", 0);
    EXPECT_EQ(ql_image::load(image).read_block(2), bytes(1536, 0));
    EXPECT_EQ(run_dskport_rescue(disk.dir(), {"-r", "4", "disk.img", "rescued.img", "rescued.map"}).code, 0);
    EXPECT_RUN(run_dskport({"a:", "lost_2061"}, on_image), as_text(kept), "", 0);

    // Every free block never read: the header has nowhere to go.
    for (int b = 0; b < source.geom().total_blocks(); ++b)
        if (is_free(source.map_entry(b)))
            for (int k = 0; k < 3; ++k) status[sector_of(source, b, k)] = '?';
    write_file(map, ddrescue_mapfile(status));
    rescued.save(image);
    EXPECT_RUN(run_dskport_check({"-f", "-m", map.string(), image.string()}), line,
               "Cannot keep file 2061: no free block that can be read for its header\n", 4);
    EXPECT_SAME_IMAGE(ql_image::load(image), rescued);
}

// An image that a mapfile says was read whole, but with Greaseweazle's fill
// in a block: those sectors were never read from the disk, and a rescue
// that goes on reads them from the source.
TEST(Level2RescuedImage, RescueReadsAgainWhatTheImageHoldsTheFillFor)
{
    write_disk disk(l2_disk());
    ql_image filled = l2_disk();
    filled.fill_block_as_unread(6);
    filled.save(disk.dir() / "rescued.img");
    write_file(disk.dir() / "rescued.map", ddrescue_mapfile(std::vector<char>(1440, '+')));
    // The check with the mapfile says so: the rescue as before reads them.
    const std::string image = (disk.dir() / "rescued.img").string();
    const std::string map = (disk.dir() / "rescued.map").string();
    EXPECT_RUN(run_dskport_check({"-m", map, image}),
               "file 1 bytes 0-251 unreadable: readme_txt\n" +
                   next_step(image, map, also::nothing, rescue_again::as_before),
               "", 4);
    EXPECT_RUN(run_dskport_rescue(disk.dir(), {"disk.img", "rescued.img", "rescued.map"}), "",
               "dskport-rescue: 1440 of 1440 sectors read, 0 unreadable, 0 unused not read\n", 0);
    EXPECT_EQ(read_binary(disk.dir() / "rescued.img"), l2_disk().bytes());
}

// Without the header or the map there is nothing to check: the report says
// so, the last line what to do, and the exit code is 4.
TEST(Level2RescuedImage, MapNotReadEndsWithTheNextStep)
{
    const ql_image whole = l2_disk();
    write_disk disk(whole);
    std::vector<char> status(whole.geom().image_bytes() / 512, '+');
    status[sector_of(whole, 0, 1)] = '-';
    write_file(disk.dir() / "disk.map", ddrescue_mapfile(status));
    const std::string map = (disk.dir() / "disk.map").string();
    const std::string path = disk.path().string();
    const std::string next = next_step(path, map);
    const std::size_t bad = sector_of(whole, 0, 1) * 512;
    EXPECT_RUN(run_dskport_check({"-m", map, path}),
               "map block 0 unreadable: files cannot be told apart\nimage bytes " + std::to_string(bad) + "-" +
                   std::to_string(bad + 511) + " unreadable\n" + next,
               "", 4);
    EXPECT_SAME_IMAGE(disk.load(), whole);
}

// The root's one block never read: the check goes on past it, as the
// report does, where a check of the disk itself ends at it; every file of
// the tree is named by number, and the end is 4, not 8.
TEST(Level2RescuedImage, RootBlockNotReadIsALossNotAFailure)
{
    const ql_image whole = l2_disk();
    write_disk disk(whole);
    std::vector<char> status(whole.geom().image_bytes() / 512, '+');
    for (int k = 0; k < 3; ++k) status[sector_of(whole, 1, k)] = '-';
    write_file(disk.dir() / "disk.map", ddrescue_mapfile(status));
    const std::string map = (disk.dir() / "disk.map").string();
    const std::string path = disk.path().string();
    std::vector<int> numbers;
    for (const l2_entry& e : entries) numbers.push_back(e.number);
    std::sort(numbers.begin(), numbers.end());
    std::string lost;
    for (const int n : numbers)
        lost += "file " + std::to_string(n) +
                ": its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_" + std::to_string(n) +
                "\n";
    EXPECT_RUN(run_dskport_check({"-m", map, path}),
               "directory 0 block 0 (disk block 1) unreadable, entries 1-6 unknown\n" + lost +
                   "the directory: its block 0 (disk block 1) cannot be read\n" +
                   next_step(path, map, also::keep_lost_files),
               "", 4);
    EXPECT_SAME_IMAGE(disk.load(), whole);
}

// A mapfile that cannot be used ends the check before it reads the disk.
TEST(Level2RescuedImage, MapfileThatCannotBeUsed)
{
    write_disk disk(l2_disk());
    const std::string path = disk.path().string();
    const std::string missing = (disk.dir() / "missing.map").string();
    EXPECT_RUN(run_dskport_check({"-m", missing, path}), "",
               "dskport-check: cannot read " + missing + ": No such file or directory\n", 8);
    const std::string folder = disk.dir().string();
    EXPECT_RUN(run_dskport_check({"-m", folder, path}), "",
               "dskport-check: cannot read " + folder + ": Is a directory\n", 8);
    write_file(disk.dir() / "bad.map", "0x00000000     +               1\n0x0 0x200 x\n");
    const std::string bad = (disk.dir() / "bad.map").string();
    const run_result r = run_dskport_check({"-m", bad, path});
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("dskport-check: " + bad + " is no mapfile: line 2: ")) << r.err;
    EXPECT_EQ(r.code, 8);
    write_file(disk.dir() / "big.map", ddrescue_mapfile(std::vector<char>(1441, '+')));
    const std::string big = (disk.dir() / "big.map").string();
    EXPECT_RUN(run_dskport_check({"-m", big, path}), "",
               "dskport-check: " + big + " covers 737792 bytes, more than the 737280 of the image\n", 8);
    // dskport-rescue's own mapfile covers the disk it was written for whole:
    // this one's was half the size.
    write_file(disk.dir() / "half.map", "# Mapfile. Created by dskport-rescue version 1.0.0\n0 + 1\n0 368640 +\n");
    const std::string half = (disk.dir() / "half.map").string();
    EXPECT_RUN(run_dskport_check({"-m", half, path}), "",
               "dskport-check: " + half + " is the mapfile of a disk of 368640 bytes, not of the 737280 of the image\n",
               8);
}

// The check reads a mapfile as the rescue does: a sector that its blocks
// cover only in part was not read (here the header's first 256 bytes, as if
// it had failed), and an empty mapfile is a rescue not yet begun, whose every
// sector was never tried.
TEST(Level2RescuedImage, MapfileIsReadAsTheRescueReadsIt)
{
    write_disk disk(l2_disk());
    const std::string path = disk.path().string();
    auto check_with = [&](const std::string& name, const std::string& text) {
        write_file(disk.dir() / name, text);
        return run_dskport_check({"-m", (disk.dir() / name).string(), path});
    };
    // With the header unread nothing is checked: the report and what to do
    // next, the rescue as before for what it never tried.
    const auto next = [&](const std::string& name, rescue_again again = rescue_again::as_before) {
        return next_step(path, (disk.dir() / name).string(), also::nothing, again);
    };
    const std::string header_lost = "header unreadable: files cannot be told apart\nimage bytes 0-511 unreadable\n";
    EXPECT_RUN(check_with("part.map", "0 + 1\n0x100 0xB3F00 +\n"), header_lost + next("part.map"), "", 4);
    EXPECT_RUN(check_with("bad.map", "0 + 1\n0 0x200 -\n0x200 0xB3E00 +\n"),
               header_lost + next("bad.map", rescue_again::with_more_retries), "", 4);
    const std::string none_read = "header unreadable: files cannot be told apart\nimage bytes 0-737279 unreadable\n";
    EXPECT_RUN(check_with("empty.map", ""), none_read + next("empty.map"), "", 4);
    EXPECT_RUN(check_with("untried.map", "0 ? 1\n0 0xB4000 ?\n"), none_read + next("untried.map"), "", 4);
    EXPECT_SAME_IMAGE(disk.load(), l2_disk());
}

} // namespace
} // namespace qltest
