#pragma once

#include "disk/volume.hpp"

#include <cstdint>

namespace dskport {

// Deletes file n: frees its map blocks, gives their sectors back to the free
// count, empties its entry and writes map and directory back.
void remove_file(volume& vol, std::int32_t n);

} // namespace dskport
