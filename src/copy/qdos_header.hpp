#pragma once
// The ways a QL file's header travels beside its data on the host that the
// import's own conventions (emulator header, XTcc trailer) do not cover: the
// extra field 0xFB4A of a zip member, as the QL's own Zip and UnZip (Info-ZIP's
// QDOS port) write and read it, and SMSQmulator's older SFA header in front of
// a file of its folders. Both hold the 64-byte QDOS header, laid out as a
// directory entry; of it the access byte, the type and the eight type-dependent
// bytes count, the length, name, dates and file number do not.

#include "copy/copy_item.hpp"
#include "fileops/host_file.hpp"
#include "floppy/root_directory.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace dskport {

inline constexpr std::uint16_t qdos_extra_field_id = 0xFB4A;
inline constexpr std::size_t qdos_header_bytes = 64;
// The form that the QL's Zip writes: "QDOS02", two bytes more, the header.
inline constexpr std::array<std::uint8_t, 6> qdos_long_tag = {'Q', 'D', 'O', 'S', '0', '2'};
inline constexpr std::size_t qdos_long_field_bytes = 72;
// The older form: "QZHD", then the header.
inline constexpr std::array<std::uint8_t, 4> qdos_short_tag = {'Q', 'Z', 'H', 'D'};
inline constexpr std::size_t qdos_short_field_bytes = 68;

// SMSQmulator's SFA header: "SFA0", then the QDOS header, then the data.
inline constexpr std::array<std::uint8_t, 4> sfa_tag = {'S', 'F', 'A', '0'};
inline constexpr std::size_t sfa_header_bytes = 68;

// The header in the data of a 0xFB4A field, in either form; nothing for a field
// of another length or tag.
std::optional<ql_file_info> info_of_qdos_field(std::span<const std::uint8_t> field);

// The 72-byte "QDOS02" field for a file: the header with the data length, the
// fields and the name (cut to 36 bytes) and update date of the file.
std::vector<std::uint8_t> qdos_field_for(const ql_file_info& info, std::uint32_t data_length, std::string_view name,
                                         std::uint32_t update_date);

// What a host file holds, from its first bytes (up to sfa_header_bytes), its
// last 8 or fewer and its length: an SFA header first, then what an import
// reads (an emulator header, an XTcc trailer, else plain data).
host_layout read_copy_layout(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                             std::uint64_t size);

// A host file's whole bytes as a copy takes them: the QL fields that
// read_copy_layout finds, and the data without the header it took them from.
item_data item_of_host_bytes(std::vector<std::uint8_t> bytes);

// Refuses (no_room) a host file of `size` bytes that has more than `room`,
// and more than a header could take off, before it is read.
void refuse_past_room(std::uint64_t size, std::uint64_t room);

} // namespace dskport
