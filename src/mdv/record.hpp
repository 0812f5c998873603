#pragma once
// One 686-byte record of the container: what it says (sector number, medium,
// record header), whether its three checksums hold, and a record made anew.

#include "drive/drive.hpp"
#include "mdv/format.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace dskport::mdv {

using record_view = std::span<const std::uint8_t, format::record_bytes>;
using record_bytes = std::array<std::uint8_t, format::record_bytes>;
using sector_data = std::array<std::uint8_t, sector_bytes>;

static_assert(format::data_bytes == sector_bytes);

// A record header: block `block` of file `file`.
struct record_header {
    std::uint8_t file = 0;
    std::uint8_t block = 0;
    bool operator==(const record_header&) const = default;
};

// The record header of the map's sector: (0xF8, 0) as the formatter writes
// it, (0x80, 0) once a QL has rewritten the map.
bool is_map_header(record_header h);

// The name and random number that every sector header of one cartridge carries.
struct medium_identity {
    std::array<std::uint8_t, format::medium_name_bytes> name{};
    std::uint16_t random = 0;
    bool operator==(const medium_identity&) const = default;
};

// A checksum as the record stores it and as its bytes give it.
struct checksum {
    std::uint16_t stored = 0;
    std::uint16_t computed = 0;
    bool holds() const { return stored == computed; }
};

// (0x0F0F + the sum of the bytes) mod 65,536.
std::uint16_t checksum_of(std::span<const std::uint8_t> bytes);
// Stored low byte first.
std::uint16_t get_le16(std::span<const std::uint8_t> p);
void put_le16(std::span<std::uint8_t> p, std::uint16_t v);

bool is_used(record_view r);
std::uint8_t sector_of(record_view r);
medium_identity identity_of(record_view r);
record_header header_of(record_view r);
std::span<const std::uint8_t, sector_bytes> data_of(record_view r);

checksum header_checksum_of(record_view r);
checksum record_checksum_of(record_view r);
checksum data_checksum_of(record_view r);

// The whole record as a writer makes it: preambles, the used flag, every
// checksum right, the filler 120 × 0x5A.
record_bytes make_record(std::uint8_t sector, const medium_identity& medium, record_header header,
                         std::span<const std::uint8_t, sector_bytes> data);

// The data of a formatted record that nothing has written since: 0xAA 0x55 pairs.
sector_data formatted_data();

} // namespace dskport::mdv
