#include "floppy/floppy_medium.hpp"

#include "console/failure.hpp"
#include "floppy/import.hpp"
#include "floppy/info.hpp"
#include "floppy/map_listing.hpp"
#include "floppy/read_data.hpp"
#include "floppy/remove.hpp"
#include "floppy/sector_table_listing.hpp"
#include "floppy/tree.hpp"
#include "floppy/write_checks.hpp"

#include <span>

namespace dskport {
namespace {

// The conversion table and the map listing are printed as the opening goes.
opening_reports reports_asked(const opening_asks& asks)
{
    opening_reports reports;
    if (asks.sector_table) reports.sector_table = print_sector_table;
    if (asks.map) {
        reports.map_heading = print_map_heading;
        reports.map_line = print_map_line;
    }
    return reports;
}

// A write names a damaged sector table as its reason where block 0 read
// through the table could not be taken, as it does on every other disk whose
// table is damaged: the disk is refused for the table all the same.
void open_for_run(volume& vol, const opening_asks& asks, bool writes)
{
    try {
        open_volume(vol, reports_asked(asks));
    } catch (const failure& f) {
        // The table is built once the header's geometry has been taken.
        if (!writes || f.kind != failure_kind::unsupported_geometry || vol.sector_table.empty()) throw;
        if (const std::string table = sector_table_problem(vol); !table.empty()) refuse_write(table);
        throw;
    }
}

} // namespace

floppy_medium::floppy_medium(drive& unit, std::uint16_t number, const console& con, const opening_asks& asks,
                             bool writes)
    : medium(con, number), vol_(unit, number, con)
{
    open_for_run(vol_, asks, writes);
}

void floppy_medium::fail_at_unread_directories() const { dskport::fail_at_unread_directories(vol_); }

void floppy_medium::print_info() const { dskport::print_info(vol_); }

medium_summary floppy_medium::summary() const
{
    const std::span<const std::uint8_t> label =
        std::span(vol_.map).subspan(format::disk_label, format::disk_label_bytes);
    return {.label = {label.begin(), label.end()},
            .listed_free = signed_header_word(vol_.map, format::free_sectors),
            .listed_good = signed_header_word(vol_.map, format::good_sectors),
            .free_sectors = header_word(vol_.map, format::free_sectors),
            .good_sectors = header_word(vol_.map, format::good_sectors)};
}

void floppy_medium::extract_entry(const tree_entry& e, byte_sink& to, bool with_header)
{
    dskport::extract_entry(vol_, e, to, with_header);
}

void floppy_medium::extract_number(std::int32_t n, byte_sink& to, bool with_header)
{
    extract_file(vol_, n, to, with_header);
}

void floppy_medium::import_host_file(const std::string& name) { import_file(vol_, name); }

void floppy_medium::remove_number(std::int32_t n) { remove_file(vol_, n); }

} // namespace dskport
