#include "qlfs/bytes.hpp"

namespace dskport {

output_sink::output_sink(const console& con) : out_(con.out) { con.binary_output(); }

void output_sink::write(std::span<const std::uint8_t> bytes) { write_bytes(out_, as_text(bytes)); }

void memory_sink::write(std::span<const std::uint8_t> bytes)
{
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
}

} // namespace dskport
