#include "report/listing.hpp"

#include "directory/directory.hpp"
#include "directory/tree.hpp"

#include <string>

namespace dskport {
namespace {

constexpr std::size_t name_column = 38;

void print_type(std::ostream& out, std::uint8_t type)
{
    switch (type) {
    case 0: print(out, "          "); break;
    case 1: print(out, "Exec      "); break;
    case 2: print(out, "Rel       "); break;
    case 255: print(out, "->        "); break;
    default: print(out, "(type %3d)", int{type}); break;
    }
}

void print_long_line(const volume& vol, const tree_entry& e)
{
    std::ostream& out = vol.con.out;
    const auto entry = entry_of(vol, e);
    const auto name = printed_name(vol, e);
    print(out, "%3i : ", int{e.number});
    write_bytes(out, as_text(name));
    write_bytes(out, std::string(name_column - name.size(), ' '));
    print_type(out, entry_type(entry));
    // The length counts the file header; a length below 64 shows as negative.
    const auto data_length = static_cast<std::int32_t>(entry_length(entry) - format::file_header_bytes);
    // A name cut to its field says so at the end of its line, past the columns.
    print(out, "    %ld%s\n", long{data_length}, name_damage(vol, e).c_str());
}

} // namespace

void print_directory(const volume& vol, bool short_dir)
{
    std::ostream& out = vol.con.out;
    if (!short_dir) {
        write_bytes(out, as_text(std::span(vol.map).subspan(format::disk_label, format::disk_label_bytes)));
        print(out, "\n%i/%i sectors.\n\n", signed_header_word(vol.map, format::free_sectors),
              signed_header_word(vol.map, format::good_sectors));
    }
    // Deleted files are not in the tree: a removal clears the length, a QL the
    // name length. A directory's entries follow its own line.
    for (const tree_entry& e : vol.tree) {
        if (short_dir) {
            // Names alone, one a line: a cut name says nothing more.
            write_bytes(out, as_text(printed_name(vol, e)));
            print(out, "\n");
        } else {
            print_long_line(vol, e);
        }
    }
}

} // namespace dskport
