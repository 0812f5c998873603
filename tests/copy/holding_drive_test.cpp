// The drive that holds a copy's writes: a run reads what is held, as sector
// reads do, and a run written is held like the sectors it is made of.

#include "copy/holding_drive.hpp"
#include "drive/memory_drive.hpp"
#include "floppy/block_io.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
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

// A volume whose blocks go on past its image: the sectors written there are
// held apart, each read back as written, and the first that the real drive
// cannot take is the one named.
TEST(HoldingDrive, PlacesPastTheImageAreHeldApart)
{
    const std::vector<std::uint8_t> blank(image_bytes, 0);
    memory_drive real = memory_floppy(blank);
    holding_drive held(real);
    const sector_index past = index_at(real, {.head = 1, .cylinder = 81, .sector = 2});
    const sector_index further = index_at(real, {.head = 0, .cylinder = 85, .sector = 7});
    ASSERT_NE(past, further);
    std::array<std::uint8_t, sector_bytes> one{};
    std::array<std::uint8_t, sector_bytes> two{};
    one.fill(0x01);
    two.fill(0x02);
    ASSERT_EQ(held.write_sector(further, two), status_ok);
    ASSERT_EQ(held.write_sector(past, one), status_ok);
    std::array<std::uint8_t, sector_bytes> back{};
    ASSERT_EQ(held.read_sector(past, back), status_ok);
    EXPECT_EQ(back, one);
    ASSERT_EQ(held.read_sector(further, back), status_ok);
    EXPECT_EQ(back, two);
    sector_index failed_at = 0;
    std::optional<sector_index> first_written;
    EXPECT_EQ(held.write_held([](sector_index) { return false; }, failed_at, first_written), status_sector_not_found);
    EXPECT_EQ(failed_at, past);
    EXPECT_FALSE(first_written.has_value());
}

} // namespace
} // namespace dskport
