/*
 * Turns the command line into a run_options or stops with the usage text. request_of tells a lone
 * help or version argument from a normal run, while parse_options passes the arguments after the
 * drive to take_option and has select_drive read the drive last. Bad input leaves through usage,
 * which throws a failure that carries the whole message, so a caller gets complete options or an
 * exception.
 */
#include "cli/options.hpp"

#include "console/console.hpp"
#include "console/failure.hpp"
#include "floppy/format.hpp"
#include "version.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <utility>

namespace dskport {

namespace {

// The usage text from its usage line to the end; the help lists the options
// that the usage leaves out among the others, before the blank line that ends them.
std::string usage_text(bool with_every_option)
{
    std::string text = "Usage: dskport [a:|b:] -[options] [filename]\n\n";
    text += "options:\n\n";
    text += "-d         list directory\n";
    text += "-s         list short directory\n";
    text += "-i         list info\n";
    text += "-m         list disk map\n";
    text += "-c         list conversion table of sectors\n";
    text += "-w <name>  write <name> file to disk\n";
    text += "-rFN       remove file number FN\n";
    text += "-nFN       output file number FN in the directory listing\n";
    if (with_every_option) {
        text += "-l         list directory with types, lengths, dataspace and dates\n";
        text += "-x         with -nFN or a filename: put the QL header before a program\n";
        text += "-h, --help show this help (as the only argument)\n";
        text += "--version  show the version (as the only argument)\n";
    }
    text += "\n";
    text += formatted("DSKPORT for MS-DOS (version %s)\n\n", version_text);
    text += "dskport copies files between a PC and QL floppy disks or disk images.\n";
    text += "Drive A is the image or device named by DSKPORT_A, drive B by DSKPORT_B.\n";
    text += "The manual page dskport(1) and the README describe these options and -x.\n";
    text += "Please report problems through the project's issue tracker.\n";
    return text;
}

} // namespace

// Does not return: `before` goes ahead of the error line, and the text travels in the failure
// instead of being printed here.
void usage(const char* reason, const std::string& before)
{
    std::string text = before;
    text += formatted("error %s\n\n", reason);
    text += usage_text(false);
    throw failure{.kind = failure_kind::usage, .message = std::move(text)};
}

program_request request_of(std::span<const std::string_view> args)
{
    // args[0] is the program, so help and version count only as the sole argument; in "a: -h" the
    // -h reaches take_option and is a bad option.
    if (args.size() != 2) return program_request::run;
    if (args[1] == "-h" || args[1] == "--help") return program_request::help;
    if (args[1] == "--version") return program_request::version;
    return program_request::run;
}

void print_help(std::ostream& to) { write_bytes(to, usage_text(true)); }

// Reads one optional sign and the digits after it, and stops at the first other character: "12ab"
// gives 12, and text without digits gives 0.
std::int16_t read_number(std::string_view text)
{
    // File numbers are signed 32-bit values cut to their low 16 bits, so -n65537
    // names file 1; a number past the 32-bit range is held at its limit first
    // (-n99999999999 names file -1).
    constexpr std::int64_t low = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t high = std::numeric_limits<std::int32_t>::max();
    std::size_t i = 0;
    auto is_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (i < text.size() && is_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    std::int64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        value = value * 10 + (text[i] - '0');
        // The cap is high + 1, not high, so that -2147483648 keeps its full magnitude; it also
        // keeps value * 10 within 64 bits however many digits follow.
        if (value > high + 1) value = high + 1; // only the clamp below matters now
    }
    value = negative ? std::max(-value, low) : std::min(value, high);
    // The low 16 bits are taken as signed, so 40000 comes out as -25536.
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<std::uint32_t>(value)));
}

namespace {

// A slash opens an option too, so an argument such as "/d" is never taken as a filename.
bool is_option(std::string_view arg) { return !arg.empty() && (arg[0] == '-' || arg[0] == '/'); }

void take_option(run_options& opts, std::span<const std::string_view> args, std::size_t i)
{
    const std::string_view arg = args[i];
    // Only the first letter counts, so "-dx" is -d. A lone "-" gives '\0' and ends as a bad
    // option.
    const char letter = arg.size() > 1 ? arg[1] : '\0';
    switch (letter) {
    case 'c': opts.show_table = true; break;
    case 'd': opts.list_dir = true; break;
    case 'l': opts.long_list = true; break;
    case 's': opts.list_dir = opts.short_dir = true; break;
    case 'i': opts.show_info = true; break;
    case 'm': opts.show_map = true; break;
    case 'x': opts.extract_header = true; break;
    case 'n': opts.extract_number = read_number(arg.substr(2)); break;
    case 'r': opts.remove_number = read_number(arg.substr(2)); break;
    case 'w':
        // The name is the next argument, which the walk still looks at in its turn.
        opts.import = true;
        // A -w at the end sets import and leaves the name as it was. The name is appended, so the
        // length limit holds for the names of repeated -w options together.
        if (i + 1 < args.size()) {
            opts.import_name += args[i + 1];
            if (opts.import_name.size() > format::max_name_bytes) usage("import name longer than 36 characters");
        }
        break;
    default: usage("bad option");
    }
}

std::uint16_t select_drive(std::string_view arg)
{
    constexpr const char* bad_drive = "Bad drive: use a: or b:";
    // Only the first two characters are looked at, so "a:x" selects drive 0. Text without the
    // colon is also quoted in the message.
    if (arg.size() < 2 || arg[1] != ':')
        usage(bad_drive, formatted("Bad drive %.*s\n", static_cast<int>(arg.size()), arg.data()));
    if (arg[0] == 'a' || arg[0] == 'A') return 0;
    if (arg[0] == 'b' || arg[0] == 'B') return 1;
    usage(bad_drive);
}

} // namespace

run_options parse_options(std::span<const std::string_view> args)
{
    if (args.size() < 2) usage("too few parameters");
    run_options opts;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (is_option(args[i]))
            take_option(opts, args, i);
        else
            opts.file_name = std::string(args[i]);
    }
    // Read after the options, so a bad option is reported ahead of a bad drive.
    opts.drive = select_drive(args[1]);
    return opts;
}

} // namespace dskport
