// The tree of a level-2 disk (tests/fixtures/qlos-l2) some of whose
// directory sectors cannot be read: loaded going on past them, it holds every
// entry of the sectors that can be read and records the blocks of the others,
// the entries in their lost sectors unknown; loaded as every program loads
// it, the same but for a block of the root none of whose sectors can be
// read, which ends the run as it always did; loaded so that it stops, the
// first unreadable sector ends the run.

#include "check/find.hpp"
#include "fixtures/test_files.hpp"
#include "floppy/partial_disk.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dskport {
namespace {

qltest::ql_image l2_disk() { return qltest::ql_image::load(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"); }

std::vector<std::string> names_in_tree(const volume& vol)
{
    std::vector<std::string> names;
    for (const tree_entry& e : vol.tree.entries) names.push_back(as_string(name_of(vol.tree, e)));
    return names;
}

struct unread_case {
    const char* name;
    std::vector<std::pair<int, int>> unreadable;                         // disk block, sector
    std::vector<std::string> absent;                                     // entries no longer in the tree
    std::vector<unread_unit> recorded;                                   // with the directory's number, not index
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> slots; // unknown_slots of each
    std::string problem;                                                 // unread_directory_problem
    std::string stops_with;                                              // the failure of a load that stops
};

void PrintTo(const unread_case& c, std::ostream* os) { *os << c.name; }

class UnreadableDirectoryBlock : public testing::TestWithParam<unread_case> {};

TEST_P(UnreadableDirectoryBlock, IsRecordedItsEntriesUnknownAndTheRestLoaded)
{
    const unread_case& c = GetParam();
    const qltest::ql_image image = l2_disk();
    partial_disk whole(image, {});
    const std::vector<std::string> all = names_in_tree(whole.open(unreadable_directories::end_the_run));

    partial_disk disk(image, c.unreadable);
    const volume& vol = disk.open(unreadable_directories::go_on);
    std::vector<std::string> expected;
    for (const std::string& n : all)
        if (std::find(c.absent.begin(), c.absent.end(), n) == c.absent.end()) expected.push_back(n);
    EXPECT_EQ(names_in_tree(vol), expected);
    ASSERT_EQ(vol.tree.unread.size(), c.recorded.size());
    for (std::size_t i = 0; i < c.recorded.size(); ++i) {
        const unread_unit& u = vol.tree.unread[i];
        const std::size_t number = u.directory == root_directory ? 0 : vol.tree.subdirs[u.directory].number;
        EXPECT_EQ(number, c.recorded[i].directory);
        EXPECT_EQ(u.position, c.recorded[i].position);
        EXPECT_EQ(u.unit, c.recorded[i].unit);
        EXPECT_EQ(u.lost, c.recorded[i].lost);
        std::vector<std::pair<std::size_t, std::size_t>> slots;
        for (const slot_range& r : unknown_slots(vol.tree, u)) slots.emplace_back(r.first, r.end);
        EXPECT_EQ(slots, c.slots[i]);
    }
    const bool root_recorded =
        std::any_of(c.recorded.begin(), c.recorded.end(), [](const unread_unit& u) { return u.directory == 0; });
    EXPECT_EQ(tree_problem(vol), root_recorded ? "" : c.problem);
    EXPECT_EQ(unread_directory_problem(vol), c.problem);

    // As every program loads it: the same, but a block of the root none of
    // whose sectors can be read ends the run.
    partial_disk program(image, c.unreadable);
    const bool root_lost = std::any_of(c.recorded.begin(), c.recorded.end(),
                                       [](const unread_unit& u) { return u.directory == 0 && u.lost == 0b111; });
    try {
        EXPECT_EQ(names_in_tree(program.open(unreadable_directories::go_on_unless_a_root_block_is_lost)), expected);
        EXPECT_FALSE(root_lost) << "a program's load went past a block of the root that it could not read at all";
        EXPECT_EQ(unread_directory_problem(program.vol()), c.problem);
    } catch (const failure& f) {
        EXPECT_TRUE(root_lost) << f.message;
        EXPECT_EQ(f.message, c.stops_with);
    }

    partial_disk stopping(image, c.unreadable);
    try {
        stopping.open(unreadable_directories::end_the_run);
        ADD_FAILURE() << "a load that stops went past an unreadable block";
    } catch (const failure& f) {
        EXPECT_EQ(f.kind, failure_kind::unreadable_block);
        EXPECT_EQ(f.message, c.stops_with);
    }
}

std::vector<std::string> l2_names(const std::string& prefix, int first, int last)
{
    std::vector<std::string> names;
    for (int i = first; i <= last; ++i) names.push_back(prefix + (i < 10 ? "0" : "") + std::to_string(i));
    return names;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> games_below = {
    "games_tetris_bas",        "games_chess_exe",         "games_arcade",
    "games_arcade_scores_dat", "games_arcade_pacman_exe", "games_arcade_big_bin"};

// Every entry of the tree: the root's one block, slots 1 to 6 in its sector 0.
std::vector<std::string> whole_tree()
{
    std::vector<std::string> all = {"readme_txt"};
    all.emplace_back("games");
    all.insert(all.end(), games_below.begin(), games_below.end());
    all.insert(all.end(), {"docs", "docs_a_txt", "docs_d_txt", "docs_c_txt", "tools", "tools_edit_txt",
                           "tools_copy_bin", "notes_txt", "many"});
    return joined(all, l2_names("many_f", 1, 26));
}

// A sector holds 8 slots: sector 0 of a directory's block 0 its slots 1 to 7
// after the header, sector 1 slots 8 to 15, sector 2 slots 16 to 23, and
// sector 0 of its block 1 slots 24 to 31.
INSTANTIATE_TEST_SUITE_P(Level2, UnreadableDirectoryBlock,
                         testing::Values(
                             // games (2, block 11) holds tetris, chess and the directory arcade in its slots 1 to 3.
                             unread_case{"Subdirectory",
                                         {{11, 0}},
                                         games_below,
                                         {{2, 0, 11, 0b001}},
                                         {{{1, 4}}},
                                         "directory games: sector 0 of its block 0 cannot be read",
                                         "Disk read error in block 11\n"},
                             unread_case{"WholeBlockOfASubdirectory",
                                         {{11, 0}, {11, 1}, {11, 2}},
                                         games_below,
                                         {{2, 0, 11, 0b111}},
                                         {{{1, 4}}},
                                         "directory games: its block 0 cannot be read",
                                         "Disk read error in block 11\n"},
                             // Its sector 1 lies past games' end: every entry was read.
                             unread_case{"SectorPastTheEnd",
                                         {{11, 1}},
                                         {},
                                         {{2, 0, 11, 0b010}},
                                         {{}},
                                         "directory games: sector 1 of its block 0 cannot be read",
                                         "Disk read error in block 11\n"},
                             // many (6, blocks 52 and 76): the middle sector of its block 0.
                             unread_case{"MiddleSector",
                                         {{52, 1}},
                                         l2_names("many_f", 8, 15),
                                         {{6, 0, 52, 0b010}},
                                         {{{8, 16}}},
                                         "directory many: sector 1 of its block 0 cannot be read",
                                         "Disk read error in block 52\n"},
                             unread_case{"TwoSectorsApart",
                                         {{52, 2}, {52, 0}},
                                         joined(l2_names("many_f", 1, 7), l2_names("many_f", 16, 23)),
                                         {{6, 0, 52, 0b101}},
                                         {{{1, 8}, {16, 24}}},
                                         "directory many: sectors 0 and 2 of its block 0 cannot be read",
                                         "Disk read error in block 52\n"},
                             unread_case{"TwoSectorsTogether",
                                         {{52, 1}, {52, 2}},
                                         l2_names("many_f", 8, 23),
                                         {{6, 0, 52, 0b110}},
                                         {{{8, 24}}},
                                         "directory many: sectors 1 and 2 of its block 0 cannot be read",
                                         "Disk read error in block 52\n"},
                             // many's second block (76) holds its slots 24 to 26, in its sector 0.
                             unread_case{"SecondBlockOfASubdirectory",
                                         {{76, 0}},
                                         l2_names("many_f", 24, 26),
                                         {{6, 1, 76, 0b001}},
                                         {{{24, 27}}},
                                         "directory many: sector 0 of its block 1 cannot be read",
                                         "Disk read error in block 76\n"},
                             // arcade, inside games: the nesting below a readable directory.
                             unread_case{"NestedSubdirectory",
                                         {{15, 0}},
                                         {"games_arcade_scores_dat", "games_arcade_pacman_exe", "games_arcade_big_bin"},
                                         {{2063, 0, 15, 0b001}},
                                         {{{1, 4}}},
                                         "directory games_arcade: sector 0 of its block 0 cannot be read",
                                         "Disk read error in block 15\n"},
                             unread_case{"TwoSubdirectories",
                                         {{48, 0}, {10, 0}},
                                         {"docs_a_txt", "docs_d_txt", "docs_c_txt", "tools_edit_txt", "tools_copy_bin"},
                                         {{3, 0, 48, 0b001}, {4, 0, 10, 0b001}},
                                         {{{1, 4}}, {{1, 3}}},
                                         "directory docs: sector 0 of its block 0 cannot be read",
                                         "Disk read error in block 48\n"},
                             // The root's sector 0 holds all its slots: nothing is known but that
                             // the root is there; a program goes on with nothing.
                             unread_case{"RootSector",
                                         {{1, 0}},
                                         whole_tree(),
                                         {{0, 0, 1, 0b001}},
                                         {{{1, 7}}},
                                         "the directory: sector 0 of its block 0 cannot be read",
                                         "Disk read error in block 1\n"},
                             unread_case{"RootSectorPastTheEnd",
                                         {{1, 2}},
                                         {},
                                         {{0, 0, 1, 0b100}},
                                         {{}},
                                         "the directory: sector 2 of its block 0 cannot be read",
                                         "Disk read error in block 1\n"},
                             unread_case{"WholeRootBlock",
                                         {{1, 0}, {1, 1}, {1, 2}},
                                         whole_tree(),
                                         {{0, 0, 1, 0b111}},
                                         {{{1, 7}}},
                                         "the directory: its block 0 cannot be read",
                                         "Disk read error in block 1\n"}),
                         [](const auto& p) { return std::string(p.param.name); });

// The root's one block unreadable: its slots 1 to 6, up to the directory's
// end, are unknown, and what their numbers own may be files whose entries
// were lost; number 7, the first past them, is no such number, and its
// blocks are owner-less.
TEST(UnreadableTree, TheFirstNumberPastTheUnknownSlotsIsNotHidden)
{
    qltest::ql_image image = l2_disk();
    image.set_map_entry(2, 7, 0);
    image.recount_free();
    partial_disk disk(image, {{1, 0}});
    const volume& vol = disk.open(unreadable_directories::go_on);
    EXPECT_TRUE(may_lie_unread(vol, 6));
    EXPECT_FALSE(may_lie_unread(vol, 7));
    std::vector<std::string> lines;
    for (const problem& p : find_problems(vol)) lines.push_back(line_of(p));
    EXPECT_NE(std::find(lines.begin(), lines.end(), "file 7 has no entry but owns block 0"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "file 6 has no entry but owns blocks 0-1"), lines.end());
}

// A block of a file, not of a directory, is no concern of the tree.
TEST(UnreadableTree, FileBlockLeavesTheTreeWhole)
{
    const qltest::ql_image image = l2_disk();
    partial_disk whole(image, {});
    partial_disk disk(image, {{21, 0}, {50, 1}});
    EXPECT_EQ(names_in_tree(disk.open(unreadable_directories::end_the_run)),
              names_in_tree(whole.open(unreadable_directories::end_the_run)));
    EXPECT_TRUE(disk.vol().tree.unread.empty());
}

} // namespace
} // namespace dskport
