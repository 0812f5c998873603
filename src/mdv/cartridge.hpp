#pragma once
// The container as a drive: 255 sectors of 512 bytes by sector number, each
// with the record header (file, block) that a file system needs of it.
//
// The records are indexed by the sector number in their sector header, never
// by their place: a dump starts wherever the tape was when it began, and
// wraps. A record whose flag is not 0xFF is unused, and its sector absent. A
// sector whose data checksum fails cannot be read, as a bad floppy sector
// cannot; one whose sector-header or record-header checksum fails is read
// when its map entry, its record header and its medium agree (images written
// by some tools store those checksums wrongly over sound data), and cannot be
// read otherwise. A sector recorded twice stands for the copy that carries
// the medium's name and random number and agrees with the map; the other
// copies stay in the container, reported. The 120 filler bytes of a record
// are ignored.
//
// Writing a sector rewrites its record in place, keeping the container's own
// order of records; a sector that has no record yet takes an unused one, near
// where the tape order puts it.

#include "mdv/container.hpp"
#include "mdv/record.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace dskport::mdv {

// A used record of the container, as it was read or last written.
struct stored_record {
    std::size_t position = 0; // its place in the container, from 0
    std::uint8_t sector = 0;
    medium_identity medium;
    record_header header;
    checksum sector_header;
    checksum record_header_sum;
    checksum data;
};

// A sector that more than one used record carries.
struct duplicate_sector {
    std::uint8_t sector = 0;
    std::vector<std::size_t> positions = {}; // container order
    std::size_t chosen = 0;                  // the position that stands for the sector
    bool same_contents = false;              // every copy's record and data alike
};

// Why a sector reads or not.
enum class sector_state : std::uint8_t {
    readable,
    absent,          // no used record carries it
    data_failed,     // its data checksum fails
    header_unproven, // a header checksum fails and the map, record header and medium do not all agree
};

// The signed step from one sector number to the next on the tape's loop, in
// -127 to 127: 0 followed by 254 is one step down, the wrap of a descending
// tape.
int loop_step(std::uint8_t from, std::uint8_t to);

// The map entry that sector 0 gives `sector`, while sector 0 holds a map
// (first data byte 0xF8); nothing otherwise.
std::optional<record_header> map_entry_in(std::span<const std::uint8_t, sector_bytes> map, std::uint8_t sector);

class cartridge {
public:
    // Reads the whole container from `backing`, through which every write
    // goes from then on. Throws a failure (not_a_ql_disk) when its bytes are
    // no .mdv container, (unreadable_block) when they cannot be read.
    explicit cartridge(container_backing& backing);

    // The name and random number of sector 0's record (of the first used
    // record when there is no sector 0): what every record should carry, and
    // what writes give theirs.
    const medium_identity& medium() const { return medium_; }

    // Every used record in container order, duplicates included; the record
    // that stands for a sector, if any; the unused records' places.
    const std::vector<stored_record>& records() const { return records_; }
    const stored_record* record_of(std::uint8_t sector) const;
    std::vector<std::size_t> unused_records() const;
    const std::vector<duplicate_sector>& duplicates() const { return duplicates_; }
    // The records that stand for sectors, in container order (a copy left
    // over from another format is no part of this one's tape), and whether
    // their sector numbers mostly run down, as the tape passes them.
    std::vector<stored_record> standing_records() const;
    bool runs_descending() const;
    // The raw bytes of the record at this place, for the check.
    record_view record_at(std::size_t position) const;

    bool present(std::uint8_t sector) const { return record_of(sector) != nullptr; }
    std::optional<record_header> header(std::uint8_t sector) const;
    sector_state state(std::uint8_t sector) const;
    // Whether the record standing for `sector` says what the map says of it,
    // carries the medium, and sector 0 holds a map.
    bool agrees_with_map(std::uint8_t sector) const;

    // A drive status: ok, status_sector_not_found for an absent sector,
    // status_crc_error for one that cannot be read.
    std::uint8_t read_sector(std::uint8_t sector, std::span<std::uint8_t, sector_bytes> into) const;
    // The data as it stands, whatever its checksums say: for the check and
    // its healing, never for reading a file.
    std::optional<std::span<const std::uint8_t, sector_bytes>> data_as_it_stands(std::uint8_t sector) const;

    // Writes `sector`'s record whole with this header and data and the
    // cartridge's medium. status_write_protected and the backing's failures
    // pass on; status_sector_not_found when the sector has no record and no
    // unused record is left.
    std::uint8_t write_sector(std::uint8_t sector, record_header header,
                              std::span<const std::uint8_t, sector_bytes> data);
    // Takes the record at `position` out of use (its flag cleared), for the
    // healing of a sector recorded twice: never the record standing for a
    // sector.
    std::uint8_t clear_record(std::size_t position);
    std::uint8_t flush() { return backing_.flush(); }
    // The records indexed again as an opening indexes them: after sector 0
    // changed, another copy of a sector recorded twice may now agree with
    // the map. (Writes keep the copies chosen, so that a change goes on
    // writing where it began.)
    void reindex() { index_records(); }

    // How many sectors could still take a record: the unused records.
    std::size_t spare_records() const;

private:
    void index_records();
    void reindex_keeping_choices();
    std::optional<std::size_t> choose_copy(std::uint8_t sector, std::span<const std::size_t> candidates) const;
    std::optional<std::size_t> place_for(std::uint8_t sector) const;
    std::span<const std::uint8_t, sector_bytes> map_data() const;
    bool holds_map() const;

    container_backing& backing_;
    std::vector<std::uint8_t> bytes_;
    std::vector<stored_record> records_;                               // used records, container order
    std::array<std::optional<std::size_t>, format::sectors> chosen_{}; // index into records_
    std::vector<duplicate_sector> duplicates_;
    medium_identity medium_;
};

} // namespace dskport::mdv
