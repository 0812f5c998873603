#pragma once
// A QXL.WIN container opened: its header, its group map and its directory
// tree in memory, read through a sector device. Opening reads the header, the
// map (as the sectors that follow sector 0, never by the map's own chain) and
// every directory; a file's bytes are read when they are asked for, so that
// what a run holds is bounded by the map and the directories, whatever the
// container's size. Every chain is followed with its bounds checked: one that
// loops, passes the groups, or meets a directory already read ends there.

#include "qlfs/bytes.hpp"
#include "qlfs/entry.hpp"
#include "qxlwin/format.hpp"
#include "qxlwin/sectors.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport::qxlwin {

// The header's fields, as they stand in its 64 bytes.
struct header {
    std::uint16_t medium_name_length = 0;
    std::array<std::uint8_t, format::medium_name_bytes> medium_name{};
    std::uint16_t spare = 0;
    std::uint32_t update_count = 0;
    std::uint16_t interleave = 0;
    std::uint16_t sectors_per_group = 0;
    std::uint16_t sectors_per_track = 0;
    std::uint16_t heads = 0;
    std::uint16_t cylinders = 0;
    std::uint16_t groups = 0;
    std::uint16_t free_groups = 0;
    std::uint16_t sectors_per_map = 0;
    std::uint16_t maps = 0;
    std::uint16_t first_free = 0;
    std::uint16_t root_group = 0;
    std::uint32_t root_length = 0;
    std::uint32_t first_sector = 0;
    std::uint16_t park_cylinder = 0;
    bool operator==(const header&) const = default;
};

// Whether the sector begins with QLWA.
bool is_container(std::span<const std::uint8_t> sector0);
header read_header(std::span<const std::uint8_t> sector0);
void put_header(std::span<std::uint8_t> sector0, const header& h);
// The medium name's bytes, as many as its length says, cut at its 20.
std::span<const std::uint8_t> medium_name(const header& h);

// The sectors that hold the header and a map of this many groups: enough for
// 64 + 2 × groups bytes.
std::uint32_t map_sectors_needed(std::uint32_t groups);
// The operating system's formatter writes map_sectors_needed; another
// formatter one sector for each 256 groups and one more, which is the same or
// one more. The map's sectors as a reader takes them: the header's count
// where it lies between the two, else what the groups need.
std::uint32_t map_sectors_held(const header& h);

// Where a directory's entry lies: its directory's index in
// container::directories, and its slot k (from 1), at byte 64·k.
struct entry_ref {
    std::uint32_t directory = 0;
    std::uint32_t slot = 0;
    bool operator==(const entry_ref&) const = default;
};

// Why a directory was read only in part.
enum class directory_cut : std::uint8_t {
    none,
    chain_ends,        // its chain ends before its length
    chain_leaves,      // a link names a group past the groups, or one of the map's
    chain_loops,       // its chain comes back to one of its own groups
    meets_a_directory, // its chain runs into a directory already read
    too_large,         // the directories read would pass max_directory_bytes
};

struct directory {
    std::uint16_t first_group = 0;
    std::optional<entry_ref> entry;    // its own entry in its parent; none for the root
    std::uint32_t length = 0;          // as its entry (the header for the root) gives it
    std::vector<std::uint16_t> groups; // its chain, as far as its length needs it and the map gives it
    // Its bytes from its start, in whole sectors, as far as its groups reach
    // and its length needs: the slots past bytes.size() are unknown.
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint64_t> unread_sectors; // its sectors that could not be read (zeros in bytes)
    directory_cut cut = directory_cut::none;
};

// The directories held together never pass this: four times the slots of
// a container whose every group is a file, which no container that a QL
// wrote comes near. A damaged length cannot make an opening read gigabytes.
inline constexpr std::uint64_t max_directory_bytes =
    std::uint64_t{format::max_groups + 1} * 4 * dskport::format::entry_bytes;

struct container {
    sector_device* device = nullptr;
    header head;
    // Sector 0 on: the header (as it was read; `head` is kept up) and the map's
    // words, in the map_sectors_held sectors.
    std::vector<std::uint8_t> map;
    std::vector<directory> directories; // the root first
    // Why the container may not be written, once a write asked: empty when it may.
    std::optional<std::string> write_refusal;

    std::uint32_t group_bytes() const { return std::uint32_t{head.sectors_per_group} * sector_bytes; }
    // Groups 0 to map_groups() - 1 hold the map.
    std::uint16_t map_groups() const;
    std::uint64_t first_sector_of(std::uint16_t group) const { return std::uint64_t{group} * head.sectors_per_group; }
};

// Reads the header, the map and the tree. Ends with a failure when the
// container cannot be used at all: not QLWA (not_a_ql_disk), no groups or no
// sectors in a group, a map that the container does not hold (refused), or a
// sector of the header or the map that cannot be read (unreadable_block, the
// sector named). A directory sector that cannot be read is recorded in its
// directory and passed.
container open_container(sector_device& device);

// Group g's word in the map: the next group of its chain, 0 at its end.
std::uint16_t map_word(const container& c, std::uint16_t g);
// A group that a chain may hold: past the map's own and below the groups.
bool is_data_group(const container& c, std::uint32_t g);

// A chain followed from its first group, `limit` groups at most.
enum class chain_end : std::uint8_t {
    ended,  // a word of 0
    limit,  // `limit` groups taken, the chain going on
    leaves, // a group that no chain may hold: past the groups or the map's own
    loops,  // a group met again
};
struct chain {
    std::vector<std::uint16_t> groups;
    chain_end end = chain_end::ended;
    std::uint16_t next = 0; // at leaves or loops: the group that the last word names
};
chain follow_chain(const container& c, std::uint16_t first, std::size_t limit = format::max_groups);

// The groups that carry a file of this length (its 64 bytes of header space
// counted): a zero-length file still owns its first group.
std::uint32_t groups_needed(const container& c, std::uint32_t length);

// The 64 bytes of an entry, and the field readers that only this medium has.
std::span<const std::uint8_t> entry_bytes(const container& c, entry_ref at);
std::uint16_t file_id(std::span<const std::uint8_t> entry);
std::uint16_t entry_version(std::span<const std::uint8_t> entry);
// A slot holds a file when its name length is not 0, as the operating system
// takes it.
bool is_named(std::span<const std::uint8_t> entry);
// The whole name, as many bytes as its length says, cut at the 36 of the field.
std::span<const std::uint8_t> stored_name(std::span<const std::uint8_t> entry);
// The slots of a directory that were read: 1 to slot_count - 1.
std::uint32_t slot_count(const directory& d);

// A named entry of the tree, listed depth first: each directory's entry is
// followed by its own entries. `subdirectory` is the directory it opens
// when it is one and was read.
struct tree_entry {
    entry_ref at;
    std::optional<std::uint32_t> subdirectory;
    std::uint32_t depth = 0;
};
std::vector<tree_entry> tree(const container& c);

// The directory that the entry opens, when it is one and was read.
std::optional<std::uint32_t> opened_directory(const container& c, entry_ref at);
// Whether directory d holds a named entry.
bool holds_named_entry(const container& c, std::uint32_t d);

// The named entry whose file ID is `id`, the first in tree order.
std::optional<tree_entry> find_by_id(const container& c, std::uint16_t id);
// The entry of this whole name, letters compared without regard to case,
// looked for where the QL looks for it: in the directory that where_name_goes
// gives.
std::optional<entry_ref> find_by_name(const container& c, std::string_view name);
// Whether a whole name begins with a directory's whole name and '_', letters
// compared without regard to case: the names that the directory holds.
bool belongs_in(std::span<const std::uint8_t> name, std::string_view directory);

// The directory that a file of this whole name belongs in: from the root, the
// subdirectory whose name and '_' begin the name, and so on down.
std::uint32_t where_name_goes(const container& c, std::string_view name);

// The file's data, bytes 64 to length - 1 of its chain, into the sink,
// group by group. A chain that ends, loops or leaves the groups before the
// length is covered ends it (damaged_file, the file's group named); so does a
// sector that cannot be read (unreadable_block, the sector named).
void read_file(const container& c, std::span<const std::uint8_t> entry, byte_sink& sink);
std::vector<std::uint8_t> file_data(const container& c, std::span<const std::uint8_t> entry);

} // namespace dskport::qxlwin
