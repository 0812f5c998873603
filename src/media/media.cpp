#include "media/media.hpp"

#include "floppy/layouts.hpp"
#include "mdv/containers.hpp"
#include "qxlwin/format.hpp"

#include <algorithm>
#include <array>

namespace dskport {
namespace {

// A QXL.WIN container is told by its identifier, whatever its size: its
// sectors follow each other, with no tracks. A device is asked without its
// first sector, and is a floppy's or nothing.
backing_verdict win_backing(std::uint64_t bytes, std::span<const std::uint8_t> first, bool)
{
    const auto& id = qxlwin::format::id_bytes;
    if (first.size() < id.size() || !std::equal(id.begin(), id.end(), first.begin())) return {};
    if (bytes % sector_bytes != 0)
        return {.sectors = std::nullopt,
                .refusal = "a QXL.WIN container of " + std::to_string(bytes) +
                           " bytes, not a whole number of 512-byte sectors"};
    return {.sectors = backing_layout{.sectors = bytes / sector_bytes, .tracks = std::nullopt}, .refusal = {}};
}

// A .mdv cartridge image is told by its size, its records judged when it
// opens; the other cartridge containers are refused by name.
backing_verdict cartridge_backing(std::uint64_t bytes, std::span<const std::uint8_t> first, bool)
{
    switch (mdv::identify_container(bytes, first)) {
    case mdv::cartridge_container::none: return {};
    case mdv::cartridge_container::mdv: return {.sectors = std::nullopt, .refusal = {}, .records = true};
    default: return {.sectors = std::nullopt, .refusal = mdv::refusal_of(bytes, first).value_or("")};
    }
}

constexpr std::array rows{
    medium_row{.name = "QXL.WIN container", .recognise = win_backing},
    medium_row{.name = "microdrive cartridge", .recognise = cartridge_backing},
    medium_row{.name = "QL floppy", .recognise = floppy_backing},
};

} // namespace

std::span<const medium_row> media() { return rows; }

backing_verdict backing_with_cartridges(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device)
{
    for (const medium_row& row : rows) {
        backing_verdict verdict = row.recognise(bytes, first, device);
        if (verdict.sectors || verdict.records || !verdict.refusal.empty()) return verdict;
    }
    return {};
}

backing_verdict backing_of(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device)
{
    backing_verdict verdict = backing_with_cartridges(bytes, first, device);
    if (verdict.records)
        return {.sectors = std::nullopt,
                .refusal =
                    "it is a microdrive cartridge image (.mdv), which only dskport itself reads and writes so far"};
    return verdict;
}

// A floppy is told by its size alone: its first sector is the volume's to judge.
backing_verdict floppy_backing(std::uint64_t bytes, std::span<const std::uint8_t>, bool)
{
    const std::optional<image_geometry> geometry = geometry_for_size(bytes);
    if (!geometry) return {};
    return {.sectors = layout_of_tracks(*geometry), .refusal = {}};
}

} // namespace dskport
