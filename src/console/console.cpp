/*
 * Writes text and bytes to the console's streams and notices when standard output has failed. The
 * check goes by the stream's buffer: only a standard_output has an error to ask for, so other
 * streams pass. A loss is thrown with an empty message, and end_of_run prints its reason once,
 * after the final flush.
 */
#include "console/console.hpp"

#include "console/progress.hpp"
#include "console/standard_output.hpp"

#include <cstdarg>
#include <cstring>

namespace dskport {
namespace {

// The buffer of standard output when `to` is standard output; nullptr for
// standard error and for the string streams of tests.
const standard_output* as_standard_output(const std::ostream& to)
{
    return dynamic_cast<const standard_output*>(to.rdbuf());
}

DSKPORT_PRINTF(2, 0) void vprint(std::ostream& to, const char* format, std::va_list args)
{
    format_buffer buffer;
    const std::string_view text = format_into(buffer, format, args);
    to.write(text.data(), static_cast<std::streamsize>(text.size()));
}

} // namespace

void print(std::ostream& to, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    vprint(to, format, args);
    va_end(args);
    // This may throw, so the argument list is ended before it.
    check_output(to);
}

void write_bytes(std::ostream& to, std::string_view bytes)
{
    to.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    check_output(to);
}

void check_output(std::ostream& to)
{
    const standard_output* out = as_standard_output(to);
    if (out != nullptr && out->error() != 0) throw failure{.kind = failure_kind::output_lost, .message = {}};
}

bool output_line_unfinished(std::ostream& to)
{
    const standard_output* out = as_standard_output(to);
    return out != nullptr && out->line_unfinished();
}

int end_of_run(const console& con, int code, int output_failed)
{
    // The flush comes before the error is read, because bytes still held back may fail only now.
    con.out.flush();
    const standard_output* out = as_standard_output(con.out);
    if (out == nullptr || out->error() == 0) return code;
    print(con.err, "Cannot write to standard output: %s\n", std::strerror(out->error()));
    return output_failed;
}

void report_failure(const console& con, const failure& f)
{
    if (con.progress != nullptr) con.progress->clear();
    std::ostream& to = f.stream == message_stream::standard_output ? con.out : con.err;
    // Written directly, not through write_bytes: its check could throw output_lost out of the
    // handler in run_guarded that calls this.
    to.write(f.message.data(), static_cast<std::streamsize>(f.message.size()));
}

} // namespace dskport
