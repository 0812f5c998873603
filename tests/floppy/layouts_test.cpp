// The table of floppy layouts: how an image of each size is addressed, the rows
// that the formatter writes, and the limits of the geometry that opening takes.

#include "floppy/layouts.hpp"

#include "drive/memory_drive.hpp"
#include "floppy/format_volume.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/tree.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dskport {
namespace {

TEST(FloppyLayouts, GeometryFromImageSize)
{
    struct size_case {
        std::uint64_t bytes;
        std::optional<std::pair<int, int>> geometry; // cylinders, sectors per track
    };
    for (const size_case& c : {
             size_case{368640, {{40, 9}}},
             size_case{737280, {{80, 9}}},
             size_case{1474560, {{80, 18}}},
             size_case{2949120, {{80, 36}}},
             size_case{9216, {{1, 9}}},
             size_case{9216 * 41, {{41, 9}}},
             size_case{0, std::nullopt},
             size_case{512, std::nullopt},
             size_case{9215, std::nullopt},
             size_case{737281, std::nullopt},
         }) {
        const auto g = geometry_for_size(c.bytes);
        ASSERT_EQ(g.has_value(), c.geometry.has_value()) << c.bytes;
        if (!g) continue;
        EXPECT_EQ(g->cylinders, c.geometry->first) << c.bytes;
        EXPECT_EQ(g->sectors_per_track, c.geometry->second) << c.bytes;
    }
}

// A size of 9216 × 2^31 bytes or more (a sparse file on tmpfs, say) is a
// multiple of 9216 whose cylinder count no int holds: the drive sized its table
// of cylinders from the wrapped count and the run ended in std::bad_alloc.
TEST(FloppyLayouts, CylinderCountBeyondAnIntIsNoFloppySizeRatherThanACrash)
{
    constexpr std::uint64_t cylinder = 9216;
    const auto largest = geometry_for_size(cylinder * 0x7FFFFFFF);
    ASSERT_TRUE(largest.has_value());
    EXPECT_EQ(largest->cylinders, 0x7FFFFFFF);
    EXPECT_FALSE(geometry_for_size(cylinder * 0x80000000).has_value());
    EXPECT_FALSE(geometry_for_size(cylinder * 0x100000001).has_value());
}

// The formatter finds the three layouts that a QL formats, by identification
// and cylinders, and no other.
TEST(FloppyLayouts, FormatterFindsTheQlFormats)
{
    struct find_case {
        std::string_view id;
        int cylinders;
        std::uint64_t bytes; // 0: not found
    };
    for (const find_case& c : {
             find_case{"QL5A", 80, 737280}, find_case{"QL5A", 40, 368640}, find_case{"QL5B", 80, 1474560},
             find_case{"QL5B", 40, 0}, find_case{"QL5A", 50, 0},
             find_case{"", 80, 0}, // the 2.88 MB images are addressed, not formatted
         }) {
        const floppy_layout* found = find_layout(c.id, c.cylinders);
        ASSERT_EQ(found != nullptr, c.bytes != 0) << c.id << " " << c.cylinders;
        if (found != nullptr) {
            EXPECT_EQ(found->bytes(), c.bytes) << c.id << " " << c.cylinders;
        }
    }
}

// The bounds of the geometry that opening accepts come from the header's
// 36-entry table and the largest layout that a QL formats, not from the 2.88 MB
// images, which have 36 sectors a track and 5760 sectors.
TEST(FloppyLayouts, OpeningLimitsComeFromTheQlFormats)
{
    EXPECT_EQ(max_sectors_per_track, 18);
    EXPECT_EQ(max_logical_sectors, 2880);
    const auto extra_density = geometry_for_size(2949120);
    ASSERT_TRUE(extra_density.has_value());
    EXPECT_GT(extra_density->sectors_per_track, max_sectors_per_track);
}

// Every row is found by its own size; every row that the formatter writes opens
// again with the row's geometry and an empty directory, so that a new layout
// needs nothing but its row.
TEST(FloppyLayouts, EveryRowIsFoundByItsSizeAndEveryQlFormatOpensAgain)
{
    for (const floppy_layout& layout : floppy_layouts) {
        const std::string what = std::string(layout.id) + " " + std::to_string(layout.cylinders) + "x" +
                                 std::to_string(layout.sectors_per_track);
        const auto geometry = geometry_for_size(layout.bytes());
        ASSERT_TRUE(geometry.has_value()) << what;
        EXPECT_EQ(geometry->cylinders, layout.cylinders) << what;
        EXPECT_EQ(geometry->sectors_per_track, layout.sectors_per_track) << what;
        if (!layout.is_ql_format()) continue;

        memory_drive unit(std::vector<std::uint8_t>(layout.bytes(), 0), layout_of_tracks(*geometry));
        std::ostringstream out;
        std::ostringstream err;
        const console con{.out = out, .err = err};
        volume written(unit, 0, con);
        build_empty_volume(written, layout, "ROW", 0);
        write_empty_volume(written);
        volume vol(unit, 0, con);
        open_volume(vol);
        EXPECT_EQ(out.str(), "") << what;
        EXPECT_EQ(err.str(), "") << what;
        EXPECT_EQ(vol.geometry.cylinders, layout.cylinders) << what;
        EXPECT_EQ(vol.geometry.sectors_per_track, layout.sectors_per_track) << what;
        EXPECT_EQ(vol.geometry.sectors_per_block, layout.sectors_per_block) << what;
        EXPECT_EQ(vol.geometry.sector_offset, layout.sector_offset) << what;
        EXPECT_EQ(vol.sector_table.size(), static_cast<std::size_t>(layout.sectors())) << what;
        // Its table places every sector of a cylinder once: dskport writes it.
        EXPECT_EQ(sector_table_fault(vol), "") << what;
        EXPECT_TRUE(vol.tree.entries.empty()) << what;
    }
}

} // namespace
} // namespace dskport
