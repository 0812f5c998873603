// The check's repair of a container stopped after every sector write that it
// makes: a second repair, run whole, leaves the container clean, with every
// file that the damage did not touch whole and under its name, whatever
// write the first one stopped at.

#include "qxlwin/qxlwin_fixtures.hpp"

#include "console/console.hpp"
#include "drive/memory_drive.hpp"
#include "qlfs/fields.hpp"
#include "qxlwin/problems.hpp"
#include "qxlwin/repair.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

namespace qltest {
namespace {

namespace q = dskport::qxlwin;

// Runs the check's repair on the container in `device`; whether it ran to its end.
bool repair(q::memory_sectors& device)
{
    std::ostringstream out;
    std::ostringstream err;
    const dskport::console con{.out = out, .err = err};
    q::container c = q::open_container(device);
    const std::vector<q::problem> found = q::find_problems(c);
    try {
        q::repair_problems(c, found, con);
    } catch (const dskport::drive_stopped&) {
        return false;
    }
    return true;
}

struct stop_case {
    std::string name;
    std::function<void(std::vector<std::uint8_t>&)> damage;
    std::string damaged; // the file that the damage broke
};

void PrintTo(const stop_case& s, std::ostream* os) { *os << s.name; }

// small.win: groups of 2048 bytes, the map's words from $40, the root in group 2.
void word(std::vector<std::uint8_t>& b, std::uint32_t g, std::uint16_t v)
{
    dskport::put_be16(std::span(b).subspan(0x40 + 2 * g), v);
}
std::span<std::uint8_t> root_entry(std::vector<std::uint8_t>& b, std::size_t k)
{
    return std::span(b).subspan(2 * 2048 + 64 * k, 64);
}

class StoppedRepair : public ::testing::TestWithParam<stop_case> {};

TEST_P(StoppedRepair, IsHealedByTheNextWhateverWriteItStoppedAt)
{
    const win_fixture& f = load_win_fixture("small");
    q::memory_sectors original(f.image);
    const std::map<std::string, read_file_result> before = read_every_file(q::open_container(original));
    std::vector<std::uint8_t> image = f.image;
    GetParam().damage(image);

    bool whole = false;
    std::uint64_t stop = 0;
    for (; !whole; ++stop) {
        SCOPED_TRACE("stopped after " + std::to_string(stop) + " sector writes");
        ASSERT_LT(stop, 1000U);
        q::memory_sectors device(image);
        device.stop_after = stop;
        whole = repair(device);
        device.stop_after.reset();
        if (!whole) {
            EXPECT_TRUE(repair(device));
        }
        const q::container c = q::open_container(device);
        EXPECT_EQ(findings_of(c), "");
        const std::map<std::string, read_file_result> now = read_every_file(c);
        for (const auto& [name, file] : before) {
            if (name == GetParam().damaged) continue;
            ASSERT_TRUE(now.contains(name)) << name;
            EXPECT_EQ(now.at(name), file) << name;
        }
    }
    EXPECT_GT(stop, 1U) << "the repair was never stopped";
}

INSTANTIATE_TEST_SUITE_P(
    SmallWin, StoppedRepair,
    ::testing::Values(stop_case{"LoopAndFreeCount",
                                [](auto& b) {
                                    word(b, 17, 15);
                                    dskport::put_be16(std::span(b).subspan(0x2C), 975);
                                },
                                "size_10000_bin"},
                      stop_case{"GroupInTwoChains", [](auto& b) { word(b, 13, 16); }, ""},
                      stop_case{"IdInsideAChain",
                                [](auto& b) { dskport::put_be16(root_entry(b, 1).subspan(0x3A), 15); }, "readme_txt"},
                      stop_case{"FreeListOutOfOrderAndLostChain",
                                [](auto& b) {
                                    dskport::put_be16(std::span(b).subspan(0x32), 6);
                                    word(b, 6, 5);
                                    word(b, 5, 57);
                                    std::fill_n(root_entry(b, 8).begin(), 16, 0);
                                },
                                "size_10000_bin"},
                      stop_case{"DirectoryPastItsChain", [](auto& b) { dskport::put_be32(root_entry(b, 10), 4096); },
                                ""}),
    [](const auto& p) { return p.param.name; });

// Lost chains that the root has no room for stay lost, and say so: 190
// groups each in no chain, no free group for the root's second group.
TEST(Repair, LostChainsWithoutRoomStayLost)
{
    std::unique_ptr<q::memory_sectors> device = formatted_container(800);
    std::vector<std::uint8_t> image = device->image();
    const q::container blank = q::open_container(*device);
    for (std::uint32_t g = blank.head.first_free; g < blank.head.groups; ++g) word(image, g, 0);
    dskport::put_be16(std::span(image).subspan(0x2C), 0);
    dskport::put_be16(std::span(image).subspan(0x32), 0);
    q::memory_sectors damaged(image);
    q::container c = q::open_container(damaged);
    const std::vector<q::problem> found = q::find_problems(c);
    ASSERT_EQ(found.size(), blank.head.free_groups);
    std::ostringstream out;
    std::ostringstream err;
    EXPECT_EQ(q::repair_problems(c, found, dskport::console{.out = out, .err = err}), 0U);
    EXPECT_EQ(out.str(), "");
    EXPECT_EQ(err.str(), "Cannot keep " + std::to_string(found.size()) +
                             " lost chains: The container has 0 free groups, 1 are needed\n");
    EXPECT_EQ(damaged.image(), image);
}

} // namespace
} // namespace qltest
