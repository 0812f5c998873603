#include "fileops/import.hpp"

#include "console/failure.hpp"
#include "floppy/write_checks.hpp"

#include <optional>
#include <utility>

namespace dskport {
namespace {

// The two oldest messages of the import, on standard output without a line end.
[[noreturn]] void fail_on_output(failure_kind kind, std::string message)
{
    throw failure{.kind = kind, .message = std::move(message), .stream = message_stream::standard_output};
}

} // namespace

void cannot_read_host_file(const std::string& name)
{
    fail(failure_kind::host_path_unusable, "Cannot read %s\n", name.c_str());
}

void host_file_too_large(const std::string& name)
{
    fail_on_output(failure_kind::no_room, formatted("File %s too large", name.c_str()));
}

host_import open_host_import(const std::string& name, const std::function<std::string()>& import_problem)
{
    std::optional<host_file> host = host_file::open(name);
    if (!host) fail_on_output(failure_kind::host_path_unusable, formatted("File %s not open", name.c_str()));
    if (const std::string problem = import_problem(); !problem.empty()) refuse_write(problem);
    if (name.size() > format::max_name_bytes) refuse_write("name longer than 36 characters");
    const std::optional<host_layout> layout = host->layout();
    if (!layout) cannot_read_host_file(name);
    // A directory's file copied from elsewhere names files of another disk, and
    // a disk with such a directory could not be written again.
    if (layout->info.type == format::type_directory)
        fail(failure_kind::refused,
             "Cannot import %s: its header makes it a directory, and dskport does not make directories\n",
             name.c_str());
    const std::uint32_t date = ql_time_of(host->modified());
    return {.file = std::move(*host), .layout = *layout, .date = date};
}

} // namespace dskport
