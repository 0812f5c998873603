// The tree of a level-2 disk (tests/fixtures/qlos-l2) some of whose
// directory blocks cannot be read: loaded going on past them, it holds every
// entry of the blocks that can be read and records the others, their entries
// unknown; loaded as every program loads it, the same but for a block of the
// root, which ends the run as it always did; loaded so that it stops, the
// first unreadable block ends the run.

#include "check/find.hpp"
#include "directory/partial_disk.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace dskport {
namespace {

// Each test loads the image once and hands it to several partial_disk objects, so the loads it
// compares differ only in the masked sectors and in the mode they are opened with.
qltest::ql_image l2_disk() { return qltest::ql_image::load(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"); }

// Names come out in the order of `vol.tree`, so comparing two results also checks the order of the
// entries.
std::vector<std::string> names_in_tree(const volume& vol)
{
    std::vector<std::string> names;
    for (const tree_entry& e : vol.tree) names.push_back(as_string(name_of(vol, e)));
    return names;
}

// `recorded` and `slots` run in parallel: the test reads `slots[i]` for each `recorded[i]`, so a
// case with fewer slots than records would read past the end.
struct unread_case {
    const char* name;
    std::vector<std::pair<int, int>> unreadable;            // disk block, sector
    std::vector<std::string> absent;                        // entries no longer in the tree
    std::vector<unreadable_directory_block> recorded;       // with the directory's number, not index
    // Half-open ranges: {24, 27} is slots 24 to 26. Those for position 0 start at 1, so slot 0 is
    // not among the unknown ones.
    std::vector<std::pair<std::size_t, std::size_t>> slots; // unknown_slots of each
    // Names the first recorded block alone, as TwoSubdirectories shows with docs; for the root's
    // block it is empty.
    std::string problem;                                    // tree_problem
    // Gives the disk block, not the directory. A program's load must fail with this same text when
    // the root cannot be read.
    std::string stops_with;                                 // the failure of a load that stops
};

// The suite passes no name generator, so its tests are numbered; this puts the case's name beside
// the number in GoogleTest's output.
void PrintTo(const unread_case& c, std::ostream* os) { *os << c.name; }

class UnreadableDirectoryBlock : public testing::TestWithParam<unread_case> {};

// Loads one image four times: whole for the baseline, then with the case's sectors masked under
// each of the three modes. Each load has a partial_disk of its own, so no tree or record carries
// over from one mode to the next.
TEST_P(UnreadableDirectoryBlock, IsRecordedItsEntriesUnknownAndTheRestLoaded)
{
    const unread_case& c = GetParam();
    const qltest::ql_image image = l2_disk();
    partial_disk whole(image, {});
    const std::vector<std::string> all = names_in_tree(whole.open(unreadable_directories::end_the_run));

    partial_disk disk(image, c.unreadable);
    const volume& vol = disk.open(unreadable_directories::go_on);
    std::vector<std::string> expected;
    // Filtering the whole tree keeps its order. A name misspelt in `absent` removes nothing here,
    // and the comparison below then fails.
    for (const std::string& n : all)
        if (std::find(c.absent.begin(), c.absent.end(), n) == c.absent.end()) expected.push_back(n);
    EXPECT_EQ(names_in_tree(vol), expected);
    // Has to be an ASSERT: the loop indexes the volume's records by the size of the case's list.
    ASSERT_EQ(vol.unreadable_directory_blocks.size(), c.recorded.size());
    for (std::size_t i = 0; i < c.recorded.size(); ++i) {
        const unreadable_directory_block& u = vol.unreadable_directory_blocks[i];
        // A loaded record holds an index into `vol.subdirs`, or `root_directory`, which must not
        // be used as an index. Both are turned into the directory's number, with 0 for the root,
        // to match the table.
        const std::size_t number = u.directory == root_directory ? 0 : vol.subdirs[u.directory].number;
        EXPECT_EQ(number, c.recorded[i].directory);
        EXPECT_EQ(u.position, c.recorded[i].position);
        EXPECT_EQ(u.block, c.recorded[i].block);
        // For many's block at position 1 the range starts at 24, because a block of 1536 bytes
        // holds 24 entries of 64 bytes; it ends at 27, where the directory ends, not at 48.
        const slot_range slots = unknown_slots(vol, u);
        EXPECT_EQ(std::make_pair(slots.first, slots.end), c.slots[i]);
    }
    EXPECT_EQ(tree_problem(vol), c.problem);

    partial_disk program(image, c.unreadable);
    // The table holds directory numbers, so the root is 0 here and not `root_directory` as in a
    // loaded volume.
    const bool root_unread = std::any_of(c.recorded.begin(), c.recorded.end(),
                                         [](const unreadable_directory_block& u) { return u.directory == 0; });
    // Either outcome can be right, so both paths check `root_unread`: returning is correct only
    // when the root was read, and failing only when it was not.
    try {
        EXPECT_EQ(names_in_tree(program.open(unreadable_directories::go_on_in_subdirectories)), expected);
        EXPECT_FALSE(root_unread) << "a program's load went past an unreadable block of the root";
        // Reached only if the load returned, so the empty `problem` of the Root case is not
        // compared here.
        EXPECT_EQ(unread_directory_problem(program.vol()), c.problem);
    } catch (const failure& f) {
        EXPECT_TRUE(root_unread) << f.message;
        EXPECT_EQ(f.message, c.stops_with);
    }

    // With two blocks masked, the failure names the one met first in the tree's order: block 48 of
    // docs comes before block 10 of tools, though its number is higher.
    partial_disk stopping(image, c.unreadable);
    try {
        stopping.open(unreadable_directories::end_the_run);
        // Without this, a load that wrongly returned would skip the checks in the handler and the
        // test would pass.
        ADD_FAILURE() << "a load that stops went past an unreadable block";
    } catch (const failure& f) {
        EXPECT_EQ(f.kind, failure_kind::unreadable_block);
        EXPECT_EQ(f.message, c.stops_with);
    }
}

// One masked sector loses its whole block: in Subdirectory, sector 1 of block 11 makes slots 1 to
// 3 of games unknown. Six names go missing for those three slots, because the files of arcade can
// no longer be reached, although arcade's own block 15 is readable. The entry games itself stays,
// since it lies in the root. In the same way the Root case has six unknown slots, 1 to 6, yet
// lists every name on the disk as absent.
INSTANTIATE_TEST_SUITE_P(Level2, UnreadableDirectoryBlock,
                         testing::Values(
                             // games (2, block 11) holds tetris, chess and the directory arcade.
                             unread_case{"Subdirectory",
                                         {{11, 1}},
                                         {"games_tetris_bas", "games_chess_exe", "games_arcade",
                                          "games_arcade_scores_dat", "games_arcade_pacman_exe", "games_arcade_big_bin"},
                                         {{2, 0, 11}},
                                         {{1, 4}},
                                         "directory games: its block 0 cannot be read",
                                         "Disk read error in block 11\n"},
                             // many's second block (76) holds its slots 24 to 26.
                             unread_case{"SecondBlockOfASubdirectory",
                                         {{76, 2}},
                                         {"many_f24", "many_f25", "many_f26"},
                                         {{6, 1, 76}},
                                         {{24, 27}},
                                         "directory many: its block 1 cannot be read",
                                         "Disk read error in block 76\n"},
                             // arcade, inside games: the nesting below a readable directory.
                             unread_case{"NestedSubdirectory",
                                         {{15, 0}},
                                         {"games_arcade_scores_dat", "games_arcade_pacman_exe", "games_arcade_big_bin"},
                                         {{2063, 0, 15}},
                                         {{1, 4}},
                                         "directory games_arcade: its block 0 cannot be read",
                                         "Disk read error in block 15\n"},
                             unread_case{"TwoSubdirectories",
                                         {{48, 0}, {10, 2}},
                                         {"docs_a_txt", "docs_d_txt", "docs_c_txt", "tools_edit_txt", "tools_copy_bin"},
                                         {{3, 0, 48}, {4, 0, 10}},
                                         {{1, 4}, {1, 3}},
                                         "directory docs: its block 0 cannot be read",
                                         "Disk read error in block 48\n"},
                             // The root's one block: nothing is known but that it is there.
                             unread_case{"Root",
                                         {{1, 0}},
                                         {"readme_txt",
                                          "games",
                                          "games_tetris_bas",
                                          "games_chess_exe",
                                          "games_arcade",
                                          "games_arcade_scores_dat",
                                          "games_arcade_pacman_exe",
                                          "games_arcade_big_bin",
                                          "docs",
                                          "docs_a_txt",
                                          "docs_d_txt",
                                          "docs_c_txt",
                                          "tools",
                                          "tools_edit_txt",
                                          "tools_copy_bin",
                                          "notes_txt",
                                          "many",
                                          "many_f01",
                                          "many_f02",
                                          "many_f03",
                                          "many_f04",
                                          "many_f05",
                                          "many_f06",
                                          "many_f07",
                                          "many_f08",
                                          "many_f09",
                                          "many_f10",
                                          "many_f11",
                                          "many_f12",
                                          "many_f13",
                                          "many_f14",
                                          "many_f15",
                                          "many_f16",
                                          "many_f17",
                                          "many_f18",
                                          "many_f19",
                                          "many_f20",
                                          "many_f21",
                                          "many_f22",
                                          "many_f23",
                                          "many_f24",
                                          "many_f25",
                                          "many_f26"},
                                         {{0, 0, 1}},
                                         {{1, 7}},
                                         "",
                                         "Disk read error in block 1\n"}));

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
    // One sector in each of two file blocks, 21 and 50.
    partial_disk disk(image, {{21, 0}, {50, 1}});
    // The strictest mode is used on purpose: had the load needed either masked sector, it would
    // have thrown and failed the test.
    EXPECT_EQ(names_in_tree(disk.open(unreadable_directories::end_the_run)),
              names_in_tree(whole.open(unreadable_directories::end_the_run)));
    EXPECT_TRUE(disk.vol().unreadable_directory_blocks.empty());
}

} // namespace
} // namespace dskport
