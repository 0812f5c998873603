#include "console/console.hpp"

#include "console/progress.hpp"
#include "console/standard_output.hpp"

#include <cstdio>
#include <cstring>
#include <vector>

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
    char small[256];
    std::va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    if (needed < 0) {
        va_end(again);
        return;
    }
    const auto length = static_cast<std::size_t>(needed);
    if (length < sizeof small) {
        to.write(small, static_cast<std::streamsize>(length));
    } else {
        std::vector<char> large(length + 1);
        std::vsnprintf(large.data(), large.size(), format, again);
        to.write(large.data(), static_cast<std::streamsize>(length));
    }
    va_end(again);
}

} // namespace

void print(std::ostream& to, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    vprint(to, format, args);
    va_end(args);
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
    if (out != nullptr && out->error() != 0) throw run_ended{1};
}

bool output_line_unfinished(std::ostream& to)
{
    const standard_output* out = as_standard_output(to);
    return out != nullptr && out->line_unfinished();
}

int end_of_run(const console& con, int code, int output_failed)
{
    con.out.flush();
    const standard_output* out = as_standard_output(con.out);
    if (out == nullptr || out->error() == 0) return code;
    print(con.err, "Cannot write to standard output: %s\n", std::strerror(out->error()));
    return output_failed;
}

void fail(const console& con, int code, const char* format, ...)
{
    if (con.progress != nullptr) con.progress->clear();
    std::va_list args;
    va_start(args, format);
    vprint(con.err, format, args);
    va_end(args);
    throw run_ended{code};
}

} // namespace dskport
