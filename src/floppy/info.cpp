/*
 * Prints a volume's header as a text report, followed by its sector mapping tables. Values come
 * from two places in the same record: the geometry, directory end and tables from the working
 * copies, the identification, label and remaining counts from the map buffer. Nothing in the
 * volume is changed.
 */
#include "floppy/info.hpp"

#include "floppy/root_directory.hpp"

namespace dskport {
namespace {

// These fields have a fixed width and no terminator, so the count sets where the output stops;
// padding is printed too, and the caller adds the line break.
void print_header_bytes(const volume& vol, std::size_t offset, std::size_t count)
{
    const auto* first = reinterpret_cast<const char*>(vol.map.data() + offset);
    write_bytes(vol.con.out, std::string_view(first, count));
}

// Entries are printed in decimal, so a forward entry for side 1 shows its side bit as 128 added to
// the sector: 0x83 appears as 131.
void print_table(std::ostream& out, const char* heading, std::span<const std::uint8_t> table)
{
    print(out, "%s", heading);
    for (const std::uint8_t v : table) print(out, "%u ", unsigned{v});
    print(out, "\n");
}

} // namespace

void print_info(const volume& vol)
{
    std::ostream& out = vol.con.out;
    const disk_geometry& g = vol.geometry;
    print(out, "Disk ID          : ");
    print_header_bytes(vol, format::disk_id, format::disk_id_bytes);
    print(out, "\nDisk Label       : ");
    print_header_bytes(vol, format::disk_label, format::disk_label_bytes);
    print(out, "\n");
    print(out, "sectors per track: %i\n", int{g.sectors_per_track});
    print(out, "sectors per cyl. : %i\n", signed_header_word(vol.map, format::sectors_per_cylinder));
    print(out, "number of cylind.: %i\n", int{g.cylinders});
    print(out, "allocation block : %i\n", int{g.sectors_per_block});
    print(out, "sector offset/cyl: %i\n", int{g.sector_offset});
    print(out, "free sectors     : %i\n", signed_header_word(vol.map, format::free_sectors));
    print(out, "good sectors     : %i\n", signed_header_word(vol.map, format::good_sectors));
    print(out, "total sectors    : %i\n", signed_header_word(vol.map, format::total_sectors));
    print(out, "directory is     : %u sectors and %u bytes\n", unsigned{vol.dir_end_sectors},
          unsigned{vol.dir_end_bytes});
    // A high-density table runs over where the inverse table would lie: it is
    // printed whole, and there is no inverse to print.
    const std::size_t shown = std::max(vol.table_entries, format::dd_table_entries);
    print_table(out, "\nlogical-to-physical sector mapping table:\n\n", std::span(vol.log_to_phys).first(shown));
    if (vol.table_entries <= format::dd_table_entries)
        print_table(out, "\nphysical-to-logical sector mapping table:\n\n", vol.phys_to_log);
}

} // namespace dskport
