// The picture of the damage (--picture), drawn by dskport-rescue and by
// dskport-check -m on images of the level-2 disk that SMSQ/E wrote with
// sectors that cannot be read (Greaseweazle's fill), rendered by headless
// Chromium (Debian's chromium) to PNG, and the colour of known cells read
// back from the PNG, which is decoded here with zlib. Also: the options'
// usage errors, a picture that cannot be written, and one picture for one
// image and mapfile whichever program draws it. (The picture's content cell
// by cell: fileops/damage_picture_test.)

#include "e2e/process.hpp"
#include "e2e/write_disk.hpp"
#include "fileops/mapfile.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>
#if DSKPORT_TEST_ZLIB
#include <zlib.h>
#endif

#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;

// Each call loads the fixture afresh and hands it over by value, so a test can damage its copy
// without touching what another test sees.
ql_image l2_disk() { return ql_image::load(fixtures_dir() / "qlos-l2" / "sample-l2.img"); }

// Turns sector k of a disk block into its index in the image file. The block's logical sector
// number goes through logical_to_physical first, because consecutive sectors of a block need not
// be neighbours in the image; the mapfile statuses and cell_colour both count by this linear
// index.
std::size_t sector_of(const ql_image& image, int block, int k)
{
    const geometry& g = image.geom();
    return linear_sector(g, logical_to_physical(g, block * g.sectors_per_block + k));
}

// An unset PATH falls back to /usr/bin:/bin, and empty entries are passed over. The full path is
// returned because run_process hands it to execve, which searches no directories.
std::optional<fs::path> on_path(const std::string& program)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
    for (std::string d; std::getline(dirs, d, ':');)
        if (!d.empty() && ::access((fs::path(d) / program).c_str(), X_OK) == 0) return fs::path(d) / program;
    return std::nullopt;
}

// Why the picture cannot be rendered and read back here; empty when it can.
std::string why_no_render()
{
    if (!on_path("chromium")) return "chromium is not on PATH (Debian's chromium): nothing renders the SVG";
#if !DSKPORT_TEST_ZLIB
    return "zlib was not found when the tests were built (Debian's zlib1g-dev): no PNG can be read";
#endif
    return {};
}

// This has to be a macro: GTEST_SKIP returns from the function it stands in, which must be the
// test itself. Checks made above it in the test have already run and still count, so the tests put
// what needs no browser before it.
#define SKIP_WITHOUT_RENDERING()                                                                                       \
    do {                                                                                                               \
        if (const std::string why = why_no_render(); !why.empty()) GTEST_SKIP() << why;                                \
    } while (false)

using rgb = std::array<std::uint8_t, 3>;

// A PNG of 8-bit RGB or RGBA without interlace, as Chromium writes its
// screenshots, decoded: its chunks, its zlib stream, its filters.
class png_image {
public:
    // Walks the chunks once to gather the header fields and the compressed data, then inflates and
    // unfilters them. Whatever does not fit the expected kind of PNG throws, so a finished object
    // has its pixels ready for at().
    explicit png_image(const std::vector<std::uint8_t>& file)
    {
        const std::array<std::uint8_t, 8> signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        // The size is tested first because std::equal reads eight bytes of the file.
        if (file.size() < 8 || !std::equal(signature.begin(), signature.end(), file.begin()))
            throw std::runtime_error("not a PNG file");
        std::vector<std::uint8_t> compressed;
        int bit_depth = 0;
        int colour_type = 0;
        int interlace = 0;
        // A chunk has 12 bytes around its data: length, type and a CRC of 4 each. With the header
        // chunk at 8 and 13 bytes of data, the data start at 16 and the next chunk at 16 + 13 + 4
        // = 33. The CRC is stepped over and not compared.
        for (std::size_t at = 8; at + 12 <= file.size();) {
            const std::size_t length = be32(file, at);
            const std::string type(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                                   file.begin() + static_cast<std::ptrdiff_t>(at + 8));
            const std::size_t data = at + 8;
            if (data + length + 4 > file.size()) throw std::runtime_error("a PNG chunk runs past the file");
            if (type == "IHDR") {
                width_ = static_cast<int>(be32(file, data));
                height_ = static_cast<int>(be32(file, data + 4));
                bit_depth = file[data + 8];
                colour_type = file[data + 9];
                interlace = file[data + 12];
            } else if (type == "IDAT") {
                // The zlib stream may be split over several IDAT chunks at arbitrary places, so
                // the pieces are joined in file order before anything is inflated.
                compressed.insert(compressed.end(), file.begin() + static_cast<std::ptrdiff_t>(data),
                                  file.begin() + static_cast<std::ptrdiff_t>(data + length));
            }
            at = data + length + 4;
        }
        // A file without an IHDR chunk ends here too, since the bit depth is then still 0.
        if (bit_depth != 8 || (colour_type != 2 && colour_type != 6) || interlace != 0)
            throw std::runtime_error("a PNG of another kind than 8-bit RGB or RGBA without interlace");
        pixel_bytes_ = colour_type == 2 ? 3 : 4;
        const std::size_t stride = static_cast<std::size_t>(width_) * pixel_bytes_;
        // Every row carries one filter byte ahead of its pixels. A picture 10 pixels wide in RGB
        // has a stride of 30 and takes 31 bytes a row here.
        std::vector<std::uint8_t> raw(static_cast<std::size_t>(height_) * (stride + 1));
#if DSKPORT_TEST_ZLIB
        // uncompress takes the buffer's capacity in raw_size and leaves the number of bytes
        // written there. Too much data gives an error code, and too little shows in the second
        // comparison, so only an exact fit passes.
        uLongf raw_size = raw.size();
        if (uncompress(raw.data(), &raw_size, compressed.data(), compressed.size()) != Z_OK || raw_size != raw.size())
            throw std::runtime_error("the PNG's image data do not inflate to its size");
#endif
        unfilter(raw, stride);
    }

    int width() const { return width_; }
    int height() const { return height_; }
    // The caller keeps x and y inside the picture. An alpha byte, where there is one, is stepped
    // over by pixel_bytes_ and not returned.
    rgb at(int x, int y) const
    {
        const std::size_t i =
            (static_cast<std::size_t>(y) * static_cast<std::size_t>(width_) + static_cast<std::size_t>(x)) *
            pixel_bytes_;
        return {pixels_[i], pixels_[i + 1], pixels_[i + 2]};
    }

private:
    static std::size_t be32(const std::vector<std::uint8_t>& b, std::size_t at)
    {
        // Widening each byte to size_t before the shift keeps a top byte of 0x80 or more from
        // overflowing a signed int.
        return std::size_t{b[at]} << 24 | std::size_t{b[at + 1]} << 16 | std::size_t{b[at + 2]} << 8 | b[at + 3];
    }

    // Each row starts with its filter: none, sub, up, average or Paeth.
    void unfilter(const std::vector<std::uint8_t>& raw, std::size_t stride)
    {
        // The buffer gets its full size once, so the pointers into it taken below stay valid for
        // the whole loop.
        pixels_.assign(static_cast<std::size_t>(height_) * stride, 0);
        const std::size_t bpp = pixel_bytes_;
        for (std::size_t y = 0; y < static_cast<std::size_t>(height_); ++y) {
            const std::uint8_t filter = raw[y * (stride + 1)];
            const std::uint8_t* in = &raw[y * (stride + 1) + 1];
            std::uint8_t* row = &pixels_[y * stride];
            // Points at the row above as already decoded, not at its filtered bytes, which is why
            // the rows must be done from top to bottom.
            const std::uint8_t* up = y == 0 ? nullptr : &pixels_[(y - 1) * stride];
            for (std::size_t x = 0; x < stride; ++x) {
                // a, b and c are the decoded bytes to the left, above, and above left. Going back
                // by bpp rather than 1 compares red with red and green with green; a neighbour
                // outside the picture counts as 0.
                const int a = x >= bpp ? row[x - bpp] : 0;
                const int b = up != nullptr ? up[x] : 0;
                const int c = up != nullptr && x >= bpp ? up[x - bpp] : 0;
                int predicted = 0;
                switch (filter) {
                case 0: break;
                case 1: predicted = a; break;
                case 2: predicted = b; break;
                // The sum is made in int, so it keeps its ninth bit: 200 and 100 give 150.
                case 3: predicted = (a + b) / 2; break;
                case 4: {
                    // Picks whichever neighbour is nearest to a + b - c, and on a tie prefers a,
                    // then b. With a = 10, b = 20 and c = 15, p is 15, the distances are 5, 5 and
                    // 0, and c is taken.
                    const int p = a + b - c;
                    const int pa = std::abs(p - a);
                    const int pb = std::abs(p - b);
                    const int pc = std::abs(p - c);
                    predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
                    break;
                }
                default: throw std::runtime_error("a PNG row with an unknown filter");
                }
                // PNG filters work modulo 256, so the cast that drops the carry is part of the
                // decoding: 250 plus a prediction of 10 gives 4.
                row[x] = static_cast<std::uint8_t>(in[x] + predicted);
            }
        }
    }

    int width_ = 0;
    int height_ = 0;
    std::size_t pixel_bytes_ = 3;
    std::vector<std::uint8_t> pixels_;
};

// A number attribute of the SVG text at `from` on.
int attribute(const std::string& svg, std::size_t from, const std::string& name)
{
    // The leading space keeps a search for "width" from matching inside "stroke-width". The search
    // does not stop at the end of the element, so the element at `from` must have the attribute.
    // The number begins after the space, the name, the equals sign and the quote, and stoi stops
    // at the closing quote.
    const std::size_t at = svg.find(" " + name + "=\"", from);
    return std::stoi(svg.substr(at + name.size() + 3));
}

// The picture, rendered by headless Chromium at its own size, at 100 %.
png_image render(const fs::path& svg_file, const temp_dir& work)
{
    const std::string svg = read_file(svg_file);
    // The window is given the size that the SVG states, so that one unit of the SVG is one pixel
    // of the PNG and cell_colour can use the SVG's coordinates unchanged.
    const int width = attribute(svg, svg.find("<svg "), "width");
    const int height = attribute(svg, svg.find("<svg "), "height");
    // A profile directory inside the test's own temporary directory keeps the run apart from the
    // user's browser profile and from other runs.
    fs::create_directory(work / "profile");
    const fs::path png = work / "picture.png";
    std::vector<std::string> argv{"chromium",
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + (work / "profile").string(),
                                  "--screenshot=" + png.string(),
                                  "--window-size=" + std::to_string(width) + "," + std::to_string(height)};
    // Its sandbox will not start as root, as in CI's containers.
    if (::geteuid() == 0) argv.emplace_back("--no-sandbox");
    argv.push_back("file://" + fs::absolute(svg_file).string());
    // Dereferencing on_path relies on SKIP_WITHOUT_RENDERING having passed earlier in the test.
    const run_result r =
        run_process(argv, child_environment({}), {.program = on_path("chromium")->string(), .cwd = work.path()});
    // The exit code alone is not enough: the screenshot must exist as well before it is read.
    if (r.code != 0 || !fs::exists(png)) throw std::runtime_error("chromium gave no screenshot: " + r.err);
    png_image image(read_binary(png));
    // With another size, the coordinates taken from the SVG would land on other cells and the
    // colour checks would mislead.
    if (image.width() != width || image.height() != height)
        throw std::runtime_error("chromium's screenshot is not the picture's size");
    return image;
}

// The colour at the middle of the cell of image sector s.
rgb cell_colour(const png_image& png, const std::string& svg, const ql_image& image, std::size_t s)
{
    // Undoes the linear numbering, with sides alternating from track to track. At 9 sectors a
    // track, sector 1439 is on track 159, which is cylinder 79 side 1, and is its ninth sector.
    const int t = image.geom().sectors_per_track;
    const auto track = static_cast<int>(s) / t;
    const std::string title = "<title>cylinder " + std::to_string(track / 2) + " side " + std::to_string(track % 2) +
                              " sector " + std::to_string(static_cast<int>(s) % t + 1) + ": ";
    // The cell is found by its title, and its rectangle is the nearest "<rect " before that title.
    // The colon that ends the searched text keeps sector 1 from matching a sector with two digits.
    const std::size_t rect = svg.rfind("<rect ", svg.find(title));
    return png.at(attribute(svg, rect, "x") + 5, attribute(svg, rect, "y") + 5);
}

const rgb rescued{0x2c, 0xa0, 0x2c};
const rgb bad{0xd6, 0x27, 0x28};
// The tests expect this for a sector that a mapfile marks non_trimmed in a file's block. Colours
// are compared exactly, so a changed shade in the drawing needs the same change in these
// constants.
const rgb unread{0xf2, 0xb6, 0x00};
const rgb not_tried{0x1f, 0x5f, 0xbf};
// Expected for sectors of a free block that were not read, whatever status says so; a free sector
// that was read is drawn as rescued.
const rgb free_space{0xd9, 0xd9, 0xd9};

// Builds mapfile text from one status per image sector, in linear order. The counts and the second
// argument are left at their defaults, as these tests need just the blocks.
std::string mapfile_of(const std::vector<dskport::block_status>& statuses)
{
    return dskport::mapfile_text({.blocks = dskport::blocks_of_sectors(statuses), .counts = {}}, {});
}

// Both usage texts are compared in full, after the program's name and the reason, so a new option
// in either program changes them here too.
const std::string rescue_usage = "Usage: dskport-rescue [-r RETRIES] [-a] [--picture FILE] SOURCE IMAGE MAPFILE\n"
                                 "Try 'dskport-rescue -h' for more information.\n";
const std::string check_usage =
    "Usage: dskport-check [-f] [-m MAPFILE [--picture FILE]] PATH\nTry 'dskport-check -h' for more information.\n";

TEST(PictureCommandLine, UsageErrors)
{
    write_disk disk(l2_disk());
    // A valid mapfile that calls all 1440 sectors finished, so that the cases with -m name a file
    // that exists and can be read.
    write_file(disk.dir() / "disk.map", mapfile_of(std::vector(1440, dskport::block_status::finished)));
    struct usage_case {
        bool rescue;
        std::vector<std::string> args;
        std::string reason;
    };
    // Besides a missing value, the cases cover names that collide. "c.map.new" is the temporary
    // name of the mapfile "c.map", and the picture "c" would itself go through "c.new", which is
    // the mapfile there. "./disk.map" spells the mapfile's name differently, so comparing the
    // arguments as text would not be enough.
    const std::vector<usage_case> cases{
        {true, {"disk.img", "c.img", "c.map", "--picture"}, "option --picture needs a value"},
        {true, {"--picture=", "disk.img", "c.img", "c.map"}, "option --picture needs a value"},
        {true,
         {"--picture", "disk.img", "disk.img", "c.img", "c.map"},
         "--picture must name a file other than "
         "SOURCE, IMAGE and MAPFILE"},
        {true,
         {"--picture=c.map", "disk.img", "c.img", "c.map"},
         "--picture must name a file other than SOURCE, "
         "IMAGE and MAPFILE"},
        // Each is written first to its name and ".new", then renamed.
        {true,
         {"--picture", "c.map.new", "disk.img", "c.img", "c.map"},
         "--picture must name a file other than "
         "SOURCE, IMAGE and MAPFILE"},
        {true,
         {"--picture", "c", "disk.img", "c.img", "c.new"},
         "--picture must name a file other than SOURCE, "
         "IMAGE and MAPFILE"},
        {false, {"--picture", "p.svg", "disk.img"}, "--picture needs -m MAPFILE"},
        {false,
         {"-m", "disk.map", "--picture", "disk.img", "disk.img"},
         "--picture must name a file other than PATH "
         "and MAPFILE"},
        {false,
         {"-m", "disk.map", "--picture=./disk.map", "disk.img"},
         "--picture must name a file other than PATH "
         "and MAPFILE"},
        {false, {"-m", "disk.map", "disk.img", "--picture"}, "option --picture needs a value"},
    };
    const bytes before = read_binary(disk.path());
    for (const usage_case& c : cases) {
        // run_dskport_rescue takes the working directory, but run_dskport_check does not and its
        // child starts where the test stands. The `here` object therefore lives for just that
        // call, so that the relative names are found.
        const run_result r = c.rescue ? run_dskport_rescue(disk.dir(), c.args) : [&] {
            const in_directory here(disk.dir());
            return run_dskport_check(c.args);
        }();
        const std::string program = c.rescue ? "dskport-rescue: " : "dskport-check: ";
        EXPECT_RUN(r, "", program + c.reason + "\n" + (c.rescue ? rescue_usage : check_usage), 16);
    }
    // A usage error must come before any work: the source is unchanged and no mapfile has been
    // started.
    EXPECT_EQ(read_binary(disk.path()), before);
    EXPECT_FALSE(fs::exists(disk.dir() / "c.map"));
}

// A rescue of the disk whose games directory (block 11) and readme_txt
// (block 6) cannot be read: those cells bad, what was read rescued, the
// free space that it left alone grey. dskport-check -m draws the same
// picture of the image and mapfile that the rescue made.
TEST(PictureRendered, RescueOfADiskWithBadSectors)
{
    // The undamaged copy is kept to work out where blocks lie, while the damaged one becomes the
    // disk.
    const ql_image whole = l2_disk();
    ql_image failing = whole;
    failing.fill_block_as_unread(11);
    failing.fill_block_as_unread(6);
    write_disk disk(failing);
    const run_result rescued_run =
        run_dskport_rescue(disk.dir(), {"--picture", "disk.svg", "disk.img", "rescued.img", "rescued.map"});
    std::string lost_entries;
    // These files have their entries in the unreadable directory block, so the report must name
    // them by number and say that their data can still be kept.
    for (const int n : {2060, 2061, 2063, 2064, 2065, 2069})
        lost_entries += "file " + std::to_string(n) + ": its entry is lost; its blocks are whole: dskport-check -f " +
                        "keeps them as lost_" + std::to_string(n) + "\n";
    EXPECT_EQ(rescued_run.out, "directory 2 block 0 (disk block 11) unreadable, entries 1-3 unknown: games\n"
                               "file 1 bytes 0-251 unreadable: readme_txt\n" +
                                   lost_entries);
    // Two blocks of 3 sectors are unreadable, and 246 + 6 + 1188 accounts for all 1440 sectors.
    EXPECT_EQ(rescued_run.err, "dskport-rescue: 246 of 1440 sectors read, 6 unreadable, 1188 unused not read\n");
    EXPECT_EQ(rescued_run.code, 1);
    EXPECT_FALSE(fs::exists(disk.dir() / "disk.svg.new"));
    const std::string svg = read_file(disk.dir() / "disk.svg");

    const std::string image = (disk.dir() / "rescued.img").string();
    const std::string map = (disk.dir() / "rescued.map").string();
    const fs::path again = disk.dir() / "again.svg";
    // The file exists beforehand, so the check below also shows that an older picture is replaced
    // in full.
    write_file(again, "an older picture\n");
    const run_result checked = run_dskport_check({"-m", map, "--picture", again.string(), image});
    EXPECT_EQ(checked.code, 4);
    // The two pictures must agree byte for byte although the programs were given different paths.
    // Putting a file name, a program name or a time into the picture would break this.
    EXPECT_EQ(read_file(again), svg);
    EXPECT_FALSE(fs::exists(disk.dir() / "again.svg.new"));

    SKIP_WITHOUT_RENDERING();
    const temp_dir work;
    const png_image png = render(disk.dir() / "disk.svg", work);
    // The disk's last sector, in a free block that the rescue left alone.
    const std::size_t last = whole.geom().image_bytes() / sector_size - 1;
    const dskport::mapfile_reading read = dskport::read_mapfile(read_file(map));
    ASSERT_TRUE(read.map) << read.problem;
    // Makes sure of the premise first: the mapfile calls this sector not tried. Its grey cell
    // below then shows that being free space decides the colour.
    EXPECT_EQ(dskport::sector_statuses(*read.map, last + 1)[last], dskport::block_status::non_tried);
    struct cell {
        std::size_t sector;
        rgb colour;
    };
    for (const cell& c : {cell{sector_of(whole, 11, 0), bad}, cell{sector_of(whole, 11, 2), bad},
                          cell{sector_of(whole, 6, 1), bad}, cell{0, rescued}, cell{sector_of(whole, 12, 0), rescued},
                          cell{sector_of(whole, 49, 0), rescued}, cell{last, free_space}})
        EXPECT_EQ(cell_colour(png, svg, whole, c.sector), c.colour) << "sector " << c.sector;
}

// dskport-check -m with a mapfile of every status, on an image that holds
// Greaseweazle's fill in a block that the mapfile calls read: the five
// colours where they belong. The picture comes before the check, and one
// that cannot be written ends the run before anything is printed or repaired.
TEST(PictureRendered, CheckWithAMapfileOfEveryStatus)
{
    const ql_image whole = l2_disk();
    ql_image filled = whole;
    // The mapfile below calls this block finished while the image holds the fill, so its cells
    // must come out bad: the content of the image overrules the mapfile.
    filled.fill_block_as_unread(49); // docs_a_txt
    write_disk disk(filled);
    using dskport::block_status;
    std::vector<block_status> statuses(1440, block_status::finished);
    statuses[sector_of(whole, 6, 0)] = block_status::bad_sector;   // readme_txt
    statuses[sector_of(whole, 14, 1)] = block_status::non_trimmed; // games_chess_exe
    statuses[sector_of(whole, 17, 0)] = block_status::non_tried;   // games_arcade_pacman_exe
    // Two unread statuses in a free block. They must give no line in the report and grey cells,
    // while the block's third sector stays finished and is drawn as rescued.
    statuses[sector_of(whole, 100, 0)] = block_status::non_tried;  // free
    statuses[sector_of(whole, 100, 1)] = block_status::non_scraped;
    write_file(disk.dir() / "disk.map", mapfile_of(statuses));
    const std::string map = (disk.dir() / "disk.map").string();
    const std::string image = disk.path().string();

    const std::string missing = (disk.dir() / "no" / "disk.svg").string();
    // With -f the check would repair the image, so comparing the image afterwards shows that the
    // run ended before any repair.
    const run_result lost = run_dskport_check({"-f", "-m", map, "--picture", missing, image});
    // A Windows program may word the system's error differently, so the message is compared just
    // for the others and the exit code for all.
    if (!testing_windows_binary()) {
        EXPECT_RUN(lost, "", "dskport-check: cannot write " + missing + ": No such file or directory\n", 8);
    }
    EXPECT_EQ(lost.code, 8);
    EXPECT_SAME_IMAGE(disk.load(), filled);

    const fs::path svg_file = disk.dir() / "disk.svg";
    // The byte ranges follow from the sectors marked above, less the 64 bytes of file header that
    // are not counted. Sector 1 of the second block of games_chess_exe is the file's fifth sector:
    // 4 * 512 - 64 = 1984, up to 2495. The first sector of games_arcade_pacman_exe holds 512 - 64
    // = 448 bytes, 0 to 447.
    EXPECT_RUN(run_dskport_check({"-m", map, "--picture=" + svg_file.string(), image}),
               "file 1 bytes 0-251 unreadable: readme_txt\n"
               "file 2061 bytes 1984-2495 unreadable: games_chess_exe\n"
               "file 2065 bytes 0-447 unreadable: games_arcade_pacman_exe\n"
               "file 2097 bytes 0-125 unreadable: docs_a_txt\n"
               "next: dskport-rescue SOURCE " +
                   image + " " + map + " (as before) to go on with the sectors not yet tried\n",
               "", 4);
    const std::string svg = read_file(svg_file);

    SKIP_WITHOUT_RENDERING();
    const temp_dir work;
    const png_image png = render(svg_file, work);
    struct cell {
        std::size_t sector;
        rgb colour;
    };
    // Neighbours within one block are checked on purpose: sector 0 of block 6 is bad while sector
    // 1 is rescued, so the colour goes by sector and not by block.
    for (const cell& c : {cell{sector_of(whole, 0, 0), rescued}, cell{sector_of(whole, 6, 0), bad},
                          cell{sector_of(whole, 6, 1), rescued}, cell{sector_of(whole, 49, 0), bad},
                          cell{sector_of(whole, 49, 2), bad}, cell{sector_of(whole, 14, 1), unread},
                          cell{sector_of(whole, 17, 0), not_tried}, cell{sector_of(whole, 100, 0), free_space},
                          cell{sector_of(whole, 100, 1), free_space}, cell{sector_of(whole, 100, 2), rescued}})
        EXPECT_EQ(cell_colour(png, svg, whole, c.sector), c.colour) << "sector " << c.sector;
}

// A picture that cannot be written ends the rescue with 8, after the image,
// the mapfile and the report, which are whole.
TEST(PictureCommandLine, RescuePictureThatCannotBeWritten)
{
    write_disk disk(l2_disk());
    // The directory "no" does not exist under the working directory, so the picture cannot be
    // created while the image and mapfile can.
    const run_result r = run_dskport_rescue(disk.dir(), {"--picture", "no/disk.svg", "disk.img", "c.img", "c.map"});
    EXPECT_EQ(r.out, "");
    if (!testing_windows_binary()) {
        EXPECT_EQ(r.err, "dskport-rescue: 252 of 1440 sectors read, 0 unreadable, 1188 unused not read\n"
                         "dskport-rescue: cannot write no/disk.svg: No such file or directory\n");
    }
    EXPECT_EQ(r.code, 8);
    // The mapfile records the command line with the --picture option in it, and finding it shows
    // that the mapfile was written in spite of the failure.
    EXPECT_NE(read_file(disk.dir() / "c.map")
                  .find("\n# Command line: dskport-rescue --picture no/disk.svg disk.img "
                        "c.img c.map\n"),
              std::string::npos);
    // Running again on the same image and mapfile without a picture must succeed, which shows that
    // the failed run left both usable.
    const run_result again = run_dskport_rescue(disk.dir(), {"disk.img", "c.img", "c.map"});
    EXPECT_EQ(again.code, 0);
}

} // namespace
} // namespace qltest
