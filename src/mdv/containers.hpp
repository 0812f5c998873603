#pragma once
// Telling a cartridge image by its size and first bytes: the .mdv container
// that the programs take, and other cartridge containers, which are
// recognised only to be refused by name.
//
// What is recognised is only what can be stated of each. A .mdv container is
// 174,930 bytes (255 records of 686): its first record may be an unused one,
// so its size decides, and the records are judged when it is opened.
// MicroPicoDrive's .mpd is known here by its size alone, 160,140 bytes, which
// no other QL medium has. Q-emuLator's cartridge images are taken to be a
// 46-byte header before records laid out as the .mdv's: a file of 46 bytes
// and a whole number of such records (1 to 255), the first of them beginning
// with a record's preamble (10 zero bytes, 2 of 0xFF). Nothing of either is
// read beyond that.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace dskport::mdv {

enum class cartridge_container : std::uint8_t { none, mdv, mpd, qemulator };

// A file of `size` bytes that begins with `first` (as many of its first bytes
// as the caller read: 512 are enough).
cartridge_container identify_container(std::uint64_t size, std::span<const std::uint8_t> first);

// Why such a file cannot be taken, for a container that is recognised and
// refused: names the container and the .mdv that the programs take. Nothing
// for a .mdv container, or for what is no cartridge container.
std::optional<std::string> refusal_of(std::uint64_t size, std::span<const std::uint8_t> first);

} // namespace dskport::mdv
