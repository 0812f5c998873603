#pragma once

#include "floppy/volume.hpp"

#include "qlfs/bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace dskport {

// Writes the host file `name` onto the disk as a new QL file of type 0 with that
// name. Every refusal is decided before the disk is written.
void import_file(volume& vol, const std::string& name);

// Writes `layout.data_length` bytes from `data` onto the disk as a new QL file
// `name` of the type that `layout.info` gives, with the update date `date`, in
// the directory where a QL looks for that name. An info of type 255 makes an
// empty directory (a data length of 0): its first 64 bytes stay zero.
void import_data(volume& vol, const std::string& name, byte_source& data, const host_layout& layout,
                 std::uint32_t date);

// Whether the import of a file of `data_length` bytes under `name` finds room,
// counted as the import counts it (a directory block that it adds included).
bool import_has_room(const volume& vol, std::string_view name, std::uint64_t data_length);

} // namespace dskport
