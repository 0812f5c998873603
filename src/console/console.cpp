#include "console/console.hpp"

#include "console/progress.hpp"

#include <cstdio>
#include <vector>

namespace dskport {
namespace {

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
}

void write_bytes(std::ostream& to, std::string_view bytes)
{
    to.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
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
