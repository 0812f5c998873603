#pragma once
// The block map read once: each disk block's owner and position, each file
// number's blocks in block-within-file order, and the free blocks, so that "the
// blocks of file N" and "the next free block" take no walk of the map.
//
// The blocks of the files are one sorted array, not a table of 4096 lists: a
// run that never asks pays nothing for it, and one that asks pays one pass over
// the map's few hundred entries. A change of an entry (update) is recorded at
// once in the owners and the free blocks; the sorted array is made again at the
// next question about a file's blocks, so that a removal that frees a file's
// blocks one by one, or an import that takes them, sorts nothing. Views that the
// index gave out are good until the map changes.

#include "floppy/map_block.hpp"

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

namespace dskport {

// One map entry: block `position` of file `file` lies in disk block `block`.
// Ordered by file, then position, then disk block, which is map order among the
// entries that name one block twice.
struct file_block {
    std::uint16_t file = 0;
    std::uint16_t position = 0;
    std::uint16_t block = 0;
    auto operator<=>(const file_block&) const = default;
};

class map_index {
public:
    // Every entry of `map` at the stride of `sectors_per_block`, up to total_blocks.
    map_index(const map_buffer& map, int sectors_per_block);

    // How many blocks the map had when the index was made: its total_blocks.
    std::size_t blocks() const { return owners_.size(); }
    // The entry of disk block `block` (below blocks()): its file and position.
    const map_entry& owner(std::uint16_t block) const { return owners_[block]; }

    // The entries that name file `file`, by block-within-file number; a block
    // named twice appears twice, in map order. Nothing for a number that no
    // entry can hold (below 0 or above 4095).
    std::span<const file_block> blocks_of(std::int32_t file) const;
    // Whether any entry names file `file`: counted as the entries change, so
    // that an import's look for a free slot sorts nothing.
    bool owns_blocks(std::int32_t file) const;
    // The first disk block in map order that holds block 0 of file `file`, or
    // no_block. The numbers of free blocks (0xFD0 to 0xFDF) belong to no file.
    std::int32_t block_0_of(std::int32_t file) const;

    // The first free block (is_free_block) from `from` on, or no_block.
    std::int32_t first_free_block(std::uint16_t from) const;
    // How many free blocks lie from `from` on.
    std::size_t count_free_blocks(std::uint16_t from) const;

    // Disk block `block`'s entry is now `now`.
    void update(std::uint16_t block, const map_entry& now);

    // Whether two indexes hold the same: after any change, the index kept in
    // step must equal one made from the changed map.
    bool operator==(const map_index& other) const;

private:
    void sort_file_blocks() const;

    std::vector<map_entry> owners_;           // by disk block
    std::vector<std::uint16_t> entries_of_;   // by file number: how many entries name it
    std::vector<std::uint64_t> free_;         // a bit per disk block, set when free
    mutable std::vector<file_block> by_file_; // ascending, when not stale
    mutable bool stale_ = true;
};

} // namespace dskport
