#pragma once

#include "disk/volume.hpp"

#include <string>

namespace dskport {

// Writes the host file `name` onto the disk as a new QL file of type 0 with that
// name. Every refusal is decided before the disk is written.
void import_file(volume& vol, const std::string& name);

} // namespace dskport
