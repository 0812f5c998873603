// A floppy's places turned into the indexes that its drive is asked for: a
// place that the backing does not have is asked for all the same and not
// found, past the last cylinder at an index of its own.

#include "drive/memory_drive.hpp"
#include "floppy/block_io.hpp"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <vector>

namespace dskport {
namespace {

TEST(BlockIo, PlacesOffTheBackingAreAskedForAndNotFound)
{
    constexpr image_geometry forty{40, 9};
    memory_drive unit(std::vector<std::uint8_t>(forty.bytes(), 0x11), layout_of_tracks(forty));
    EXPECT_EQ(index_at(unit, {.head = 0, .cylinder = 0, .sector = 1}), 0u);
    EXPECT_EQ(index_at(unit, {.head = 1, .cylinder = 39, .sector = 9}), 719u);
    // Past the last cylinder, as if the tracks went on: each its own.
    EXPECT_EQ(index_at(unit, {.head = 0, .cylinder = 40, .sector = 1}), 720u);
    EXPECT_EQ(index_at(unit, {.head = 1, .cylinder = 41, .sector = 3}), (41u * 2 + 1) * 9 + 2);
    // A sector that no track has.
    for (const physical_address where : {physical_address{.head = 0, .cylinder = 0, .sector = 10},
                                         physical_address{.head = 0, .cylinder = 0, .sector = 0},
                                         physical_address{.head = 2, .cylinder = 0, .sector = 1},
                                         physical_address{.head = 0, .cylinder = -1, .sector = 1}})
        EXPECT_EQ(index_at(unit, where), no_place);

    std::array<std::uint8_t, sector_bytes> sector{};
    for (const sector_index s : {sector_index{720}, sector_index{755}, no_place})
        EXPECT_EQ(unit.read_sector(s, sector), status_sector_not_found) << s;
    EXPECT_EQ(unit.reads(), 3u);

    // A backing without tracks has no places.
    memory_drive container(std::vector<std::uint8_t>(forty.bytes(), 0x11),
                           backing_layout{.sectors = forty.sectors(), .tracks = std::nullopt});
    EXPECT_EQ(index_at(container, {.head = 0, .cylinder = 0, .sector = 1}), no_place);
    EXPECT_EQ(container.read_sector(index_at(container, {.head = 0, .cylinder = 0, .sector = 1}), sector),
              status_sector_not_found);
}

} // namespace
} // namespace dskport
