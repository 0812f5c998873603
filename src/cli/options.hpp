#pragma once
// The command line: drive, option switches and a file name, in any order after
// the drive.

#include "console/console.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace dskport {

struct run_options {
    bool show_table = false;
    bool list_dir = false;
    bool short_dir = false;
    bool show_info = false;
    bool show_map = false;
    std::int16_t extract_number = 0; // 0: none
    std::int16_t remove_number = 0;  // 0: none
    bool extract_header = false;     // -x: an extraction puts the emulator header first
    bool import = false;
    std::string import_name;
    std::string file_name;   // empty: none
    std::uint16_t drive = 0; // 0 for A, 1 for B

    // A removal or import writes to the disk; every other run only reads it.
    bool writes() const { return remove_number != 0 || import; }
};

// args[0] is the program name. Ends the run through usage on any error.
run_options parse_options(std::span<const std::string_view> args, const console& con);

// Prints the reason and the usage text on standard error and ends the run with code 1.
[[noreturn]] void usage(const console& con, const char* reason);

// The text-to-long reading of a number, cut to 16 bits: leading white space, a
// sign, digits up to the first other character; none gives 0.
std::int16_t read_number(std::string_view text);

} // namespace dskport
