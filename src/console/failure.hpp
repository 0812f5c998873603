#pragma once
// What ends an operation that cannot go on: the kind of thing that went wrong,
// set where it happens, and the message that a program prints for it, byte for
// byte. The failure is thrown where it happens and printed once, where the
// program catches it; each program turns its kind into its own answer there
// (an exit code, an errno), so that a caller takes the kind and the text
// without reading a console.

#include <cstdarg>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

enum class failure_kind : std::uint8_t {
    usage,                // the command line cannot be taken
    drive_unusable,       // the disk's image file or device cannot be opened or used
    drive_in_use,         // another program holds the disk's image file or device
    not_a_ql_disk,        // the disk does not say that it is a QL disk
    unsupported_geometry, // a QL disk whose layout this program cannot address
    unreadable_block,     // a block of the disk could not be read
    unwritable_block,     // a block of the disk could not be written
    write_protected,      // the disk takes no writes
    no_room,              // the disk has no room for what is to be written
    refused,              // the disk, or what is to go onto it, breaks a rule that keeps a write safe
    not_found,            // no file has the name asked for
    unknown_number,       // no live file has the number asked for
    directory_not_empty,  // a directory to be removed still holds files
    host_path_unusable,   // a file or folder of the host cannot be opened or read
    damaged_file,         // a block of the file is missing from the map
    output_lost,          // a write to standard output failed
};

// Where a failure's message goes: standard error for nearly every one; the
// import's oldest two are printed on standard output, without a line end.
enum class message_stream : std::uint8_t { standard_error, standard_output };

struct failure {
    failure_kind kind;
    // Printed as it stands, its line ends included. Empty for output_lost,
    // whose reason end_of_run prints once, whenever the loss came about.
    std::string message;
    message_stream stream = message_stream::standard_error;
    // The block that the failure names: the disk block of a transfer, the block
    // within the file of a damaged file.
    std::optional<std::uint32_t> block = std::nullopt;
};

// The compiler checks the formats as C99's printf reads them. MinGW's plain
// `printf` means the Microsoft runtime's dialect; the program's formatting there
// is MinGW's own C99 one, so its checks are `gnu_printf`.
#if defined(__MINGW32__)
#define DSKPORT_PRINTF(format_index, first_argument) __attribute__((format(gnu_printf, format_index, first_argument)))
#else
#define DSKPORT_PRINTF(format_index, first_argument) __attribute__((format(printf, format_index, first_argument)))
#endif

// Room for the text of one printf-style format: most fit the small buffer on
// the stack, longer ones take the heap.
struct format_buffer {
    char small[256];
    std::vector<char> large;
};

// The text of `format` with `args`, held in `buffer`; empty when the format
// cannot be printed.
std::string_view format_into(format_buffer& buffer, const char* format, std::va_list args) DSKPORT_PRINTF(2, 0);

std::string formatted(const char* format, ...) DSKPORT_PRINTF(1, 2);

// Throws the failure with the message on standard error.
[[noreturn]] void fail(failure_kind kind, const char* format, ...) DSKPORT_PRINTF(2, 3);
// The same, naming a block.
[[noreturn]] void fail_at(failure_kind kind, std::uint32_t block, const char* format, ...) DSKPORT_PRINTF(3, 4);

} // namespace dskport
