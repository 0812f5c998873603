// Opening the disk through the real program: the identification check, images
// that are missing, of no floppy size, read-only or cut short, each geometry
// the program refuses, drive B, and the conversion table of -c.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

namespace qltest {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using environment = std::map<std::string, std::string>;

environment drive_a(const fs::path& image) { return {{"DSKPORT_A", image.string()}}; }

const std::string not_ql = "\nNot a QL disk !!!\n\n";
const std::string not_ready = "Disk not ready (continuing...)\n";

// A 720K disk with the file "hello" as file 1, in block 2.
ql_image disk_with_hello(geometry g = {})
{
    ql_image disk(g);
    disk.add_file("hello", to_bytes("hello, world\n"));
    return disk;
}

struct id_case {
    std::uint8_t first;
    std::uint8_t second;
    bool accepted;
};

// Only the first two bytes, Q and L, make a QL disk.
TEST(Opening, IdentificationIsTheFirstTwoBytes)
{
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    for (const id_case& c : {id_case{'Q', 'L', true}, id_case{'Q', 'X', false}, id_case{'X', 'L', false},
                             id_case{'q', 'l', false}, id_case{0, 0, false}, id_case{'L', 'Q', false}}) {
        for (const bytes& rest : {to_bytes("5A"), bytes{0x00, 0xFF}, to_bytes("ZZ")}) {
            ql_image disk = disk_with_hello();
            disk.set_bytes(hdr::disk_id, bytes{c.first, c.second, rest[0], rest[1]});
            disk.save(image);
            const run_result r = run_dskport({"a:", "-s"}, drive_a(image));
            const std::string which = std::string{char(c.first), char(c.second), char(rest[0])};
            EXPECT_EQ(r.out, c.accepted ? "hello\n" : "") << which;
            EXPECT_EQ(r.err, c.accepted ? "" : not_ql) << which;
            EXPECT_EQ(r.code, c.accepted ? 0 : 1) << which;
        }
    }
}

// A backing that cannot be used is named once, then acts as an empty drive.
TEST(Opening, UnusableBackingActsAsAnEmptyDrive)
{
    struct backing_case {
        const char* name;
        std::function<void(const fs::path&)> make; // nothing: the path does not exist
        std::string reason;
    };
    const auto file_of = [](std::size_t size) {
        return [size](const fs::path& p) { write_file(p, bytes(size, 0x51)); };
    };
    for (const backing_case& c : std::vector<backing_case>{
             {"missing", {}, "No such file or directory"},
             {"empty", file_of(0), "0 bytes is not a floppy disk size"},
             {"1000 bytes", file_of(1000), "1000 bytes is not a floppy disk size"},
             {"one byte over 720K", file_of(737281), "737281 bytes is not a floppy disk size"},
             {"half a cylinder", file_of(4608), "4608 bytes is not a floppy disk size"},
             {"directory", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
         }) {
        // The host's own words for a missing file differ between Linux and Windows.
        if (!c.make && testing_windows_binary()) continue;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"a:", "-c", "-d"}, std::vector<std::string>{"a:", "-r1"}}) {
            const temp_dir dir;
            const fs::path image = dir / "disk.img";
            if (c.make) c.make(image);
            const run_result r = run_dskport(args, drive_a(image));
            EXPECT_EQ(r.out, "") << c.name << ' ' << args[1];
            EXPECT_EQ(r.err, "Drive A: cannot open " + image.string() + ": " + c.reason + "\n" + not_ready + not_ql)
                << c.name << ' ' << args[1];
            EXPECT_EQ(r.code, 1) << c.name << ' ' << args[1];
            if (c.make && fs::is_regular_file(image)) {
                EXPECT_EQ(read_binary(image), bytes(fs::file_size(image), 0x51)) << c.name;
            }
        }
    }
}

TEST(Opening, DriveBIsNamedByDskportB)
{
    const temp_dir dir;
    const fs::path image = dir / "b.img";
    const fs::path missing = dir / "a.img";
    disk_with_hello().save(image);
    const environment env{{"DSKPORT_A", missing.string()}, {"DSKPORT_B", image.string()}};
    struct drive_case {
        std::string drive;
        std::string out;
        std::string err;
        int code;
    };
    for (const drive_case& c : {
             drive_case{"b:", "hello\n", "", 0},
             drive_case{"B:", "hello\n", "", 0},
             drive_case{
                 "a:", "",
                 "Drive A: cannot open " + missing.string() + ": No such file or directory\n" + not_ready + not_ql, 1},
         }) {
        if (c.code != 0 && testing_windows_binary()) continue; // the host's words for a missing file
        const run_result r = run_dskport({c.drive, "-s"}, env);
        EXPECT_EQ(r.out, c.out) << c.drive;
        EXPECT_EQ(r.err, c.err) << c.drive;
        EXPECT_EQ(r.code, c.code) << c.drive;
    }
    if (testing_windows_binary()) return;
    const run_result r = run_dskport({"b:", "-s"}, {{"DSKPORT_B", missing.string()}});
    EXPECT_EQ(r.err, "Drive B: cannot open " + missing.string() + ": No such file or directory\n" + not_ready + not_ql);
}

// Without its variable a drive is the host's own: when that cannot be opened
// either, the message says that the variable is not set, for a variable that
// is missing and for one that is empty.
TEST(Opening, UnsetVariableIsNamedWhenTheHostsDriveFails)
{
    if (testing_windows_binary()) GTEST_SKIP() << "the host's words for a drive that cannot be opened differ";
    for (const auto& [drive, device] : {std::pair<std::string, std::string>{"a:", "/dev/fd0"}, {"b:", "/dev/fd1"}}) {
        if (fs::exists(device)) GTEST_SKIP() << device << " is there: the host's drive may open";
        const std::string letter = drive == "a:" ? "A" : "B";
        for (const environment& env : {environment{}, environment{{"DSKPORT_" + letter, ""}}}) {
            const run_result r = run_dskport({drive, "-d"}, env);
            EXPECT_EQ(r.out, "") << drive;
            EXPECT_EQ(r.err, "Drive " + letter + ": DSKPORT_" + letter + " is not set; cannot open " + device +
                                 ": No such file or directory\n" + not_ready + not_ql)
                << drive << ' ' << env.size();
            EXPECT_EQ(r.code, 1) << drive;
        }
    }
}

// A run as a user who may not write the image. Root may write any file, so a
// root run drops to the user "nobody" through setpriv, with a copy of the
// program that this user can reach. Nothing when that cannot be arranged.
std::optional<run_result> run_unprivileged(const temp_dir& dir, const std::vector<std::string>& args,
                                           const environment& env)
{
    if (::geteuid() != 0) return run_dskport(args, env);
    const fs::path setpriv = "/usr/bin/setpriv";
    if (!fs::exists(setpriv)) return std::nullopt;
    const fs::path program = dir / "dskport";
    if (!fs::exists(program)) fs::copy_file(dskport_binary(), program);
    fs::permissions(dir.path(), fs::perms(0755));
    fs::permissions(program, fs::perms(0755));
    std::vector<std::string> argv{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, child_environment(env), {.program = setpriv.string(), .cwd = dir.path()});
}

// A reading run opens the image read-only; a run that writes finds it
// write-protected and leaves it as it was.
TEST(Opening, ReadOnlyImageActsWriteProtected)
{
    if (testing_windows_binary())
        GTEST_SKIP() << "Wine runs as the user who owns its prefix, and as root it writes any file";
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    const ql_image disk = disk_with_hello();
    disk.save(image);
    write_file(dir / "host", std::string("a host file\n"));
    fs::permissions(image, fs::perms(0444));
    fs::permissions(dir / "host", fs::perms(0444));
    struct write_case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int code;
    };
    for (const write_case& c : {
             write_case{{"a:", "-s"}, "hello\n", "", 0},
             write_case{{"a:", "hello"}, "hello, world\n", "", 0},
             write_case{{"a:", "-r1"}, "", "Disk is write-protected\n", 1},
             write_case{{"a:", "-w", "host"}, "", "Disk is write-protected\n", 1},
         }) {
        const auto r = run_unprivileged(dir, c.args, drive_a(image));
        if (!r) GTEST_SKIP() << "running as root without setpriv";
        EXPECT_EQ(r->out, c.out) << c.args[1];
        EXPECT_EQ(r->err, c.err) << c.args[1];
        EXPECT_EQ(r->code, c.code) << c.args[1];
        EXPECT_TRUE(read_binary(image) == disk.bytes()) << c.args[1];
    }
}

// An image of 40 cylinders whose header says 80: the drive's geometry comes
// from the size, so what lies inside it reads as before. (A read past it ends
// the run naming the block: the extraction tests show it.)
TEST(Opening, TruncatedImageServesWhatLiesInside)
{
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    ql_image disk;
    const bytes low = to_bytes("in block 2\n");
    const bytes high = xorshift_bytes(0x54525543, 2000); // two blocks, 300 and 301
    disk.add_file("low", low);
    disk.add_file_at_blocks("high", high, {300, 301});
    bytes cut = disk.bytes();
    cut.resize(368640);
    write_file(image, cut);
    ASSERT_EQ(logical_to_physical(disk.geom(), 300 * 3).cylinder, 50);

    struct cut_case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int code;
    };
    for (const cut_case& c : {
             cut_case{{"a:", "-s"}, "low\nhigh\n", "", 0},
             cut_case{{"a:", "low"}, "in block 2\n", "", 0},
         }) {
        const run_result r = run_dskport(c.args, drive_a(image));
        EXPECT_EQ(r.out, c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(r.code, c.code) << c.args[1];
    }
    EXPECT_EQ(read_binary(image), cut);
}

struct geometry_case {
    const char* name;
    std::function<void(ql_image&)> damage;
    std::string reason;
    // What the removal says where it is refused for a reason of its own; ""
    // where it says the reading's.
    std::string refused = "";
};

// Physical sector 1 holds a header saying 6 sectors per block, logical sector 0
// (elsewhere on the track) the true one saying 3.
void first_sector_says_six(ql_image& disk)
{
    bytes raw = disk.bytes();
    const auto header = static_cast<std::ptrdiff_t>(logical_sector_offset(disk.geom(), 0));
    EXPECT_NE(header, 0);
    std::copy_n(raw.begin() + header, 512, raw.begin());
    raw[hdr::sectors_per_block + 1] = 6;
    disk = ql_image::from_bytes(raw, disk.geom());
}

TEST(Opening, GeometryRefusals)
{
    const auto word = [](std::size_t at, std::uint16_t v) { return [at, v](ql_image& d) { d.set_word(at, v); }; };
    geometry swapped; // logical sector 0 is not physical sector 1
    std::swap(swapped.log_to_phys[0], swapped.log_to_phys[1]);
    const std::string swapped_fault =
        "entry 0 (0x03) names sector 3 of side 0, not sector 0 of side 0, which holds the header";
    struct layout_case {
        geometry g;
        geometry_case c;
    };
    for (const layout_case& l : std::vector<layout_case>{
             {{}, {"no sectors per block", word(hdr::sectors_per_block, 0), "sectors per block is 0, not 1 to 12"}},
             {{}, {"13 sectors per block", word(hdr::sectors_per_block, 13), "sectors per block is 13, not 1 to 12"}},
             {{},
              {"negative sectors per block", word(hdr::sectors_per_block, 0xFFFF),
               "sectors per block is -1, not 1 to 12"}},
             {{}, {"no sectors per track", word(hdr::sectors_per_track, 0), "sectors per track is 0, not 1 to 18"}},
             {{}, {"19 sectors per track", word(hdr::sectors_per_track, 19), "sectors per track is 19, not 1 to 18"}},
             {{},
              {"negative sectors per track", word(hdr::sectors_per_track, 0x8000),
               "sectors per track is -32768, not 1 to 18"}},
             {{}, {"no cylinders", word(hdr::cylinders, 0), "0 logical sectors, not 1 to 2880"}},
             {{}, {"161 cylinders", word(hdr::cylinders, 161), "2898 logical sectors, not 1 to 2880"}},
             {{}, {"negative cylinders", word(hdr::cylinders, 0xFFFF), "-18 logical sectors, not 1 to 2880"}},
             {{},
              {"directory end past the disk", word(hdr::dir_end_sectors, 1440),
               "directory end at sector 1440 is past the last sector"}},
             {{},
              {"19 sectors per cylinder", word(hdr::sectors_per_cylinder, 19),
               "506 blocks need 1518 sectors, the disk has 1440"}},
             {{},
              {"map of one-sector blocks", word(hdr::sectors_per_block, 1),
               "block map of 1440 blocks runs past its map blocks"}},
             // Block 0 read through the table starts with logical sector 0,
             // which the damaged table puts on another sector than the one
             // the header was read from: the table is named, and a write is
             // refused for it as on any disk whose table is damaged.
             {swapped,
              {"header differs through the table", first_sector_says_six,
               "the sector table is damaged: " + swapped_fault,
               "Cannot write to this disk: the sector table is damaged: " + swapped_fault + "\n"}},
         }) {
        const geometry_case& c = l.c;
        const temp_dir dir;
        const fs::path image = dir / "disk.img";
        ql_image disk = disk_with_hello(l.g);
        c.damage(disk);
        disk.save(image);
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"a:", "-d", "-i", "-m"}, std::vector<std::string>{"a:", "-r1"}}) {
            const run_result r = run_dskport(args, drive_a(image));
            const bool refused = args[1] == "-r1" && !c.refused.empty();
            EXPECT_EQ(r.out, "") << c.name;
            EXPECT_EQ(r.err, refused ? c.refused : "Unsupported disk geometry: " + c.reason + "\n") << c.name;
            EXPECT_EQ(r.code, 1) << c.name;
        }
        EXPECT_TRUE(read_binary(image) == disk.bytes()) << c.name;
    }
}

// -c on a disk whose interleave table has 0x81 at byte 4 (and 0x83 at byte 9):
// 9 sectors, offset 5. Logical sector 22 is cylinder 1, index 4: side 1,
// sector (1 + 5) % 9 = 6, linear (1 × 2 + 1) × 9 + 6 = 33.
TEST(ConversionTable, HandCheckedInterleave)
{
    geometry g;
    std::swap(g.log_to_phys[4], g.log_to_phys[9]);
    ASSERT_EQ(g.log_to_phys[4], 0x81);
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    ql_image disk(g);
    // Block 7 is logical sectors 21 to 23; 22 holds bytes 512 to 1023 of the
    // file, that is data bytes 448 to 959 after the 64-byte header.
    const bytes data = xorshift_bytes(0x43564E54, 1000);
    disk.add_file_at_blocks("far", data, {7});
    disk.save(image);
    ASSERT_EQ(bytes(disk.bytes().begin() + 33 * 512, disk.bytes().begin() + 34 * 512),
              bytes(data.begin() + 448, data.begin() + 960));

    const std::string headings = "\nCONVERSION TABLE\n\nlogic\ttrack\tside\tsector\tunix_dev\n\n";
    std::string lines;
    for (int s = 0; s < g.total_sectors(); ++s) {
        const physical_sector p = logical_to_physical(g, s);
        lines += std::to_string(s) + "\t" + std::to_string(p.cylinder) + "\t" + std::to_string(p.head) + "\t" +
                 std::to_string(p.index) + "\t" + std::to_string(linear_sector(g, p)) + "\n";
    }
    std::vector<std::string> each;
    for (std::size_t at = 0; at < lines.size(); at = lines.find('\n', at) + 1)
        each.push_back(lines.substr(at, lines.find('\n', at) + 1 - at));
    ASSERT_EQ(each.size(), 1440U);
    EXPECT_EQ(each[0], "0\t0\t0\t0\t0\n");
    EXPECT_EQ(each[4], "4\t0\t1\t1\t10\n");
    EXPECT_EQ(each[9], "9\t0\t1\t3\t12\n");
    EXPECT_EQ(each[22], "22\t1\t1\t6\t33\n");
    EXPECT_EQ(each[1439], "1439\t79\t1\t7\t1438\n"); // (8 + 5 × 79) % 9 = 7

    const run_result table = run_dskport({"a:", "-c"}, drive_a(image));
    EXPECT_EQ(table.out, headings + lines);
    EXPECT_EQ(table.err, "");
    EXPECT_EQ(table.code, 0);

    const run_result read = run_dskport({"a:", "far", "-c"}, drive_a(image));
    EXPECT_EQ(read.out, headings + lines + std::string(data.begin(), data.end()));
    EXPECT_EQ(read.err, "");
    EXPECT_EQ(read.code, 0);
}

// Twelve sectors per block is the largest block that the program reads: the
// disk lists and its files extract (one here spans two 6144-byte blocks), and
// every write is refused: the program writes only to disks of 3 sectors per block.
TEST(Opening, TwelveSectorsPerBlockReadsButRefusesWrites)
{
    geometry g;
    g.sectors_per_block = 12;
    ql_image disk = disk_with_hello(g);
    const bytes big = xorshift_bytes(0x3132, 9000);
    disk.add_file("big", big);
    ASSERT_EQ(disk.blocks_of(2).size(), 2U);
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    disk.save(image);
    write_file(dir / "host", std::string("a host file\n"));
    const std::string refused = "Cannot write to this disk: sectors per block is 12, not 3\n";
    struct twelve_case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int code;
    };
    for (const twelve_case& c : {
             twelve_case{{"a:", "-s"}, "hello\nbig\n", "", 0},
             twelve_case{{"a:", "-n1"}, "hello, world\n", "", 0},
             twelve_case{{"a:", "-n2"}, std::string(big.begin(), big.end()), "", 0},
             twelve_case{{"a:", "-r1"}, "", refused, 1},
             twelve_case{{"a:", "-w", "host"}, "", refused, 1},
         }) {
        const run_result r = run_dskport_in(dir.path(), c.args, drive_a(image));
        EXPECT_TRUE(r.out == c.out) << c.args[1];
        EXPECT_EQ(r.err, c.err) << c.args[1];
        EXPECT_EQ(r.code, c.code) << c.args[1];
        EXPECT_TRUE(read_binary(image) == disk.bytes()) << c.args[1];
    }
}

} // namespace
} // namespace qltest
