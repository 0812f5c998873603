/*
 * Reads, sets and clears a file's header fields as extended attributes. Each of these operations
 * lays the ql_file_info out in a zeroed 64-byte entry, takes the view of it that the attribute's
 * table row names, and works on that view. Setting and clearing then rebuild the whole
 * ql_file_info from the entry, so a change through one attribute shows in another that covers the
 * same bytes.
 */
#include "mount/ql_attributes.hpp"

#include "qlfs/fields.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <optional>

namespace dskport {
namespace {

// Bytes 4 to 13 go through a whole entry, so that each attribute finds its
// bytes where the directory keeps them.
using entry_image = std::array<std::uint8_t, format::entry_bytes>;

entry_image entry_holding(const ql_file_info& info)
{
    entry_image entry{};
    put_entry_info(entry, info);
    return entry;
}

// Access, type and the type-dependent bytes.
constexpr std::size_t info_bytes = format::entry_type_info + format::entry_type_info_bytes - format::entry_access;

std::size_t width_of(attribute_field field)
{
    switch (field) {
    case attribute_field::byte: return 1;
    case attribute_field::long_word: return sizeof(std::uint32_t);
    case attribute_field::all_bytes: break;
    }
    // All bytes: 6 + 8 - 4 = 10.
    return info_bytes;
}

// The view points into `entry`, which must outlive it. For user.ql.dataspace it starts at byte 6
// and is 4 wide: bytes 6 to 9.
std::span<std::uint8_t> bytes_of(const ql_attribute& attribute, entry_image& entry)
{
    return std::span(entry).subspan(attribute.at, width_of(attribute.field));
}

// A decimal number of at most `limit`, the whole text; nothing otherwise.
std::optional<std::uint32_t> decimal_of(std::string_view text, std::uint32_t limit)
{
    std::uint32_t value = 0;
    const char* end = text.data() + text.size();
    // getfattr and setfattr users may leave a line end.
    while (end != text.data() && (end[-1] == '\n' || end[-1] == '\0')) --end;
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    // A `stop` short of `end` refuses "12k"; from_chars itself refuses empty text, a sign or a
    // leading space, and a number beyond 32 bits. The limit then refuses 256 for a byte.
    if (error != std::errc() || stop != end || stop == text.data() || value > limit) return std::nullopt;
    return value;
}

} // namespace

const ql_attribute* find_ql_attribute(std::string_view name)
{
    const auto* const row =
        std::find_if(ql_attributes.begin(), ql_attributes.end(), [&](const ql_attribute& a) { return a.name == name; });
    return row == ql_attributes.end() ? nullptr : row;
}

bool lists_ql_attributes(const ql_file_info& info)
{
    return info.type != format::type_directory && carries_header(info);
}

std::string attribute_value(const ql_attribute& attribute, const ql_file_info& info)
{
    entry_image entry = entry_holding(info);
    const std::span<const std::uint8_t> bytes = bytes_of(attribute, entry);
    switch (attribute.field) {
    case attribute_field::byte: return std::to_string(bytes[0]);
    case attribute_field::long_word: return std::to_string(get_be32(bytes));
    case attribute_field::all_bytes: break;
    }
    return {bytes.begin(), bytes.end()}; // attribute values are bytes, not strings
}

// Works on a local entry and assigns `info` only once the value has passed, so a refusal leaves it
// untouched.
bool take_attribute_value(const ql_attribute& attribute, std::span<const std::uint8_t> value, ql_file_info& info)
{
    entry_image entry = entry_holding(info);
    const std::span<std::uint8_t> bytes = bytes_of(attribute, entry);
    const std::string_view text(reinterpret_cast<const char*>(value.data()), value.size());
    switch (attribute.field) {
    case attribute_field::byte: {
        const auto number = decimal_of(text, std::numeric_limits<std::uint8_t>::max());
        if (!number) return false;
        bytes[0] = static_cast<std::uint8_t>(*number);
        break;
    }
    case attribute_field::long_word: {
        const auto number = decimal_of(text, std::numeric_limits<std::uint32_t>::max());
        if (!number) return false;
        // "4096" becomes 00 00 10 00 in bytes 6 to 9; bytes 10 to 13 keep what they held.
        put_be32(bytes, *number);
        break;
    }
    case attribute_field::all_bytes:
        if (value.size() != bytes.size()) return false;
        std::copy(value.begin(), value.end(), bytes.begin());
        break;
    }
    info = entry_info(entry);
    return true;
}

// Clearing user.ql.header leaves `info` equal to a default one, so the file then lists no
// attributes; clearing user.ql.type alone makes it type 0, plain data.
void clear_attribute(const ql_attribute& attribute, ql_file_info& info)
{
    entry_image entry = entry_holding(info);
    const std::span<std::uint8_t> bytes = bytes_of(attribute, entry);
    std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
    info = entry_info(entry);
}

} // namespace dskport
