// The picture of the damage, cell by cell, on the level-2 disk that SMSQ/E
// wrote (tests/fixtures/qlos-l2, whose manifest.json lists each file's
// blocks): what each sector is shown as, from its status in the mapfile and
// what the map gives it, what each cell's title names, the legend's counts, a
// disk whose header could not be read, and text that XML must not take as it
// stands. (The picture drawn by the programs and rendered: e2e/picture_test.)

#include "fileops/damage_picture.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dskport {
namespace {

using qltest::ql_image;

ql_image l2_disk() { return ql_image::load(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"); }

// The image's sector that holds sector k of disk block `block`, by the test
// kit's own reading of the format.
std::size_t sector_of(const ql_image& image, int block, int k)
{
    const qltest::geometry& g = image.geom();
    return qltest::linear_sector(g, qltest::logical_to_physical(g, block * g.sectors_per_block + k));
}

// The picture of `image` with these statuses, drawn as a rescue draws it:
// over a view of the disk that lends only the sectors marked read.
struct drawn {
    drawn(const ql_image& image, std::vector<block_status> s)
        : geometry{image.geom().cylinders, image.geom().sectors_per_track}, statuses(std::move(s)),
          floppy(memory_floppy(image.bytes()))
    {
        read = open_as_read(
            floppy, geometry, [this](std::size_t i) { return statuses[i] == block_status::finished; }, quiet);
        svg = damage_picture(geometry, statuses, read);
        shown = sectors_shown(geometry, statuses, read);
    }

    // How a title names image sector s.
    std::string place(std::size_t s) const
    {
        const physical_address where = geometry.address_of(s);
        return "cylinder " + std::to_string(where.cylinder) + " side " + std::to_string(where.head) + " sector " +
               std::to_string(where.sector);
    }
    // The title of the cell of image sector s, and the class that colours it.
    std::string title(std::size_t s) const
    {
        const std::size_t at = svg.find("<title>" + place(s) + ": ");
        if (at == std::string::npos) return "no cell";
        const std::size_t from = at + std::string_view("<title>").size();
        return svg.substr(from, svg.find("</title>", from) - from);
    }
    std::string cell_class(std::size_t s) const
    {
        const std::size_t title_at = svg.find("<title>" + title(s) + "</title>");
        const std::size_t class_at = svg.rfind("class=\"", title_at) + std::string_view("class=\"").size();
        return svg.substr(class_at, svg.find('"', class_at) - class_at);
    }
    // The count that the legend gives beside the name of a colour.
    std::string legend_count(const std::string& name) const
    {
        const std::size_t at = svg.find(">" + name + "</text><text ");
        const std::size_t from = svg.find('>', at + name.size() + 8) + 1;
        return svg.substr(from, svg.find('<', from) - from);
    }

    image_geometry geometry;
    std::vector<block_status> statuses;
    memory_drive floppy;
    discarding_stream quiet_stream;
    const console quiet{.out = quiet_stream, .err = quiet_stream};
    read_volume read;
    std::string svg;
    std::vector<sector_shown> shown;
};

struct cell_case {
    int block;
    int k;
    block_status status; // of that sector in the mapfile; every other one is read
    sector_shown shown;
    const char* css_class;
    std::string owner; // the title after "STATUS; "
};

TEST(DamagePicture, EachCellByItsStatusAndOwner)
{
    const ql_image image = l2_disk();
    const std::vector<cell_case> cells{
        {0, 0, block_status::finished, sector_shown::rescued, "rescued", "disk block 0 sector 0, block 0 of the map"},
        {1, 2, block_status::finished, sector_shown::rescued, "rescued",
         "disk block 1 sector 2, block 0 of the directory"},
        {6, 2, block_status::bad_sector, sector_shown::bad, "bad",
         "disk block 6 sector 2, block 0 of file 1: readme_txt"},
        {14, 1, block_status::non_trimmed, sector_shown::unread, "unread",
         "disk block 14 sector 1, block 1 of file 2061: games_chess_exe"},
        {17, 0, block_status::non_scraped, sector_shown::unread, "unread",
         "disk block 17 sector 0, block 0 of file 2065: games_arcade_pacman_exe"},
        {11, 0, block_status::finished, sector_shown::rescued, "rescued",
         "disk block 11 sector 0, block 0 of directory 2: games"},
        // A sector of the docs directory's block not read: only the entries
        // it held are not known (docs_a_txt's is in the sector before it).
        {48, 1, block_status::non_tried, sector_shown::not_tried, "not-tried",
         "disk block 48 sector 1, block 0 of directory 3: docs"},
        {49, 0, block_status::finished, sector_shown::rescued, "rescued",
         "disk block 49 sector 0, block 0 of file 2097: docs_a_txt"},
        {76, 2, block_status::finished, sector_shown::rescued, "rescued",
         "disk block 76 sector 2, block 1 of directory 6: many"},
        // Free space: never read, or failed only with its track; a bad sector
        // there is bad all the same.
        {100, 0, block_status::non_tried, sector_shown::free_space, "free", "disk block 100 sector 0, free"},
        {100, 1, block_status::non_trimmed, sector_shown::free_space, "free", "disk block 100 sector 1, free"},
        {100, 2, block_status::bad_sector, sector_shown::bad, "bad", "disk block 100 sector 2, free"},
        {101, 0, block_status::finished, sector_shown::rescued, "rescued", "disk block 101 sector 0, free"},
    };
    std::vector<block_status> statuses(image.geom().image_bytes() / qltest::sector_size, block_status::finished);
    for (const cell_case& c : cells) statuses[sector_of(image, c.block, c.k)] = c.status;
    const drawn picture(image, statuses);
    for (const cell_case& c : cells) {
        const std::size_t s = sector_of(image, c.block, c.k);
        const std::string name = c.css_class == std::string("not-tried") ? "not tried"
                                 : c.css_class == std::string("free")    ? "free space"
                                                                         : c.css_class;
        EXPECT_EQ(picture.shown[s], c.shown) << c.owner;
        EXPECT_EQ(picture.title(s), picture.place(s) + ": " + name + "; " + c.owner);
        EXPECT_EQ(picture.cell_class(s), c.css_class) << c.owner;
    }
    // The legend counts what the cells show.
    std::vector<std::size_t> counts(sector_shown_kinds, 0);
    for (const sector_shown s : picture.shown) ++counts[static_cast<std::size_t>(s)];
    EXPECT_EQ(counts[static_cast<std::size_t>(sector_shown::bad)], 2u);
    EXPECT_EQ(counts[static_cast<std::size_t>(sector_shown::unread)], 2u);
    EXPECT_EQ(counts[static_cast<std::size_t>(sector_shown::not_tried)], 1u);
    EXPECT_EQ(counts[static_cast<std::size_t>(sector_shown::free_space)], 2u);
    EXPECT_EQ(counts[static_cast<std::size_t>(sector_shown::rescued)], 1440u - 7u);
    const char* names[] = {"rescued", "bad", "unread", "not tried", "free space"};
    for (std::size_t i = 0; i < sector_shown_kinds; ++i)
        EXPECT_EQ(picture.legend_count(names[i]), std::to_string(counts[i])) << names[i];
    EXPECT_NE(picture.svg.find("<text x=\"4\" y=\"18\" font-size=\"14\">SAMPLE-L2: 80 cylinders, 2 sides, 9 sectors "
                               "a track, 1440 sectors</text>"),
              std::string::npos);
    // Sized for a browser at 100 %: 80 cylinders of 12 pixels and the labels.
    EXPECT_TRUE(picture.svg.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg "
                                        "xmlns=\"http://www.w3.org/2000/svg\" width=\"1036\" height=\"386\""))
        << picture.svg.substr(0, 200);
    EXPECT_TRUE(picture.svg.ends_with("</svg>\n"));
}

// Without the header nothing is known of what the sectors hold: none is free
// space, and every title says why.
TEST(DamagePicture, DiskWhoseHeaderWasNotRead)
{
    const ql_image image = l2_disk();
    std::vector<block_status> statuses(1440, block_status::finished);
    statuses[0] = block_status::bad_sector;
    statuses[sector_of(image, 100, 0)] = block_status::non_tried;
    statuses[sector_of(image, 100, 1)] = block_status::non_trimmed;
    const drawn picture(image, statuses);
    EXPECT_EQ(picture.title(0), "cylinder 0 side 0 sector 1: bad; header unreadable: files cannot be told apart");
    EXPECT_EQ(picture.shown[sector_of(image, 100, 0)], sector_shown::not_tried);
    EXPECT_EQ(picture.shown[sector_of(image, 100, 1)], sector_shown::unread);
    EXPECT_EQ(picture.title(1), "cylinder 0 side 0 sector 2: rescued; header unreadable: files cannot be told apart");
    EXPECT_NE(picture.svg.find(">80 cylinders, 2 sides, 9 sectors a track, 1440 sectors; header unreadable: files "
                               "cannot be told apart</text>"),
              std::string::npos);
}

// A QL name and label may hold any byte: what XML reserves is escaped, and a
// byte that is not printable ASCII shows as %XX.
TEST(DamagePicture, NamesThatXmlCannotTakeAsTheyStand)
{
    ql_image image;
    image.set_label("R&D <1>");
    const int file = image.add_file("a<b&c\x01\xE9>", qltest::to_bytes("data"));
    const std::vector<block_status> statuses(1440, block_status::finished);
    const drawn picture(image, statuses);
    const int block = image.blocks_of(file).at(0);
    const std::size_t s = sector_of(image, block, 0);
    EXPECT_EQ(picture.title(s), picture.place(s) + ": rescued; disk block " + std::to_string(block) +
                                    " sector 0, block 0 of file " + std::to_string(file) + ": a&lt;b&amp;c%01%E9&gt;");
    EXPECT_NE(picture.svg.find(">R&amp;D &lt;1&gt;: 80 cylinders"), std::string::npos);
}

} // namespace
} // namespace dskport
