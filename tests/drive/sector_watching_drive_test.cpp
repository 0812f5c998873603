// The base of the drives that tests note writes with: a run written through it
// reaches write_sector once for each of its sectors, across the cylinder's two
// tracks, and the drive lent holds them all.

#include "drive/memory_drive.hpp"
#include "drive/sector_watching_drive.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dskport {
namespace {

class address_noting_drive final : public sector_watching_drive {
public:
    using sector_watching_drive::sector_watching_drive;
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        noted.push_back(layout().tracks->address_of(s));
        return lent_.write_sector(s, from);
    }
    std::vector<physical_address> noted;
};

constexpr image_geometry double_density{.cylinders = 80, .sectors_per_track = 9};

TEST(SectorWatchingDrive, NotesEverySectorOfARunInItsOrder)
{
    memory_drive unit(std::vector<std::uint8_t>(double_density.bytes(), 0), layout_of_tracks(double_density));
    address_noting_drive watching(unit);
    // Sectors 8 and 9 of head 0, then 1 to 3 of head 1, of cylinder 4.
    const std::vector<std::uint8_t> run(5 * sector_bytes, 0x5A);
    ASSERT_EQ(watching.write_run(*double_density.index_of({.head = 0, .cylinder = 4, .sector = 8}), 5, run), status_ok);
    ASSERT_EQ(watching.noted.size(), 5u);
    const int expected[5][2] = {{0, 8}, {0, 9}, {1, 1}, {1, 2}, {1, 3}};
    for (std::size_t k = 0; k < 5; ++k) {
        EXPECT_EQ(watching.noted[k].head, expected[k][0]) << k;
        EXPECT_EQ(watching.noted[k].sector, expected[k][1]) << k;
        EXPECT_EQ(watching.noted[k].cylinder, 4) << k;
    }
    EXPECT_EQ(unit.writes(), 5u);
}

} // namespace
} // namespace dskport
