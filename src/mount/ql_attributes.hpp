#pragma once
// The extended attributes through which the mount shows and takes a file's
// entry bytes 4 to 13 (access, type and the eight type-dependent bytes), as
// getfattr, setfattr and cp --preserve=xattr see them. Each attribute is a run
// of those bytes and the way its value spells them: one table, read by every
// call that names an attribute.

#include "floppy/format.hpp"
#include "floppy/root_directory.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dskport {

// How an attribute's value spells the entry bytes it stands for.
enum class attribute_field {
    byte,      // one byte, as a decimal number
    long_word, // a big-endian long, as a decimal number
    all_bytes, // bytes 4 to 13 as they are: what an emulator header holds at its bytes 20 to 29
};

struct ql_attribute {
    std::string_view name;
    std::size_t at; // the entry byte where its bytes start
    attribute_field field;
};

// In the order that listxattr gives them.
inline constexpr std::array<ql_attribute, 3> ql_attributes = {{
    {"user.ql.type", format::entry_type, attribute_field::byte},
    {"user.ql.dataspace", format::entry_type_info, attribute_field::long_word}, // an executable's dataspace
    {"user.ql.header", format::entry_access, attribute_field::all_bytes},
}};

// The row of that name; nullptr for a name that is none of the three.
const ql_attribute* find_ql_attribute(std::string_view name);

// Whether entry bytes 4 to 13 say anything (access, type, type bytes): a file
// whose bytes are all zero has no QL header of its own.
inline bool carries_header(const ql_file_info& info) { return !(info == ql_file_info{}); }

// Whether a file shows the attributes at all. A file whose header bytes 4 to
// 13 are all zero carries nothing and lists none; nor does a folder, whose
// entry is the volume's to keep. A nonzero access byte alone is listed (in
// user.ql.header), so that cp --preserve=xattr keeps it, though -x writes no
// emulator header for such plain data.
bool lists_ql_attributes(const ql_file_info& info);

// The attribute's value: the bytes that it stands for, spelled as it spells them.
std::string attribute_value(const ql_attribute& attribute, const ql_file_info& info);
// Sets the bytes that the attribute stands for from `value`; false, `info` as
// it was, when the value spells no such bytes (a number too large for them,
// not a number, ten bytes that are not ten).
bool take_attribute_value(const ql_attribute& attribute, std::span<const std::uint8_t> value, ql_file_info& info);
// Clears the bytes that the attribute stands for: taking it away.
void clear_attribute(const ql_attribute& attribute, ql_file_info& info);

} // namespace dskport
