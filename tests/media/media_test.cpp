// The table of media as the host layer asks it about a backing: a floppy by
// its size alone, with its tracks; a size that no medium takes, an empty
// verdict, which the host layer reports as no floppy disk size.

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

} // namespace
} // namespace dskport
