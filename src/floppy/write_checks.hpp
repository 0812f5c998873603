#pragma once
// What a disk must be for this program to change it safely. Every check runs
// while the disk is untouched, so a refused disk stays exactly as it was.

#include "floppy/volume.hpp"

#include <string>

namespace dskport {

// Why the map and directory of this disk cannot be written back safely (a
// directory block that could not be read among the reasons); empty when they
// can.
std::string write_problem(const volume& vol);

// The first of write_problem's reasons: "the sector table is damaged: " and
// its fault; empty when the table is sound. Every sector is read and written
// through the table, so that a write through a damaged one lands on another
// sector, perhaps on a file's.
std::string sector_table_problem(const volume& vol);

// As write_problem, and also whether an entry can be placed in the directory.
std::string import_problem(const volume& vol);

// Fails (refused) with "Cannot write to this disk: " and the reason.
[[noreturn]] void refuse_write(const std::string& reason);

// Number of free blocks from block 1 on.
std::size_t count_free_blocks(const volume& vol);

// The first free block from block `from` on, or no_block.
std::int32_t first_free_block(const volume& vol, std::uint16_t from);

// Block-within-file number of the directory block that an import must add, or
// no_block when the directory has room.
std::int32_t directory_growth_position(const volume& vol);

} // namespace dskport
