// The damage report, byte for byte, on the level-2 disk that SMSQ/E wrote
// (tests/fixtures/qlos-l2, whose manifest.json lists each file's blocks) with
// sectors that could not be read: directories, the bytes of a file's data (the
// first, joined, past the data's end), blocks of a number whose entry is
// unknown, and unused space.

#include "fixtures/test_files.hpp"
#include "floppy/partial_disk.hpp"
#include "report/damage.hpp"
#include "report/lost_entry_lines.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

struct damage_case {
    const char* name;
    std::vector<std::pair<int, int>> unreadable; // disk block, sector
    bool unused_too;
    std::string report;
};

void PrintTo(const damage_case& c, std::ostream* os) { *os << c.name; }

class DamageReport : public testing::TestWithParam<damage_case> {};

TEST_P(DamageReport, NamesWhatWasLost)
{
    const damage_case& c = GetParam();
    partial_disk disk(qltest::ql_image::load(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"), c.unreadable);
    const volume& vol = disk.open(unreadable_directories::go_on);
    std::ostringstream out;
    const damage_named named = print_damage(
        out, vol, disk.geometry(), [&](physical_address where) { return disk.unreadable(where); }, c.unused_too);
    EXPECT_EQ(out.str(), c.report);
    EXPECT_EQ(named.any, !c.report.empty());
    EXPECT_EQ(named.entries_lost, c.report.find("its entry is lost") != std::string::npos);
}

using qltest::kept_as_lost;

// games' files: tetris, chess, the directory arcade and the three in it.
const std::vector<int> below_games = {2060, 2061, 2063, 2064, 2065, 2069};

INSTANTIATE_TEST_SUITE_P(
    Level2, DamageReport,
    testing::Values(
        damage_case{"Nothing", {}, true, ""},
        // games (block 11): its slots 1 to 3 lie in its sector 0, after the header.
        damage_case{"SubdirectorySector",
                    {{11, 0}},
                    false,
                    "directory 2 block 0 (disk block 11) sector 0 unreadable, entries 1-3 unknown: games\n" +
                        kept_as_lost(below_games)},
        damage_case{"WholeSubdirectoryBlock",
                    {{11, 0}, {11, 1}, {11, 2}},
                    false,
                    "directory 2 block 0 (disk block 11) unreadable, entries 1-3 unknown: games\n" +
                        kept_as_lost(below_games)},
        // Past games' end: no entry was lost.
        damage_case{"SectorPastTheEnd", {{11, 1}, {11, 2}}, false, ""},
        // many (6, blocks 52 and 76): the sectors of its block 0 hold slots
        // 1-7, 8-15 and 16-23, those of many_f01 (2101) to many_f23 (2123).
        damage_case{"MiddleSector",
                    {{52, 1}},
                    false,
                    "directory 6 block 0 (disk block 52) sector 1 unreadable, entries 8-15 unknown: many\n" +
                        kept_as_lost({2108, 2109, 2110, 2111, 2112, 2113, 2114, 2115})},
        damage_case{"TwoSectorsApart",
                    {{52, 0}, {52, 2}},
                    false,
                    "directory 6 block 0 (disk block 52) sectors 0,2 unreadable, entries 1-7,16-23 unknown: many\n" +
                        kept_as_lost({2101, 2102, 2103, 2104, 2105, 2106, 2107, 2116, 2117, 2118, 2119, 2120, 2121,
                                      2122, 2123})},
        damage_case{"TwoSectorsTogether",
                    {{52, 1}, {52, 0}},
                    false,
                    "directory 6 block 0 (disk block 52) sectors 0-1 unreadable, entries 1-15 unknown: many\n" +
                        kept_as_lost({2101, 2102, 2103, 2104, 2105, 2106, 2107, 2108, 2109, 2110, 2111, 2112, 2113,
                                      2114, 2115})},
        // The root's sector 0 holds all its slots (1 to 6): nothing below it is known.
        damage_case{"RootDirectory",
                    {{1, 0}},
                    false,
                    "directory 0 block 0 (disk block 1) sector 0 unreadable, entries 1-6 unknown\n" +
                        kept_as_lost({1, 2, 3, 4, 5, 6}) + kept_as_lost({2055, 2056}) + kept_as_lost(below_games) +
                        kept_as_lost({2097, 2099}) + kept_as_lost([] {
                            std::vector<int> many = {2101, 2102, 2103, 2104, 2105, 2106, 2107, 2108, 2109,
                                                     2110, 2111, 2112, 2113, 2114, 2115, 2116, 2117, 2118,
                                                     2119, 2120, 2121, 2122, 2123, 2125, 2126, 2127, 2128};
                            return many;
                        }())},
        damage_case{"RootSectorPastTheEnd", {{1, 2}}, false, ""},
        // Its slots 24 to 26, in its block 1's sector 0; the entry of
        // many_f24 (2125, block 77) is among them, and its block lost too.
        damage_case{"SecondBlockAndAFileWhoseEntryItHides",
                    {{76, 0}, {77, 0}},
                    false,
                    "directory 6 block 1 (disk block 76) sector 0 unreadable, entries 24-26 unknown: many\n"
                    "file 2125: its entry is lost; block 0 unreadable: dskport-check -f keeps them as lost_2125, "
                    "zeros where unread\n" +
                        kept_as_lost({2126, 2127})},

        // big_bin's block 1 (disk block 22), sectors 0 and 1 joined, and its
        // block 19 (disk block 40), sector 2.
        damage_case{"FileData",
                    {{22, 0}, {22, 1}, {40, 2}},
                    false,
                    "file 2069 bytes 1472-2495,30144-30655 unreadable: games_arcade_big_bin\n"},
        // The first sector holds the header and the data's first 448 bytes:
        // of notes_txt (186 bytes of data) all of them.
        damage_case{"FirstSector", {{50, 0}}, false, "file 5 bytes 0-185 unreadable: notes_txt\n"},
        // copy_bin has 2000 bytes of data; its block 1's sector 2 holds none.
        damage_case{
            "PastTheDataEnd", {{9, 1}, {9, 2}}, false, "file 2056 bytes 1984-1999 unreadable: tools_copy_bin\n"},
        // In tree order, whatever the order of the blocks; readme_txt (252
        // bytes of data) has none in its block's second sector.
        damage_case{"FilesInTreeOrder",
                    {{80, 0}, {6, 1}, {13, 2}},
                    false,
                    "file 2061 bytes 960-1471 unreadable: games_chess_exe\n"
                    "file 2128 bytes 0-62 unreadable: docs_d_txt\n"},
        // Block 100 is free (its sector 0 is the image's sector 289): named
        // only when asked for, as bytes of the image.
        damage_case{"FreeBlock", {{100, 0}}, false, ""},
        damage_case{"FreeBlockAsked", {{100, 0}}, true, "unused image bytes 147968-148479 unreadable\n"}));

// A number that owns blocks without an entry, when no entry of it can have
// been lost (7, past the root's 6 slots): named only when it lost blocks, as
// blocks of no known entry.
TEST(DamageReport, NumberWithoutAnEntryNamedByItsLostBlocks)
{
    qltest::ql_image image = qltest::ql_image::load(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img");
    image.set_map_entry(2, 7, 0);
    image.set_map_entry(3, 7, 1);
    image.recount_free();
    for (const auto& [unreadable, report] : std::vector<std::pair<std::vector<std::pair<int, int>>, std::string>>{
             {{}, ""},
             {{{3, 2}}, "file 7 block 1 unreadable, no entry known\n"},
             {{{1, 2}, {2, 0}, {3, 1}}, "file 7 blocks 0-1 unreadable, no entry known\n"}}) {
        partial_disk disk(image, unreadable);
        const volume& vol = disk.open(unreadable_directories::go_on);
        std::ostringstream out;
        const damage_named named = print_damage(
            out, vol, disk.geometry(), [&](physical_address where) { return disk.unreadable(where); }, false);
        EXPECT_EQ(out.str(), report);
        EXPECT_FALSE(named.entries_lost);
    }
}

// Ranges added in any order: those that overlap or touch are one.
TEST(DamageRanges, AreKeptInOrderAndJoined)
{
    struct ranges_case {
        std::vector<std::pair<std::uint64_t, std::uint64_t>> added;
        byte_ranges kept;
    };
    const std::vector<ranges_case> cases{
        {{{0, 9}}, {{0, 9}}},
        {{{20, 29}, {0, 9}}, {{0, 9}, {20, 29}}},
        {{{0, 9}, {10, 19}}, {{0, 19}}},
        {{{10, 19}, {0, 9}}, {{0, 19}}},
        {{{0, 9}, {20, 29}, {10, 19}}, {{0, 29}}},
        {{{0, 9}, {20, 29}, {5, 25}}, {{0, 29}}},
        {{{0, 9}, {11, 19}}, {{0, 9}, {11, 19}}},
        {{{0, 100}, {20, 29}}, {{0, 100}}},
        {{{5, 5}, {5, 5}}, {{5, 5}}},
    };
    for (const ranges_case& c : cases) {
        byte_ranges r;
        for (const auto& [first, last] : c.added) add_range(r, first, last);
        EXPECT_EQ(r, c.kept);
    }
}

} // namespace
} // namespace dskport
