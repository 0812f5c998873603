// The checks on damaged copies of the container that SMSQ/E wrote, one fault
// each: every finding with its data, and whether the container may still be
// written. Those that the repair's primitives heal (the free list's order,
// length and count, lost chains) are healed, and the container is then clean,
// every file that SMSQ/E wrote still whole.

#include "qxlwin/qxlwin_fixtures.hpp"

#include "fixtures/sha256.hpp"
#include "qlfs/fields.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/write.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qltest {
namespace {

namespace q = dskport::qxlwin;

// Where things lie in small.win (its manifest): the root in group 2, docs in
// group 20, the free list 5, 6, 57 ... 1023.
struct small_image {
    std::vector<std::uint8_t> bytes;
    q::container c; // as SMSQ/E left it, to find entries by
    // Given to the device apart from the bytes, so that GroupsPastTheEnd can shorten the container
    // without cutting the image: 4096 - 8 = 4088 sectors hold 1022 groups of 4.
    std::uint64_t sectors = 0;

    // The map begins right after the header's 64 bytes, two bytes a group: group 17's word lies at
    // 0x40 + 34 = 0x62. A word names the next group of the chain, and 0 ends it.
    void word(std::uint32_t g, std::uint16_t value)
    {
        dskport::put_be16(std::span(bytes).subspan(0x40 + 2 * g), value);
    }
    // The offset counts from the start of the container: the cases use 0x2C for the count of free
    // groups, 0x2E for the map's sectors, 0x32 for the first free group and 0x34 for the root's.
    void header_word(std::size_t offset, std::uint16_t value)
    {
        dskport::put_be16(std::span(bytes).subspan(offset), value);
    }
    // Looks the entry up in the undamaged container, so it still works once the map or other
    // entries are damaged. The span lies in bytes, and writing through it is the damage. The name
    // must be one in small.win.
    std::span<std::uint8_t> entry(const std::string& name)
    {
        const q::entry_ref at = *q::find_by_name(c, name);
        const q::directory& d = c.directories[at.directory];
        const std::size_t offset = std::size_t{at.slot} * 64;
        // A directory's groups need not lie side by side, so the offset first picks the group and
        // then the place inside it: with groups of 2048 bytes, slot 33 is offset 2112, 64 bytes
        // into the second group.
        const std::uint64_t sector = c.first_sector_of(d.groups[offset / c.group_bytes()]);
        return std::span(bytes).subspan(sector * 512 + offset % c.group_bytes(), 64);
    }
};

struct damage_case {
    std::string name;
    std::function<void(small_image&)> damage;
    std::string findings; // described, one a line
    bool blocks_writing;
    bool healed; // by the free list rebuilt and the lost chains kept
};

// GoogleTest finds this by the argument's type and names the case in a failure, in place of
// dumping its bytes.
void PrintTo(const damage_case& d, std::ostream* os) { *os << d.name; }

// A file's length counts its 64-byte header, so size_10000_bin needs 10064 / 2048, rounded up, 5
// groups; with 17 leading back to 15 its chain is 14, 15, 16, 17, and 18 is lost. The free list
// holds 5, 6 and 57 to 1023, 969 groups; ended at group 500 it holds 2 + 444 = 446, and 523 are
// lost.
std::vector<damage_case> damage_cases()
{
    // A group belongs to the chain that reaches it first, and a later chain stops before it. The
    // free list comes after the files: in FreeGroupInAFile prog_exe already has group 58, so the
    // list ends with 5, 6 and 57.
    return {
        {"ChainLoops", [](small_image& s) { s.word(17, 15); },
         "entry size_10000_bin: its chain comes back from group 17 to 15\n"
         "entry size_10000_bin: its chain holds 4 groups, its length needs 5\n"
         "group 18 is in no chain\n",
         true, false},
        {"GroupInTwoChains", [](small_image& s) { s.word(13, 16); },
         "entry size_10000_bin: its chain runs from group 15 into group 16 of entry size_4032_bin\n"
         "entry size_10000_bin: its chain holds 2 groups, its length needs 5\n",
         true, false},
        {"ChainRunsIntoAnotherFilesFirstGroup", [](small_image& s) { s.word(11, 12); },
         "entry size_4032_bin: its file ID 12 lies inside the chain of entry size_1985_bin\n", true, false},
        {"ChainLeavesTheGroups", [](small_image& s) { s.word(10, 60000); },
         "entry size_1985_bin: its chain goes from group 10 to 60000, no group of files\n"
         "entry size_1985_bin: its chain holds 1 groups, its length needs 2\n"
         "group 11 is in no chain\n",
         true, false},
        {"ChainIntoTheMap", [](small_image& s) { s.word(10, 1); },
         "entry size_1985_bin: its chain goes from group 10 to 1, no group of files\n"
         "entry size_1985_bin: its chain holds 1 groups, its length needs 2\n"
         "group 11 is in no chain\n",
         true, false},
        {"ChainShorterThanItsLength",
         [](small_image& s) { dskport::put_be32(s.entry("size_1985_bin"), 64 + 1985 + 2048); },
         "entry size_1985_bin: its chain holds 2 groups, its length needs 3\n", false, false},
        {"FreeListOutOfOrder",
         [](small_image& s) {
             // The list was 5, 6, 57 and becomes 6, 5, 57: it still holds 969 groups, so the count
             // agrees and the order alone is wrong.
             s.header_word(0x32, 6);
             s.word(6, 5);
             s.word(5, 57);
         },
         "the free list goes down from group 6 to 5\n", true, true},
        {"FreeListShort", [](small_image& s) { s.word(500, 0); },
         "the header counts 969 free groups, the free list holds 446\n"
         "523 groups from group 501 are in no chain\n",
         true, true},
        {"FreeCountWrong", [](small_image& s) { s.header_word(0x2C, 970); },
         "the header counts 970 free groups, the free list holds 969\n", true, true},
        {"FreeGroupInAFile", [](small_image& s) { s.word(19, 58); },
         "the free list: its chain runs from group 57 into group 58 of entry prog_exe\n"
         "the header counts 969 free groups, the free list holds 3\n",
         true, true},
        {"FreeListLoops", [](small_image& s) { s.word(900, 800); },
         "the free list: its chain comes back from group 900 to 800\n"
         "the header counts 969 free groups, the free list holds 846\n"
         "123 groups from group 901 are in no chain\n",
         true, true},
        {"LostChain", [](small_image& s) { std::fill_n(s.entry("size_10000_bin").begin(), 16, 0); },
         "5 groups from group 14 are in no chain\n", false, true},
        {"MapTooSmall", [](small_image& s) { s.header_word(0x2E, 4); },
         "the header gives 4 sectors to the map, the groups need 5\n", true, false},
        {"MapChainWrong", [](small_image& s) { s.word(0, 7); }, "the map's group 0 is followed by 7\n", true, false},
        {"GroupsPastTheEnd", [](small_image& s) { s.sectors -= 8; },
         "the header counts 1024 groups, the container holds 1022\n", true, false},
        {"IdPastTheGroups", [](small_image& s) { dskport::put_be16(s.entry("readme_txt").subspan(0x3A), 60000); },
         "entry readme_txt: its file ID 60000 is no group of files\n"
         "group 3 is in no chain\n",
         true, false},
        {"IdTwice", [](small_image& s) { dskport::put_be16(s.entry("size_1_bin").subspan(0x3A), 7); },
         "entry size_1_bin: its file ID 7 is entry size_0_bin's too\n"
         "group 8 is in no chain\n",
         true, false},
        {"NamePast36", [](small_image& s) { dskport::put_be16(s.entry("readme_txt").subspan(0x0E), 40); },
         "entry readme_txt: its name length 40 passes 36\n", // the name printed to its first NUL
         false, false},
        {"NameOutsideItsDirectory", [](small_image& s) { s.entry("docs_b_txt")[0x10 + 2] = 's'; },
         "entry doss_b_txt: its name does not begin with that of entry docs\n", false, false},
        {"DirectoryLengthNotWholeEntries", [](small_image& s) { dskport::put_be32(s.entry("docs"), 250); },
         "entry docs: its length 250 is no whole number of entries\n"
         "group 4 is in no chain\n",
         true, false},
        {"RootNotAGroup", [](small_image& s) { s.header_word(0x34, 1); },
         "the root directory's group 1 is no group of files\n"
         "group 2 is in no chain\ngroup 3 is in no chain\ngroup 4 is in no chain\ngroup 7 is in no chain\n"
         "group 8 is in no chain\ngroup 9 is in no chain\n2 groups from group 10 are in no chain\n"
         "2 groups from group 12 are in no chain\n5 groups from group 14 are in no chain\ngroup 19 is in no chain\n"
         "group 20 is in no chain\ngroup 21 is in no chain\n2 groups from group 22 are in no chain\n"
         "33 groups from group 24 are in no chain\n",
         true, false},
    };
}

class Damaged : public ::testing::TestWithParam<damage_case> {};

// The findings are compared as one text, so their order and line ends count too. A case marked
// healed goes on through both repair steps, with the container opened again after each, and must
// then have no findings.
TEST_P(Damaged, IsFoundAndHealedWhereTheRepairHealsIt)
{
    const win_fixture& f = load_win_fixture("small");
    q::memory_sectors original(f.image);
    small_image s{.bytes = f.image, .c = q::open_container(original), .sectors = f.image.size() / 512};
    GetParam().damage(s);
    q::memory_sectors device(s.bytes, s.sectors);
    q::container c = q::open_container(device);
    EXPECT_EQ(findings_of(c), GetParam().findings);
    EXPECT_EQ(!q::write_problem(c).empty(), GetParam().blocks_writing) << q::write_problem(c);
    if (!GetParam().healed) return;

    // Taken before any repair, because the lost chains and their names are needed after the free
    // list has been rebuilt.
    const q::check_result found = q::check_container(c);
    // The rebuilt list must leave lost groups out: in FreeListShort the 523 groups from 501 were
    // free before the damage, yet the checks below expect them as the chain of lost_501.
    c = apply_and_reopen(q::rebuild_free_list(c), device);
    c = apply_and_reopen(q::keep_lost_chains(c, found.lost_chains, lost_names(found)), device);
    EXPECT_EQ(findings_of(c), "");
    for (const manifest_file& m : f.files) {
        const auto at = q::find_by_name(c, m.name);
        if (!at) continue; // its entry was the damage
        EXPECT_EQ(sha256_hex(q::file_data(c, q::entry_bytes(c, *at))), m.sha256) << m.name;
    }
    for (const auto& lost : found.lost_chains) {
        const auto at = q::find_by_name(c, "lost_" + std::to_string(lost.front()));
        ASSERT_TRUE(at);
        EXPECT_EQ(q::follow_chain(c, q::file_id(q::entry_bytes(c, *at))).groups, lost);
        // A chain does not tell where its data ended, so the entry covers whole groups: the 5
        // groups from 14 give lost_14 a length of 10240.
        EXPECT_EQ(dskport::entry_length(q::entry_bytes(c, *at)), lost.size() * 2048);
    }
    const q::chain free = q::follow_chain(c, c.head.first_free);
    EXPECT_TRUE(std::is_sorted(free.groups.begin(), free.groups.end()));
}

// The suffix of each test is its case's name, which GoogleTest requires to be unique and free of
// spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(SmallWin, Damaged, ::testing::ValuesIn(damage_cases()),
                         [](const auto& p) { return p.param.name; });

// Group 20 at 4 sectors a group is sector 80. The entry of docs in the root still claims that
// group, so it is not reported lost, but the entries inside cannot be read and the groups they own
// look lost though they are in use. Writing must therefore be refused.
TEST(Check, ADirectorySectorThatCannotBeReadIsReported)
{
    const win_fixture& f = load_win_fixture("small");
    q::memory_sectors device(f.image);
    device.unreadable = {20 * 4}; // docs' first sector
    const q::container c = q::open_container(device);
    EXPECT_EQ(findings_of(c), "entry docs: its sector 80 cannot be read\n"
                              "group 4 is in no chain\n"
                              "group 21 is in no chain\n"
                              "2 groups from group 22 are in no chain\n");
    EXPECT_NE(q::write_problem(c), "");
}

TEST(Check, TheLostChainsAreTheirGroupsInChainOrder)
{
    const win_fixture& f = load_win_fixture("small");
    std::vector<std::uint8_t> image = f.image;
    q::memory_sectors original(f.image);
    small_image s{.bytes = f.image, .c = q::open_container(original), .sectors = f.image.size() / 512};
    // size_10000_bin's entry cleared, and its groups put in another order:
    // 14 -> 17 -> 15 -> 18 -> 16; and a loop of two lost groups, 12 <-> 13.
    std::fill_n(s.entry("size_10000_bin").begin(), 16, 0);
    // The first 16 bytes hold the entry's length and, at 0x0E, that of its name, so zeros empty
    // the slot while the map still links groups 12 and 13.
    std::fill_n(s.entry("size_4032_bin").begin(), 16, 0);
    s.word(14, 17);
    s.word(17, 15);
    s.word(15, 18);
    s.word(18, 16);
    s.word(16, 0);
    // Group 12 already leads to 13, so this one word closes the loop.
    s.word(13, 12);
    q::memory_sectors device(s.bytes);
    const q::check_result r = q::check_container(q::open_container(device));
    // The chain with a start comes before the loop, though 12 is below 14. In a loop every group
    // has one before it, so the list begins at the lowest and stops before coming back to it.
    EXPECT_EQ(r.lost_chains, (std::vector<std::vector<std::uint16_t>>{{14, 17, 15, 18, 16}, {12, 13}}));
}

} // namespace
} // namespace qltest
