/*
 * Answers questions about files' blocks and free space from tables built in one pass over the map.
 * The constructor decodes each entry into the owner list, the per-file counts and the free bitmap,
 * and update keeps these three in step. The array sorted by file is built lazily: update marks it
 * stale, and blocks_of or a comparison rebuilds it through sort_file_blocks, which const callers
 * may trigger because the array and its flag are mutable.
 */
#include "floppy/map_index.hpp"

#include <algorithm>
#include <array>
#include <bit>

namespace dskport {
namespace {

constexpr std::size_t word_bits = 64;

// Every file number that a map entry's 12 bits can hold.
bool is_map_file_number(std::int32_t file)
{
    return file >= 0 && file < static_cast<std::int32_t>(format::file_numbers);
}

std::uint64_t bit_of(std::uint16_t block) { return std::uint64_t{1} << (block % word_bits); }

} // namespace

map_index::map_index(const map_buffer& map, int sectors_per_block)
{
    const std::uint16_t blocks = total_blocks(map);
    owners_.reserve(blocks);
    entries_of_.assign(format::file_numbers, 0);
    // Rounds up to whole words: 65 blocks take two. Bits past the last block stay clear, so
    // searches and counts need no upper limit.
    free_.assign((std::size_t{blocks} + word_bits - 1) / word_bits, 0);
    for (std::uint16_t b = 0; b < blocks; ++b) {
        owners_.push_back(decode_map_entry(std::span(map).subspan(map_entry_offset(b, sectors_per_block))));
        ++entries_of_[owners_.back().file];
        if (is_free_block(owners_.back())) free_[b / word_bits] |= bit_of(b);
    }
}

// A counting sort by file number, which keeps map order within a file; then the
// positions of a file whose blocks the map does not hold in their order (a QL
// allocates them in order, so few).
void map_index::sort_file_blocks() const
{
    // Counts go one slot up so that the running sum turns next[f] into the start of file f: owners
    // 2, 0, 2 give next[0] = 0, next[1] = 1 and next[2] = 1. Each placement then advances its
    // file's start.
    std::array<std::uint16_t, format::file_numbers + 1> next{};
    for (const map_entry& e : owners_) ++next[e.file + 1u];
    for (std::size_t f = 1; f < next.size(); ++f) next[f] = static_cast<std::uint16_t>(next[f] + next[f - 1]);
    by_file_.resize(owners_.size());
    for (std::size_t b = 0; b < owners_.size(); ++b) {
        const map_entry& e = owners_[b];
        by_file_[next[e.file]++] =
            file_block{.file = e.file, .position = e.position, .block = static_cast<std::uint16_t>(b)};
    }
    for (auto first = by_file_.begin(); first != by_file_.end();) {
        const std::uint16_t file = first->file;
        const auto last = std::find_if(first, by_file_.end(), [&](const file_block& d) { return d.file != file; });
        if (!std::is_sorted(first, last)) std::sort(first, last);
        first = last;
    }
    stale_ = false;
}

std::span<const file_block> map_index::blocks_of(std::int32_t file) const
{
    if (!is_map_file_number(file)) return {};
    if (stale_) sort_file_blocks();
    const auto n = static_cast<std::uint16_t>(file);
    // The key has position 0 and block 0, the lowest a file can have, so the search lands on its
    // first entry if there is one.
    const auto first = std::lower_bound(by_file_.begin(), by_file_.end(), file_block{.file = n});
    const auto last = std::find_if(first, by_file_.end(), [&](const file_block& d) { return d.file != n; });
    return {first, last};
}

bool map_index::owns_blocks(std::int32_t file) const
{
    return is_map_file_number(file) && entries_of_[static_cast<std::size_t>(file)] != 0;
}

std::int32_t map_index::block_0_of(std::int32_t file) const
{
    const auto blocks = blocks_of(file);
    // Positions ascend, so a first one other than 0 means that the file has no block 0.
    if (blocks.empty() || blocks.front().position != 0 || is_free_block(owners_[blocks.front().block])) return no_block;
    return blocks.front().block;
}

std::int32_t map_index::first_free_block(std::uint16_t from) const
{
    for (std::size_t w = from / word_bits; w < free_.size(); ++w) {
        std::uint64_t bits = free_[w];
        // Drops the blocks below `from` in its own word: from 70, word 1 loses bits 0 to 5, blocks
        // 64 to 69.
        if (w == from / word_bits) bits &= ~std::uint64_t{0} << (from % word_bits);
        if (bits != 0)
            return static_cast<std::int32_t>(w * word_bits + static_cast<std::size_t>(std::countr_zero(bits)));
    }
    return no_block;
}

std::size_t map_index::count_free_blocks(std::uint16_t from) const
{
    std::size_t count = 0;
    for (std::size_t w = from / word_bits; w < free_.size(); ++w) {
        std::uint64_t bits = free_[w];
        if (w == from / word_bits) bits &= ~std::uint64_t{0} << (from % word_bits);
        count += static_cast<std::size_t>(std::popcount(bits));
    }
    return count;
}

void map_index::update(std::uint16_t block, const map_entry& now)
{
    if (block >= owners_.size()) return;
    map_entry& e = owners_[block];
    // Must compare before e is overwritten below; rewriting an entry with the same numbers keeps
    // the sorted array.
    if (e.file != now.file || e.position != now.position) stale_ = true;
    // Both numbers are 12 bits, decoded from the map.
    --entries_of_[e.file];
    ++entries_of_[now.file];
    e = now;
    if (is_free_block(now))
        free_[block / word_bits] |= bit_of(block);
    else
        free_[block / word_bits] &= ~bit_of(block);
}

bool map_index::operator==(const map_index& other) const
{
    // Both sides are sorted first, or a pending rebuild alone would make equal maps differ.
    if (stale_) sort_file_blocks();
    if (other.stale_) other.sort_file_blocks();
    return owners_ == other.owners_ && free_ == other.free_ && by_file_ == other.by_file_ &&
           entries_of_ == other.entries_of_;
}

} // namespace dskport
