#pragma once

#include "floppy/volume.hpp"

namespace dskport {

// The volume header as a labelled report on standard output.
void print_info(const volume& vol);

} // namespace dskport
