#pragma once
// What a check finds on a cartridge, each finding with its data (so that a
// program can make a line or a row of it), and the healing that a cartridge
// takes without losing a byte that it still holds.
//
// The passes: the container (unused records, the order of the records,
// sectors recorded twice, records of another medium, every checksum of the
// record standing for each sector, by what the map gives that sector); the
// map (no map at all, values a QL does not use, the map's own record header,
// sectors the map gives a file whose record is missing or says another file,
// the last-allocated word); the files (the directory's length against its
// sectors, blocks of live files that the map does not give or that cannot be
// read, a block given twice, sectors of a file number with no live entry, the
// two header copies of each file, names past 36 bytes).

#include "mdv/volume.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dskport::mdv {

enum class finding_kind : std::uint8_t {
    unused_records,       // records: their places
    record_order,         // order, sector: the first record's; records: places where the order breaks
    recorded_twice,       // sector; records: its copies; chosen
    other_medium,         // sector, records: the record's place; medium: what it carries
    header_checksum,      // sector, records: the place; use; sum
    record_checksum,      // the same
    data_checksum,        // the same
    no_map,               // value: sector 0's first data byte, or no_readable_map
    unusual_map_value,    // sector; value: 0xFE, or 0xF9 to 0xFC
    bad_but_present,      // sector: mapped bad (0xFF) but present in the image
    map_record_header,    // recorded: the map sector's record header, neither (0xF8, 0) nor (0x80, 0)
    in_use_but_absent,    // sector, mapped: the map gives it, the container has no record of it
    record_says_other,    // sector, mapped, recorded
    last_allocated,       // value: a word that is not twice a sector
    no_directory,         // the map gives file 0 no block 0
    directory_length,     // value: the length; count: the blocks the map gives the directory
    block_missing,        // file, block, state: a block of a live file (or the directory) that does not read
    block_twice,          // file, block, sectors
    owner_without_entry,  // file, sectors: sectors of a number that has no live entry
    header_copies_differ, // file, fields: what the directory entry and the file's own header disagree on
    name_too_long,        // file, value: the name length word
};

// The value of a no_map finding on a cartridge whose sector 0 is absent or
// cannot be read: no byte's.
inline constexpr std::uint32_t no_readable_map = 0x100;

enum class severity : std::uint8_t {
    error,   // data cannot be read as the format says
    warning, // a structure the QL would not leave, that loses nothing
    note,    // a fact worth knowing
};

// What the map gives the sector a checksum finding is on.
enum class sector_use : std::uint8_t { in_use, free, bad, no_map };

// Record orders a dump is found in: the tape's (descending sector numbers),
// ascending (tool-made images), or neither.
enum class record_order : std::uint8_t { descending, ascending, mixed };

// The fields of a file's header that a finding names (a bit each).
enum header_field : std::uint16_t {
    field_length = 1 << 0,
    field_access = 1 << 1,
    field_type = 1 << 2,
    field_dataspace = 1 << 3,
    field_extra = 1 << 4,
    field_name = 1 << 5,
    field_update_date = 1 << 6,
    field_version = 1 << 7,
    field_rest = 1 << 8, // the file number and backup date words
};

struct finding {
    finding_kind kind = finding_kind::unused_records;
    severity level = severity::note;
    std::optional<std::uint8_t> sector = std::nullopt;
    std::vector<std::size_t> records = {};
    std::optional<std::size_t> chosen = std::nullopt;
    std::optional<std::uint8_t> file = std::nullopt;
    std::optional<std::uint8_t> block = std::nullopt;
    std::vector<std::uint8_t> sectors = {};
    map_entry mapped{};
    map_entry recorded{};
    sector_use use = sector_use::in_use;
    checksum sum{};
    medium_identity medium{};
    record_order order = record_order::descending;
    block_state state = block_state::readable;
    std::uint32_t value = 0;
    std::size_t count = 0;
    std::uint16_t fields = 0;
};

// Every finding on the cartridge, container first. `vol` is the volume on it,
// when sector 0 holds a map (without one, the map and file passes are left
// out and no_map says why).
std::vector<finding> check_cartridge(const cartridge& unit, const cartridge_volume* vol);
// The same, opening the volume itself.
std::vector<finding> check_cartridge(const cartridge& unit);

// One line for a finding, in the words of a report.
std::string describe(const finding& f);
// The parts of those lines that other reports share: a medium as
// "'NAME' random 0xRRRR", and what a block that does not read is ("cannot be
// read", "has no record in the image" ...).
std::string medium_text(const medium_identity& m);
const char* block_state_text(block_state state);

// Healing, each on its own, each writing in place and flushing at its end,
// each returning what it changed (empty: nothing to heal).
//
// The sectors in use whose checksums fail, where the map entry and the
// record's own header agree: their data taken as it stands and their records
// written anew, every checksum right. None of them could be verified: images
// written by some tools store every checksum wrongly over sound data, but a
// tape's failing data checksum is a failing sector too.
std::vector<std::uint8_t> heal_checksums(cartridge& unit);
// The map sector's record header, when it is neither of the QL's, written as
// a QL rewrites the map: (0x80, 0). Returns whether it was.
bool heal_map_record_header(cartridge& unit);
// The copies of each sector recorded twice that do not stand for it, taken out
// of use, where the copy that does reads, carries the medium and agrees with
// the map. Returns their places.
std::vector<std::size_t> heal_duplicates(cartridge& unit);
// The directory entries made again from the files' own headers, as a QL's
// RAM-disk copy rebuilds them: of a live file whose two header copies differ
// in length (not those that differ in type or dataspace alone, which a QL
// leaves on many cartridges), and of a file number that owns sectors but has no live entry when its own
// header's length is held by readable blocks of it and its name fits. The
// directory's length is then made to cover such a slot, after the entry is
// on the tape. Returns the files.
std::vector<std::uint8_t> heal_entries(cartridge& unit);
// A last-allocated word that names no sector set to the directory's first
// sector, as the formatter leaves it. Returns whether it was.
bool heal_last_allocated(cartridge& unit);

// Every healing above, in the order that lets each find what the ones before
// it made sound: the map's record header (without it the map is not taken),
// the checksums (the map's first), the copies of sectors recorded twice, the
// entries, the last-allocated word.
struct healing {
    bool map_record_header = false;
    std::vector<std::uint8_t> unverified_sectors;
    std::vector<std::size_t> cleared_records;
    std::vector<std::uint8_t> entries;
    bool last_allocated = false;
    bool any() const
    {
        return map_record_header || !unverified_sectors.empty() || !cleared_records.empty() || !entries.empty() ||
               last_allocated;
    }
};
healing heal_cartridge(cartridge& unit);

} // namespace dskport::mdv
