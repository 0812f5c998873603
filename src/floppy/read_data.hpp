#pragma once

#include "floppy/volume.hpp"
#include "qlfs/bytes.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace dskport {

// Writes the data of the entry `e` (its bytes after the 64-byte file header) to
// `to`, after an emulator header when asked and the file is not plain data: the
// blocks that the map gives its number, as far as its length reaches. Fails with
// damaged_file at the first block that the map lacks: "Disk read error in block
// N", before a byte is written, where the length needs more blocks than the
// disk has and block 0 is there; else when that block is reached.
void extract_entry(volume& vol, const tree_entry& e, byte_sink& to, bool with_header = false);

// The same for the entry of file number n: a slot of the root, a live entry of
// a subdirectory. Fails with unknown_number when the number has none, but as
// the read of the directory blocks that could not be read when its entry may
// lie in one of them (may_lie_unread).
void extract_file(volume& vol, std::int32_t n, byte_sink& to, bool with_header = false);

} // namespace dskport
