#pragma once
// Host files and the ways the PC side keeps what a QL file's header says: the
// header that QL emulators put in front of a file, and the trailer that the
// cross compilers put at the end of an executable.

#include "qlfs/bytes.hpp"
#include "qlfs/entry.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace dskport {

// The 18 bytes that open an emulator header; its byte 19 is its length in words.
inline constexpr std::array<std::uint8_t, 18> emulator_tag = {']', '!', 'Q', 'D', 'O', 'S', ' ', 'F', 'i',
                                                              'l', 'e', ' ', 'H', 'e', 'a', 'd', 'e', 'r'};
inline constexpr std::size_t emulator_header_short = 30; // 15 words
inline constexpr std::size_t emulator_header_long = 44;  // 22 words: the last 14 bytes unused
inline constexpr std::size_t emulator_length_words = 19;
inline constexpr std::size_t emulator_access = 20;
inline constexpr std::size_t emulator_type = 21;
inline constexpr std::size_t emulator_type_info = 22;
// The trailer: "XTcc" and a big-endian dataspace, the file's last 8 bytes.
inline constexpr std::array<std::uint8_t, 4> trailer_tag = {'X', 'T', 'c', 'c'};
inline constexpr std::size_t trailer_bytes = 8;

// `head` is the file's first bytes (up to 44), `tail` its last 8 or fewer,
// `size` its length. An emulator header comes first, then a trailer, else the
// file is plain data.
host_layout read_host_layout(std::span<const std::uint8_t> head, std::span<const std::uint8_t> tail,
                             std::uint64_t size);

// Plain data: type 0 and type bytes all zero, which needs no header anywhere.
bool is_plain(const ql_file_info& info);

// The 30-byte emulator header for a file with these fields, or nothing for plain
// data, which needs none.
std::vector<std::uint8_t> emulator_header_for(const ql_file_info& info);
// The 30-byte emulator header, plain data too: some emulators' folders show only
// the files that have one.
std::vector<std::uint8_t> emulator_header(const ql_file_info& info);

// Seconds since 1 January 1961 00:00 in the host's local time, cut to 32 bits:
// how QL emulators turn a host time into a QL date.
std::uint32_t ql_time_of(std::int64_t unix_seconds);
// And back: the moment whose local time the QL date names.
std::int64_t unix_time_of(std::uint32_t ql_time);

// An open host file, read from front to back.
class host_file final : public byte_source {
public:
    // Nothing when the file cannot be opened for reading (a directory included).
    static std::optional<host_file> open(const std::string& name);

    std::uint64_t size() const { return size_; }
    // The modification time, in seconds since 1970, or 0 when the host has none.
    std::int64_t modified() const { return modified_; }
    // Its layout, read from its first and last bytes; leaves the file at the
    // start of its data.
    std::optional<host_layout> layout();
    bool read_exactly(std::span<std::uint8_t> into) override;

private:
    std::ifstream stream_;
    std::uint64_t size_ = 0;
    std::int64_t modified_ = 0;
};

} // namespace dskport
