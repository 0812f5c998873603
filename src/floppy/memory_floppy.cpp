/*
 * Wraps a raw image as a drive, taking its track layout from the image's size.
 */
#include "floppy/memory_floppy.hpp"

#include "floppy/layouts.hpp"

namespace dskport {

memory_drive memory_floppy(std::vector<std::uint8_t> image, memory_faults faults)
{
    // Needs the size before the image is moved away below.
    const image_geometry geometry = geometry_for_size(image.size()).value_or(image_geometry{0, 0});
    return memory_drive(std::move(image), layout_of_tracks(geometry), std::move(faults));
}

} // namespace dskport
