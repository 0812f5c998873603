/*
 * Prints the map listing as tab-separated lines, naming the file numbers that have a special
 * meaning.
 */
#include "floppy/map_listing.hpp"

namespace dskport {

void print_map_heading(const volume& vol) { print(vol.con.out, "\nblock\tfile\tpos\n\n"); }

void print_map_line(const volume& vol, std::uint16_t b, const map_entry& e)
{
    std::ostream& out = vol.con.out;
    print(out, "%d\t%ld\t%ld\t", int{b}, long{e.file}, long{e.position});
    // Leaves the line open for the switch to end: file 0xFDF reads "erased unused".
    if (is_erased(e)) print(out, "erased ");
    switch (e.file) {
    case format::FN_DIRECTORY: print(out, "directory %i\n", int{e.position}); break;
    case format::FN_MAP: print(out, "map\n"); break;
    case format::FN_UNUSED: print(out, "unused\n"); break;
    case format::FN_BAD: print(out, "bad\n"); break;
    case format::FN_NOT_EXISTENT: print(out, "not existent\n"); break;
    default: print(out, "\n"); break;
    }
}

} // namespace dskport
