#pragma once
// The opened volume: everything a run knows about the disk in the drive, passed
// to every operation.

#include "console/console.hpp"
#include "drive/drive.hpp"
#include "floppy/format.hpp"
#include "floppy/map_block.hpp"
#include "floppy/map_index.hpp"
#include "qlfs/tree.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dskport {

// Working copies taken from the volume header at opening, signed 16-bit.
struct disk_geometry {
    std::int16_t sectors_per_block = 0;
    std::int16_t sector_offset = 0;
    std::int16_t sectors_per_track = 0;
    std::int16_t cylinders = 0;
    std::int16_t sides = 0;
};

// Where one logical sector lies. sector is 0-based within the track; linear is
// the sector's place on a disk read cylinder by cylinder, side 0 before side 1.
struct sector_address {
    std::int16_t cylinder;
    std::int16_t side;
    std::int16_t sector;
    std::int16_t linear;
};

// One map entry of file 0: directory block `position` lies in disk block `block`.
struct directory_block {
    std::uint16_t block;
    std::uint16_t position;
};

// A directory file as the disk holds it: its bytes, the disk block of each of
// its blocks, and where its entries end.
struct written_directory {
    std::uint16_t number = 0; // the file number: 0 for the root
    std::vector<std::uint8_t> data;
    std::vector<std::int32_t> block_at;
    std::uint32_t end = 0;
};

// What the disk holds of the map and the directories, as the opening read them
// or the last flush wrote them: a flush writes what differs from it, each
// change in the order that it needs.
struct written_state {
    map_buffer map{};
    written_directory root;
    std::vector<written_directory> subdirs;
};

struct volume {
    volume(drive& d, std::uint16_t number, const console& c) : unit(d), drive_number(number), con(c) {}

    drive& unit;
    std::uint16_t drive_number; // 0 for A, 1 for B
    const console& con;

    map_buffer map{};
    // Disk block that each map block came from, by its block-within-file number;
    // block 0 is always the first.
    std::vector<std::int32_t> map_block_at;

    disk_geometry geometry;
    std::array<std::uint8_t, format::max_table_entries> log_to_phys{};
    std::array<std::uint8_t, format::dd_table_entries> phys_to_log{};
    std::size_t table_entries = 0; // sectors per track × sides
    std::vector<sector_address> sector_table;

    std::uint16_t dir_end_sectors = 0;
    std::uint16_t dir_end_bytes = 0;
    // Every map entry of file 0, in map order.
    std::vector<directory_block> dir_block_table;

    // The directory tree: the root's buffer (its data, the disk block loaded
    // into each block-sized range of it or no_block, its end as the header's
    // words give it), the subdirectories reached from the root, every live
    // entry in listing order, and the directory blocks that a load going on
    // past unreadable blocks could not read (always none after a load that
    // stops at them). Its unit is the allocation block.
    ql_tree tree;

    written_state written;

    std::size_t block_bytes() const { return static_cast<std::size_t>(geometry.sectors_per_block) * sector_bytes; }

    // The three bytes of block b's map entry, at the working stride.
    std::span<const std::uint8_t> map_entry_of(std::uint16_t b) const
    {
        return std::span(map).subspan(map_entry_offset(b, geometry.sectors_per_block), format::map_entry_bytes);
    }
    map_entry owner_of(std::uint16_t b) const { return decode_map_entry(map_entry_of(b)); }

    // The map's index, made from the map at its first use after opening, and
    // again should the header's words give the map another length.
    const map_index& index() const;

    // The only ways to change a map entry: each keeps the index in step. Block
    // b becomes block `position` of file `file`, or free (format::freed_entry).
    void set_map_entry(std::uint16_t b, std::uint16_t file, std::uint16_t position);
    void free_map_entry(std::uint16_t b);

private:
    // Writes block b's entry; with blocks of fewer than 3 sectors the entries
    // overlap, and those of b's neighbours change too.
    void write_map_entry(std::uint16_t b, std::span<const std::uint8_t, format::map_entry_bytes> bytes);

    mutable std::optional<map_index> index_;
};

} // namespace dskport
