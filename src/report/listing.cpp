#include "report/listing.hpp"

#include "qlfs/entry.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/ql_date.hpp"
#include "qlfs/tree.hpp"

#include <cstdint>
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

void print_long_line(const medium& m, const tree_entry& e)
{
    std::ostream& out = m.con().out;
    const auto entry = entry_of(m.tree(), e);
    const auto name = printed_name(m.tree(), e);
    print(out, "%3i : ", int{e.number});
    write_bytes(out, as_text(name));
    write_bytes(out, std::string(name_column - name.size(), ' '));
    print_type(out, entry_type(entry));
    // The length counts the file header; a length below 64 shows as negative.
    const auto data_length = static_cast<std::int32_t>(entry_length(entry) - format::file_header_bytes);
    // A name cut to its field says so at the end of its line, past the columns.
    print(out, "    %ld%s\n", long{data_length}, name_damage(m.tree(), e).c_str());
}

// The type column of the long listing: what the QL's types are, by name.
std::string type_name(std::uint8_t type)
{
    switch (type) {
    case format::type_data: return "data";
    case format::type_executable: return "program";
    case format::type_relocatable: return "relocatable";
    case format::type_directory: return "directory";
    default: return std::to_string(type);
    }
}

// A date of 0, 1961-01-01 00:00:00, is one that was never set (a QL leaves
// the directories that it makes so): blank.
std::string date_text(std::uint32_t ql_date)
{
    if (ql_date == 0) return {};
    const std::tm when = calendar_of(ql_date);
    return formatted("%04d-%02d-%02d %02d:%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday, when.tm_hour,
                     when.tm_min);
}

// Sectors of 512 bytes, in kilobytes: a half where the count is odd.
std::string kilobytes(std::uint64_t sectors) { return std::to_string(sectors / 2) + (sectors % 2 != 0 ? ".5" : ""); }

void print_long_listing_line(const medium& m, const tree_entry& e)
{
    std::ostream& out = m.con().out;
    const auto entry = entry_of(m.tree(), e);
    const std::uint8_t type = entry_type(entry);
    // As -d shows it: the length counts the file header, one below 64 is negative.
    const auto data_length = static_cast<std::int32_t>(entry_length(entry) - format::file_header_bytes);
    const std::string dataspace =
        type == format::type_executable ? std::to_string(get_be32(entry.subspan(format::entry_type_info))) : "";
    print(out, "%4u  %-11s%8ld  %9s  %-16s  ", unsigned{e.number}, type_name(type).c_str(), long{data_length},
          dataspace.c_str(), date_text(get_be32(entry.subspan(format::entry_update_date))).c_str());
    // The name is the last column, so that no name, however long, moves the others.
    write_bytes(out, as_text(printed_name(m.tree(), e)));
    print(out, "%s\n", name_damage(m.tree(), e).c_str());
}

} // namespace

void print_long_listing(const medium& m)
{
    std::ostream& out = m.con().out;
    const medium_summary summary = m.summary();
    write_bytes(out, as_text(summary.label));
    print(out, "\n%4s  %-11s%8s  %9s  %-16s  %s\n", "no.", "type", "length", "dataspace", "updated", "name");
    for (const tree_entry& e : m.tree().entries) print_long_listing_line(m, e);
    print(out, "%s KB free (%llu of %llu sectors)\n", kilobytes(summary.free_sectors).c_str(),
          static_cast<unsigned long long>(summary.free_sectors), static_cast<unsigned long long>(summary.good_sectors));
}

void print_directory(const medium& m, bool short_dir)
{
    std::ostream& out = m.con().out;
    if (!short_dir) {
        const medium_summary summary = m.summary();
        write_bytes(out, as_text(summary.label));
        print(out, "\n%lld/%lld sectors.\n\n", static_cast<long long>(summary.listed_free),
              static_cast<long long>(summary.listed_good));
    }
    // Deleted files are not in the tree: a removal clears the length, a QL the
    // name length. A directory's entries follow its own line.
    for (const tree_entry& e : m.tree().entries) {
        if (short_dir) {
            // Names alone, one a line: a cut name says nothing more.
            write_bytes(out, as_text(printed_name(m.tree(), e)));
            print(out, "\n");
        } else {
            print_long_line(m, e);
        }
    }
}

} // namespace dskport
