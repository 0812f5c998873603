#pragma once
// The file system on a cartridge: the map in sector 0, files as (file, block)
// pairs, the directory as file 0 whose entry n describes file n, and each
// file's own header in its block 0.
//
// The map decides which sector holds which block; a sector's record header
// must say the same, or the block counts as unreadable (records of deleted
// files stay on the tape, and a block whose record says another file is not
// this file's). A file's own header is the authoritative one: a QL rebuilds
// directory entries from them, and type, dataspace and dates are often only
// there. Entries use the 64-byte layout of the floppy's directory.

#include "console/failure.hpp"
#include "mdv/cartridge.hpp"
#include "qlfs/entry.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport::mdv {

// A map entry: the sector holds block `block` of file `file`, or file is one
// of the map's own values (map_file, free_file, half_good_file, bad_file).
using map_entry = record_header;

using header_bytes = std::array<std::uint8_t, dskport::format::entry_bytes>;

// Sector 0's data: the map entries, then the last-allocated word.
class cartridge_map {
public:
    cartridge_map() = default;
    explicit cartridge_map(std::span<const std::uint8_t, sector_bytes> data);

    map_entry entry(std::uint8_t sector) const;
    void set(std::uint8_t sector, map_entry e);
    std::uint16_t last_allocated_word() const;
    void set_last_allocated(std::uint8_t sector);
    // The sector that the word names: nothing when it is not twice a sector.
    std::optional<std::uint8_t> last_allocated() const;
    // Entries free for a new block.
    std::size_t free_sectors() const;

    const sector_data& data() const { return data_; }

private:
    sector_data data_{};
};

bool is_file_number(std::uint8_t file);
bool is_free(map_entry e);
// A sector whose entry gives it to a file, the directory or the map.
bool is_in_use(map_entry e);

// Why block b of file n reads or not.
enum class block_state : std::uint8_t {
    readable,
    not_mapped,   // no map entry names it
    absent,       // the map names a sector that has no record
    unreadable,   // the sector's checksums fail (sector_state)
    other_record, // the sector's record header says another file or block
};

// A file's bytes as far as they could be read: the data after its 64-byte
// header, with zeros for the blocks that could not be read, which are named.
struct file_bytes {
    std::vector<std::uint8_t> data;
    std::vector<std::uint8_t> lost_blocks;
};

class cartridge_volume {
public:
    // The volume on `unit`, as it stands. Throws a failure (not_a_ql_disk)
    // when sector 0 holds no map: its first data byte is not 0xF8, or it
    // cannot be read.
    explicit cartridge_volume(const cartridge& unit);

    const cartridge& unit() const { return unit_; }
    const cartridge_map& map() const { return map_; }

    // The sectors that the map gives block b of file n, in sector order
    // (more than one when the map names the block twice).
    std::span<const std::uint8_t> sectors_of(std::uint8_t file, std::uint8_t block) const;
    // How many block numbers of file n the map names: one past the highest.
    std::size_t mapped_blocks(std::uint8_t file) const;
    block_state state_of(std::uint8_t file, std::uint8_t block) const;
    // The first of the block's sectors that reads and whose record says it
    // holds the block, and its data.
    std::optional<std::uint8_t> sector_holding(std::uint8_t file, std::uint8_t block) const;
    std::optional<sector_data> read_block(std::uint8_t file, std::uint8_t block) const;

    // Why the directory cannot be used (empty when it can): no sector for it,
    // a length that is no whole number of entries or that its sectors do not
    // hold, a block of it that cannot be read. Nothing is allocated by a
    // length before it is checked against the map.
    const std::string& directory_problem() const { return directory_problem_; }
    // The directory's bytes, its own 64-byte header first, as far as its
    // length; blocks that could not be read hold zeros and are named.
    std::span<const std::uint8_t> directory() const { return directory_; }
    const std::vector<std::uint8_t>& unread_directory_blocks() const { return unread_directory_blocks_; }
    // The directory's length word: 64 and 64 more for each slot.
    std::uint32_t directory_length() const { return static_cast<std::uint32_t>(directory_.size()); }
    // Slots 1 to slots() - 1 describe files 1 to slots() - 1.
    std::size_t slots() const { return directory_.size() / dskport::format::entry_bytes; }
    std::optional<std::span<const std::uint8_t, dskport::format::entry_bytes>> entry(std::uint8_t file) const;
    // A slot that describes a file: its length is not 0 (a deleted slot's
    // first 16 bytes are zero; its name may stay).
    bool is_live(std::uint8_t file) const;
    std::vector<std::uint8_t> live_files() const;

    // The first 64 bytes of block 0 of file n, when it reads.
    std::optional<header_bytes> own_header(std::uint8_t file) const;
    // The header that counts: the file's own, else its directory entry's.
    std::optional<header_bytes> file_header(std::uint8_t file) const;
    // The file's data (the bytes after its header), by the length of the
    // header that counts, as far as a file's 256 blocks go.
    file_bytes read_file(std::uint8_t file) const;

    // The live file whose name is `name` (ASCII letters compared without
    // regard to case, as the QL compares them).
    std::optional<std::uint8_t> find(std::string_view name) const;
    // The entry's name bytes, as many as its name length says, cut at the 36
    // of the name field.
    std::span<const std::uint8_t> name_of(std::uint8_t file) const;

private:
    void load_directory();

    const cartridge& unit_;
    cartridge_map map_;
    // By file number (0 to last_file), by block: the sectors the map gives it.
    std::vector<std::vector<std::vector<std::uint8_t>>> blocks_;
    std::string directory_problem_;
    std::vector<std::uint8_t> directory_;
    std::vector<std::uint8_t> unread_directory_blocks_;
};

// The volume on `unit`, or nothing when sector 0 holds no map.
std::unique_ptr<cartridge_volume> volume_if_any(const cartridge& unit);

// A file length (header included) as the blocks that hold it: 1 to 256.
std::size_t blocks_for_length(std::uint32_t length);

} // namespace dskport::mdv
