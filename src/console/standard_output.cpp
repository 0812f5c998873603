/*
 * Gathers small writes in a buffer and passes bytes to write_ through send, where a failure is
 * recorded. Output arrives through xsputn and overflow, and both empty the buffer before sending
 * anything directly, so bytes keep their order. Once error_ is set, later bytes are dropped while
 * callers still see success.
 */
#include "console/standard_output.hpp"

#include <cerrno>
#include <cstring>
#include <utility>

namespace dskport {

standard_output::standard_output(write_call write, std::size_t buffer_bytes)
    : write_(std::move(write)), buffer_(buffer_bytes)
{
    // With no buffer the put area stays null, so pptr() equals epptr() and bytes go straight to
    // send.
    if (!buffer_.empty()) setp(buffer_.data(), buffer_.data() + buffer_.size());
}

void standard_output::send(const char* data, std::size_t size)
{
    while (size > 0 && error_ == 0) {
        // Cleared so that a write returning 0 does not report an errno left by an earlier call.
        errno = 0;
        const std::ptrdiff_t wrote = write_(data, size);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) {
            // A write that takes nothing and names no reason would be retried for ever.
            error_ = errno != 0 ? errno : EIO;
            return;
        }
        const auto taken = static_cast<std::size_t>(wrote);
        line_unfinished_ = data[taken - 1] != '\n';
        data += taken;
        size -= taken;
    }
}

void standard_output::send_buffered()
{
    send(pbase(), static_cast<std::size_t>(pptr() - pbase()));
    // The put area is emptied even when send failed, which is how bytes after a failure are
    // dropped.
    setp(pbase(), epptr());
}

standard_output::int_type standard_output::overflow(int_type c)
{
    send_buffered();
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char byte = traits_type::to_char_type(c);
    if (pptr() != epptr()) {
        *pptr() = byte;
        pbump(1);
    } else {
        send(&byte, 1);
    }
    return c;
}

std::streamsize standard_output::xsputn(const char* data, std::streamsize size)
{
    if (size <= 0) return 0;
    const auto count = static_cast<std::size_t>(size);
    if (count > static_cast<std::size_t>(epptr() - pptr())) {
        send_buffered();
        // What the buffer cannot hold goes out without a copy.
        if (count >= buffer_.size()) {
            send(data, count);
            return size;
        }
    }
    std::memcpy(pptr(), data, count);
    pbump(static_cast<int>(count));
    return size;
}

int standard_output::sync()
{
    send_buffered();
    return 0;
}

} // namespace dskport
