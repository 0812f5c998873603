#include "media/media.hpp"

#include "floppy/layouts.hpp"

#include <array>

namespace dskport {
namespace {

constexpr std::array rows{
    medium_row{.name = "QL floppy", .recognise = floppy_backing},
};

} // namespace

std::span<const medium_row> media() { return rows; }

backing_verdict backing_of(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device)
{
    for (const medium_row& row : rows) {
        backing_verdict verdict = row.recognise(bytes, first, device);
        if (verdict.sectors || !verdict.refusal.empty()) return verdict;
    }
    return {};
}

// A floppy is told by its size alone: its first sector is the volume's to judge.
backing_verdict floppy_backing(std::uint64_t bytes, std::span<const std::uint8_t>, bool)
{
    const std::optional<image_geometry> geometry = geometry_for_size(bytes);
    if (!geometry) return {};
    return {.sectors = layout_of_tracks(*geometry), .refusal = {}};
}

} // namespace dskport
