#pragma once
// A cartridge image as the QL formats one: every sector written as a
// formatted record, the map in sector 0, the directory in the sector the
// QL's rule picks, the highest usable sector blotted out.

#include <cstdint>
#include <string_view>
#include <vector>

namespace dskport::mdv {

// The 174,930 bytes of a freshly formatted cartridge named `name` (at most 10
// bytes, spaces after), with `random` as its random number. Throws a failure
// (usage) for a longer name.
std::vector<std::uint8_t> blank_cartridge(std::string_view name, std::uint16_t random);

} // namespace dskport::mdv
