// The table of media as the host layer asks it about a backing: a container
// by its first sector, without tracks; a floppy by its size alone, with its
// tracks; a size that no medium takes, an empty verdict, which the host layer
// reports as no floppy disk size.

#include "media/media.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>

namespace dskport {
namespace {

TEST(Media, AFloppyIsToldByItsSizeAndLaidOutOnItsTracks)
{
    struct size_case {
        std::uint64_t bytes;
        std::optional<image_geometry> tracks;
    };
    std::array<std::uint8_t, sector_bytes> first{};
    first[0] = 'Q';
    first[1] = 'L';
    for (const size_case& c : {
             size_case{737280, image_geometry{80, 9}},
             size_case{1474560, image_geometry{80, 18}},
             size_case{9216 * 41, image_geometry{41, 9}},
             size_case{0, std::nullopt},
             size_case{1000, std::nullopt},
             size_case{737281, std::nullopt},
         }) {
        for (const bool device : {false, true}) {
            SCOPED_TRACE(std::to_string(c.bytes) + (device ? " bytes, a device" : " bytes, a file"));
            for (const backing_verdict& v :
                 {backing_of(c.bytes, device ? std::span<const std::uint8_t>{} : first, device),
                  floppy_backing(c.bytes, first, device)}) {
                EXPECT_EQ(v.refusal, "");
                ASSERT_EQ(v.sectors.has_value(), c.tracks.has_value());
                if (!c.tracks) continue;
                EXPECT_EQ(v.sectors->sectors, c.bytes / sector_bytes);
                ASSERT_TRUE(v.sectors->tracks.has_value());
                EXPECT_EQ(v.sectors->tracks->cylinders, c.tracks->cylinders);
                EXPECT_EQ(v.sectors->tracks->sectors_per_track, c.tracks->sectors_per_track);
            }
        }
    }
    ASSERT_FALSE(media().empty());
    EXPECT_EQ(media().back().name, "QL floppy");
}

// A container by its first sector, whatever its size, without tracks; one
// that is no whole number of sectors is refused, saying why. A device, asked
// without its first sector, is never one.
TEST(Media, AContainerIsToldByItsIdentifier)
{
    std::array<std::uint8_t, sector_bytes> first{'Q', 'L', 'W', 'A'};
    for (const std::uint64_t bytes :
         {std::uint64_t{512}, std::uint64_t{737280}, std::uint64_t{2097152}, std::uint64_t{65535} * 127 * 512}) {
        SCOPED_TRACE(bytes);
        const backing_verdict v = backing_of(bytes, first, false);
        EXPECT_EQ(v.refusal, "");
        ASSERT_TRUE(v.sectors.has_value());
        EXPECT_EQ(v.sectors->sectors, bytes / sector_bytes);
        EXPECT_FALSE(v.sectors->tracks.has_value());
    }
    const backing_verdict odd = backing_of(2097153, first, false);
    EXPECT_FALSE(odd.sectors.has_value());
    EXPECT_EQ(odd.refusal, "a QXL.WIN container of 2097153 bytes, not a whole number of 512-byte sectors");
    const backing_verdict device = backing_of(737280, {}, true);
    ASSERT_TRUE(device.sectors.has_value());
    EXPECT_TRUE(device.sectors->tracks.has_value()); // a floppy, as its size says
    first[3] = 'B';
    EXPECT_FALSE(backing_of(2097152, first, false).sectors.has_value());
    EXPECT_EQ(media().front().name, "QXL.WIN container");
}

} // namespace
} // namespace dskport
