#include "cli/run.hpp"

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "console/failure.hpp"
#include "media/open_medium.hpp"
#include "qlfs/bytes.hpp"
#include "qlfs/medium.hpp"
#include "qlfs/names.hpp"
#include "report/listing.hpp"

#include <memory>
#include <optional>

namespace dskport {

void execute(const run_options& opts, drive& unit, const console& con)
{
    const std::unique_ptr<medium> m =
        open_medium(unit, opts.drive, con, {.sector_table = opts.show_table, .map = opts.show_map}, opts.writes());
    if (opts.show_info) m->print_info();
    // All that is known, then each directory unit that could not be read.
    if (opts.list_dir) print_directory(*m, opts.short_dir);
    if (opts.long_list) print_long_listing(*m);
    if ((opts.list_dir || opts.long_list) && !m->tree().unread.empty()) m->fail_at_unread_directories();
    if (opts.extract_number != 0) {
        output_sink to(con);
        m->extract_number(opts.extract_number, to, opts.extract_header);
    }
    // A removal or an import is the last action of a run.
    if (opts.remove_number != 0) {
        m->remove_number(opts.remove_number);
        return;
    }
    if (opts.import) {
        m->import_host_file(opts.import_name);
        return;
    }
    if (!opts.file_name.empty()) {
        // The entry found, not its number: on a damaged medium another may carry it too.
        const std::optional<tree_entry> found = find_by_whole_name(m->tree(), opts.file_name);
        // Not found is not known while some directory could not be read.
        if (!found && !m->tree().unread.empty()) m->fail_at_unread_directories();
        if (!found) fail(failure_kind::not_found, "file not found\n");
        output_sink to(con);
        m->extract_entry(*found, to, opts.extract_header);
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
