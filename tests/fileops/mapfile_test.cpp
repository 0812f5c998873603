// GNU ddrescue's mapfile: the example of ddrescue's own manual read as it
// means, numbers in each of C++'s notations, comments where they may stand,
// every phase of the status line, the refusals, the text that dskport-rescue
// writes read back, and each sector's status where a block cuts it or leaves
// a part of it out.

#include "fileops/mapfile.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

using bs = block_status;

// ddrescue's manual, "Mapfile structure".
constexpr const char* manual_example = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                                       "# Command line: ddrescue -d -c18 /dev/fd0 fdimage mapfile\n"
                                       "# Start time:   2015-07-21 09:37:44\n"
                                       "# Current time: 2015-07-21 09:38:19\n"
                                       "# Copying non-tried blocks... Pass 1 (forwards)\n"
                                       "# current_pos  current_status  current_pass\n"
                                       "0x00120000     ?               1\n"
                                       "#      pos        size  status\n"
                                       "0x00000000  0x00117000  +\n"
                                       "0x00117000  0x00000200  -\n"
                                       "0x00117200  0x00001000  /\n"
                                       "0x00118200  0x00007E00  *\n"
                                       "0x00120000  0x00048000  ?\n";

TEST(Mapfile, ReadsTheManualsExample)
{
    const mapfile_reading read = read_mapfile(manual_example);
    // The map is an optional that stays empty on a refusal, so the test must end here before it is
    // dereferenced. The problem text then says which line was refused.
    ASSERT_TRUE(read.map) << read.problem;
    EXPECT_EQ(read.map->current_pos, 0x120000u);
    EXPECT_EQ(read.map->current_status, '?');
    EXPECT_EQ(read.map->current_pass, 1);
    // Each block begins where the one before it ends: 0x117000 + 0x200 is 0x117200, and so on up
    // to 0x120000 + 0x48000 = 0x168000, or 1474560 bytes. The five rows also cover the five status
    // characters once each.
    EXPECT_EQ(read.map->blocks, (std::vector<mapfile_block>{{0, 0x117000, bs::finished},
                                                            {0x117000, 0x200, bs::bad_sector},
                                                            {0x117200, 0x1000, bs::non_scraped},
                                                            {0x118200, 0x7E00, bs::non_trimmed},
                                                            {0x120000, 0x48000, bs::non_tried}}));
}

TEST(Mapfile, TakesEveryNotationAndCommentAndAnOldStatusLine)
{
    // A # opens a comment only at the start of a line or after white space. In the last line it
    // touches the status, so the third field is no longer a single status character and the line
    // is refused.
    const mapfile_reading read = read_mapfile("\n   # indented comment\n"
                                              "1024 -\t # no pass: ddrescue before 1.20\n"
                                              "0 01000 +   # octal 512\n"
                                              "0X200\t512 *\r\n"
                                              "1024 0x1 ?#not a comment without a space before it\n");
    // The lines before the bad one were well formed, yet no partial map is returned. The number 6
    // shows that blank lines and comment lines are counted.
    EXPECT_FALSE(read.map);
    EXPECT_EQ(read.problem, "line 6: not a position, a size and a status");
    // The same text without the faulty tail. 01000 is octal and 0X200 hexadecimal, both 512, so
    // the blocks run from 0 to 512, to 1024 and to 1025 without a gap. Tabs and a carriage return
    // before the line feed count as white space.
    const mapfile_reading good = read_mapfile("\n   # indented comment\n"
                                              "1024 -\t # no pass: ddrescue before 1.20\n"
                                              "0 01000 +   # octal 512\n"
                                              "0X200\t512 *\r\n"
                                              "1024 0x1 ?\n");
    ASSERT_TRUE(good.map) << good.problem;
    EXPECT_EQ(good.map->current_pos, 1024u);
    EXPECT_EQ(good.map->current_status, '-');
    // The status line gave no pass, and the reader fills in 1.
    EXPECT_EQ(good.map->current_pass, 1);
    EXPECT_EQ(good.map->blocks, (std::vector<mapfile_block>{
                                    {0, 512, bs::finished}, {512, 512, bs::non_trimmed}, {1024, 1, bs::non_tried}}));
}

TEST(Mapfile, RefusesWhatIsNoMapfile)
{
    struct refusal {
        const char* text;
        const char* problem;
    };
    // Each text has one flaw, and its message pins which check caught it. The pass must be a plain
    // decimal of at least 1, so both 0 and 0x2 fail. 09 fails because a leading zero means octal,
    // which has no digit 9. A second block at 513 leaves a gap and one at 0 overlaps.
    // 0xFFFFFFFFFFFFFFFF is still a 64-bit position, but adding 2 overflows, whereas
    // 0x10000000000000000 does not fit at all and is no number. The last row shows that a comment
    // starting with "read alone:" is parsed and not skipped.
    const std::vector<refusal> cases{
        {"", "no status line"},
        {"# only a comment\n", "no status line"},
        {"0 x 1\n", "line 1: the status line is not a position, a phase and a pass"},
        {"0 ? 0\n", "line 1: the status line is not a position, a phase and a pass"},
        {"0 ? 0x2\n", "line 1: the status line is not a position, a phase and a pass"},
        {"0 ? 1 2\n", "line 1: the status line is not a position, a phase and a pass"},
        {"09 ? 1\n", "line 1: the status line is not a position, a phase and a pass"},
        {"0 + 1\n0 512\n", "line 2: not a position, a size and a status"},
        {"0 + 1\n0 512 F\n", "line 2: not a position, a size and a status"},
        {"0 + 1\n0 0 +\n", "line 2: a block of no bytes"},
        {"0 + 1\n0 512 +\n513 512 +\n", "line 3: the block does not begin where the one before it ends"},
        {"0 + 1\n0 512 +\n0 512 +\n", "line 3: the block does not begin where the one before it ends"},
        {"0 + 1\n0xFFFFFFFFFFFFFFFF 2 +\n", "line 2: a block past the last byte"},
        {"0 + 1\n0x10000000000000000 2 +\n", "line 2: not a position, a size and a status"},
        {"0 + 1\n# read alone: 0x200\n", "line 2: a count of reads alone that is not a position and a number"},
    };
    for (const refusal& c : cases) {
        const mapfile_reading read = read_mapfile(c.text);
        EXPECT_FALSE(read.map) << c.text;
        EXPECT_EQ(read.problem, c.problem) << c.text;
    }
}

TEST(Mapfile, WrittenTextReadsBackTheSame)
{
    // The blocks must join up, or the reader would refuse the text: 0x2400 + 0x200 is 0x2600, and
    // 0x2600 + 0xB1A00 is 0xB4000, or 737280 bytes. The count belongs to the bad sector at 0x2400,
    // with 3 as its number of reads alone.
    const mapfile map{
        .current_pos = 0x2400,
        .current_status = '-',
        .current_pass = 2,
        .blocks = {{0, 0x2400, bs::finished}, {0x2400, 0x200, bs::bad_sector}, {0x2600, 0xB1A00, bs::non_tried}},
        .counts = {{0x2400, 3}}};
    const std::vector<std::string> heading{"Mapfile. Created by dskport-rescue version 1.0.0", "Finished"};
    const std::string text = mapfile_text(map, heading);
    // The exact text is compared because a round trip alone would not notice a change made to
    // writer and reader alike. Positions and sizes are padded to eight hexadecimal digits, and the
    // count stays decimal. The counts go into a comment line, so that a reader which skips
    // comments still finds an ordinary mapfile.
    EXPECT_EQ(text, "# Mapfile. Created by dskport-rescue version 1.0.0\n"
                    "# Finished\n"
                    "# current_pos  current_status  current_pass\n"
                    "0x00002400     -               2\n"
                    "#      pos        size  status\n"
                    "0x00000000  0x00002400  +\n"
                    "0x00002400  0x00000200  -\n"
                    "0x00002600  0x000B1A00  ?\n"
                    "# read alone: 0x00002400 3\n");
    // The heading is not compared afterwards: it is handed to mapfile_text beside the map and is
    // not one of the map's fields.
    const mapfile_reading read = read_mapfile(text);
    ASSERT_TRUE(read.map) << read.problem;
    EXPECT_EQ(read.map->current_pos, map.current_pos);
    EXPECT_EQ(read.map->current_status, map.current_status);
    EXPECT_EQ(read.map->current_pass, map.current_pass);
    EXPECT_EQ(read.map->blocks, map.blocks);
    EXPECT_EQ(read.map->counts, map.counts);
}

// A sector that a block boundary cuts takes its least done part; a part that
// no block covers was never tried, so that a sector is finished only when
// finished blocks cover all of it.
TEST(Mapfile, EachSectorTakesItsLeastDonePart)
{
    struct sectors_case {
        const char* text;
        std::vector<block_status> statuses;
    };
    const std::vector<sectors_case> cases{
        {"0 + 1\n"
         "0 1100 +\n"    // sectors 0, 1 and part of 2
         "1100 100 -\n"  // the rest of 2, part of 3
         "1200 400 +\n"  // the rest of 3
         "1600 1024 /\n" // part of 3, 4, part of 5
         "2624 1 ?\n",   // part of 5
         {bs::finished, bs::finished, bs::bad_sector, bs::non_scraped, bs::non_scraped, bs::non_tried, bs::non_tried}},
        // Blocks that begin after the first byte of sector 0 and end before
        // the last byte of sector 3: the parts of 0 and 3 that they leave out
        // were never read.
        {"0 + 1\n"
         "0x100 0x500 +\n"  // the second half of sector 0, 1 and 2
         "0x600 0x100 +\n", // the first half of sector 3
         {bs::non_tried, bs::finished, bs::finished, bs::non_tried, bs::non_tried}},
    };
    for (const sectors_case& c : cases) {
        const mapfile_reading read = read_mapfile(c.text);
        ASSERT_TRUE(read.map) << read.problem;
        EXPECT_EQ(sector_statuses(*read.map, c.statuses.size()), c.statuses) << c.text;
    }
}

// Every phase of ddrescue's status line is read: copying, trimming,
// scraping, retrying, filling, generating and finished.
TEST(Mapfile, ReadsEveryPhaseOfTheStatusLine)
{
    for (const char phase : std::string_view("?*/-FG+")) {
        const mapfile_reading read = read_mapfile(std::string("0x200 ") + phase + " 2\n0 0x400 +\n");
        ASSERT_TRUE(read.map) << phase << ": " << read.problem;
        EXPECT_EQ(read.map->current_status, phase);
        EXPECT_EQ(read.map->current_pass, 2);
    }
}

TEST(Mapfile, SectorsMakeBlocksOfOneStatusEach)
{
    // Only neighbours with the same status are merged. Sectors 0 and 1 become one block of 1024
    // bytes, but sector 3, also finished, stays apart because the bad sector 2 lies between them.
    const std::vector<block_status> s{bs::finished, bs::finished,  bs::bad_sector,
                                      bs::finished, bs::non_tried, bs::non_tried};
    EXPECT_EQ(blocks_of_sectors(s), (std::vector<mapfile_block>{{0, 1024, bs::finished},
                                                                {1024, 512, bs::bad_sector},
                                                                {1536, 512, bs::finished},
                                                                {2048, 1024, bs::non_tried}}));
    // No sectors give no blocks, rather than one block of size 0, which read_mapfile would refuse.
    EXPECT_TRUE(blocks_of_sectors({}).empty());
}

} // namespace
} // namespace dskport
