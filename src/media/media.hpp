#pragma once
// The media that the programs take, a row each, and how the backing of a host
// path is told to be one of them: by its size and, for a file, its first
// sector, before any drive on it exists.

#include "drive/host_drive.hpp"

#include <cstdint>
#include <span>
#include <string_view>

namespace dskport {

struct medium_row {
    std::string_view name; // in messages: "QL floppy"
    // Whether a backing of `bytes` bytes whose first sector is `first` (empty
    // for a device, when the host layer asks without reading it) is this
    // medium's, and how it is then laid out; or why one that looks like it
    // cannot be taken. An empty verdict leaves it to the rows after it.
    backing_verdict (*recognise)(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device);
};

// The rows, in the order in which a backing is asked about: a medium told by
// its contents before the floppy, which takes any backing of a floppy's size.
std::span<const medium_row> media();

// The lookup that dskport hands the host layer: the verdict of the first row
// that takes the backing or refuses it, else an empty one ("N bytes is not a
// floppy disk size").
backing_verdict backing_with_cartridges(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device);
// The lookup of the programs beside dskport, which do not take cartridges
// yet: the same, but a cartridge image refused by name.
backing_verdict backing_of(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device);

// The floppy's row alone, for what reads floppies only (the rescue): the
// layout of its size, with its tracks.
backing_verdict floppy_backing(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device);

} // namespace dskport
