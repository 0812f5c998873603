/*
 * Moves file bytes to standard output, or to and from memory, each call carrying on where the last
 * ended.
 */
#include "qlfs/bytes.hpp"

#include <algorithm>

namespace dskport {

output_sink::output_sink(const console& con) : out_(con.out) { con.binary_output(); }

void output_sink::write(std::span<const std::uint8_t> bytes) { write_bytes(out_, as_text(bytes)); }

void memory_sink::write(std::span<const std::uint8_t> bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

bool memory_source::read_exactly(std::span<std::uint8_t> into)
{
    // Tested before copying, so a refused read uses up nothing.
    if (into.size() > bytes_.size()) return false;
    std::copy_n(bytes_.begin(), into.size(), into.begin());
    bytes_ = bytes_.subspan(into.size());
    return true;
}

} // namespace dskport
