/*
 * Reads and writes single fields of a directory entry in place, through views of the caller's
 * bytes.
 */
#include "qlfs/entry.hpp"

#include "qlfs/fields.hpp"

#include <algorithm>

namespace dskport {

std::uint32_t entry_length(std::span<const std::uint8_t> entry)
{
    return get_be32(entry.subspan(format::entry_length));
}

std::uint32_t blocks_needed(std::uint32_t length, std::size_t block_bytes)
{
    // Without this case, length - 1 would wrap round to 0xFFFFFFFF and give a huge count.
    if (length == 0) return 1;
    // Rounds up: with 512-byte blocks, a length of 512 gives 511 / 512 + 1 = 1, and 513 gives 2.
    return static_cast<std::uint32_t>((length - 1) / block_bytes + 1);
}

std::uint8_t entry_type(std::span<const std::uint8_t> entry) { return entry[format::entry_type]; }

ql_file_info entry_info(std::span<const std::uint8_t> entry)
{
    ql_file_info info;
    info.access = entry[format::entry_access];
    info.type = entry_type(entry);
    std::copy_n(entry.begin() + format::entry_type_info, info.type_info.size(), info.type_info.begin());
    return info;
}

// Touches bytes 4 to 13 only; the entry's length and name stay.
void put_entry_info(std::span<std::uint8_t> entry, const ql_file_info& info)
{
    entry[format::entry_access] = info.access;
    entry[format::entry_type] = info.type;
    std::copy(info.type_info.begin(), info.type_info.end(), entry.begin() + format::entry_type_info);
}

std::uint16_t entry_name_length(std::span<const std::uint8_t> entry)
{
    return get_be16(entry.subspan(format::entry_name_length));
}

void put_entry_name(std::span<std::uint8_t> entry, std::string_view name)
{
    put_be16(entry.subspan(format::entry_name_length), static_cast<std::uint16_t>(name.size()));
    const auto field = entry.subspan(format::entry_name, format::max_name_bytes);
    // Zeros go in first, so that no tail of a longer old name stays behind a shorter new one.
    std::fill(field.begin(), field.end(), std::uint8_t{0});
    std::copy(name.begin(), name.end(), field.begin());
}

} // namespace dskport
