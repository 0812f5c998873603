#pragma once
// Changes to a cartridge as a QL makes them: a file imported, removed, cut
// short or grown. Each change is planned from the volume as it stands, every
// refusal decided before anything is written, as the sector writes it takes in
// steps; a flush ends each step, and the writes of one step may reach the
// medium in any order.
//
// The order keeps the cartridge sound after a stop at any write: nothing
// points at what is not yet on the tape (a file's blocks are written before
// the map gives them to it, the map before a directory entry or a length
// covers them, an entry before the directory's length covers its slot, a
// block's new bytes before a length covers them), nothing is freed while
// something points at it (an entry is cleared, or a length cut, before the
// map frees the blocks). A stop leaves
// at worst sectors that the map gives to a file with no entry, whose own
// header in block 0 lets the check restore the entry, or the two header
// copies of a file with two lengths that its blocks both hold.
//
// Placement is the QL's: free sectors only, each block 13 sectors further
// down the tape than the one before (the first 13 below the sector allocated
// last), the next free one below where that one is taken; the last-allocated
// word then names the last. A file's own header in block 0 and its directory
// entry are written alike; a deleted slot has its first 16 bytes cleared,
// its name and the rest left, as a QL leaves them. The map's sector is
// written with the record header (0x80, 0) that a QL gives it when it
// rewrites the map.

#include "mdv/volume.hpp"
#include "qlfs/entry.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dskport::mdv {

struct sector_write {
    std::uint8_t sector = 0;
    record_header header;
    sector_data data{};
};

struct write_plan {
    std::vector<std::vector<sector_write>> steps;
    std::uint8_t file = 0; // the file made or changed
};

// The sectors that `count` new blocks take, in block order, as the QL would
// place them on this map; `unit` tells which sectors can take a record.
// Nothing when fewer free sectors are left.
std::optional<std::vector<std::uint8_t>> place_blocks(const cartridge_map& map, const cartridge& unit,
                                                      std::uint8_t from, std::size_t count);

// A new file named `name` with `data` (its bytes after the header) and the
// header fields `info`, in the first vacant slot whose number owns no sector,
// else in a slot added at the directory's end. Throws a failure: refused (the
// directory cannot be used, a name that is empty, longer than 36 bytes or
// taken, no file number left), no_room.
write_plan plan_import(const cartridge_volume& vol, std::string_view name, const ql_file_info& info,
                       std::span<const std::uint8_t> data, std::uint32_t update_date = 0);
// Whether an import of `data_length` bytes would find the sectors it takes,
// a new directory block included, as plan_import places them.
bool has_room(const cartridge_volume& vol, std::uint64_t data_length);
// Throws unknown_number for a file that is not live.
write_plan plan_remove(const cartridge_volume& vol, std::uint8_t file);
// The file cut to `data_length` bytes after its header; throws as a removal
// does, and refused when its block 0 cannot be read or the length is longer.
write_plan plan_truncate(const cartridge_volume& vol, std::uint8_t file, std::uint32_t data_length);
// `more` added at the file's end; throws as plan_truncate does, no_room, and
// refused when the file would pass 256 blocks or its last block cannot be read.
write_plan plan_append(const cartridge_volume& vol, std::uint8_t file, std::span<const std::uint8_t> more);

// Header fields of a live file changed by `edit` (its length excepted: that
// is what the blocks hold) and written into both copies alike, its own header
// in block 0 and its entry. Throws as a removal does, and refused for a name
// of no 1 to 36 bytes or another file's.
using header_edit = std::function<void(std::span<std::uint8_t> header)>;
write_plan plan_change_header(const cartridge_volume& vol, std::uint8_t file, const header_edit& edit);
write_plan plan_rename(const cartridge_volume& vol, std::uint8_t file, std::string_view name);

// Writes the plan step by step, a flush after each. Throws a failure
// (write_protected, unwritable_block) at the first that fails. The volume
// that planned it is then out of date: open it again.
void apply(cartridge& unit, const write_plan& plan);

// The write of the map sector holding `map`.
sector_write map_write(const cartridge_map& map);

} // namespace dskport::mdv
