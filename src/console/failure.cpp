/*
 * Formats printf-style text and throws it as the failure that ends an operation. The variadic
 * functions get their text from vformatted, which copies it out of a buffer on its own stack, so
 * the message outlives that buffer.
 */
#include "console/failure.hpp"

#include <cstdio>
#include <utility>

namespace dskport {
namespace {

DSKPORT_PRINTF(1, 0) std::string vformatted(const char* format, std::va_list args)
{
    format_buffer buffer;
    return std::string(format_into(buffer, format, args));
}

} // namespace

// The view returned points into the buffer, and holds only until the buffer goes away or is
// formatted into again.
std::string_view format_into(format_buffer& buffer, const char* format, std::va_list args)
{
    std::va_list again;
    // The first vsnprintf uses up args, so the second pass that a long text needs must have its
    // own copy.
    va_copy(again, args);
    const int needed = std::vsnprintf(buffer.small, sizeof buffer.small, format, args);
    std::string_view text;
    // The count leaves out the terminating zero: 255 characters still fit the small buffer, while
    // 256 make the large one 257 bytes.
    if (needed >= 0 && static_cast<std::size_t>(needed) < sizeof buffer.small) {
        text = {buffer.small, static_cast<std::size_t>(needed)};
    } else if (needed >= 0) {
        buffer.large.resize(static_cast<std::size_t>(needed) + 1);
        std::vsnprintf(buffer.large.data(), buffer.large.size(), format, again);
        text = {buffer.large.data(), static_cast<std::size_t>(needed)};
    }
    va_end(again);
    return text;
}

std::string formatted(const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string text = vformatted(format, args);
    va_end(args);
    return text;
}

void fail(failure_kind kind, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string message = vformatted(format, args);
    va_end(args);
    throw failure{.kind = kind, .message = std::move(message)};
}

void fail_at(failure_kind kind, std::uint32_t block, const char* format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::string message = vformatted(format, args);
    va_end(args);
    throw failure{.kind = kind, .message = std::move(message), .block = block};
}

} // namespace dskport
