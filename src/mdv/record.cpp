/*
 * Reads and builds the raw bytes of a single cartridge record. The readers pick fields out of a
 * record_view at the offsets in `format`, and make_record writes to the same offsets, so both
 * sides must change together. Byte order is mixed: the medium's random number is big-endian, the
 * checksums little-endian. Checksums are handed back as a stored and a computed value, and
 * comparing them is left to the caller.
 */
#include "mdv/record.hpp"

#include "qlfs/fields.hpp"

#include <algorithm>
#include <numeric>

namespace dskport::mdv {

// Adds the bytes to checksum_base: 1, 2 and 3 give the base plus 6.
std::uint16_t checksum_of(std::span<const std::uint8_t> bytes)
{
    // The 32-bit start value also sets the type accumulate adds in, so the carry past 16 bits is
    // kept until the final wrap.
    const std::uint32_t sum = std::accumulate(bytes.begin(), bytes.end(), std::uint32_t{format::checksum_base});
    return wrap16(sum); // modulo 65,536
}

// Low byte first: 0x34, 0x12 reads as 0x1234. The span must hold at least two bytes.
std::uint16_t get_le16(std::span<const std::uint8_t> p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }

void put_le16(std::span<std::uint8_t> p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

// Either of two file numbers marks the map, but the block must be 0 with both.
bool is_map_header(record_header h)
{
    return (h.file == format::map_file || h.file == format::rewritten_map_file) && h.block == 0;
}

// Any flag value other than used_flag counts as unused.
bool is_used(record_view r) { return r[format::header_flag] == format::used_flag; }

std::uint8_t sector_of(record_view r) { return r[format::sector_number]; }

// The name is copied at its full fixed length, with no trimming of padding.
medium_identity identity_of(record_view r)
{
    medium_identity m;
    std::copy_n(r.begin() + format::medium_name, m.name.size(), m.name.begin());
    m.random = get_be16(r.subspan(format::medium_random));
    return m;
}

record_header header_of(record_view r) { return {r[format::record_file], r[format::record_block]}; }

// A view into the record, not a copy, so it is valid no longer than the record's bytes. The fixed
// sizes make a mismatch between data_bytes and sector_bytes fail to compile.
std::span<const std::uint8_t, sector_bytes> data_of(record_view r)
{
    return r.subspan<format::data, format::data_bytes>();
}

namespace {

// The stored value comes first in the pair, the computed one second.
checksum checksum_at(record_view r, std::size_t summed, std::size_t summed_bytes, std::size_t stored)
{
    return {get_le16(r.subspan(stored)), checksum_of(r.subspan(summed, summed_bytes))};
}

// Fills zeros up to the last preamble_marks bytes, which become marks; the span must be at least
// that long.
void put_preamble(std::span<std::uint8_t> p)
{
    std::fill(p.begin(), p.end() - format::preamble_marks, format::preamble_zero);
    std::fill(p.end() - format::preamble_marks, p.end(), format::preamble_mark);
}

} // namespace

checksum header_checksum_of(record_view r)
{
    return checksum_at(r, format::header_summed, format::header_summed_bytes, format::header_checksum);
}

checksum record_checksum_of(record_view r)
{
    return checksum_at(r, format::record_summed, format::record_summed_bytes, format::record_checksum);
}

checksum data_checksum_of(record_view r)
{
    return checksum_at(r, format::data, format::data_bytes, format::data_checksum);
}

// Lays the parts down in turn, each checksum after the bytes it covers.
record_bytes make_record(std::uint8_t sector, const medium_identity& medium, record_header header,
                         std::span<const std::uint8_t, sector_bytes> data)
{
    record_bytes r{};
    const std::span<std::uint8_t> out(r);
    put_preamble(out.subspan(format::header_preamble, format::header_preamble_bytes));
    r[format::header_flag] = format::used_flag;
    r[format::sector_number] = sector;
    std::copy(medium.name.begin(), medium.name.end(), r.begin() + format::medium_name);
    put_be16(out.subspan(format::medium_random), medium.random);
    // The sum reads back from the record itself, so flag, sector, name and random number must be
    // written before it.
    put_le16(out.subspan(format::header_checksum),
             checksum_of(out.subspan(format::header_summed, format::header_summed_bytes)));

    put_preamble(out.subspan(format::record_preamble, format::record_preamble_bytes));
    r[format::record_file] = header.file;
    r[format::record_block] = header.block;
    // Likewise taken from the record, once file and block are in place.
    put_le16(out.subspan(format::record_checksum),
             checksum_of(out.subspan(format::record_summed, format::record_summed_bytes)));

    put_preamble(out.subspan(format::data_preamble, format::data_preamble_bytes));
    std::copy(data.begin(), data.end(), r.begin() + format::data);
    put_le16(out.subspan(format::data_checksum), checksum_of(data));

    std::fill_n(r.begin() + format::filler, format::filler_bytes, format::filler_byte);
    return r;
}

// Alternates two bytes by offset: the even byte at 0, the odd byte at 1, and so on to the end.
sector_data formatted_data()
{
    sector_data d{};
    for (std::size_t k = 0; k < d.size(); ++k)
        d[k] = k % 2 == 0 ? format::formatted_even_byte : format::formatted_odd_byte;
    return d;
}

} // namespace dskport::mdv
