// The drive that holds a copy's writes: a run reads what is held, as sector
// reads do, and a run written is held like the sectors it is made of.

#include "copy/holding_drive.hpp"
#include "disk/memory_floppy.hpp"
#include "drive/memory_drive.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace dskport {
namespace {

constexpr std::size_t image_bytes = 737280;

// The index of a place on the 720K disk's tracks.
constexpr sector_index at(physical_address where) { return *image_geometry{80, 9}.index_of(where); }

TEST(HoldingDrive, RunsGoThroughWhatIsHeld)
{
    const std::vector<std::uint8_t> blank(image_bytes, 0);
    memory_drive real = memory_floppy(blank);
    holding_drive held(real);

    std::array<std::uint8_t, sector_bytes> sector{};
    sector.fill(0x5A);
    ASSERT_EQ(held.write_sector(at({.head = 0, .cylinder = 3, .sector = 2}), sector), status_ok);
    std::vector<std::uint8_t> run(3 * sector_bytes, 0xFF);
    ASSERT_EQ(held.read_run(at({.head = 0, .cylinder = 3, .sector = 1}), 3, run), status_ok);
    std::vector<std::uint8_t> expected(3 * sector_bytes, 0);
    std::fill_n(expected.begin() + sector_bytes, sector_bytes, std::uint8_t{0x5A});
    EXPECT_EQ(run, expected);

    const std::vector<std::uint8_t> written(2 * sector_bytes, 0x33);
    ASSERT_EQ(held.write_run(at({.head = 1, .cylinder = 5, .sector = 4}), 2, written), status_ok);
    std::vector<std::uint8_t> back(2 * sector_bytes);
    ASSERT_EQ(held.read_run(at({.head = 1, .cylinder = 5, .sector = 4}), 2, back), status_ok);
    EXPECT_EQ(back, written);
    EXPECT_EQ(real.writes(), 0U);
    EXPECT_EQ(real.image(), blank);
}

} // namespace
} // namespace dskport
