/*
 * Sorts a cartridge image by its exact size where that is enough, and by size and leading bytes
 * together for a container with a header in front. The refusal text is built on that answer. It is
 * empty both for the container that is taken and for a file not recognised at all, so an empty
 * refusal alone does not tell a caller that the file is a cartridge.
 */
#include "mdv/containers.hpp"

#include "console/failure.hpp"
#include "mdv/format.hpp"

#include <algorithm>

namespace dskport::mdv {

namespace {

bool begins_with_preamble(std::span<const std::uint8_t> record)
{
    if (record.size() < format::header_preamble_bytes) return false;
    // Of the 12 preamble bytes, this takes 0 to 9, and the marks are bytes 10 and 11.
    const auto zeros = record.first(format::header_preamble_bytes - format::preamble_marks);
    const auto marks = record.subspan(zeros.size(), format::preamble_marks);
    return std::all_of(zeros.begin(), zeros.end(), [](std::uint8_t b) { return b == format::preamble_zero; }) &&
           std::all_of(marks.begin(), marks.end(), [](std::uint8_t b) { return b == format::preamble_mark; });
}

} // namespace

cartridge_container identify_container(std::uint64_t size, std::span<const std::uint8_t> first)
{
    if (size == format::container_bytes) return cartridge_container::mdv;
    if (size == format::mpd_bytes) return cartridge_container::mpd;
    // Both sizes must pass 46: the file's so that the subtraction cannot wrap and leaves at least
    // one byte, the buffer's so that the subspan stays within it. A file of 732 bytes leaves 686,
    // one record; 174,976 leaves 174,930, the full 255.
    if (size > format::qemulator_header_bytes && first.size() > format::qemulator_header_bytes) {
        const std::uint64_t records = size - format::qemulator_header_bytes;
        if (records % format::record_bytes == 0 && records / format::record_bytes <= format::records &&
            begins_with_preamble(first.subspan(format::qemulator_header_bytes)))
            return cartridge_container::qemulator;
    }
    return cartridge_container::none;
}

std::optional<std::string> refusal_of(std::uint64_t size, std::span<const std::uint8_t> first)
{
    switch (identify_container(size, first)) {
    case cartridge_container::mpd:
        return formatted("it is %zu bytes, the size of a MicroPicoDrive cartridge image (.mpd), which is not read "
                         "here; the programs take a cartridge in the %zu-byte .mdv container",
                         format::mpd_bytes, format::container_bytes);
    case cartridge_container::qemulator:
        return formatted("it holds a cartridge behind a %zu-byte header, as Q-emuLator's cartridge images do, which "
                         "are not read here; the programs take a cartridge in the %zu-byte .mdv container",
                         format::qemulator_header_bytes, format::container_bytes);
    case cartridge_container::mdv:
    case cartridge_container::none: break;
    }
    return std::nullopt;
}

} // namespace dskport::mdv
