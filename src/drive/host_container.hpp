#pragma once
// A container backing on a host file that the host drive layer has opened,
// locked and sized as it opens, locks and sizes an image (host_drive.hpp):
// the backing takes the file over, and closes it (and so lets go of its lock)
// when it goes. Only the host layer makes one.

#include "drive/container_backing.hpp"

#include <cstdint>
#include <memory>

namespace dskport {

#ifdef _WIN32
// `handle` is the file's HANDLE.
std::unique_ptr<container_backing> container_on_host_file(void* handle, std::uint64_t bytes, bool writable);
#else
std::unique_ptr<container_backing> container_on_host_file(int fd, std::uint64_t bytes, bool writable);
#endif

} // namespace dskport
