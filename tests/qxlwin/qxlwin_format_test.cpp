// Containers formatted as the system formats them: the layout for each size
// (sectors per group from the size, the map, the root after it), the header
// and the map against the ones that SMSQ/E's FORMAT wrote, and a 4 GB
// container of 65,535 groups of 127 sectors, held sparse, whose listing reads
// its map and its directories alone.

#include "qxlwin/qxlwin_fixtures.hpp"

#include "qlfs/fields.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/format_container.hpp"

#include <gtest/gtest.h>

#include <set>

namespace qltest {
namespace {

namespace q = dskport::qxlwin;

struct layout_row {
    std::uint64_t sectors;
    std::uint16_t per_group, groups, map_sectors, map_groups;
};

TEST(Layout, ForEachSize)
{
    for (const layout_row& r : std::vector<layout_row>{
             {4096, 4, 1024, 5, 2},          // 2 MiB: small.win
             {20480, 4, 5120, 21, 6},        // 10 MiB: tree.win
             {81920, 4, 20480, 81, 21},      // 40 MiB, as the real container that was measured
             {262143, 4, 65535, 257, 65},    // the last size of groups of 4
             {262144, 5, 52428, 205, 41},    // 128 MiB: 5 sectors a group (the emulator's formatter takes 8)
             {8322945, 127, 65535, 257, 3},  // 127 × 65535 sectors: the largest
             {20971520, 127, 65535, 257, 3}, // 10 GiB: cut to the largest
             {8, 4, 2, 1, 1},                // a map group and the root
         }) {
        SCOPED_TRACE(r.sectors);
        const auto l = q::layout_for(r.sectors);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->sectors_per_group, r.per_group);
        EXPECT_EQ(l->groups, r.groups);
        EXPECT_EQ(l->map_sectors, r.map_sectors);
        EXPECT_EQ(l->map_groups, r.map_groups);
        EXPECT_LE(l->sectors(), r.sectors);
    }
    EXPECT_FALSE(q::layout_for(4));
    EXPECT_FALSE(q::layout_for(0));
}

// FORMAT "win1_2_SMALL" made small.win: its first groups, the header but
// for the update count and what the files since took, are the formatter's.
TEST(Format, AsSmsqeFormatsTwoMegabytes)
{
    auto device = formatted_container(4096, "SMALL");
    const q::container c = q::open_container(*device);
    const win_fixture& f = load_win_fixture("small");
    q::header written = q::read_header(f.image);
    q::header made = c.head;
    EXPECT_EQ(made.update_count, 0x12340000U);
    EXPECT_EQ(made.free_groups, 1021);
    EXPECT_EQ(made.first_free, 3);
    EXPECT_EQ(made.root_length, 64U);
    written.update_count = made.update_count;
    written.free_groups = made.free_groups;
    written.first_free = made.first_free;
    written.root_length = made.root_length;
    EXPECT_EQ(made, written);
    // The map's two groups chained, the root alone.
    EXPECT_EQ(q::map_word(c, 0), 1);
    EXPECT_EQ(q::map_word(c, 1), 0);
    EXPECT_EQ(q::map_word(c, 2), 0);
    const q::chain free = q::follow_chain(c, c.head.first_free);
    ASSERT_EQ(free.groups.size(), 1021U);
    EXPECT_EQ(free.groups.front(), 3);
    EXPECT_EQ(free.groups.back(), 1023);
    EXPECT_TRUE(std::is_sorted(free.groups.begin(), free.groups.end()));
    EXPECT_EQ(findings_of(c), "");
    EXPECT_TRUE(q::tree(c).empty());
    // The medium name: its length, then spaces.
    EXPECT_EQ(text_of(std::span(c.head.medium_name)), "SMALL               ");
}

TEST(Format, ANameOfMoreThanTwentyIsRefused)
{
    const std::string name(21, 'N');
    EXPECT_THROW((void)q::format_container(*q::layout_for(4096),
                                           std::span(reinterpret_cast<const std::uint8_t*>(name.data()), name.size()),
                                           0),
                 dskport::failure);
}

// 65,535 groups of 127 sectors (4.26 GB), 1,000 files in ten directories.
TEST(Format, AFourGigabyteContainerListsFromItsMapAndDirectories)
{
    auto device = formatted_container(std::uint64_t{127} * 65535);
    q::container c = q::open_container(*device);
    ASSERT_EQ(c.head.groups, 65535);
    ASSERT_EQ(c.head.sectors_per_group, 127);
    for (int d = 0; d < 10; ++d) q::apply(q::make_directory(c, "dir" + std::to_string(d)), *device);
    for (int k = 0; k < 1000; ++k)
        q::apply(q::create_file(c, "dir" + std::to_string(k % 10) + "_file" + std::to_string(k),
                                std::vector<std::uint8_t>(static_cast<std::size_t>(100 + k), 7), {}, 0),
                 *device);
    device->log_reads = true;
    const q::container opened = q::open_container(*device);
    const std::vector<q::tree_entry> listed = q::tree(opened);
    EXPECT_EQ(listed.size(), 1010U);
    std::uint64_t directory_sectors = 0;
    for (const q::directory& d : opened.directories) directory_sectors += d.bytes.size() / 512;
    // The header sector, the map's 257 and each directory's sectors below its length.
    EXPECT_EQ(device->read_log.size(), 1 + 257 + directory_sectors);
    EXPECT_EQ(directory_sectors, 2 + 10 * 13); // the root: 704 bytes; each directory 6464
    EXPECT_EQ(opened.map.size(), 257U * 512);
    EXPECT_EQ(findings_of(opened), "");
}

} // namespace
} // namespace qltest
