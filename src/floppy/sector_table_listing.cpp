/*
 * Prints the sector table that build_sector_table filled, its index being the logical sector
 * number; an empty table gives the headings alone.
 */
#include "floppy/sector_table_listing.hpp"

namespace dskport {

void print_sector_table(const volume& vol)
{
    std::ostream& out = vol.con.out;
    print(out, "\nCONVERSION TABLE\n\n");
    print(out, "logic\ttrack\tside\tsector\tunix_dev\n\n");
    for (std::size_t s = 0; s < vol.sector_table.size(); ++s) {
        const sector_address& a = vol.sector_table[s];
        print(out, "%i\t%i\t%i\t%i\t%i\n", static_cast<int>(s), int{a.cylinder}, int{a.side}, int{a.sector},
              int{a.linear});
    }
}

} // namespace dskport
