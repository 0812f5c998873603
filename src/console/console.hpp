#pragma once
// What every operation prints to, and how a fatal condition ends the run.

#include <cstdarg>
#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <string_view>

namespace dskport {

// Thrown after its message has been printed; main returns the code. A write to
// standard output that failed throws it too, with code 1: its message comes
// from end_of_run, once.
struct run_ended {
    int code;
};

class progress_line;

struct console {
    std::ostream& out;
    std::ostream& err;
    // Switches standard output to binary mode where the host has such a thing.
    // The programs set none: their standard output passes bytes unchanged from
    // the start (prepare_console).
    void (*make_binary)() = nullptr;
    // Standard error is a terminal: long transfers may show their progress there.
    bool err_is_terminal = false;
    // Standard output is a terminal; and it is the very terminal that standard
    // error is on, where a progress line shares the screen's lines with it.
    bool out_is_terminal = false;
    bool out_on_err_terminal = false;
    // The progress line now showing on standard error, if any: a fatal message
    // clears it first so that the message starts on a clean line.
    mutable progress_line* progress = nullptr;

    void binary_output() const
    {
        if (make_binary != nullptr) make_binary();
    }
};

// The compiler checks the formats as C99's printf reads them. MinGW's plain
// `printf` means the Microsoft runtime's dialect; the program's formatting there
// is MinGW's own C99 one, so its checks are `gnu_printf`.
#if defined(__MINGW32__)
#define DSKPORT_PRINTF(format_index, first_argument) __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define DSKPORT_PRINTF(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#endif

// printf-style output to a stream, for the formats that the program's reports
// use. Both check standard output after writing (check_output).
void print(std::ostream& to, const char* format, ...) DSKPORT_PRINTF(2, 3);
void write_bytes(std::ostream& to, std::string_view bytes);

// Disk bytes as the characters that output writes unchanged.
inline std::string_view as_text(std::span<const std::uint8_t> bytes)
{
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}
inline std::string as_string(std::span<const std::uint8_t> bytes) { return {bytes.begin(), bytes.end()}; }

// Ends the run (run_ended{1}) when `to` is standard output and a write to it
// has failed: nothing more is read or written for a run whose output is lost.
// Any other stream passes.
void check_output(std::ostream& to);

// `to` is standard output, and the last byte that it wrote was not a line end.
bool output_line_unfinished(std::ostream& to);

// The exit code of a run that ends with `code`, after standard output is
// flushed: `code`, or `output_failed` (1 unless a program says otherwise) when
// a write to standard output failed at any time in the run, with "Cannot write
// to standard output: REASON" on standard error.
int end_of_run(const console& con, int code, int output_failed = 1);

// Prints the message on standard error and ends the run with the code.
[[noreturn]] void fail(const console& con, int code, const char* format, ...) DSKPORT_PRINTF(3, 4);

} // namespace dskport
