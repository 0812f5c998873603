#include "floppy/layouts.hpp"

#include <limits>

namespace dskport {
namespace {

// A row that the formatter can write and opening can read back; a row without
// an identification is only addressed.
constexpr bool well_formed(const floppy_layout& l)
{
    if (l.cylinders < 1 || l.sectors_per_track < 1) return false;
    if (!l.is_ql_format()) return l.interleave.empty();
    return l.id.size() == format::disk_id_bytes && l.sectors_per_track <= max_sectors_per_track &&
           l.interleave.size() == static_cast<std::size_t>(l.sectors_per_track) * format::sides &&
           l.sectors_per_block >= 1 && l.sectors_per_block <= format::max_sectors_per_block;
}
static_assert(std::ranges::all_of(floppy_layouts, well_formed));

// An image of a size that no row has is a double-density disk of as many
// cylinders as it holds.
constexpr const floppy_layout& any_length = floppy_layouts.front();
static_assert(any_length.id == double_density_id);

} // namespace

std::optional<image_geometry> geometry_for_size(std::uint64_t bytes)
{
    for (const floppy_layout& l : floppy_layouts)
        if (l.bytes() == bytes) return l.geometry();
    const std::uint64_t cylinder = image_geometry{1, any_length.sectors_per_track}.bytes();
    if (bytes == 0 || bytes % cylinder != 0) return std::nullopt;
    // A cylinder count that no int holds would wrap (a sparse file can be that big).
    if (bytes / cylinder > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return image_geometry{static_cast<int>(bytes / cylinder), any_length.sectors_per_track};
}

const floppy_layout* find_layout(std::string_view id, int cylinders)
{
    const auto* found = std::ranges::find_if(floppy_layouts, [&](const floppy_layout& l) {
        return l.is_ql_format() && l.id == id && l.cylinders == cylinders;
    });
    return found == floppy_layouts.end() ? nullptr : found;
}

} // namespace dskport
