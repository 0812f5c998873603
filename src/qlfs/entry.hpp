#pragma once
// The 64-byte QL file header, which every QL medium's directory entry is (a
// floppy's, a QXL.WIN container's, a cartridge's), and which opens the data
// of every file: its offsets and constants named once, and its fields. Each
// medium names its own structures in its own format.hpp.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dskport::format {

inline constexpr std::size_t entry_bytes = 64;
inline constexpr std::size_t entry_length = 0; // long: file length, header included
inline constexpr std::size_t entry_access = 4; // byte
inline constexpr std::size_t entry_type = 5;   // byte
// Eight bytes whose meaning depends on the type; an executable's dataspace is
// the long at their start.
inline constexpr std::size_t entry_type_info = 6;
inline constexpr std::size_t entry_type_info_bytes = 8;
inline constexpr std::size_t entry_name_length = 14; // word
inline constexpr std::size_t entry_name = 16;
inline constexpr std::size_t entry_update_date = 0x34; // long: seconds since 1961
inline constexpr std::size_t entry_version = 0x38;     // word
// Word: on a floppy the file number + 1, which an entry inside a subdirectory
// must carry (a QL writes it in the root's entries too, where the slot gives
// the number); in a QXL.WIN container the file's first group, its file ID.
inline constexpr std::size_t entry_number = 0x3A;
// Bytes 0 to 15 of the entry: what a QL clears when it deletes a file in a
// subdirectory.
inline constexpr std::size_t entry_cleared_bytes = 16;

// File types.
inline constexpr std::uint8_t type_data = 0;
inline constexpr std::uint8_t type_executable = 1;
inline constexpr std::uint8_t type_relocatable = 2;
inline constexpr std::uint8_t type_directory = 255;

inline constexpr std::size_t file_header_bytes = 64;
inline constexpr std::size_t max_name_bytes = 36; // the QL's own limit for a file name
// Names are compared without case in the QL's character set: besides A to Z,
// the accented capitals from 0xA0 have their small letters at the same places
// from 0x80.
inline constexpr std::uint8_t accented_capitals = 0xA0;
inline constexpr std::uint8_t accented_small_letters = 0x80;
inline constexpr std::uint8_t accented_letters = 12;

} // namespace dskport::format

namespace dskport {

// The 64 bytes of an entry, or of a file's own header.
using header_bytes = std::array<std::uint8_t, format::entry_bytes>;

// The fields of a QL file's header that its bytes do not carry: entry bytes 4
// to 13.
struct ql_file_info {
    std::uint8_t access = 0;
    std::uint8_t type = 0;
    std::array<std::uint8_t, format::entry_type_info_bytes> type_info{}; // an executable's dataspace, then 4 more bytes
    bool operator==(const ql_file_info&) const = default;
};
ql_file_info entry_info(std::span<const std::uint8_t> entry);
void put_entry_info(std::span<std::uint8_t> entry, const ql_file_info& info);

std::uint32_t entry_length(std::span<const std::uint8_t> entry);
// The blocks that carry bytes of a file of this length, its header included:
// blocks 0 to (length - 1) / block_bytes. A length of 0 still names block 0, so
// that a removed file reads as one whose block 0 is missing.
std::uint32_t blocks_needed(std::uint32_t length, std::size_t block_bytes);
std::uint8_t entry_type(std::span<const std::uint8_t> entry);
std::uint16_t entry_name_length(std::span<const std::uint8_t> entry);
// Names the entry `name` (at most 36 bytes): its length word, and its name
// field with zeros after the name.
void put_entry_name(std::span<std::uint8_t> entry, std::string_view name);

} // namespace dskport
