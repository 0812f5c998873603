#include "cli/platform.hpp"

#include "console/standard_output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <streambuf>

#ifdef _WIN32
#include "drive/windows_api.hpp"
#include <fcntl.h>
#include <io.h>
#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif
#else
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace dskport {
namespace {

constexpr std::size_t piece_bytes = std::size_t{64} * 1024;

// Standard error through the C library's unbuffered stderr, as std::cerr
// writes it, but without <iostream>, whose start-up object builds eight
// standard streams (the wide ones and standard input among them) before main
// for a program that writes messages to one.
class error_buffer final : public std::streambuf {
protected:
    int_type overflow(int_type c) override
    {
        if (traits_type::eq_int_type(c, traits_type::eof()))
            return std::fflush(stderr) == 0 ? traits_type::not_eof(c) : traits_type::eof();
        return std::putc(traits_type::to_char_type(c), stderr) == EOF ? traits_type::eof() : c;
    }

    std::streamsize xsputn(const char* data, std::streamsize size) override
    {
        // An empty view may hold no pointer at all, and fwrite wants one.
        if (size <= 0) return 0;
        return static_cast<std::streamsize>(std::fwrite(data, 1, static_cast<std::size_t>(size), stderr));
    }

    int sync() override { return std::fflush(stderr); }
};

struct terminals {
    bool out = false;
    bool err = false;
    bool same = false;
};

#ifdef _WIN32

// _isatty holds for every character device, NUL among them: only a console
// shows a progress line.
bool is_console(DWORD which)
{
    DWORD mode = 0;
    return GetConsoleMode(GetStdHandle(which), &mode) != 0;
}

// Standard output is written with WriteFile, below; messages on standard
// error go through the C library, which must not turn a line feed into two bytes.
void prepare_descriptors() { _setmode(_fileno(stderr), _O_BINARY); }

// A process has at most one console.
terminals find_terminals()
{
    const bool out = is_console(STD_OUTPUT_HANDLE);
    const bool err = is_console(STD_ERROR_HANDLE);
    return {.out = out, .err = err, .same = out && err};
}

// The reasons why a write to standard output fails, named as the C library
// names them on other hosts: its own mapping knows none of the ways in which a
// pipe whose reader has gone refuses a write, and calls them an invalid argument.
int errno_of(DWORD error)
{
    switch (error) {
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED: return EPIPE;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
    case ERROR_INVALID_HANDLE: return EBADF;
    default: return EIO;
    }
}

std::ptrdiff_t write_out(const char* data, std::size_t size)
{
    const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    if (out == nullptr || out == INVALID_HANDLE_VALUE) {
        errno = EBADF;
        return -1;
    }
    DWORD wrote = 0;
    if (WriteFile(out, data, static_cast<DWORD>(std::min(size, piece_bytes)), &wrote, nullptr) == 0) {
        errno = errno_of(GetLastError());
        return -1;
    }
    return static_cast<std::ptrdiff_t>(wrote);
}

#else

// A standard descriptor closed at the start would be the next one that
// opening a disk image hands out, and output meant for the screen would land
// on the disk. Each is held on /dev/null opened for reading only: a write
// there fails with EBADF, as on the closed descriptor.
void prepare_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) ::open("/dev/null", O_RDONLY);
}

// One terminal device, however often it is opened.
terminals find_terminals()
{
    const bool out = ::isatty(STDOUT_FILENO) != 0;
    const bool err = ::isatty(STDERR_FILENO) != 0;
    struct stat out_stat {};
    struct stat err_stat {};
    const bool same = out && err && ::fstat(STDOUT_FILENO, &out_stat) == 0 && ::fstat(STDERR_FILENO, &err_stat) == 0 &&
                      out_stat.st_rdev == err_stat.st_rdev;
    return {.out = out, .err = err, .same = same};
}

std::ptrdiff_t write_out(const char* data, std::size_t size)
{
    return ::write(STDOUT_FILENO, data, std::min<std::size_t>(size, SSIZE_MAX));
}

#endif

} // namespace

console prepare_console()
{
    prepare_descriptors();
    const terminals on = find_terminals();
    // Never destroyed, so that nothing written while the program ends meets a
    // stream that is gone; end_of_run flushes standard output, and standard
    // error is not buffered.
    static auto* const buffer = new standard_output(write_out, on.out ? 0 : piece_bytes);
    static auto* const out = new std::ostream(buffer);
    static auto* const err = new std::ostream(new error_buffer);
    err->setf(std::ios_base::unitbuf);
    // A message on standard error comes after what standard output printed before it.
    err->tie(out);
    return console{
        .out = *out, .err = *err, .err_is_terminal = on.err, .out_is_terminal = on.out, .out_on_err_terminal = on.same};
}

#ifdef _WIN32

bool error_is_a_file() { return GetFileType(GetStdHandle(STD_ERROR_HANDLE)) == FILE_TYPE_DISK; }

namespace {

// The mode of standard error's console before the program changed it.
DWORD& console_mode_before()
{
    static DWORD mode = 0;
    return mode;
}

void give_back_console_mode() { SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), console_mode_before()); }

} // namespace

bool take_terminal_sequences(bool terminal)
{
    DWORD mode = 0;
    if (!terminal || GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) == 0) return false;
    if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
    if (SetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) == 0) return false;
    console_mode_before() = mode;
    std::atexit(give_back_console_mode);
    return true;
}

#else

bool error_is_a_file()
{
    struct stat status {};
    return ::fstat(STDERR_FILENO, &status) == 0 && S_ISREG(status.st_mode);
}

bool take_terminal_sequences(bool terminal) { return terminal; }

#endif

} // namespace dskport
