#pragma once
// What every operation prints to, and where a failure that ends a run is
// printed.

#include "console/failure.hpp"

#include <cstdint>
#include <ostream>
#include <span>
#include <streambuf>
#include <string>
#include <string_view>

namespace dskport {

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

// Ends the run (a failure of kind output_lost) when `to` is standard output
// and a write to it has failed: nothing more is read or written for a run
// whose output is lost. Any other stream passes.
void check_output(std::ostream& to);

// `to` is standard output, and the last byte that it wrote was not a line end.
bool output_line_unfinished(std::ostream& to);

// The exit code of a run that ends with `code`, after standard output is
// flushed: `code`, or `output_failed` (1 unless a program says otherwise) when
// a write to standard output failed at any time in the run, with "Cannot write
// to standard output: REASON" on standard error.
int end_of_run(const console& con, int code, int output_failed = 1);

// Prints the message of a failure that ends a run on the stream that it goes
// to, after clearing the progress line that shows, if any. Standard output is
// not checked here: a loss there is end_of_run's to report.
void report_failure(const console& con, const failure& f);

// Takes everything and keeps nothing.
class discarding_buffer : public std::streambuf {
protected:
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize size) override { return size; }
};

// A stream that takes everything and keeps nothing: where the reports of an
// operation go that its caller does not want. Its buffer is a base, so that it
// is built before the stream that writes to it.
class discarding_stream final : private discarding_buffer, public std::ostream {
public:
    discarding_stream() : std::ostream(static_cast<discarding_buffer*>(this)) {}
};

} // namespace dskport
