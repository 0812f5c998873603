// Greaseweazle's fill for a sector that it could not read: a drive on an
// image file answers a read of such a sector with a read error, alone and in
// a run, and passes every other sector, and every write, on as it is.

#include "drive/geometry_of_720k.hpp"
#include "drive/host_drive.hpp"
#include "drive/unread_fill.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dskport {
namespace {

using sector = std::array<std::uint8_t, sector_bytes>;

sector fill()
{
    sector s{};
    for (std::size_t i = 0; i < sector_bytes; ++i)
        s[i] = static_cast<std::uint8_t>(unread_fill_pattern[i % unread_fill_pattern.size()]);
    return s;
}

TEST(UnreadFill, OnlyTheWholeFillIsIt)
{
    EXPECT_TRUE(holds_unread_fill(fill()));
    EXPECT_FALSE(holds_unread_fill(sector{}));
    for (const std::size_t at : {std::size_t{0}, std::size_t{15}, std::size_t{256}, sector_bytes - 1}) {
        sector s = fill();
        s[at] ^= 0x20;
        EXPECT_FALSE(holds_unread_fill(s)) << "byte " << at << " changed";
    }
    // The pattern a byte on: another fill, not Greaseweazle's.
    sector shifted{};
    for (std::size_t i = 0; i < sector_bytes; ++i)
        shifted[i] = static_cast<std::uint8_t>(unread_fill_pattern[(i + 1) % unread_fill_pattern.size()]);
    EXPECT_FALSE(holds_unread_fill(shifted));
}

TEST(UnreadFill, ImageFileAnswersItsSectorsWithAReadError)
{
    const qltest::temp_dir dir;
    const std::filesystem::path path = dir.path() / "disk.img";
    std::vector<std::uint8_t> image(geometry_of_720k.bytes(), 0x5A);
    // Sector 3 of head 1, cylinder 2: index (2 * 2 + 1) * 9 + 2.
    const std::size_t bad = 47;
    const sector f = fill();
    std::copy(f.begin(), f.end(), image.begin() + static_cast<std::ptrdiff_t>(bad * sector_bytes));
    qltest::write_file(path, image);

    host_path opened = open_host_path(path.string(), true, eighty_cylinders_of_9);
    ASSERT_TRUE(opened.unit) << opened.problem;
    drive& unit = *opened.unit;
    sector s{};
    EXPECT_EQ(unit.read_sector(at_720k({1, 2, 3}), s), status_crc_error);
    EXPECT_EQ(unit.read_sector(at_720k({1, 2, 2}), s), status_ok);
    EXPECT_EQ(s[0], 0x5A);
    EXPECT_EQ(unit.read_sector(at_720k({1, 2, 4}), s), status_ok);

    std::vector<std::uint8_t> run(18 * sector_bytes);
    EXPECT_EQ(unit.read_run(at_720k({0, 2, 1}), 18, run), status_crc_error);
    EXPECT_EQ(unit.read_run(at_720k({0, 2, 1}), 9, run), status_ok);
    EXPECT_EQ(unit.read_run(at_720k({1, 2, 4}), 6, run), status_ok);

    // Written over, the sector holds data again; the fill written, it reads as unread.
    sector data{};
    data.fill(0x11);
    EXPECT_EQ(unit.write_sector(at_720k({1, 2, 3}), data), status_ok);
    EXPECT_EQ(unit.read_sector(at_720k({1, 2, 3}), s), status_ok);
    EXPECT_EQ(s, data);
    EXPECT_EQ(unit.write_sector(at_720k({0, 5, 1}), f), status_ok);
    EXPECT_EQ(unit.flush(), status_ok);
    EXPECT_EQ(unit.read_sector(at_720k({0, 5, 1}), s), status_crc_error);
}

} // namespace
} // namespace dskport
