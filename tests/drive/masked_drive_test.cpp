// The masked drive: the sectors it does not lend answer a read error and are
// recorded; its writes are refused, or lent, a sector written through it
// reading from then on.

#include "drive/masked_drive.hpp"
#include "drive/memory_drive.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace dskport {
namespace {

constexpr image_geometry geometry{2, 9};

// The index of a place on the tracks.
constexpr sector_index at(physical_address where) { return *geometry.index_of(where); }

constexpr sector_index fifth = at({.head = 0, .cylinder = 0, .sector = 6}); // index 5

TEST(MaskedDrive, WritesRefusedOrLent)
{
    std::array<std::uint8_t, sector_bytes> sector{};
    std::array<std::uint8_t, sector_bytes> data{};
    data.fill(0x42);
    for (const auto how : {masked_drive::writes::refused, masked_drive::writes::lent}) {
        memory_drive backing(std::vector<std::uint8_t>(geometry.bytes(), 0x11), layout_of_tracks(geometry));
        masked_drive view(
            backing, [](std::size_t s) { return s != 5; }, how);
        EXPECT_EQ(view.read_sector(fifth, sector), status_crc_error);
        ASSERT_EQ(view.refused().size(), 1u);
        EXPECT_EQ(view.refused()[0].sector, 5u);
        EXPECT_EQ(view.read_sector(at({0, 0, 5}), sector), status_ok);
        EXPECT_EQ(sector[0], 0x11);
        if (how == masked_drive::writes::refused) {
            EXPECT_EQ(view.write_sector(fifth, data), status_write_protected);
            EXPECT_EQ(view.write_run(at({0, 0, 1}), 9, std::vector<std::uint8_t>(9 * sector_bytes)),
                      status_write_protected);
            EXPECT_EQ(view.read_sector(fifth, sector), status_crc_error);
            EXPECT_EQ(backing.image()[5 * sector_bytes], 0x11);
        } else {
            EXPECT_EQ(view.write_sector(fifth, data), status_ok);
            EXPECT_EQ(view.read_sector(fifth, sector), status_ok);
            EXPECT_EQ(sector, data);
            EXPECT_EQ(backing.image()[5 * sector_bytes], 0x42);
            EXPECT_EQ(view.refused().size(), 1u);
            // A run of the next track's sectors, each written and read on its own.
            const masked_drive::writes lent = how;
            memory_drive other(std::vector<std::uint8_t>(geometry.bytes(), 0x11), layout_of_tracks(geometry));
            masked_drive none(
                other, [](std::size_t) { return false; }, lent);
            EXPECT_EQ(none.write_run(at({1, 0, 1}), 9, std::vector<std::uint8_t>(9 * sector_bytes, 0x33)), status_ok);
            EXPECT_EQ(none.read_sector(at({1, 0, 9}), sector), status_ok);
            EXPECT_EQ(sector[0], 0x33);
            EXPECT_EQ(none.read_sector(at({0, 0, 9}), sector), status_crc_error);
        }
    }
}

} // namespace
} // namespace dskport
