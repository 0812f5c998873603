// dskport-rescue run as a program on image files: its command line and help,
// the sources, images and mapfiles that it refuses (one of a disk of another
// size, one whose .new is a folder), a healthy disk written by a QL copied so
// that dskport reads every file from the copy, free space only with -a, a
// second run that reads nothing, the image and mapfile that ddrescue began, a
// sector that a mapfile leaves partly out, an empty mapfile, an image that
// finds no room, and the mapfile pushed to its medium before it replaces the
// old one. (The rescue of a
// device with bad sectors: rescue_rig_test.)

#include "e2e/disk_on_a.hpp"
#include "e2e/process.hpp"
#include "fileops/mapfile.hpp"
#include "fixtures/json.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace qltest {
namespace {

namespace fs = std::filesystem;

const std::string usage_tail =
    "Usage: dskport-rescue [-r RETRIES] [-a] [--picture FILE] SOURCE IMAGE MAPFILE\nTry 'dskport-rescue -h' for "
    "more information.\n";

fs::path sample() { return fixtures_dir() / "qlos" / "sample.img"; }

// Builds the one line that a finished run writes to stderr. In the runs below the three counts add
// up to the total: 450 read and 990 unused make 1440.
std::string summary(std::size_t read, std::size_t unreadable, std::size_t unused, std::size_t total = 1440)
{
    return "dskport-rescue: " + std::to_string(read) + " of " + std::to_string(total) + " sectors read, " +
           std::to_string(unreadable) + " unreadable, " + std::to_string(unused) + " unused not read\n";
}

// Gives one status for each sector in disk order, so index i stands for the 512 bytes from i *
// 512. The check is EXPECT and not ASSERT because GoogleTest allows ASSERT only in functions that
// return void; the parser's own reason is shown when the mapfile is refused.
std::vector<dskport::block_status> statuses_of(const fs::path& mapfile, std::size_t sectors)
{
    const dskport::mapfile_reading read = dskport::read_mapfile(read_file(mapfile));
    EXPECT_TRUE(read.map) << read.problem;
    return read.map ? dskport::sector_statuses(*read.map, sectors) : std::vector<dskport::block_status>{};
}

TEST(RescueCommandLine, HelpAndUsageErrors)
{
    const temp_dir dir;
    const run_result help = run_dskport_rescue(dir.path(), {"-h"});
    EXPECT_EQ(help.out.substr(0, help.out.find('\n') + 1),
              "Usage: dskport-rescue [-r RETRIES] [-a] [--picture FILE] SOURCE IMAGE MAPFILE\n");
    EXPECT_NE(help.out.find("  -r RETRIES   read each bad sector again up to RETRIES more times (default 3)\n"),
              std::string::npos);
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.code, 0);
    struct usage_case {
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<usage_case> cases{
        {{}, "SOURCE, IMAGE and MAPFILE are needed"},
        {{"a", "b"}, "SOURCE, IMAGE and MAPFILE are needed"},
        {{"a", "b", "c", "d"}, "SOURCE, IMAGE and MAPFILE are needed"},
        {{"-r", "x", "a", "b", "c"}, "-r takes a number of retries from 0 to 255, not 'x'"},
        {{"-r256", "a", "b", "c"}, "-r takes a number of retries from 0 to 255, not '256'"},
        {{"-r", "-1", "a", "b", "c"}, "-r takes a number of retries from 0 to 255, not '-1'"},
        {{"a", "b", "c", "-r"}, "option -r needs a value"},
        {{"-z", "a", "b", "c"}, "unknown option -z"},
        {{"disk.img", "disk.img", "c"}, "SOURCE, IMAGE and MAPFILE must be three different files"},
        {{"a", "b", "b"}, "SOURCE, IMAGE and MAPFILE must be three different files"},
        // A save writes MAPFILE.new first, then renames it over MAPFILE.
        {{"disk.img", "b.new", "b"}, "SOURCE, IMAGE and MAPFILE must be three different files"},
        {{"disk.img", "./b.new", "b"}, "SOURCE, IMAGE and MAPFILE must be three different files"},
        {{"c.new", "b", "c"}, "SOURCE, IMAGE and MAPFILE must be three different files"},
        {{"disk.img", "b", "./b"}, "SOURCE, IMAGE and MAPFILE must be three different files"},
    };
    write_file(dir / "disk.img", read_binary(sample()));
    for (const usage_case& c : cases) {
        const run_result r = run_dskport_rescue(dir.path(), c.args);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "dskport-rescue: " + c.reason + "\n" + usage_tail);
        EXPECT_EQ(r.code, 16);
    }
    EXPECT_FALSE(fs::exists(dir / "b"));
    EXPECT_FALSE(fs::exists(dir / "c"));
}

TEST(RescueCommandLine, SourceOrImageThatCannotBeUsed)
{
    const temp_dir dir;
    write_file(dir / "small.img", std::vector<std::uint8_t>(1000, 0));
    write_file(dir / "disk.img", read_binary(sample()));
    // One sector more than the 737280 bytes of the source: 737280 + 512 = 737792.
    write_file(dir / "big.img", std::vector<std::uint8_t>(737792, 0));
    fs::create_directory(dir / "folder");
    struct unusable {
        std::vector<std::string> args;
        std::string err;
        // When set, the message ends in the operating system's wording, so the text is compared
        // only if the binary under test is not the Windows one. The exit code and the empty output
        // are checked either way.
        bool linux_text; // the system's words for the reason
    };
    const std::vector<unusable> cases{
        {{"missing.img", "out.img", "out.map"},
         "dskport-rescue: cannot open missing.img: No such file or directory\n",
         true},
        {{"small.img", "out.img", "out.map"},
         "dskport-rescue: cannot open small.img: 1000 bytes is not a floppy disk size\n",
         false},
        {{"disk.img", "big.img", "out.map"},
         "dskport-rescue: big.img is 737792 bytes, more than the 737280 of the source\n",
         false},
        {{"disk.img", "folder/no/such.img", "out.map"},
         "dskport-rescue: cannot open folder/no/such.img: No such file or directory\n",
         true},
    };
    for (const unusable& c : cases) {
        const run_result r = run_dskport_rescue(dir.path(), c.args);
        if (!c.linux_text || !testing_windows_binary()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.code, 8);
        // A refused run must not leave a mapfile behind, since a later run would take it as the
        // record of work already done.
        EXPECT_FALSE(fs::exists(dir / "out.map"));
    }
    // The oversized image is refused, not cut down to the size of the source.
    EXPECT_EQ(fs::file_size(dir / "big.img"), 737792u);
}

// The disk that a QL wrote, rescued from its image: every file of the
// manifest comes out of the copy with its bytes, and the tracks that hold no
// used block are neither read nor written.
TEST(RescueImage, HealthyDiskGivesEveryFileBack)
{
    const temp_dir dir;
    write_file(dir / "disk.img", read_binary(sample()));
    const run_result r = run_dskport_rescue(dir.path(), {"disk.img", "copy.img", "copy.map"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary(450, 0, 990));
    EXPECT_EQ(r.code, 0);
    const json_value manifest = parse_json(read_file(fixtures_dir() / "qlos" / "manifest.json"));
    for (const json_value& f : manifest["files"].array()) {
        const run_result file = run_dskport({"a:", f["name"].text()}, {{"DSKPORT_A", (dir / "copy.img").string()}});
        EXPECT_EQ(file.code, 0) << f["name"].text() << file.err;
        EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(file.out.data()), file.out.size())),
                  f["data_sha256"].text())
            << f["name"].text();
    }
    const std::vector<std::uint8_t> source = read_binary(sample());
    const std::vector<std::uint8_t> copy = read_binary(dir / "copy.img");
    ASSERT_EQ(copy.size(), source.size());
    const std::vector<dskport::block_status> s = statuses_of(dir / "copy.map", 1440);
    for (std::size_t i = 0; i < 1440; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i * 512);
        const bool read = s[i] == dskport::block_status::finished;
        EXPECT_TRUE(std::equal(copy.begin() + at, copy.begin() + at + 512,
                               read ? source.begin() + at : copy.begin() + at,
                               [&](std::uint8_t a, std::uint8_t b) { return read ? a == b : a == 0; }))
            << "sector " << i;
    }
    // Run again, it has nothing left to read, and says so.
    const run_result again = run_dskport_rescue(dir.path(), {"disk.img", "copy.img", "copy.map"});
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(again.err, "dskport-rescue: nothing left to try: every sector in use was read; -a reads the unused ones "
                         "too\n" +
                             summary(450, 0, 990));
    EXPECT_EQ(again.code, 0);
    EXPECT_EQ(read_binary(dir / "copy.img"), copy);
    // With -a it reads the rest, and the copy is the disk.
    const run_result all = run_dskport_rescue(dir.path(), {"-a", "disk.img", "copy.img", "copy.map"});
    EXPECT_EQ(all.err, summary(1440, 0, 0));
    EXPECT_EQ(all.code, 0);
    EXPECT_EQ(read_binary(dir / "copy.img"), source);
    // Its mapfile, as ddrescue writes one.
    const std::string map = read_file(dir / "copy.map");
    EXPECT_EQ(map.substr(0, map.find('\n') + 1), "# Mapfile. Created by dskport-rescue version " DSKPORT_VERSION "\n");
    EXPECT_NE(map.find("\n# Command line: dskport-rescue -a disk.img copy.img copy.map\n"), std::string::npos);
    EXPECT_EQ(map.substr(map.find("# Finished\n")), "# Finished\n"
                                                    "# current_pos  current_status  current_pass\n"
                                                    "0x000B1C00     +               1\n"
                                                    "#      pos        size  status\n"
                                                    "0x00000000  0x000B4000  +\n");
    EXPECT_FALSE(fs::exists(dir / "copy.map.new"));
}

// ddrescue began: its image holds the first cylinder and is no longer, its
// mapfile says so; the rescue makes the image whole and reads only the rest.
TEST(RescueImage, GoesOnFromTheImageAndMapfileThatDdrescueBegan)
{
    const temp_dir dir;
    const std::vector<std::uint8_t> source = read_binary(sample());
    write_file(dir / "disk.img", source);
    // One cylinder is 18 sectors, and 18 * 512 = 9216 = 0x2400. The mapfile below must agree: its
    // finished block ends there, and the untried one covers the other 0x000B1C00 bytes.
    write_file(dir / "copy.img", std::span(source).first(9216));
    write_file(dir / "copy.map", "# Mapfile. Created by GNU ddrescue version 1.27\n"
                                 "# current_pos  current_status  current_pass\n"
                                 "0x00002400     ?               1\n"
                                 "#      pos        size  status\n"
                                 "0x00000000  0x00002400  +\n"
                                 "0x00002400  0x000B1C00  ?\n");
    const run_result r = run_dskport_rescue(dir.path(), {"-a", "disk.img", "copy.img", "copy.map"});
    EXPECT_EQ(r.out, "");
    // The 18 sectors that ddrescue had read count as read here too, so the total is 1440.
    EXPECT_EQ(r.err, summary(1440, 0, 0));
    EXPECT_EQ(r.code, 0);
    // Equality with the source also shows that the image grew from 9216 bytes to the full 737280.
    EXPECT_EQ(read_binary(dir / "copy.img"), source);
}

// A sector that the mapfile's blocks cover only in part was not read: the
// first 256 bytes of the header, which a mapfile that begins at byte 256
// leaves out, are read from the disk, and the image is the disk again.
TEST(RescueImage, SectorThatTheMapfileCoversInPartIsRead)
{
    const temp_dir dir;
    const std::vector<std::uint8_t> source = read_binary(sample());
    write_file(dir / "disk.img", source);
    std::vector<std::uint8_t> copy = source;
    std::fill_n(copy.begin(), 256, 0);
    write_file(dir / "copy.img", copy);
    write_file(dir / "copy.map", "0 + 1\n0x100 0xB3F00 +\n");
    const run_result r = run_dskport_rescue(dir.path(), {"disk.img", "copy.img", "copy.map"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary(1440, 0, 0));
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(read_binary(dir / "copy.img"), source);
    EXPECT_EQ(statuses_of(dir / "copy.map", 1440), std::vector(1440, dskport::block_status::finished));
}

// An empty mapfile is a rescue not yet begun, as no mapfile is.
TEST(RescueImage, EmptyMapfileStartsAfresh)
{
    const temp_dir dir;
    write_file(dir / "disk.img", read_binary(sample()));
    write_file(dir / "copy.map", "");
    const run_result r = run_dskport_rescue(dir.path(), {"disk.img", "copy.img", "copy.map"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, summary(450, 0, 990));
    EXPECT_EQ(r.code, 0);
    const run_result fresh = run_dskport_rescue(dir.path(), {"disk.img", "fresh.img", "fresh.map"});
    EXPECT_EQ(read_binary(dir / "copy.img"), read_binary(dir / "fresh.img"));
}

// The mapfile and image of a 720K rescue, named again for a 1.44 MB disk:
// refused, both left as they were, and nothing read. A mapfile that ddrescue
// wrote may cover less than the disk (its run was given a size, or stopped
// before it knew the disk's): what it leaves out was never tried.
TEST(RescueImage, MapfileOfADiskOfAnotherSizeIsRefused)
{
    const temp_dir dir;
    write_file(dir / "dd.img", read_binary(sample()));
    const std::vector<std::uint8_t> hd = read_binary(fixtures_dir() / "qlos-hd" / "sample-hd.img");
    write_file(dir / "hd.img", hd);
    ASSERT_EQ(run_dskport_rescue(dir.path(), {"dd.img", "copy.img", "copy.map"}).code, 0);
    const std::vector<std::uint8_t> image = read_binary(dir / "copy.img");
    const std::string map = read_file(dir / "copy.map");
    const run_result r = run_dskport_rescue(dir.path(), {"hd.img", "copy.img", "copy.map"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dskport-rescue: copy.map is the mapfile of a disk of 737280 bytes, not of the 1474560 of "
                     "hd.img\n");
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(read_binary(dir / "copy.img"), image);
    EXPECT_EQ(read_file(dir / "copy.map"), map);

    write_file(dir / "short.img", std::span(hd).first(18 * 512));
    write_file(dir / "short.map", "# Mapfile. Created by GNU ddrescue version 1.27\n"
                                  "0x00002400     ?               1\n"
                                  "0x00000000  0x00002400  +\n");
    const run_result taken = run_dskport_rescue(dir.path(), {"-a", "hd.img", "short.img", "short.map"});
    EXPECT_EQ(taken.out, "");
    EXPECT_EQ(taken.err, summary(2880, 0, 0, 2880));
    EXPECT_EQ(taken.code, 0);
    EXPECT_EQ(read_binary(dir / "short.img"), hd);
}

TEST(RescueImage, MapfileThatCannotBeTakenIsLeftAsItIs)
{
    const temp_dir dir;
    write_file(dir / "disk.img", read_binary(sample()));
    const std::string not_a_mapfile = "this is not a mapfile\n";
    write_file(dir / "copy.map", not_a_mapfile);
    const run_result r = run_dskport_rescue(dir.path(), {"disk.img", "copy.img", "copy.map"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dskport-rescue: copy.map is no mapfile: line 1: the status line is not a position, a phase and "
                     "a pass\n");
    EXPECT_EQ(r.code, 8);
    EXPECT_EQ(read_file(dir / "copy.map"), not_a_mapfile);
    // A mapfile that says sectors were read, with no image that holds them.
    write_file(dir / "other.map", "0 + 1\n0 0xB4000 +\n");
    const run_result lost = run_dskport_rescue(dir.path(), {"disk.img", "lost.img", "other.map"});
    EXPECT_EQ(lost.err, "dskport-rescue: other.map says that the sector at byte 0 was read, but lost.img does not "
                        "hold it\n");
    EXPECT_EQ(lost.code, 8);
    // The file that a save writes first is a folder: the first save, made
    // before anything is read, fails.
    const std::string begun = "0 ? 1\n0 0xB4000 ?\n";
    write_file(dir / "begun.map", begun);
    fs::create_directory(dir / "begun.map.new");
    const run_result folder = run_dskport_rescue(dir.path(), {"disk.img", "begun.img", "begun.map"});
    if (!testing_windows_binary()) {
        EXPECT_EQ(folder.err, "dskport-rescue: cannot write begun.map.new: Is a directory\n");
    }
    EXPECT_EQ(folder.out, "");
    EXPECT_EQ(folder.code, 8);
    EXPECT_EQ(read_file(dir / "begun.map"), begun);
    EXPECT_EQ(read_binary(dir / "begun.img"), std::vector<std::uint8_t>(737280, 0));
    // The folder is the user's: it is not taken away as a file that the save made.
    EXPECT_TRUE(fs::is_directory(dir / "begun.map.new"));
}

// The image on a file system too small for it (a 64 KiB tmpfs, mounted in a
// mount namespace of its own): the write that finds no room ends the rescue
// with the system's reason, as the mapfile's and the picture's do.
TEST(RescueImage, ImageThatFindsNoRoomIsNamedWithTheReason)
{
    if (testing_windows_binary()) GTEST_SKIP() << "the test mounts a tmpfs in a Linux mount namespace";
    const char* unshare = "/usr/bin/unshare";
    const run_result probe = run_process({unshare, "-rm", "true"}, child_environment({}));
    if (probe.code != 0) GTEST_SKIP() << "unshare -rm (util-linux) cannot make a mount namespace here: " << probe.err;
    const temp_dir dir;
    write_file(dir / "disk.img", read_binary(sample()));
    fs::create_directory(dir / "small");
    process_options options;
    options.cwd = dir.path();
    const run_result r = run_process({unshare, "-rm", "sh", "-c",
                                      "mount -t tmpfs -o size=64k tmpfs small && exec \"$0\" -a disk.img "
                                      "small/r.img r.map",
                                      dskport_rescue_binary()},
                                     child_environment({}), options);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "dskport-rescue: cannot write small/r.img: No space left on device\n");
    EXPECT_EQ(r.code, 8);
}

// One call of a program that strace traced ("PID name(arguments) = result").
struct traced_call {
    std::string name;
    std::vector<std::string> paths; // the quoted arguments, in order
    long first = -1;                // the first argument, when it is a number
    long result = -1;
};

std::optional<traced_call> call_of(const std::string& line)
{
    const std::size_t name_at = line.find(' ');
    const std::size_t open = line.find('(');
    const std::size_t equals = line.rfind(" = ");
    if (name_at == std::string::npos || open == std::string::npos || equals == std::string::npos || equals < open)
        return std::nullopt;
    traced_call c;
    const std::size_t name_start = line.find_first_not_of(' ', name_at);
    c.name = line.substr(name_start, open - name_start);
    const std::string args = line.substr(open + 1, line.rfind(')', equals) - open - 1);
    for (std::size_t q = args.find('"'); q != std::string::npos; q = args.find('"', q + 1)) {
        const std::size_t end = args.find('"', q + 1);
        if (end == std::string::npos) break;
        c.paths.push_back(args.substr(q + 1, end - q - 1));
        q = end;
    }
    if (!args.empty() && std::isdigit(static_cast<unsigned char>(args[0]))) c.first = std::stol(args);
    c.result = std::strtol(line.c_str() + equals + 3, nullptr, 10);
    return c;
}

// Each save pushes the image to its medium, then writes the new mapfile
// beside the old one, pushes it, renames it over the old one and pushes the
// folder: a crash of the host then leaves the old mapfile or the new one,
// and never one that claims a sector that the image lost. Only the first
// save of a rescue that had no mapfile, which says nothing, is not pushed.
TEST(RescueImage, EachSaveIsPushedToTheMediumBeforeAndAfterItsRename)
{
    if (testing_windows_binary())
        GTEST_SKIP() << "strace traces Linux programs; the program under test is a Windows one";
    const char* strace = "/usr/bin/strace";
    if (::access(strace, X_OK) != 0) GTEST_SKIP() << "no strace (.ci/run installs it)";
    const run_result probe = run_process({strace, "-o", "/dev/null", "/bin/true"}, child_environment({}));
    if (probe.code != 0) GTEST_SKIP() << "strace cannot trace here: " << probe.err;
    // LeakSanitizer cannot work under ptrace: a sanitized build checks the
    // rest.
    std::map<std::string, std::string> env;
    if (const char* asan = std::getenv("ASAN_OPTIONS")) env["ASAN_OPTIONS"] = std::string(asan) + ":detect_leaks=0";
    const temp_dir dir;
    write_file(dir / "disk.img", read_binary(sample()));
    for (const bool fresh : {true, false}) {
        const std::string trace = fresh ? "fresh.trace" : "again.trace";
        process_options options;
        options.cwd = dir.path();
        const run_result r =
            run_process({strace, "-f", "-o", trace, "-e",
                         "trace=openat,write,pwrite64,pwritev,fsync,fdatasync,rename,renameat,renameat2",
                         dskport_rescue_binary(), "-a", "disk.img", "copy.img", "copy.map"},
                        child_environment(env), options);
        ASSERT_EQ(r.code, 0) << r.err;
        EXPECT_EQ(r.err,
                  (fresh ? "" : "dskport-rescue: nothing left to try: every sector was read\n") + summary(1440, 0, 0));
        std::istringstream lines(read_file(dir / trace));
        std::map<long, std::string> names;    // open descriptors
        std::map<std::string, bool> unpushed; // a file written since it was last pushed
        bool folder_pushed = true;            // since the last rename
        int saves = 0;
        for (std::string line; std::getline(lines, line);) {
            const std::optional<traced_call> c = call_of(line);
            if (!c) continue;
            if (c->name == "openat" && c->result >= 0 && !c->paths.empty()) {
                names[c->result] = c->paths[0];
                if (c->paths[0] == "copy.map.new") {
                    // The image is on its medium before a mapfile names what it holds.
                    EXPECT_FALSE(unpushed["copy.img"]) << "save " << saves + 1 << ": " << line;
                    EXPECT_TRUE(folder_pushed) << "save " << saves << " was not pushed under its name";
                    unpushed["copy.map.new"] = true;
                }
            } else if (c->name == "write" || c->name == "pwrite64" || c->name == "pwritev") {
                if (names.contains(c->first)) unpushed[names[c->first]] = true;
            } else if ((c->name == "fsync" || c->name == "fdatasync") && c->result == 0) {
                unpushed[names[c->first]] = false;
                if (names[c->first] == ".") folder_pushed = true;
            } else if (c->name.starts_with("rename") && c->result == 0 && c->paths.size() == 2 &&
                       c->paths[0] == "copy.map.new" && c->paths[1] == "copy.map") {
                ++saves;
                const bool first_of_fresh = fresh && saves == 1;
                if (!first_of_fresh) {
                    EXPECT_FALSE(unpushed["copy.map.new"]) << "save " << saves << ": " << line;
                }
                folder_pushed = first_of_fresh;
            }
        }
        EXPECT_TRUE(folder_pushed) << "the last save was not pushed under its name";
        EXPECT_GE(saves, 2);
    }
}

} // namespace
} // namespace qltest
