#pragma once
// A raw image in memory as the drive of a run: the disk that the tests, the
// fuzzer and the benchmarks work on.

#include "drive/memory_drive.hpp"

#include <cstdint>
#include <vector>

namespace dskport {

// A memory drive holding `image`, addressed as the floppy of its size is; an
// image of a size that no floppy has holds no sector that can be found.
memory_drive memory_floppy(std::vector<std::uint8_t> image, memory_faults faults = {});

} // namespace dskport
