#include "mdv/blank_cartridge.hpp"

#include "console/failure.hpp"
#include "mdv/record.hpp"
#include "mdv/volume.hpp"
#include "qlfs/fields.hpp"

#include <algorithm>

namespace dskport::mdv {

namespace {

// The formatter's map after its verify passes, every sector good: each free,
// then the highest usable one blotted (the QL cannot trust the sector the
// tape's splice may fall in), sector 0 the map, and the directory in the
// highest free sector numbered below (good sectors - 8), which the
// last-allocated word names.
cartridge_map formatted_map(std::uint8_t& directory)
{
    cartridge_map map;
    for (std::size_t s = 0; s < format::sectors; ++s) map.set(static_cast<std::uint8_t>(s), {format::free_file, 0});
    map.set(format::highest_sector, {format::bad_file, 0});
    const std::size_t good = format::sectors - 1;
    map.set(format::map_sector, {format::map_file, 0});
    directory = static_cast<std::uint8_t>(good - format::directory_below_good - 1);
    while (!is_free(map.entry(directory))) --directory;
    map.set(directory, {format::directory_file, 0});
    map.set_last_allocated(directory);
    return map;
}

} // namespace

std::vector<std::uint8_t> blank_cartridge(std::string_view name, std::uint16_t random)
{
    if (name.size() > format::medium_name_bytes)
        fail(failure_kind::usage, "A cartridge's name has at most %zu characters\n", format::medium_name_bytes);
    medium_identity medium;
    medium.name.fill(' ');
    std::copy(name.begin(), name.end(), medium.name.begin());
    medium.random = random;

    std::uint8_t directory = 0;
    const cartridge_map map = formatted_map(directory);
    sector_data directory_data{};
    put_be32(directory_data, dskport::format::entry_bytes);

    // Tape order: the formatter writes sectors 255 down to 0, and the dump
    // starts at sector 0, so sector 0's record comes first, then 254 down to 1
    // (sector 255 has no record in the container).
    std::vector<std::uint8_t> image(format::container_bytes);
    const sector_data formatted = formatted_data();
    for (std::size_t position = 0; position < format::records; ++position) {
        const auto sector = static_cast<std::uint8_t>((format::sectors - position) % format::sectors);
        record_bytes r{};
        if (sector == format::map_sector)
            r = make_record(sector, medium, {format::map_file, 0}, map.data());
        else if (sector == directory)
            r = make_record(sector, medium, {format::directory_file, 0}, directory_data);
        else
            r = make_record(sector, medium, {format::free_file, 0}, formatted);
        std::copy(r.begin(), r.end(), image.begin() + static_cast<std::ptrdiff_t>(position * format::record_bytes));
    }
    return image;
}

} // namespace dskport::mdv
