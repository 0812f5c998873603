// dskport-check on QXL.WIN containers that SMSQ/E wrote: the sound ones are
// clean; copies damaged here, each in one way, through the container's own
// bytes (its map words, its header, its entries), are found with their lines,
// healed by -f, clean when checked again, and every file that the damage did
// not touch is still whole, extracted by dskport. SMSQ/E reads back one
// healed container where its emulator is at hand.

#include "e2e/process.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "qxlwin/qxlwin_fixtures.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qltest {
namespace {

namespace fs = std::filesystem;

// small.win as its manifest lays it out: groups of 2048 bytes, the root
// directory in group 2, docs in group 20; an entry k at byte 64 k of its
// directory's file.
constexpr std::size_t group_bytes = 2048;
constexpr std::size_t root_slot(std::size_t k) { return 2 * group_bytes + 64 * k; }

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v)
{
    b[at] = static_cast<std::uint8_t>(v >> 8);
    b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v)
{
    put16(b, at, static_cast<std::uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<std::uint16_t>(v));
}
// Group g's word of the map, from byte $40.
void map_word(std::vector<std::uint8_t>& b, std::uint32_t g, std::uint16_t v) { put16(b, 0x40 + 2 * g, v); }

class container_file {
public:
    explicit container_file(const std::vector<std::uint8_t>& image) { write_file(path(), image); }
    fs::path path() const { return dir_ / "QXL.WIN"; }
    run_result check(const std::vector<std::string>& options = {}) const
    {
        std::vector<std::string> args = options;
        args.push_back(path().string());
        return run_dskport_check(args);
    }
    run_result extract(const std::string& name) const
    {
        return run_dskport_with(process_options{.program = "", .cwd = dir_.path()}, {"a:", name},
                                {{"DSKPORT_A", path().string()}, {"TZ", "UTC"}});
    }

private:
    temp_dir dir_;
};

struct damage_case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string found;    // dskport-check's lines
    std::string repaired; // -f's lines after them
    std::string damaged;  // the file whose entry or chain the damage broke, not compared
};

void PrintTo(const damage_case& d, std::ostream* os) { *os << d.name; }

std::vector<damage_case> damage_cases()
{
    return {
        {"ChainLoop", [](auto& b) { map_word(b, 17, 15); },
         "file 14 (size_10000_bin): its chain comes back from group 17 to 15\n"
         "file 14 (size_10000_bin): its chain holds 4 groups, its length needs 5\n"
         "group 18 is in no chain\n",
         "repaired: ended the chain of file 14 (size_10000_bin) at group 17\n"
         "repaired: cleared the entry of file 14 (size_10000_bin)\n"
         "repaired: kept 4 groups from group 14 as lost_14, file 14\n"
         "repaired: kept group 18 as lost_18, file 18\n",
         "size_10000_bin"},
        // size_4032_bin (12, 13) runs on through 16 to 18, size_10000_bin's.
        {"GroupInTwoChains", [](auto& b) { map_word(b, 13, 16); },
         "file 14 (size_10000_bin): its chain runs from group 15 into group 16 of file 12 (size_4032_bin)\n"
         "file 14 (size_10000_bin): its chain holds 2 groups, its length needs 5\n",
         "repaired: ended the chain of file 12 (size_4032_bin) at group 13\n", ""},
        {"FreeListOutOfOrder",
         [](auto& b) {
             put16(b, 0x32, 6);
             map_word(b, 6, 5);
             map_word(b, 5, 57);
         },
         "the free list goes down from group 6 to 5\n",
         "repaired: the free list holds 969 groups, in ascending order\n", ""},
        {"FreeCountWrong", [](auto& b) { put16(b, 0x2C, 970); },
         "the header counts 970 free groups, the free list holds 969\n",
         "repaired: the header counts 969 free groups\n", ""},
        {"LostChain", [](auto& b) { std::fill_n(b.begin() + root_slot(8), 16, 0); },
         "5 groups from group 14 are in no chain\n", "repaired: kept 5 groups from group 14 as lost_14, file 14\n",
         "size_10000_bin"},
        // readme_txt's file ID made 15, inside size_10000_bin's chain: its
        // own group 3 is left in no chain.
        {"IdHeadsNoChain", [](auto& b) { put16(b, root_slot(1) + 0x3A, 15); },
         "file 15 (readme_txt): its file ID lies inside the chain of file 14 (size_10000_bin)\n"
         "file 14 (size_10000_bin): its chain holds 1 group, its length needs 5\n"
         "group 3 is in no chain\n",
         "repaired: cleared the entry of file 15 (readme_txt)\n"
         "repaired: kept group 3 as lost_3, file 3\n",
         "readme_txt"},
        // size_1985_bin (10, 11) runs on into size_4032_bin's first group.
        {"IdInsideSpareGroups", [](auto& b) { map_word(b, 11, 12); },
         "file 12 (size_4032_bin): its file ID lies inside the chain of file 10 (size_1985_bin)\n",
         "repaired: ended the chain of file 10 (size_1985_bin) at group 11\n", ""},
        {"DirectoryLengthPastItsChain", [](auto& b) { put32(b, root_slot(10), 4096); },
         "file 20 (docs): its chain holds 1 group, its length needs 2\n",
         "repaired: cut file 20 (docs) back to 2048 bytes, the end of its chain\n", ""},
        {"RootLengthPastItsChain", [](auto& b) { put32(b, 0x36, 4096); },
         "the root directory: its chain holds 1 group, its length needs 2\n",
         "repaired: cut the root directory back to 2048 bytes, the end of its chain\n", ""},
    };
}

void expect_files_whole(const container_file& win, const win_fixture& f, const std::string& damaged)
{
    for (const manifest_file& m : f.files) {
        if (m.name == damaged) continue;
        const run_result r = win.extract(m.name);
        EXPECT_EQ(r.code, 0) << m.name << r.err;
        EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(r.out.data()), r.out.size())), m.sha256)
            << m.name;
    }
}

TEST(ContainerCheck, TheContainersThatSmsqeWroteAreClean)
{
    for (const std::string name : {"small", "tree"}) {
        const win_fixture& f = load_win_fixture(name);
        const container_file win(f.image);
        const run_result r = win.check();
        EXPECT_EQ(r.out, "") << name;
        EXPECT_EQ(r.err, "") << name;
        EXPECT_EQ(r.code, 0) << name;
        const run_result fixed = win.check({"-f"});
        EXPECT_EQ(fixed.out + fixed.err, "") << name;
        EXPECT_EQ(fixed.code, 0) << name;
        EXPECT_EQ(read_binary(win.path()), f.image) << name;
    }
}

class DamagedContainer : public ::testing::TestWithParam<damage_case> {};

TEST_P(DamagedContainer, IsFoundHealedAndCleanAfter)
{
    const damage_case& d = GetParam();
    const win_fixture& f = load_win_fixture("small");
    std::vector<std::uint8_t> image = f.image;
    d.damage(image);
    const container_file win(image);

    const run_result found = win.check();
    EXPECT_EQ(found.out, d.found);
    EXPECT_EQ(found.err, "");
    EXPECT_EQ(found.code, 4);
    EXPECT_EQ(read_binary(win.path()), image) << "a check without -f wrote";

    const run_result healed = win.check({"-f"});
    EXPECT_EQ(healed.out, d.found + d.repaired);
    EXPECT_EQ(healed.err, "");
    EXPECT_EQ(healed.code, 1);

    const run_result again = win.check();
    EXPECT_EQ(again.out + again.err, "");
    EXPECT_EQ(again.code, 0);
    expect_files_whole(win, f, d.damaged);
}

INSTANTIATE_TEST_SUITE_P(SmallWin, DamagedContainer, ::testing::ValuesIn(damage_cases()),
                         [](const auto& p) { return p.param.name; });

// A lost chain kept as lost_N holds the lost file's bytes from its start:
// its data is the chain's groups after their first 64 bytes.
TEST(ContainerCheck, ALostChainKeepsTheBytesOfTheFileThatLostItsEntry)
{
    const win_fixture& f = load_win_fixture("small");
    std::vector<std::uint8_t> image = f.image;
    std::fill_n(image.begin() + root_slot(8), 16, 0); // size_10000_bin, groups 14 to 18
    const container_file win(image);
    ASSERT_EQ(win.check({"-f"}).code, 1);
    const run_result lost = win.extract("lost_14");
    ASSERT_EQ(lost.code, 0) << lost.err;
    EXPECT_EQ(lost.out.size(), 5 * group_bytes - 64);
    const auto& m = *std::ranges::find(f.files, std::string("size_10000_bin"), &manifest_file::name);
    EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(lost.out.data()), m.length)), m.sha256);
}

TEST(ContainerCheck, WhatNoRepairHealsIsLeftAndNothingIsWritten)
{
    const win_fixture& f = load_win_fixture("small");
    struct left_case {
        std::function<void(std::vector<std::uint8_t>&)> damage;
        std::string out, err;
    };
    const std::vector<left_case> cases{
        // The map's own chain: no group of it can be told from another's.
        {[](auto& b) { map_word(b, 0, 7); }, "the map's group 0 is followed by 7\n",
         "Cannot write to this disk: the map's group 0 is followed by 7\n"},
        // A name outside its directory is reported; nothing is guessed for it.
        {[](auto& b) { b[20 * group_bytes + 64 * 2 + 0x10 + 2] = 's'; },
         "file 22 (doss_b_txt): its name does not begin with that of file 20 (docs)\n", ""},
    };
    for (const left_case& c : cases) {
        std::vector<std::uint8_t> image = f.image;
        c.damage(image);
        const container_file win(image);
        const run_result r = win.check({"-f"});
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(read_binary(win.path()), image);
    }
}

TEST(ContainerCheck, AMapfileIsForARescuedFloppy)
{
    const container_file win(load_win_fixture("small").image);
    const run_result r = win.check({"-m", "rescue.map"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "dskport-check: -m takes a rescued floppy image; " + win.path().string() + " is a QXL.WIN container\n");
    EXPECT_EQ(r.code, 16);
}

// SMSQ/E reads every file of a container that -f healed where it looks for it.
TEST(ContainerCheck, SmsqeReadsBackAHealedContainer)
{
    if (const std::string why = why_smsqe_is_not_available(); !why.empty()) GTEST_SKIP() << why;
    const win_fixture& f = load_win_fixture("small");
    std::vector<std::uint8_t> image = f.image;
    map_word(image, 17, 15); // size_10000_bin loops
    put16(image, 0x2C, 971); // and the free count is wrong
    const container_file win(image);
    ASSERT_EQ(win.check({"-f"}).code, 1);
    const smsqe_reading read = read_with_smsqe(win.path());
    EXPECT_EQ(read.not_ok, std::vector<std::string>{});
    for (const manifest_file& m : f.files) {
        if (m.name == "size_10000_bin") continue;
        ASSERT_TRUE(read.files.contains(m.name)) << m.name;
        EXPECT_EQ(sha256_hex(read.files.at(m.name).data), m.sha256) << m.name;
        EXPECT_EQ(read.files.at(m.name).type, m.type) << m.name;
        EXPECT_EQ(read.files.at(m.name).dataspace, m.dataspace) << m.name;
    }
    EXPECT_TRUE(read.files.contains("lost_14") && read.files.contains("lost_18"));
}

} // namespace
} // namespace qltest
