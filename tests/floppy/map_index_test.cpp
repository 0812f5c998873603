// The map index: a file's blocks in block-within-file order (a block named
// twice in map order), block 0, the free blocks, whether a file owns any; and
// the index kept in step by the volume's entry setters, through every stride,
// the overlapping ones of blocks of 1 and 2 sectors included, against an index
// made anew.

#include "drive/memory_drive.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/map_index.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/volume.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <vector>

namespace dskport {
namespace {

// A map of sectors_per_cylinder × cylinders / sectors_per_block blocks.
map_buffer map_of(std::uint16_t per_cylinder, std::uint16_t cylinders, std::uint16_t per_block)
{
    map_buffer map{};
    set_header_word(map, format::sectors_per_cylinder, per_cylinder);
    set_header_word(map, format::cylinders, cylinders);
    set_header_word(map, format::sectors_per_block, per_block);
    return map;
}

void put_entry(map_buffer& map, std::uint16_t block, std::span<const std::uint8_t, format::map_entry_bytes> bytes)
{
    std::copy(bytes.begin(), bytes.end(), map.begin() + map_entry_offset(block, format::usual_sectors_per_block));
}

// Twelve blocks: file 5 with its blocks out of order and block 0 named twice,
// file 9 without a block 0, the free entries of FORMAT (FD F0 00) and of a QL's
// removal (FD 50 07), a bad block, and an entry FF FF FF, which is not free.
map_index twelve_blocks()
{
    constexpr std::uint8_t entries[][format::map_entry_bytes] = {
        {0xF8, 0x00, 0x00}, {0x00, 0x00, 0x00}, {0x00, 0x50, 0x02}, {0x00, 0x50, 0x00},
        {0x00, 0x50, 0x01}, {0x00, 0x50, 0x00}, {0xFD, 0xF0, 0x00}, {0xFD, 0x50, 0x07},
        {0xFF, 0xFF, 0xFF}, {0x00, 0x90, 0x01}, {0xFE, 0xF0, 0x00}, {0xFD, 0xF0, 0x00},
    };
    map_buffer map = map_of(18, 2, 3);
    for (std::uint16_t b = 0; b < std::size(entries); ++b) put_entry(map, b, entries[b]);
    return map_index(map, format::usual_sectors_per_block);
}

std::vector<file_block> as_vector(std::span<const file_block> blocks) { return {blocks.begin(), blocks.end()}; }

TEST(MapIndex, FileBlocksInBlockWithinFileOrderAndABlockNamedTwiceInMapOrder)
{
    const map_index index = twelve_blocks();
    EXPECT_EQ(as_vector(index.blocks_of(5)), (std::vector<file_block>{{5, 0, 3}, {5, 0, 5}, {5, 1, 4}, {5, 2, 2}}));
    EXPECT_EQ(as_vector(index.blocks_of(9)), (std::vector<file_block>{{9, 1, 9}}));
    EXPECT_EQ(as_vector(index.blocks_of(format::FN_MAP)), (std::vector<file_block>{{format::FN_MAP, 0, 0}}));
    EXPECT_EQ(as_vector(index.blocks_of(0xFD5)), (std::vector<file_block>{{0xFD5, 7, 7}}));
    EXPECT_EQ(as_vector(index.blocks_of(format::FN_UNUSED)),
              (std::vector<file_block>{{format::FN_UNUSED, 0, 6}, {format::FN_UNUSED, 0, 11}}));
    EXPECT_TRUE(index.owns_blocks(5));
    EXPECT_FALSE(index.owns_blocks(6));
    // No entry holds a number outside 12 bits.
    EXPECT_TRUE(index.blocks_of(-1).empty());
    EXPECT_TRUE(index.blocks_of(4096).empty());
    EXPECT_TRUE(index.blocks_of(5 + 4096).empty());
}

TEST(MapIndex, EachBlocksOwnerAndPosition)
{
    const map_index index = twelve_blocks();
    EXPECT_EQ(index.owner(2), (map_entry{.file = 5, .position = 2, .first_byte = 0x00}));
    EXPECT_EQ(index.owner(7), (map_entry{.file = 0xFD5, .position = 7, .first_byte = 0xFD}));
    EXPECT_EQ(index.owner(8), (map_entry{.file = 0xFFF, .position = 0xFFF, .first_byte = 0xFF}));
}

TEST(MapIndex, BlockZeroIsTheFirstInMapOrderAndNoFreeNumberHasOne)
{
    const map_index index = twelve_blocks();
    EXPECT_EQ(index.block_0_of(5), 3);
    EXPECT_EQ(index.block_0_of(9), no_block);
    EXPECT_EQ(index.block_0_of(6), no_block);
    EXPECT_EQ(index.block_0_of(format::FN_MAP), 0);
    EXPECT_EQ(index.block_0_of(format::FN_UNUSED), no_block);
    EXPECT_EQ(index.block_0_of(-1), no_block);
}

TEST(MapIndex, FreeBlocksAreThoseWhoseEntryStartsWith0xFD)
{
    const map_index index = twelve_blocks();
    EXPECT_EQ(index.first_free_block(0), 6);
    EXPECT_EQ(index.first_free_block(1), 6);
    EXPECT_EQ(index.first_free_block(7), 7);
    EXPECT_EQ(index.first_free_block(8), 11);
    EXPECT_EQ(index.first_free_block(12), no_block);
    EXPECT_EQ(index.count_free_blocks(1), 3u);
    EXPECT_EQ(index.count_free_blocks(7), 2u);
    EXPECT_EQ(index.count_free_blocks(12), 0u);
}

TEST(MapIndex, AFreeBlock0IsListedButNotCountedFromBlock1)
{
    map_buffer map = map_of(18, 2, 3);
    for (std::uint16_t b = 0; b < 12; ++b) put_entry(map, b, format::freed_entry);
    const map_index index(map, format::usual_sectors_per_block);
    EXPECT_EQ(index.first_free_block(0), 0);
    EXPECT_EQ(index.count_free_blocks(0), 12u);
    EXPECT_EQ(index.count_free_blocks(1), 11u);
}

TEST(MapIndex, AMapWithoutBlocksIndexesNothing)
{
    const map_index index(map_of(18, 2, 0), format::usual_sectors_per_block);
    EXPECT_EQ(index.first_free_block(0), no_block);
    EXPECT_EQ(index.count_free_blocks(0), 0u);
    EXPECT_TRUE(index.blocks_of(0).empty());
}

// The volume's setters at each stride: with 1 or 2 sectors a block the 3-byte
// entries overlap, and one entry set changes its neighbours' too.
class EntrySetters : public testing::TestWithParam<int> {};

TEST_P(EntrySetters, KeepTheIndexAsAnIndexMadeAnew)
{
    const int per_block = GetParam();
    memory_drive unit = memory_floppy(std::vector<std::uint8_t>{});
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    volume vol(unit, 0, con);
    vol.geometry.sectors_per_block = static_cast<std::int16_t>(per_block);
    const std::uint16_t cylinders = per_block < 3 ? 40 : 80;
    const map_buffer header = map_of(18, cylinders, static_cast<std::uint16_t>(per_block));
    const std::uint16_t blocks = total_blocks(header);
    const std::vector<std::uint8_t> noise =
        qltest::xorshift_bytes(0x1DE7u + static_cast<std::uint32_t>(per_block), format::map_buffer_bytes);
    std::copy(noise.begin(), noise.end(), vol.map.begin());
    std::copy_n(header.begin(), format::block_map, vol.map.begin());
    const auto fresh = [&] { return map_index(vol.map, per_block); };

    // Changes before the index's first use are read when it is made.
    vol.set_map_entry(1, 7, 3);
    vol.free_map_entry(2);
    ASSERT_TRUE(vol.index() == fresh());

    std::uint32_t x = 0x9E3779B9u;
    const auto next = [&] {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        return x;
    };
    for (int i = 0; i < 2000; ++i) {
        const auto b = static_cast<std::uint16_t>(next() % blocks);
        // Few file numbers, so that files gather blocks and move between them.
        const auto file = static_cast<std::uint16_t>(next() % 4 == 0 ? format::FN_UNUSED : next() % 8);
        const auto position = static_cast<std::uint16_t>(next() % 6);
        const bool freed = next() % 3 == 0;
        if (freed)
            vol.free_map_entry(b);
        else
            vol.set_map_entry(b, file, position);
        const map_entry now = vol.owner_of(b);
        ASSERT_EQ(now.file, freed ? format::FN_UNUSED : file) << "change " << i;
        ASSERT_EQ(now.position, freed ? 0 : position) << "change " << i;
        ASSERT_TRUE(vol.index() == fresh()) << "change " << i << ", block " << b;
        // Whether a file owns blocks is counted apart from its sorted blocks.
        for (const std::int32_t f : {0, 1, 5, 7, 8, static_cast<int>(format::FN_UNUSED)})
            ASSERT_EQ(vol.index().owns_blocks(f), !vol.index().blocks_of(f).empty())
                << "change " << i << ", file " << f;
    }
}

// The import stores the working cylinders back into the header; where they
// differ from what block 0 said, the map has another length from then on.
TEST(VolumeIndex, IsMadeAnewWhenTheHeaderGivesTheMapAnotherLength)
{
    memory_drive unit = memory_floppy(std::vector<std::uint8_t>{});
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    volume vol(unit, 0, con);
    vol.geometry.sectors_per_block = 3;
    vol.map = map_of(18, 40, 3);
    for (std::uint16_t b = 0; b < 480; ++b) vol.free_map_entry(b);
    ASSERT_EQ(vol.index().count_free_blocks(0), 240u);
    set_header_word(vol.map, format::cylinders, 80);
    EXPECT_EQ(vol.index().blocks(), 480u);
    EXPECT_EQ(vol.index().count_free_blocks(0), 480u);
}

INSTANTIATE_TEST_SUITE_P(Strides, EntrySetters, testing::Values(1, 2, 3, 4, 12));

} // namespace
} // namespace dskport
