// libFuzzer target: the input laid over a microdrive cartridge's container,
// which is read, checked, healed and changed (cartridge_runs.hpp).

#include "cartridge_runs.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dskport::fuzzing::run_cartridge({data, size});
    return 0;
}
