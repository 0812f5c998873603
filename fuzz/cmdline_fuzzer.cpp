// libFuzzer target: the input is an argument vector, arguments separated by zero bytes.

#include "runs.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dskport::fuzzing::run_command_line({data, size});
    return 0;
}
