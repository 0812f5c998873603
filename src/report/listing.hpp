#pragma once

#include "disk/volume.hpp"

namespace dskport {

// The directory on standard output: the long form with label, counts, numbers,
// types and lengths, or the short form with names alone.
void print_directory(const volume& vol, bool short_dir);

} // namespace dskport
