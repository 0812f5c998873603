/*
 * Draws a disk image as an SVG grid, one coloured cell per sector, with a tooltip that names what
 * the sector belongs to. Read statuses and the opened volume, if there is one, go through
 * sectors_shown, which picks each cell's kind; damage_picture then counts the kinds and writes
 * heading, axes, cells and legend in that order. The drawing functions share the layout constants
 * and the looks table, so a change there moves or recolours all of them together.
 * rescued_image_picture is the entry for an image on a drive: it rechecks the statuses and opens
 * the volume itself before drawing.
 */
#include "fileops/damage_picture.hpp"

#include "console/console.hpp"
#include "floppy/block_io.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"

#include <algorithm>
#include <array>

namespace dskport {
namespace {

// The layout, in pixels: cells 11 wide and high on a pitch of 12, so that 80
// cylinders are 960 wide and a picture of them about 1,000 at 100 %; the
// sector numbers and sides to their left, the cylinder numbers above, a gap
// between the sides, the legend below.
constexpr int cell_pitch = 12;
// One less than the pitch, which leaves a white line of one pixel between neighbouring cells.
constexpr int cell_size = 11;
constexpr int grid_left = 64;
constexpr int grid_top = 44;
constexpr int side_gap = 8;
constexpr int right_margin = 12;
constexpr int legend_gap = 20;
constexpr int legend_row = 18;
constexpr int bottom_margin = 8;
constexpr int cylinder_label_step = 10;

// How one kind of sector is drawn and explained. These strings go into the SVG as they stand, not
// through append_text, so they must hold no character that XML reserves.
struct look {
    const char* name;
    const char* css_class;
    const char* colour;
    const char* meaning;
};

// By sector_shown.
constexpr std::array<look, sector_shown_kinds> looks{{
    {"rescued", "rescued", "#2ca02c", "read"},
    {"bad", "bad", "#d62728", "read alone, and it failed"},
    {"unread", "unread", "#f2b600", "failed with its track, not yet read alone"},
    {"not tried", "not-tried", "#1f5fbf", "never read, holds something"},
    {"free space", "free", "#d9d9d9", "never read, holds nothing"},
}};

const look& look_of(sector_shown shown) { return looks[static_cast<std::size_t>(shown)]; }

// Where an image sector lies in the volume: sector k of disk block `block`.
struct block_place {
    // Stays no_block for a sector that no block of the map claims; k means something just when
    // block is set.
    std::int32_t block = no_block;
    int k = 0;
};

// Turns the volume's mapping round: it walks every block and sector forward to its physical
// address and notes the block at that image index.
std::vector<block_place> places_of(const volume& vol, image_geometry image)
{
    std::vector<block_place> places(image.sectors());
    // The smaller of the two counts, so that neither the map nor the index is asked for a block
    // beyond its end.
    const std::size_t blocks = std::min<std::size_t>(total_blocks(vol.map), vol.index().blocks());
    for (std::size_t b = 0; b < blocks; ++b) {
        for (int k = 0; k < vol.geometry.sectors_per_block; ++k) {
            const auto where = sector_of(vol, static_cast<std::uint16_t>(b), k);
            const auto s = where ? image.index_of(*where) : std::nullopt;
            // An address outside the image is skipped, and where two blocks lead to the same
            // sector the lower block keeps it.
            if (s && places[*s].block == no_block) places[*s] = {static_cast<std::int32_t>(b), k};
        }
    }
    return places;
}

// Whether the sector holds something that the map gives it: the header's own
// sector always does, wherever the table puts block 0.
bool holds_something_at(const volume& vol, const std::vector<block_place>& places, std::size_t s)
{
    if (s == 0) return true;
    const block_place p = places[s];
    // The no_block test must come first: cast to 16 bits, no_block would pass for a block number.
    return p.block != no_block && holds_something(vol.index().owner(static_cast<std::uint16_t>(p.block)));
}

// A sector that holds nothing and was never read alone is free space, whatever
// the read of its track gave: a rescue reads such a sector alone only when
// asked to read the free space.
sector_shown shown_of(block_status status, bool holds)
{
    // A finished or bad sector shows as such even where it holds nothing; what it holds decides
    // just the other cases. For example, non_trimmed gives unread in a file's block and free space
    // in a free one.
    switch (status) {
    case block_status::finished: return sector_shown::rescued;
    case block_status::bad_sector: return sector_shown::bad;
    case block_status::non_trimmed:
    case block_status::non_scraped: return holds ? sector_shown::unread : sector_shown::free_space;
    case block_status::non_tried: break;
    }
    return holds ? sector_shown::not_tried : sector_shown::free_space;
}

// Text for the picture: the three characters that XML reserves escaped, and
// a byte that is not printable ASCII (a QL name may hold any) as %XX, so
// that every SVG reader takes it.
void append_text(std::string& svg, std::string_view text)
{
    for (const char c : text) {
        // char may be signed, and a byte such as 0xE9 would then be negative; as unsigned it fails
        // the 0x7F test and comes out as %E9. Quotes are left alone, so the result suits element
        // text but not an attribute value.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '&')
            svg += "&amp;";
        else if (c == '<')
            svg += "&lt;";
        else if (c == '>')
            svg += "&gt;";
        else if (byte < 0x20 || byte >= 0x7F)
            svg += formatted("%%%02X", unsigned{byte});
        else
            svg += c;
    }
}

// The first live entry of each file number in the tree.
std::vector<const tree_entry*> entries_by_number(const volume& vol)
{
    // Indexed by file number, with null for a number that has no entry. The pointers lead into
    // vol.tree.entries, so they hold only while the volume lives and its entries stay in place.
    std::vector<const tree_entry*> entries(format::file_numbers, nullptr);
    for (const tree_entry& e : vol.tree.entries)
        if (entries[e.number] == nullptr) entries[e.number] = &e;
    return entries;
}

// Says in words what sector s belongs to, for instance "disk block 7 sector 1, block 2 of file 5:
// " and then the name. The sector within the block counts from 0, unlike the physical sector in
// the same tooltip, which counts from 1.
std::string owner_text(const volume& vol, const std::vector<const tree_entry*>& entries, block_place p, std::size_t s)
{
    if (p.block == no_block) return s == 0 ? "the volume header" : "in no block";
    const auto b = static_cast<std::uint16_t>(p.block);
    std::string text = formatted("disk block %u sector %d", unsigned{b}, p.k);
    const map_entry& e = vol.index().owner(b);
    // Free, bad and erased blocks are settled first, since they have no position in a file worth
    // naming; the map and the directory follow, before the number is looked up among the tree's
    // entries.
    if (is_free_block(e)) return text + ", free";
    if (e.file == format::FN_BAD) return text + ", marked bad";
    if (is_erased(e)) return text + ", unused";
    text += formatted(", block %u of ", unsigned{e.position});
    if (e.file == format::FN_MAP) return text + "the map";
    if (e.file == format::FN_DIRECTORY) return text + "the directory";
    const tree_entry* entry = entries[e.file];
    if (entry == nullptr) return text + formatted("file %u, no entry known", unsigned{e.file});
    const bool directory = entry_type(entry_of(vol.tree, *entry)) == format::type_directory;
    return text + formatted("%s %u: ", directory ? "directory" : "file", unsigned{e.file}) +
           std::string(as_text(printed_name(vol.tree, *entry)));
}

std::string heading_of(image_geometry image, const read_volume& read)
{
    std::string text;
    if (read.vol) {
        // The label is a fixed-length field padded with spaces. A label of spaces alone becomes
        // empty, and the heading then starts with the geometry.
        std::string_view label =
            as_text(std::span(read.vol->map).subspan(format::disk_label, format::disk_label_bytes));
        while (!label.empty() && label.back() == ' ') label.remove_suffix(1);
        if (!label.empty()) text = std::string(label) + ": ";
    }
    text += formatted("%d cylinders, 2 sides, %d sectors a track, %zu sectors", image.cylinders,
                      image.sectors_per_track, image.sectors());
    if (!read.vol) text += "; " + read.reason + ": files cannot be told apart";
    return text;
}

// Two sides with one gap between them: for 9 sectors a track, 2 * 9 * 12 + 8 = 224 pixels.
int grid_height(image_geometry image) { return 2 * image.sectors_per_track * cell_pitch + side_gap; }

void append_style(std::string& svg)
{
    svg += "<style>text{font-family:sans-serif;fill:#222}";
    // One CSS rule for each look, so that the cells and the legend need to name just the class.
    for (const look& l : looks) svg += formatted(".%s{fill:%s}", l.css_class, l.colour);
    svg += "</style>\n";
}

// The cylinder numbers above the columns, the sides and sector numbers left of the rows.
void append_axes(std::string& svg, image_geometry image)
{
    svg += formatted("<text x=\"4\" y=\"%d\" font-size=\"10\">cylinder</text>\n", grid_top - 6);
    // Every tenth column is labelled, centred on its cell: cylinder 10 at 64 + 10 * 12 + 11 / 2 =
    // 189.
    for (int c = 0; c < image.cylinders; c += cylinder_label_step)
        svg += formatted("<text x=\"%d\" y=\"%d\" font-size=\"10\" text-anchor=\"middle\">%d</text>\n",
                         grid_left + c * cell_pitch + cell_size / 2, grid_top - 6, c);
    const int track_height = image.sectors_per_track * cell_pitch;
    for (int head = 0; head < 2; ++head) {
        // With 9 sectors a track, side 0 starts at 44 and side 1 at 44 + 108 + 8 = 160. The cells
        // in damage_picture use the same sum, so the two must change together.
        const int track_top = grid_top + head * (track_height + side_gap);
        svg += formatted("<text x=\"4\" y=\"%d\" font-size=\"12\">side %d</text>\n", track_top + track_height / 2 + 4,
                         head);
        for (int sector = 1; sector <= image.sectors_per_track; ++sector)
            svg += formatted("<text x=\"%d\" y=\"%d\" font-size=\"9\" text-anchor=\"end\">%d</text>\n", grid_left - 4,
                             track_top + (sector - 1) * cell_pitch + cell_size - 2, sector);
    }
}

void append_legend(std::string& svg, image_geometry image, const std::array<std::size_t, sector_shown_kinds>& counts)
{
    // For 9 sectors a track the legend starts at 44 + 224 + 20 = 288. damage_picture adds up the
    // same parts for the picture's height.
    const int legend_top = grid_top + grid_height(image) + legend_gap;
    for (std::size_t i = 0; i < looks.size(); ++i) {
        const int y = legend_top + static_cast<int>(i) * legend_row;
        svg += formatted("<g><title>%s: %s</title>", looks[i].name, looks[i].meaning);
        svg += formatted("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" class=\"%s\"/>", grid_left, y, cell_size,
                         cell_size, looks[i].css_class);
        svg += formatted("<text x=\"%d\" y=\"%d\" font-size=\"12\">%s</text>", grid_left + 18, y + 10, looks[i].name);
        // counts is in the order of sector_shown, as looks is, so one index serves both.
        svg += formatted("<text x=\"%d\" y=\"%d\" font-size=\"12\" text-anchor=\"end\">%zu</text>", grid_left + 150,
                         y + 10, counts[i]);
        svg += formatted("<text x=\"%d\" y=\"%d\" font-size=\"12\">%s</text></g>\n", grid_left + 164, y + 10,
                         looks[i].meaning);
    }
}

} // namespace

std::vector<sector_shown> sectors_shown(image_geometry image, std::span<const block_status> statuses,
                                        const read_volume& read)
{
    std::vector<block_place> places;
    if (read.vol) places = places_of(*read.vol, image);
    std::vector<sector_shown> shown(image.sectors());
    for (std::size_t s = 0; s < shown.size(); ++s) {
        // A list of statuses shorter than the image leaves the rest as never tried; surplus
        // statuses are ignored.
        const block_status status = s < statuses.size() ? statuses[s] : block_status::non_tried;
        // Without a volume each sector is taken to hold something, so that none is passed off as
        // free space. The test of read.vol also keeps the empty places from being indexed.
        shown[s] = shown_of(status, !read.vol || holds_something_at(*read.vol, places, s));
    }
    return shown;
}

std::string damage_picture(image_geometry image, std::span<const block_status> statuses, const read_volume& read)
{
    const std::vector<sector_shown> shown = sectors_shown(image, statuses, read);
    std::vector<block_place> places;
    std::vector<const tree_entry*> entries;
    if (read.vol) {
        // Both tables stay empty without a volume, and the tooltip code below then leaves them
        // alone. The entries point into read.vol, which outlives them here.
        places = places_of(*read.vol, image);
        entries = entries_by_number(*read.vol);
    }
    std::array<std::size_t, sector_shown_kinds> counts{};
    for (const sector_shown s : shown) ++counts[static_cast<std::size_t>(s)];

    // For 80 cylinders of 9 sectors: 64 + 960 + 12 = 1036 wide, and 44 + 224 + 20 + 5 * 18 + 8 =
    // 386 high.
    const int width = grid_left + image.cylinders * cell_pitch + right_margin;
    const int height =
        grid_top + grid_height(image) + legend_gap + static_cast<int>(looks.size()) * legend_row + bottom_margin;
    std::string svg = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    svg += formatted("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\">\n",
                     width, height, width, height);
    append_style(svg);
    svg += formatted("<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", width, height);
    svg += "<text x=\"4\" y=\"18\" font-size=\"14\">";
    // The label and the reason come from outside this code and may hold reserved characters, so
    // the heading is escaped.
    append_text(svg, heading_of(image, read));
    svg += "</text>\n";
    append_axes(svg, image);
    const int track_height = image.sectors_per_track * cell_pitch;
    for (std::size_t s = 0; s < shown.size(); ++s) {
        const physical_address where = image.address_of(s);
        const int x = grid_left + where.cylinder * cell_pitch;
        // Physical sectors count from 1, rows from 0. With 9 sectors a track, cylinder 3, side 1,
        // sector 2 lies at x = 64 + 36 = 100 and y = 44 + 116 + 12 = 172.
        const int y = grid_top + where.head * (track_height + side_gap) + (where.sector - 1) * cell_pitch;
        svg += formatted("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" class=\"%s\"><title>", x, y, cell_size,
                         cell_size, look_of(shown[s]).css_class);
        std::string title = formatted("cylinder %d side %d sector %d: %s; ", where.cylinder, where.head, where.sector,
                                      look_of(shown[s]).name);
        title += read.vol ? owner_text(*read.vol, entries, places[s], s) : read.reason + ": files cannot be told apart";
        // Escaped as a whole, once the file name or the reason is in it.
        append_text(svg, title);
        svg += "</title></rect>\n";
    }
    append_legend(svg, image, counts);
    svg += "</svg>\n";
    return svg;
}

// Takes the statuses by value because it corrects its own copy before drawing.
std::string rescued_image_picture(drive& unit, image_geometry image, std::vector<block_status> statuses)
{
    // Exactly one status per sector, so that the loop and the lambda below can index without a
    // check.
    statuses.resize(image.sectors(), block_status::non_tried);
    std::array<std::uint8_t, sector_bytes> sector{};
    // A sector noted as finished must still read from this drive; one that fails, such as a sector
    // of fill behind with_unread_fill_as_error, becomes bad. This has to come before the volume is
    // opened, as the lambda sees the corrected statuses by reference.
    for (std::size_t s = 0; s < statuses.size(); ++s)
        if (statuses[s] == block_status::finished && unit.read_sector(s, sector) != status_ok)
            statuses[s] = block_status::bad_sector;
    // Messages from opening the volume are dropped; a failure shows in the picture through
    // read.reason instead.
    discarding_stream quiet_stream;
    const console quiet{.out = quiet_stream, .err = quiet_stream};
    const read_volume read = open_as_read(
        unit, image, [&](std::size_t s) { return statuses[s] == block_status::finished; }, quiet);
    return damage_picture(image, statuses, read);
}

} // namespace dskport
