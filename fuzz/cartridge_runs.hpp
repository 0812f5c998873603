#pragma once
// What the cartridge target does with one input, kept apart from libFuzzer so
// that the normal test suite replays its corpus and regressions.

#include <cstdint>
#include <span>

namespace dskport::fuzzing {

// The input laid over a cartridge (a fresh format holding three files) from
// its first byte, cut at the container's 174,930 bytes, then: the container
// told by its size and first bytes, opened, checked (every finding
// described), every live file read by number and by name; on copies the
// healing, twice, and an import, a growth, a truncation, a rename and a
// removal, each read back; then what dskport asks of the cartridge medium
// (mdv_medium.hpp), a removal through it included. Aborts when a promise
// breaks: a healing that changes a file which read whole before it, a second
// healing that still writes, a change that does not read back as written, a
// refusal that wrote, a file that the medium gives otherwise than the volume
// reads it.
void run_cartridge(std::span<const std::uint8_t> input);

} // namespace dskport::fuzzing
