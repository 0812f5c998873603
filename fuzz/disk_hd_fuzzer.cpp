// libFuzzer target: the input is the start of a 1.44M disk image.

#include "runs.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

namespace {
std::string host_file;
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    host_file = dskport::fuzzing::make_host_file();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    dskport::fuzzing::run_disk({data, size}, host_file, dskport::fuzzing::hd_image_bytes);
    return 0;
}
