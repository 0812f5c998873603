#pragma once
// GNU ddrescue's mapfile: which bytes of a disk were read, which failed and
// which were never tried, as ddrescue, ddrescuelog and dskport-rescue write
// and read it. The text is heading comments, a status line (the position being
// tried, the phase, the pass) and a list of contiguous blocks, each a position,
// a size and a status; '#' at the start of a line or after a space starts a
// comment. Numbers are written as C++ writes integer constants (decimal, 0x
// hexadecimal, 0 octal), the pass in decimal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

// The status of a block, as the mapfile writes it: never read; read in a run
// of sectors that failed, its sectors not yet read alone (ddrescue's trimming
// and scraping phases tell two kinds); read alone and failed; read.
enum class block_status : char {
    non_tried = '?',
    non_trimmed = '*',
    non_scraped = '/',
    bad_sector = '-',
    finished = '+',
};

struct mapfile_block {
    std::uint64_t pos = 0;
    std::uint64_t size = 0;
    block_status status = block_status::non_tried;
    bool operator==(const mapfile_block&) const = default;
};

// How often a bad sector (at byte `pos`) was read alone: what dskport-rescue
// keeps in comments of its own (ddrescue and ddrescuelog pass over them), so
// that a rescue that goes on after a stop counts its retries on.
struct reads_alone {
    std::uint64_t pos = 0;
    std::uint32_t reads = 0;
    bool operator==(const reads_alone&) const = default;
};

// The first heading line of every mapfile that dskport-rescue writes, after
// its "# " and before " version ...": such a mapfile covers the whole of the
// disk that it was written for, from its first byte to its last.
inline constexpr std::string_view rescue_mapfile_heading = "Mapfile. Created by dskport-rescue";

struct mapfile {
    std::uint64_t current_pos = 0;
    // The phase: '?' copying, '*' trimming, '/' scraping, '-' retrying bad
    // sectors, 'F' filling, 'G' generating, '+' finished.
    char current_status = '?';
    int current_pass = 1;
    std::vector<mapfile_block> blocks; // contiguous, in order
    std::vector<reads_alone> counts;
    // Its first line is dskport-rescue's heading.
    bool written_by_rescue = false;
};

// The mapfile that `text` holds, or why it is none ("line N: ..."). A status
// line without a pass, as ddrescue before 1.20 wrote it, is pass 1.
struct mapfile_reading {
    std::optional<mapfile> map;
    std::string problem;
};
mapfile_reading read_mapfile(std::string_view text);

// The text of `map`, in ddrescue's layout: `heading` (comment lines, each
// without its "# "), the status line, the blocks and the counts.
std::string mapfile_text(const mapfile& map, std::span<const std::string> heading);

// The status of each of the first `sectors` 512-byte sectors. A sector that
// the mapfile cuts takes the status of its part that is least done (never
// tried, then failed in a run, then bad), a part that no block covers counting
// as never tried: a sector is finished only when finished blocks cover the
// whole of it.
std::vector<block_status> sector_statuses(const mapfile& map, std::size_t sectors);

// A mapfile as a rescue of a disk of `disk_bytes` reads it, dskport-rescue
// going on and dskport-check -m alike: `text` read whole, and the status of
// each of the disk's sectors. An empty text is a rescue not yet begun, every
// sector never tried. A mapfile that covers more than the disk, or one of
// dskport-rescue's that does not cover the disk exactly (the mapfile of a disk
// of another size), is none of this disk's; one that another program wrote
// may cover less, and what it leaves out was never tried. `problem` names the
// mapfile and the disk (`disk_name`: "the image", or the source's path) and
// says what is wrong, when the mapfile is not taken.
struct disk_mapfile {
    std::optional<mapfile> map;
    std::vector<block_status> sectors;
    std::string problem;
    bool begun = false; // the text was not empty
};
disk_mapfile read_disk_mapfile(std::string_view text, std::uint64_t disk_bytes, std::string_view mapfile_name,
                               std::string_view disk_name);

// The blocks that those statuses make, sectors of one status together.
std::vector<mapfile_block> blocks_of_sectors(std::span<const block_status> sectors);

} // namespace dskport
