// Every program's help and version, byte for byte: -h and --help print the
// help on standard output, --version "PROGRAM VERSION", each with exit code 0
// and nothing else done. dskport answers them only as its one argument (its
// other command lines are pinned by the command-line tests).

#include "e2e/process.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#ifndef DSKPORT_VERSION
#error "DSKPORT_VERSION must give the project version"
#endif
#ifndef DSKPORT_MOUNT_BINARY
#error "DSKPORT_MOUNT_BINARY must name the dskport-mount program (empty when it is not built)"
#endif

namespace qltest {
namespace {

namespace fs = std::filesystem;

// Holds the expected texts as literals of its own and compares real runs of the programs with
// them, so a changed help text has to be changed here too. The list of cases pairs each command
// line with the exact standard output it must give, and GoogleTest runs the one parameterized test
// once for each pair. The test puts a scratch path in place of "@", has the program started by
// name, and then checks both output streams, the exit code and that the scratch folder is still
// empty. A program that was not built leads to a skipped test, not a failed one.
const std::string dskport_help = "Usage: dskport [a:|b:] -[options] [filename]\n"
                                 "\n"
                                 "options:\n"
                                 "\n"
                                 "-d         list directory\n"
                                 "-s         list short directory\n"
                                 "-i         list info\n"
                                 "-m         list disk map\n"
                                 "-c         list conversion table of sectors\n"
                                 "-w <name>  write <name> file to disk\n"
                                 "-rFN       remove file number FN\n"
                                 "-nFN       output file number FN in the directory listing\n"
                                 "-l         list directory with types, lengths, dataspace and dates\n"
                                 "-x         with -nFN or a filename: put the QL header before a program\n"
                                 "-h, --help show this help (as the only argument)\n"
                                 "--version  show the version (as the only argument)\n"
                                 "\n"
                                 "DSKPORT for MS-DOS (version " DSKPORT_VERSION ")\n\n"
                                 "dskport copies files between a PC and QL floppy disks or disk images.\n"
                                 "Drive A is the image or device named by DSKPORT_A, drive B by DSKPORT_B.\n"
                                 "The manual page dskport(1) and the README describe these options and -x.\n"
                                 "Please report problems through the project's issue tracker.\n";

// Ends with the version line: "dskport-format from dskport version VERSION".
const std::string format_help =
    "Usage: dskport-format [-t flp|win|mdv] [-l LABEL] [-c 40|80] [-H] [-s SIZE] [-f] PATH\n"
    "\n"
    "Writes an empty QL medium onto PATH: a floppy volume onto a disk image or\n"
    "device (-t flp, the default), a QXL.WIN container (-t win) or a microdrive\n"
    "cartridge image (-t mdv) into a file. A missing PATH becomes a new file of\n"
    "the medium's size.\n"
    "\n"
    "  -t TYPE     flp, win or mdv (default: flp)\n"
    "  -l LABEL    volume label, at most 10 characters, 20 for a container\n"
    "              (default: blank)\n"
    "  -c 40|80    cylinders of a double-density disk (default: 80)\n"
    "  -H          high-density volume: 1.44 MB, 18 sectors per track\n"
    "  -s SIZE     size of a container, in bytes or in K, M or G (40M), rounded\n"
    "              down to whole groups: 4K to 4261347840 bytes\n"
    "  -f          format PATH even when it holds a QL volume with files, or\n"
    "              is a file of another size (which then takes the new size)\n"
    "  -h, --help  show this help\n"
    "  --version   show the version\n"
    "\n";

// Ends with the version line: "dskport-check from dskport version VERSION".
const std::string check_help = "Usage: dskport-check [-f] [-m MAPFILE [--picture FILE]] PATH\n"
                               "\n"
                               "Checks PATH, a QL floppy image or device, a QXL.WIN container or a\n"
                               "microdrive cartridge: the free count, the block map and the directory tree\n"
                               "against each other, one line per problem.\n"
                               "\n"
                               "  -f           repair what can be repaired without discarding data\n"
                               "  -m MAPFILE   PATH is a rescued image: first say what was lost, file by\n"
                               "               file, and take the sectors that the GNU ddrescue mapfile\n"
                               "               MAPFILE does not mark finished as unreadable\n"
                               "  --picture FILE\n"
                               "               with -m, first draw the disk into the SVG file FILE: a cell\n"
                               "               per sector, coloured rescued, bad, unread, not tried or free\n"
                               "               space\n"
                               "  -h, --help   show this help\n"
                               "  --version    show the version\n"
                               "\n"
                               "Exit status: 0 no problem, 1 problems found and all repaired, 4 problems\n"
                               "left, 8 the disk could not be opened, read or written, 16 a usage error.\n"
                               "\n";

// Ends with the version line: "dskport-mount from dskport version VERSION".
const std::string mount_help = "Usage: dskport-mount [-r] [-f] IMAGE MOUNTPOINT\n"
                               "\n"
                               "Makes IMAGE, a QL floppy image or device, a QXL.WIN container or a\n"
                               "microdrive cartridge, the folder MOUNTPOINT:\n"
                               "its files and subdirectories as host files and folders, the QL file\n"
                               "type and dataspace as the extended attributes user.ql.type,\n"
                               "user.ql.dataspace and user.ql.header. Unmount with fusermount3 -u.\n"
                               "A QXL.WIN container or a microdrive cartridge (.mdv) is mounted\n"
                               "read-only.\n"
                               "\n"
                               "  -r          read-only\n"
                               "  -f          stay in the foreground\n"
                               "  -h, --help  show this help\n"
                               "  --version   show the version\n"
                               "\n";

// Ends with the version line: "dskport-copy from dskport version VERSION".
const std::string copy_help = "Usage: dskport-copy [-o] [-H] SOURCE... DEST\n"
                              "\n"
                              "Copies files, directories and whole disks between QL disks and host folders\n"
                              "or zip files, with each file's QL header. A QL disk is a floppy or its image,\n"
                              "a QXL.WIN container or, as SOURCE only, a microdrive cartridge (.mdv).\n"
                              "SOURCE and DEST are each one of:\n"
                              "\n"
                              "  a: b:           a whole QL disk (drives as dskport's: DSKPORT_A, DSKPORT_B)\n"
                              "  IMAGE:          the QL disk in the image file IMAGE (games.img:)\n"
                              "  a:NAME          the file or directory of that whole QL name, or of that\n"
                              "  IMAGE:NAME      path in the tree as folders (games/chess_exe); in a\n"
                              "                  SOURCE with wildcards too ('a:*_exe', 'a:games/*')\n"
                              "  FOLDER/         a host folder; as SOURCE, FOLDER/ copies what it holds,\n"
                              "                  and FOLDER (no '/') the folder itself, made inside DEST\n"
                              "                  (a:games/ and a:games alike)\n"
                              "  FILE            a host file\n"
                              "  FILE.zip        a zip file, as the QL's own Zip and UnZip make and read it\n"
                              "  -               as DEST, standard output, for one file of a disk\n"
                              "\n"
                              "One side is a QL disk. Into a folder, a file that is not plain data gets\n"
                              "the 30-byte emulator header; from a folder, the emulator header, the XTcc\n"
                              "trailer and the SFA header are read. Ctrl-C stops the copy after the file\n"
                              "in hand.\n"
                              "\n"
                              "  -o          replace what exists of the same name\n"
                              "  -H          into a folder, give every file the emulator header\n"
                              "  -h, --help  show this help\n"
                              "  --version   show the version\n"
                              "\n"
                              "Exit status: 0 all copied, 1 something not copied, 2 a usage error.\n"
                              "\n";

// Ends with the version line: "dskport-rescue from dskport version VERSION".
const std::string rescue_help = "Usage: dskport-rescue [-r RETRIES] [-a] [--picture FILE] SOURCE IMAGE MAPFILE\n"
                                "\n"
                                "Copies the QL floppy disk SOURCE (a device such as /dev/sdb or /dev/fd0, or an\n"
                                "image file) to the image file IMAGE, reading past the host's cache: first the\n"
                                "volume header and the map, then the directories, then the files one by one,\n"
                                "a track at a time and then the sectors of a failed track one by one. MAPFILE,\n"
                                "in GNU ddrescue's format, says what is read; the same command again goes on\n"
                                "where a stopped rescue (Ctrl-C) left off, also from a mapfile that ddrescue\n"
                                "wrote. At the end, standard output names each file that lost bytes, and\n"
                                "which bytes.\n"
                                "\n"
                                "  -r RETRIES   read each bad sector again up to RETRIES more times (default 3)\n"
                                "  -a           read the free space too (a whole image, deleted files included)\n"
                                "  --picture FILE\n"
                                "               at the end, draw the disk into the SVG file FILE: a cell per\n"
                                "               sector, coloured rescued, bad, unread, not tried or free space\n"
                                "  -h, --help   show this help\n"
                                "  --version    show the version\n"
                                "\n"
                                "Exit status: 0 every sector it set out to read was read, 1 some could not be\n"
                                "read (IMAGE and MAPFILE are written all the same), 8 SOURCE, IMAGE or MAPFILE\n"
                                "could not be used, 16 a usage error.\n"
                                "\n";

// A tool's help ends with the line that names its version.
std::string tool_help(const std::string& program, const std::string& text)
{
    // The version is joined to its neighbours as adjacent string literals, so DSKPORT_VERSION must
    // expand to a quoted string. Each text passed in ends with an empty line, which sets the
    // version line apart: for dskport-copy the last line is "dskport-copy from dskport version "
    // and then the version.
    return text + program + " from dskport version " DSKPORT_VERSION "\n";
}

// Shorter than the last line of a tool's help: "dskport-check", one space, the version and a
// newline, without the words "from dskport version". The two forms must not be mixed up, as the
// comparison is exact.
std::string version_line(const std::string& program) { return program + " " DSKPORT_VERSION "\n"; }

// One run and what it must print. There is no field for standard error or the exit code, because
// the test demands nothing on the first and 0 for the second in every case.
struct call_case {
    // The plain name, not a path: run_program compares it to choose how to start the program, and
    // the expected texts are built from the same name.
    std::string program;
    std::vector<std::string> args; // "@" stands for a path in a scratch folder, which must not be made
    // The whole of standard output, final newline included; a part of it is not enough to match.
    std::string out;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// call_case. A failure then shows the command line, such as "dskport-copy a: @ --version", with
// "@" not yet replaced and the long expected text left out.
void PrintTo(const call_case& c, std::ostream* os)
{
    *os << c.program;
    for (const std::string& a : c.args) *os << ' ' << a;
}

// Gives 28 cases: 3 for dskport, 4 for each of the five tools, and 5 that mix in other options or
// paths. Their order matters to anyone who picks a test by its number, since a case put in the
// middle shifts the numbers of those after it.
std::vector<call_case> call_cases()
{
    // Kept out of the loop below because dskport's help already has its version line inside the
    // literal; passing it through tool_help would add a second one at the end.
    std::vector<call_case> cases{
        {"dskport", {"-h"}, dskport_help},
        {"dskport", {"--help"}, dskport_help},
        {"dskport", {"--version"}, version_line("dskport")},
    };
    // The temporary vector lives until the loop ends, and the cases take copies of its strings, so
    // nothing refers to it afterwards.
    for (const auto& [program, help] : std::vector<std::pair<std::string, std::string>>{
             {"dskport-format", format_help},
             {"dskport-check", check_help},
             {"dskport-mount", mount_help},
             {"dskport-copy", copy_help},
             {"dskport-rescue", rescue_help},
         }) {
        // Cases are listed whether or not the program was built; that is found out only when the
        // test runs.
        cases.push_back({program, {"-h"}, tool_help(program, help)});
        cases.push_back({program, {"--help"}, tool_help(program, help)});
        cases.push_back({program, {"--version"}, version_line(program)});
        // Asked for, the help or the version is all that the run does; the help
        // wins over the version.
        cases.push_back({program, {"--version", "--help"}, tool_help(program, help)});
    }
    // Among other options and paths: a letter grouped with others, a path that
    // is not made or looked at.
    cases.push_back({"dskport-format", {"-fh", "@"}, tool_help("dskport-format", format_help)});
    // The capital -H is the high-density option, not a request for help, so the version line is
    // the expected answer even though -H comes first.
    cases.push_back({"dskport-format", {"-H", "--version", "@"}, version_line("dskport-format")});
    // Here f is the repair option. The path does not exist, and by the help's own table a disk
    // that cannot be opened ends with 8, so exit code 0 shows that the help came before any
    // attempt to open it.
    cases.push_back({"dskport-check", {"-fh", "@"}, tool_help("dskport-check", check_help)});
    // The request comes last, after a complete SOURCE and DEST, so the program has to read all its
    // arguments before it starts to copy.
    cases.push_back({"dskport-copy", {"a:", "@", "--version"}, version_line("dskport-copy")});
    // SOURCE exists here, while IMAGE and MAPFILE both lie in the scratch folder, so the check for
    // an empty folder notices either of them being created.
    cases.push_back(
        {"dskport-rescue", {"-a", "--help", "/dev/null", "@", "@.map"}, tool_help("dskport-rescue", rescue_help)});
    return cases;
}

// The run of `program` args... in `cwd`; nothing when the program was not built.
std::optional<run_result> run_program(const std::string& program, const fs::path& cwd,
                                      const std::vector<std::string>& args)
{
    // Programs are told apart by exact name, and each has its own helper except dskport-mount,
    // which is started by hand at the end.
    if (program == "dskport") return run_dskport_in(cwd, args);
    // This helper and the next take no working folder, so `cwd` has no effect on them; a path for
    // them must itself lead into the scratch folder, as the replaced "@" does.
    if (program == "dskport-format") return run_dskport_format(args);
    if (program == "dskport-check") return run_dskport_check(args);
    if (program == "dskport-rescue") return run_dskport_rescue(cwd, args);
    if (program == "dskport-copy") {
        // Tested before the start, so that "not built" stays distinct from a run that fails: the
        // first gives no value and skips the test, the second gives a result whose exit code fails
        // it.
        if (dskport_copy_binary().empty()) return std::nullopt;
        return run_dskport_copy(cwd, args);
    }
    // Every name not matched above ends up here, so a program added to the cases needs its own
    // branch before this line, or the mount program would be run in its place.
    const std::string mount = DSKPORT_MOUNT_BINARY;
    if (mount.empty()) return std::nullopt;
    // The first element is argv[0], the plain program name; the user's arguments follow it.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // The file to execute is given apart from argv, as the path in `mount`, so no search by name
    // is needed.
    return run_process(argv, child_environment({}), {.program = mount, .cwd = cwd});
}

// Carries no state: what a run needs comes from its parameter and from locals in the test body, so
// the cases do not depend on each other or on their order.
class HelpAndVersion : public testing::TestWithParam<call_case> {};

TEST_P(HelpAndVersion, PrintsItsBytesAndDoesNothingElse)
{
    const call_case& c = GetParam();
    // Made anew for each case, so whatever is found in it at the end came from this run.
    const temp_dir dir;
    std::vector<std::string> args;
    // Only the leading "@" is replaced and the rest is kept: "@" becomes new.img in the scratch
    // folder and "@.map" becomes new.img.map beside it. Arguments such as "a:" and "/dev/null"
    // pass unchanged.
    for (const std::string& a : c.args)
        args.push_back(a.starts_with("@") ? (dir / "new.img").string() + a.substr(1) : a);
    // The scratch folder is also handed over as the working folder, so that for the programs
    // started in it a file written under a relative name would be noticed too.
    const std::optional<run_result> r = run_program(c.program, dir.path(), args);
    // GTEST_SKIP returns from the test, so `r` holds a result in all the lines below.
    if (!r) GTEST_SKIP() << c.program << " was not built";
    // EXPECT rather than ASSERT: a run that prints the wrong text still has its error output, exit
    // code and leftover files reported.
    EXPECT_EQ(r->out, c.out);
    // Even a warning beside the correct help fails the case.
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->code, 0);
    // The "nothing else" half of the test: no image, mapfile or other entry may have appeared in
    // the folder.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// No name generator is given, so the tests are numbered from 0 in the order of the list; the
// command line shown with a failure comes from PrintTo.
INSTANTIATE_TEST_SUITE_P(Programs, HelpAndVersion, testing::ValuesIn(call_cases()));

} // namespace
} // namespace qltest
