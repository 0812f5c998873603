#pragma once
// Big-endian fields: every integer on a QL disk goes through these four helpers.
// Each takes a view that starts at the field; a view shorter than the field is a
// programming error caught by the bounds of std::span in debug builds.

#include <cstdint>
#include <span>

namespace dskport {

inline std::uint16_t get_be16(std::span<const std::uint8_t> p)
{
    return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

inline void put_be16(std::span<std::uint8_t> p, std::uint16_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

inline std::uint32_t get_be32(std::span<const std::uint8_t> p)
{
    return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
           static_cast<std::uint32_t>(p[2]) << 8 | static_cast<std::uint32_t>(p[3]);
}

inline void put_be32(std::span<std::uint8_t> p, std::uint32_t v)
{
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The disk's arithmetic is 16-bit: these make each deliberate wrap-around visible.
inline std::uint16_t wrap16(std::int64_t v) { return static_cast<std::uint16_t>(v); }
inline std::int16_t wrap16s(std::int64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

} // namespace dskport
