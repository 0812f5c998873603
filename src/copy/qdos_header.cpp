/*
 * Carries a QL file's fields in and out of the 64-byte QDOS header, in a zip member's extra field
 * or before a host file's data. For a host file, item_of_host_bytes cuts out a head and a tail,
 * read_copy_layout decides from them which header counts, and the offset it gives tells where the
 * data starts.
 */
#include "copy/qdos_header.hpp"

#include "console/failure.hpp"
#include "floppy/format.hpp"
#include "qlfs/fields.hpp"

#include <algorithm>

namespace dskport {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::span<const std::uint8_t> tag)
{
    return bytes.size() >= tag.size() && std::equal(tag.begin(), tag.end(), bytes.begin());
}

} // namespace

std::optional<ql_file_info> info_of_qdos_field(std::span<const std::uint8_t> field)
{
    // Length and tag must both fit one form. The header is the last 64 bytes of either, so 72 - 64
    // = 8 bytes are skipped in the long form and 68 - 64 = 4 in the short.
    const bool long_form = field.size() == qdos_long_field_bytes && starts_with(field, qdos_long_tag);
    const bool short_form = field.size() == qdos_short_field_bytes && starts_with(field, qdos_short_tag);
    if (!long_form && !short_form) return std::nullopt;
    return entry_info(field.last(qdos_header_bytes));
}

std::vector<std::uint8_t> qdos_field_for(const ql_file_info& info, std::uint32_t data_length, std::string_view name,
                                         std::uint32_t update_date)
{
    std::vector<std::uint8_t> field(qdos_long_field_bytes, 0);
    std::copy(qdos_long_tag.begin(), qdos_long_tag.end(), field.begin());
    const auto header = std::span(field).last(qdos_header_bytes);
    put_be32(header.subspan(format::entry_length), data_length);
    put_entry_info(header, info);
    const std::size_t length = std::min(name.size(), format::max_name_bytes);
    put_be16(header.subspan(format::entry_name_length), static_cast<std::uint16_t>(length));
    std::copy_n(name.begin(), length, header.begin() + format::entry_name);
    put_be32(header.subspan(format::entry_update_date), update_date);
    return field;
}

host_layout read_copy_layout(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail, std::uint64_t size)
{
    // The test of size keeps the subtraction from wrapping, and that of head keeps the 64 bytes
    // after the tag inside it. A file of exactly 68 bytes has a header and no data.
    if (size >= sfa_header_bytes && head.size() >= sfa_header_bytes && starts_with(head, sfa_tag))
        return host_layout{.info = entry_info(head.subspan(sfa_tag.size(), qdos_header_bytes)),
                           .data_offset = sfa_header_bytes,
                           .data_length = size - sfa_header_bytes};
    return read_host_layout(head.first(std::min(head.size(), emulator_header_long)), tail, size);
}

item_data item_of_host_bytes(std::vector<std::uint8_t> bytes)
{
    const std::span<const std::uint8_t> all(bytes);
    const host_layout layout = read_copy_layout(all.first(std::min(all.size(), sfa_header_bytes)),
                                                all.last(std::min(all.size(), trailer_bytes)), all.size());
    item_data data{.info = layout.info, .bytes = {}};
    if (layout.data_offset == 0) {
        data.bytes = std::move(bytes);
    } else {
        const auto start = bytes.begin() + static_cast<std::ptrdiff_t>(layout.data_offset);
        data.bytes.assign(start, bytes.end());
    }
    return data;
}

void refuse_past_room(std::uint64_t size, std::uint64_t room)
{
    // Compared first, so that the unsigned difference cannot wrap. With room for 1000 bytes, 1068
    // go on, as a header of 68 may come off, and 1069 are refused.
    if (size > room && size - room > sfa_header_bytes)
        fail(failure_kind::no_room, "%llu bytes, more than the disk has room for\n",
             static_cast<unsigned long long>(size));
}

} // namespace dskport
