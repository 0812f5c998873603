/*
 * Reads and writes the text that records how far the reading of a disk got, and converts between
 * its blocks of bytes and one status for each sector. read_mapfile gives the text to a
 * mapfile_reader, which takes the status line, then the blocks, with counts of reads alone
 * wherever they stand, and stops at the first line it refuses. read_disk_mapfile checks the result
 * against the disk's size and spreads it over the sectors. blocks_of_sectors goes the other way,
 * and mapfile_text writes lines in the form that the reader takes.
 */
#include "fileops/mapfile.hpp"

#include "console/failure.hpp"
#include "drive/drive.hpp"

#include <algorithm>
#include <limits>

namespace dskport {
namespace {

// It begins as a comment does, so take_line must look for it before comments are cut off.
constexpr std::string_view count_tag = "# read alone:";
constexpr std::string_view phases = "?*/-FG+";
// take_block casts the character straight to block_status, and mapfile_text casts it back, so each
// one here must be the value of an enumerator. F and G can stand in the status line but not in a
// block.
constexpr std::string_view block_statuses = "?*/-+";

// Counting the carriage return as space lets a text with CRLF line ends read the same.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// The line without its comment: '#' starts one at the start of the line or
// after white space.
std::string_view without_comment(std::string_view line)
{
    // "a #b" is cut to "a ", but "a#b" stays whole.
    for (std::size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || is_space(line[i - 1]))) return line.substr(0, i);
    return line;
}

std::vector<std::string_view> words_of(std::string_view line)
{
    // The words are views into the line, so the text must outlive them.
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && is_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_space(line[i])) ++i;
        if (i > start) words.push_back(line.substr(start, i - start));
    }
    return words;
}

int digit_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    // Above each base in use, so number_of refuses the character as a digit out of range.
    return 99;
}

// A non-negative integer as C++ writes one: 0x hexadecimal, a leading 0
// octal, else decimal; `decimal_only` for the pass.
std::optional<std::uint64_t> number_of(std::string_view word, bool decimal_only = false)
{
    std::uint64_t base = 10;
    // "0x10" gives 16 and "010" gives 8, while "0" alone stays decimal. A bare "0x" falls to the
    // octal branch, which refuses the x.
    if (!decimal_only && word.size() > 2 && word[0] == '0' && (word[1] == 'x' || word[1] == 'X')) {
        base = 16;
        word.remove_prefix(2);
    } else if (!decimal_only && word.size() > 1 && word[0] == '0') {
        base = 8;
        word.remove_prefix(1);
    }
    if (word.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : word) {
        const auto digit = static_cast<std::uint64_t>(digit_value(c));
        // The range is tested before the multiplication, since value * base + digit would wrap
        // around unnoticed. Sixteen hexadecimal Fs still pass; a seventeenth is refused.
        if (digit >= base || value > (std::numeric_limits<std::uint64_t>::max() - digit) / base) return std::nullopt;
        value = value * base + digit;
    }
    return value;
}

// "# Mapfile. Created by dskport-rescue version ...".
bool is_rescue_heading(std::string_view line)
{
    if (!line.starts_with("# ")) return false;
    line.remove_prefix(2);
    return line.starts_with(rescue_mapfile_heading) && line.substr(rescue_mapfile_heading.size()).starts_with(' ');
}

bool one_of(std::string_view word, std::string_view characters)
{
    return word.size() == 1 && characters.find(word[0]) != std::string_view::npos;
}

// Reads the text line by line, keeping what it found in `map`.
class mapfile_reader {
public:
    // For one text only: the state is not reset, and the map is moved out at the end.
    mapfile_reading read(std::string_view text)
    {
        std::size_t start = 0;
        while (start < text.size() && problem_.empty()) {
            std::size_t end = text.find('\n', start);
            // The last line may lack its line end; one that has it opens no further empty line, as
            // start then equals the size.
            if (end == std::string_view::npos) end = text.size();
            ++line_number_;
            take_line(text.substr(start, end - start));
            start = end + 1;
        }
        if (problem_.empty() && !status_seen_) problem_ = "no status line";
        if (!problem_.empty()) return {std::nullopt, problem_};
        return {std::move(map_), {}};
    }

private:
    void take_line(std::string_view line)
    {
        // Only the first line can set this. It is not used up here: it goes on and is dropped as a
        // comment below.
        if (line_number_ == 1 && is_rescue_heading(line)) map_.written_by_rescue = true;
        if (line.starts_with(count_tag)) return take_count(words_of(line.substr(count_tag.size())));
        const std::vector<std::string_view> words = words_of(without_comment(line));
        if (words.empty()) return;
        if (!status_seen_) return take_status(words);
        take_block(words);
    }

    void take_status(const std::vector<std::string_view>& words)
    {
        const auto pos = number_of(words[0]);
        // A missing pass counts as 1. words[0] exists because take_line returns early on a line
        // without words; words[1] is looked at only after the count of words is tested.
        const auto pass = words.size() == 3 ? number_of(words[2], true) : std::optional<std::uint64_t>{1};
        if (words.size() < 2 || words.size() > 3 || !pos || !one_of(words[1], phases) || !pass || *pass < 1 ||
            *pass > static_cast<std::uint64_t>(std::numeric_limits<int>::max()))
            return refuse("the status line is not a position, a phase and a pass");
        map_.current_pos = *pos;
        map_.current_status = words[1][0];
        map_.current_pass = static_cast<int>(*pass);
        status_seen_ = true;
    }

    void take_block(const std::vector<std::string_view>& words)
    {
        const auto pos = number_of(words[0]);
        const auto size = words.size() > 1 ? number_of(words[1]) : std::nullopt;
        if (words.size() != 3 || !pos || !size || !one_of(words[2], block_statuses))
            return refuse("not a position, a size and a status");
        if (*size == 0) return refuse("a block of no bytes");
        // Keeps pos + size from wrapping around, which the next check, sector_statuses and
        // read_disk_mapfile rely on when they add the two.
        if (*pos > std::numeric_limits<std::uint64_t>::max() - *size) return refuse("a block past the last byte");
        // The first block may begin anywhere; after a block at 0x0 of 0x400 bytes the next must
        // begin at 0x400.
        if (!map_.blocks.empty() && *pos != map_.blocks.back().pos + map_.blocks.back().size)
            return refuse("the block does not begin where the one before it ends");
        map_.blocks.push_back({*pos, *size, static_cast<block_status>(words[2][0])});
    }

    void take_count(const std::vector<std::string_view>& words)
    {
        const auto pos = words.size() == 2 ? number_of(words[0]) : std::nullopt;
        const auto reads = words.size() == 2 ? number_of(words[1], true) : std::nullopt;
        if (!pos || !reads || *reads > std::numeric_limits<std::uint32_t>::max())
            return refuse("a count of reads alone that is not a position and a number");
        map_.counts.push_back({*pos, static_cast<std::uint32_t>(*reads)});
    }

    // A problem that is not empty ends the loop in read(), so the first one found is the one
    // reported.
    void refuse(const char* why) { problem_ = "line " + std::to_string(line_number_) + ": " + why; }

    mapfile map_;
    bool status_seen_ = false;
    std::size_t line_number_ = 0;
    std::string problem_;
};

// How far a status is from done: a sector cut by the mapfile takes the status
// of its part that is least done.
int undone(block_status s)
{
    switch (s) {
    case block_status::non_tried: return 4;
    case block_status::non_trimmed: return 3;
    case block_status::non_scraped: return 2;
    case block_status::bad_sector: return 1;
    case block_status::finished: return 0;
    }
    return 4;
}

} // namespace

mapfile_reading read_mapfile(std::string_view text) { return mapfile_reader{}.read(text); }

std::string mapfile_text(const mapfile& map, std::span<const std::string> heading)
{
    // map.written_by_rescue is not written: a reader finds it again only if the first line of the
    // heading says so.
    std::string text;
    for (const std::string& line : heading) text += "# " + line + "\n";
    text += "# current_pos  current_status  current_pass\n";
    text += formatted("0x%08llX     %c               %d\n", static_cast<unsigned long long>(map.current_pos),
                      map.current_status, map.current_pass);
    text += "#      pos        size  status\n";
    for (const mapfile_block& b : map.blocks)
        text += formatted("0x%08llX  0x%08llX  %c\n", static_cast<unsigned long long>(b.pos),
                          static_cast<unsigned long long>(b.size), static_cast<char>(b.status));
    for (const reads_alone& c : map.counts)
        text += std::string(count_tag) + formatted(" 0x%08llX %lu\n", static_cast<unsigned long long>(c.pos),
                                                   static_cast<unsigned long>(c.reads));
    return text;
}

std::vector<block_status> sector_statuses(const mapfile& map, std::size_t sectors)
{
    // Finished is the least undone status, so each block can only raise it.
    std::vector<block_status> statuses(sectors, block_status::finished);
    // The bytes of each sector that blocks cover: the blocks neither overlap
    // nor leave gaps between them, but the first may begin after the disk's
    // first byte and the last end before its last, in the middle of a sector.
    std::vector<std::uint64_t> covered(sectors, 0);
    for (const mapfile_block& b : map.blocks) {
        const std::uint64_t end_byte = b.pos + b.size;
        const std::uint64_t first = b.pos / sector_bytes;
        // The last byte decides the end, so a block that stops on a sector's edge does not reach
        // into the next; this needs a size above 0. With sectors of 512 bytes, a block at 256 of
        // 512 bytes covers 256 bytes each of sectors 0 and 1. Sectors past the disk's end are left
        // out.
        const std::uint64_t end = std::min<std::uint64_t>((end_byte - 1) / sector_bytes + 1, sectors);
        for (std::uint64_t s = first; s < end; ++s) {
            if (undone(b.status) > undone(statuses[s])) statuses[s] = b.status;
            covered[s] += std::min(end_byte, (s + 1) * sector_bytes) - std::max(b.pos, s * sector_bytes);
        }
    }
    // A sector covered in part or not at all must not pass for finished, whatever its blocks say.
    for (std::size_t s = 0; s < sectors; ++s)
        if (covered[s] < sector_bytes) statuses[s] = block_status::non_tried;
    return statuses;
}

disk_mapfile read_disk_mapfile(std::string_view text, std::uint64_t disk_bytes, std::string_view mapfile_name,
                               std::string_view disk_name)
{
    const std::size_t sectors = static_cast<std::size_t>(disk_bytes / sector_bytes);
    // An empty text is not an error: nothing has been tried yet.
    if (text.empty()) return {mapfile{}, std::vector<block_status>(sectors, block_status::non_tried), {}};
    const std::string name(mapfile_name);
    const std::string disk(disk_name);
    mapfile_reading read = read_mapfile(text);
    if (!read.map) return {std::nullopt, {}, name + " is no mapfile: " + read.problem};
    const std::vector<mapfile_block>& blocks = read.map->blocks;
    // As the blocks join without gaps, the end of the last one is the end of them all.
    const std::uint64_t extent = blocks.empty() ? 0 : blocks.back().pos + blocks.back().size;
    if (extent > disk_bytes)
        return {std::nullopt,
                {},
                name + " covers " + std::to_string(extent) + " bytes, more than the " + std::to_string(disk_bytes) +
                    " of " + disk};
    // A mapfile written by the rescue must match the disk's size exactly; from another program a
    // shorter one is taken, and the sectors it does not reach become non_tried.
    if (read.map->written_by_rescue && extent != disk_bytes)
        return {std::nullopt,
                {},
                name + " is the mapfile of a disk of " + std::to_string(extent) + " bytes, not of the " +
                    std::to_string(disk_bytes) + " of " + disk};
    // Worked out before the return moves the map away.
    std::vector<block_status> statuses = sector_statuses(*read.map, sectors);
    return {std::move(read.map), std::move(statuses), {}, true};
}

// Joins neighbours of equal status into one block. The blocks begin at 0 and meet without gaps, as
// take_block demands. With sectors of 512 bytes, the statuses + + - + give blocks of 1024, 512 and
// 512 bytes at 0, 1024 and 1536.
std::vector<mapfile_block> blocks_of_sectors(std::span<const block_status> sectors)
{
    std::vector<mapfile_block> blocks;
    for (std::size_t s = 0; s < sectors.size(); ++s) {
        if (!blocks.empty() && blocks.back().status == sectors[s]) {
            blocks.back().size += sector_bytes;
            continue;
        }
        blocks.push_back({static_cast<std::uint64_t>(s) * sector_bytes, sector_bytes, sectors[s]});
    }
    return blocks;
}

} // namespace dskport
