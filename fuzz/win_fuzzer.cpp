// libFuzzer target: the input is the start of a QXL.WIN container, read,
// checked, repaired and changed on copies.

#include "win_runs.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dskport::fuzzing::run_win({data, size});
    return 0;
}
