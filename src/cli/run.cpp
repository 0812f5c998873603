#include "cli/run.hpp"

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "console/failure.hpp"
#include "floppy/import.hpp"
#include "floppy/info.hpp"
#include "floppy/map_listing.hpp"
#include "floppy/open_disk.hpp"
#include "floppy/read_data.hpp"
#include "floppy/remove.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/sector_table_listing.hpp"
#include "floppy/tree.hpp"
#include "floppy/volume.hpp"
#include "floppy/write_checks.hpp"
#include "qlfs/bytes.hpp"
#include "qlfs/names.hpp"
#include "report/listing.hpp"

#include <optional>

namespace dskport {
namespace {

// The conversion table and the map listing are printed as the opening goes.
opening_reports reports_asked(const run_options& opts)
{
    opening_reports reports;
    if (opts.show_table) reports.sector_table = print_sector_table;
    if (opts.show_map) {
        reports.map_heading = print_map_heading;
        reports.map_line = print_map_line;
    }
    return reports;
}

// The opening of the run. A write names a damaged sector table as its reason
// where block 0 read through the table could not be taken, as it does on
// every other disk whose table is damaged: the disk is refused for the table
// all the same.
void open_for_run(volume& vol, const run_options& opts)
{
    try {
        open_volume(vol, reports_asked(opts));
    } catch (const failure& f) {
        // The table is built once the header's geometry has been taken.
        if (!opts.writes() || f.kind != failure_kind::unsupported_geometry || vol.sector_table.empty()) throw;
        if (const std::string table = sector_table_problem(vol); !table.empty()) refuse_write(table);
        throw;
    }
}

} // namespace

void execute(const run_options& opts, drive& unit, const console& con)
{
    volume vol(unit, opts.drive, con);
    open_for_run(vol, opts);
    if (opts.show_info) print_info(vol);
    // All that is known, then each directory block that could not be read.
    if (opts.list_dir) print_directory(vol, opts.short_dir);
    if (opts.long_list) print_long_listing(vol);
    if ((opts.list_dir || opts.long_list) && !vol.tree.unread.empty()) fail_at_unread_directories(vol);
    if (opts.extract_number != 0) {
        output_sink to(con);
        extract_file(vol, opts.extract_number, to, opts.extract_header);
    }
    // A removal or an import is the last action of a run.
    if (opts.remove_number != 0) {
        remove_file(vol, opts.remove_number);
        return;
    }
    if (opts.import) {
        import_file(vol, opts.import_name);
        return;
    }
    if (!opts.file_name.empty()) {
        // The entry found, not its number: on a damaged disk another may carry it too.
        const std::optional<tree_entry> found = find_by_whole_name(vol.tree, opts.file_name);
        // Not found is not known while some directory could not be read.
        if (!found && !vol.tree.unread.empty()) fail_at_unread_directories(vol);
        if (!found) fail(failure_kind::not_found, "file not found\n");
        output_sink to(con);
        extract_entry(vol, *found, to, opts.extract_header);
    }
}

int run_program(std::span<const std::string_view> args, const console& con, const drive_opener& open)
{
    return run_guarded(con, dskport_exit_code, [&] {
        switch (request_of(args)) {
        case program_request::help: print_help(con.out); return help_shown;
        case program_request::version: print_version(con.out, "dskport"); return help_shown;
        case program_request::run: break;
        }
        const run_options opts = parse_options(args);
        const std::unique_ptr<drive> unit = open(opts.drive, opts.writes());
        execute(opts, *unit, con);
        return dskport_done;
    });
}

} // namespace dskport
