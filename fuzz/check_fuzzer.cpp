// libFuzzer target: the input is the start of a disk image (720K, or 1.44M when
// it says QL5B), checked, repaired and checked again.

#include "runs.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dskport::fuzzing::run_check({data, size});
    return 0;
}
