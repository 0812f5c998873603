#pragma once
// The command line: drive, option switches and a file name, in any order after
// the drive.

#include <cstdint>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>

namespace dskport {

struct run_options {
    bool show_table = false;
    bool list_dir = false;
    bool long_list = false; // -l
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
run_options parse_options(std::span<const std::string_view> args);

// What a command line of one argument may ask instead of a run: "dskport -h"
// and "dskport --help" the help, "dskport --version" the version. Any other
// command line, one with these words among other arguments too, is a run's,
// and parse_options answers it as always.
enum class program_request { run, help, version };
program_request request_of(std::span<const std::string_view> args);

// The help: the usage text without its error line, and with the options that
// the usage does not list (-l, -x, -h, --version) after the others.
void print_help(std::ostream& to);

// Fails (usage) with `before`, the reason and the usage text, for standard error.
[[noreturn]] void usage(const char* reason, const std::string& before = {});

// The text-to-long reading of a number, cut to 16 bits: leading white space, a
// sign, digits up to the first other character; none gives 0.
std::int16_t read_number(std::string_view text);

} // namespace dskport
