#include "cli/run.hpp"

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "directory/directory.hpp"
#include "directory/tree.hpp"
#include "disk/open_disk.hpp"
#include "disk/volume.hpp"
#include "fileops/byte_sink.hpp"
#include "fileops/extract.hpp"
#include "fileops/import.hpp"
#include "fileops/remove.hpp"
#include "report/info.hpp"
#include "report/listing.hpp"

namespace dskport {

void execute(const run_options& opts, drive& unit, const console& con)
{
    volume vol(unit, opts.drive, con);
    open_volume(vol, opts.show_table, opts.show_map);
    if (opts.show_info) print_info(vol);
    if (opts.list_dir) print_directory(vol, opts.short_dir);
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
        const std::uint16_t n = find_file_by_name(vol, opts.file_name);
        if (n == 0) fail(failure_kind::not_found, "file not found\n");
        output_sink to(con);
        extract_file(vol, n, to, opts.extract_header);
    }
}

int run_program(std::span<const std::string_view> args, const console& con, const drive_opener& open)
{
    return run_guarded(con, dskport_exit_code, [&] {
        const run_options opts = parse_options(args);
        const std::unique_ptr<drive> unit = open(opts.drive, opts.writes());
        execute(opts, *unit, con);
        return dskport_done;
    });
}

} // namespace dskport
