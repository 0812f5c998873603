#pragma once

#include "floppy/volume.hpp"

#include <cstdint>

namespace dskport {

// Deletes file n: empties its entry, frees its map blocks, gives their sectors
// back to the free count, and writes directory and map back.
void remove_file(volume& vol, std::int32_t n);

// The removal in memory alone, of the entry `e`, for a change that writes it
// back with others: its entry emptied, its blocks freed and their sectors
// given back to the free count, which it returns.
std::uint16_t forget_file(volume& vol, const tree_entry& e);

} // namespace dskport
