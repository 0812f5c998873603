// The integers of the map block: the big-endian field helpers, map entries with
// their free and erased marks, and the block count of the volume header.

#include "floppy/format.hpp"
#include "floppy/map_block.hpp"
#include "qlfs/fields.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

// Each helper writes only its own bytes: the field sits at offset 1 of a buffer
// filled with 0xAA.
TEST(Fields, BigEndianWordsAndLongs)
{
    struct long_case {
        std::uint32_t value;
        bytes stored;
    };
    for (const long_case& c : {long_case{70000, {0xAA, 0x00, 0x01, 0x11, 0x70, 0xAA}},
                               long_case{0x80000000, {0xAA, 0x80, 0x00, 0x00, 0x00, 0xAA}},
                               long_case{0xFFFFFFFF, {0xAA, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA}},
                               long_case{0x12345678, {0xAA, 0x12, 0x34, 0x56, 0x78, 0xAA}}}) {
        bytes buffer(6, 0xAA);
        put_be32(std::span(buffer).subspan(1), c.value);
        EXPECT_EQ(buffer, c.stored) << c.value;
        EXPECT_EQ(get_be32(std::span(buffer).subspan(1)), c.value);
    }

    struct word_case {
        std::uint16_t value;
        bytes stored;
    };
    for (const word_case& c : {word_case{0x1234, {0xAA, 0x12, 0x34, 0xAA}}, word_case{65534, {0xAA, 0xFF, 0xFE, 0xAA}},
                               word_case{0x0080, {0xAA, 0x00, 0x80, 0xAA}}}) {
        bytes buffer(4, 0xAA);
        put_be16(std::span(buffer).subspan(1), c.value);
        EXPECT_EQ(buffer, c.stored) << c.value;
        EXPECT_EQ(get_be16(std::span(buffer).subspan(1)), c.value);
    }
}

TEST(MapEntry, DecodesFileBlockAndMarks)
{
    struct entry_case {
        std::array<std::uint8_t, 3> raw;
        std::uint16_t file;
        std::uint16_t position;
        bool free;
        bool erased;
    };
    for (const entry_case& c : {
             entry_case{{0x12, 0x34, 0x56}, 0x123, 0x456, false, false},
             entry_case{{0xFD, 0xF0, 0x00}, format::FN_UNUSED, 0, true, true}, // as freed
             entry_case{{0xFF, 0xFF, 0xFF}, format::FN_NOT_EXISTENT, 0xFFF, false, true},
             entry_case{{0xFD, 0x50, 0x07}, 0xFD5, 7, true, true}, // first byte FD: free
             entry_case{{0xF8, 0x00, 0x01}, format::FN_MAP, 1, false, false},
             entry_case{{0xFE, 0xF0, 0x00}, format::FN_BAD, 0, false, false},
             entry_case{{0x00, 0x00, 0x00}, format::FN_DIRECTORY, 0, false, false},
         }) {
        const map_entry e = decode_map_entry(c.raw);
        EXPECT_EQ(e.file, c.file) << std::hex << c.file;
        EXPECT_EQ(e.position, c.position) << std::hex << c.file;
        EXPECT_EQ(is_free_block(e), c.free) << std::hex << c.file;
        EXPECT_EQ(is_erased(e), c.erased) << std::hex << c.file;

        std::array<std::uint8_t, 3> encoded{};
        encode_map_entry(encoded, c.file, c.position);
        EXPECT_EQ(encoded, c.raw) << std::hex << c.file;
    }
}

// total_blocks = (sectors per cylinder × cylinders, cut to 16 bits) / sectors
// per block, unsigned.
TEST(MapBlock, TotalBlocksFromTheHeaderWords)
{
    struct count_case {
        std::uint16_t per_cylinder;
        std::uint16_t cylinders;
        std::uint16_t per_block;
        std::uint16_t blocks;
    };
    for (const count_case& c : {
             count_case{18, 80, 3, 480}, count_case{36, 80, 3, 960}, count_case{18, 40, 3, 240},
             count_case{18, 80, 1, 1440}, count_case{0xFFFF, 1, 3, 21845}, // unsigned: a signed -1 / 3 would give 0
             count_case{0x8000, 2, 1, 0},                                  // the product wraps to 0
             count_case{18, 80, 0, 0},                                     // a damaged header must not divide by 0
         }) {
        map_buffer map{};
        set_header_word(map, format::sectors_per_cylinder, c.per_cylinder);
        set_header_word(map, format::cylinders, c.cylinders);
        set_header_word(map, format::sectors_per_block, c.per_block);
        EXPECT_EQ(total_blocks(map), c.blocks) << c.per_cylinder << " x " << c.cylinders << " / " << c.per_block;
    }
}

// On a 720K disk the last of the 480 entries ends exactly at the end of block 0.
TEST(MapBlock, DoubleDensityMapFillsBlockZero)
{
    EXPECT_EQ(map_entry_offset(479, 3) + format::map_entry_bytes, 1536U);
    EXPECT_EQ(map_entry_offset(0, 3), 96U);
    EXPECT_EQ(map_entry_offset(2, 12), 96U + 24U);
}

} // namespace
} // namespace dskport
