// dskport-copy through the built program on image files, host folders and zip
// files: the headers that each side keeps, the QL-written disks to a folder or
// a zip and back onto a blank disk, and what is refused and reported. The zip
// files are made here, byte for byte, by a small Python program (python3), and
// those that the program makes are read back by unzip and by Python's zipfile;
// the tests that need one of these skip, saying why, where it is missing.

#include "e2e/process.hpp"
#include "e2e/write_disk.hpp"
#include "fixtures/json.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;

// Asks the shell: `command -v` exits with 0 when it can resolve the name, and its output is thrown
// away. The name is pasted into the command as it stands, so pass a plain program name such as
// "unzip", without spaces or shell characters.
bool on_path(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

// A macro and not a function, because GTEST_SKIP returns from the function it is written in:
// inside a helper it would leave the helper and the test would go on. The do/while wrapper makes
// it one statement that ends with a semicolon.
#define SKIP_WITHOUT_COPY()                                                                                            \
    do {                                                                                                               \
        if (dskport_copy_binary().empty())                                                                             \
            GTEST_SKIP() << "dskport-copy was not built (libzip not found by pkg-config: libzip-dev)";                 \
    } while (false)

// Both arguments must be string literals, since they are joined to the neighbouring text at
// compile time. The Windows check stands first, so that such a build skips for its own reason,
// whether or not the tool is installed on the machine.
#define SKIP_WITHOUT(program, package)                                                                                 \
    do {                                                                                                               \
        if (testing_windows_binary()) GTEST_SKIP() << "the Windows build reads and writes no zip files";               \
        if (!on_path(program)) GTEST_SKIP() << program " is not on PATH (Debian's " package ")";                       \
    } while (false)

// Takes over the whole length of the view, so zero bytes in a program's captured output are kept.
// A string literal passed here directly would end at its first zero byte.
bytes text_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Most significant byte first, the order of the QL's 68000 family processor: 0x3000 becomes 00 00
// 30 00. The casts cut each shifted value to its lowest eight bits.
bytes be32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// Joins the parts in the order given. An empty part adds nothing, which lets a caller pass an
// optional header as bytes{}.
bytes joined(std::initializer_list<bytes> parts)
{
    bytes all;
    for (const bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The emulator header of `length` bytes (30 or 44) for a file of this type
// and dataspace.
bytes emulator_header(std::uint8_t type, std::uint32_t dataspace, std::size_t length = 30)
{
    // 18 characters, so the tag fills bytes 0 to 17 and byte 18 stays zero.
    constexpr std::string_view tag = "]!QDOS File Header";
    bytes h(length, 0);
    std::copy(tag.begin(), tag.end(), h.begin());
    // The header states its own length in 16-bit words: 15 for the form of 30 bytes, 22 for the
    // one of 44.
    h[19] = static_cast<std::uint8_t>(length / 2);
    h[21] = type;
    const bytes ds = be32(dataspace);
    // The dataspace takes bytes 22 to 25. What follows stays zero, 4 bytes in the short form and
    // 18 in the long one.
    std::copy(ds.begin(), ds.end(), h.begin() + 22);
    return h;
}

// A 64-byte QDOS header, as the QL's Zip keeps one and SFA folders too.
bytes qdos_header(std::uint8_t type, std::uint32_t dataspace)
{
    // The type goes to byte 5 and the dataspace to bytes 6 to 9, and the other 59 bytes stay zero.
    // The Python qdos_header in zip_maker lays out the same bytes and has to be kept in step with
    // this one.
    bytes h(64, 0);
    h[5] = type;
    const bytes ds = be32(dataspace);
    std::copy(ds.begin(), ds.end(), h.begin() + 6);
    return h;
}

// What `dskport a: -x NAME` prints for a file: the emulator header of the
// entry when it is not plain data, then the data.
bytes as_extracted(std::uint8_t type, std::uint32_t dataspace, const bytes& data)
{
    // Either value alone is enough to call for a header. The header is the 30-byte one whatever
    // form the file came in with, so a file that arrived with 44 bytes of header is expected back
    // with 30.
    if (type == 0 && dataspace == 0) return data;
    return joined({emulator_header(type, dataspace), data});
}

// A scratch directory with QL disks in it, where the programs run.
class copy_place {
public:
    fs::path operator/(const fs::path& name) const { return dir_ / name; }
    const fs::path& dir() const { return dir_.path(); }

    // A blank disk made by dskport-format (-H for 1.44 MB).
    fs::path blank(const std::string& name, bool high_density = false) const
    {
        // The image path has to come after the option. A failed format is recorded as a test
        // failure, but the path is returned all the same and the test runs on.
        std::vector<std::string> args;
        if (high_density) args.emplace_back("-H");
        args.push_back((dir_ / name).string());
        const run_result r = run_dskport_format(args);
        EXPECT_EQ(r.code, 0) << r.err;
        return dir_ / name;
    }
    // Tests work on a copy of the fixture, so a run that writes to the disk leaves the fixture as
    // it was for the tests that follow.
    fs::path disk(const std::string& name, const fs::path& from) const
    {
        fs::copy_file(from, dir_ / name, fs::copy_options::overwrite_existing);
        return dir_ / name;
    }

    // dskport-copy args..., drive A and B the images named.
    run_result copy(const std::vector<std::string>& args, const fs::path& a = {}, const fs::path& b = {}) const
    {
        // A fixed time zone keeps anything that depends on local time the same on each machine.
        std::map<std::string, std::string> env{{"TZ", "UTC"}};
        // An empty path leaves the drive's variable out of the map altogether, so a test can give
        // a drive B and no drive A by passing {} for the first.
        if (!a.empty()) env["DSKPORT_A"] = a.string();
        if (!b.empty()) env["DSKPORT_B"] = b.string();
        // The program runs inside the scratch directory, which is why the tests can write relative
        // names such as "in/" and expect the same relative names in the messages.
        return run_dskport_copy(dir_.path(), args, env);
    }

    // dskport a: -x NAME on the image: the file's header and data.
    bytes extracted(const fs::path& image, const std::string& name) const
    {
        // The image is mounted as drive A here whichever drive it was during the copy, so a result
        // written to b: is read back in the same way.
        const run_result r = run_dskport({"a:", "-x", name}, {{"DSKPORT_A", image.string()}});
        EXPECT_EQ(r.code, 0) << name << ": " << r.err;
        return text_bytes(r.out);
    }
    // The exit code is not looked at: callers compare the text or count its lines.
    std::string listing(const fs::path& image) const
    {
        return run_dskport({"a:", "-d"}, {{"DSKPORT_A", image.string()}}).out;
    }
    // Hands the image to dskport-check and demands exit code 0. This catches damage to the disk's
    // structure that reading single files back by name would not show; the checker's report is
    // printed on failure.
    void expect_clean(const fs::path& image) const
    {
        const run_result r = run_dskport_check({image.string()});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
    }

    // Runs a Python program in the directory; false (with a test failure) when it fails.
    bool python(const std::string& program) const
    {
        // The script is overwritten on each call, so a test may run several programs one after
        // another. It runs with the scratch directory as its current one, and can therefore open
        // and create files there by bare name.
        write_file(dir_ / "make.py", program);
        const run_result r = run_process({"python3", (dir_ / "make.py").string()}, child_environment({}),
                                         process_options{.program = tool("python3"), .cwd = dir_.path()});
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        // The result lets the caller wrap the call in ASSERT_TRUE and stop, since the steps that
        // follow need the files the script was to make.
        return r.code == 0;
    }
    // Finds the full path of a program by walking PATH in order, the first hit winning, because
    // run_process is given the file to start apart from the argument list.
    static std::string tool(const std::string& name)
    {
        // Without a PATH the two usual system directories are searched. The null test comes first
        // because a stream cannot be built from a null pointer.
        std::istringstream dirs(std::getenv("PATH") == nullptr ? "/usr/bin:/bin" : std::getenv("PATH"));
        for (std::string d; std::getline(dirs, d, ':');)
            if (!d.empty() && fs::exists(fs::path(d) / name)) return (fs::path(d) / name).string();
        // Not found: the bare name is handed back, and starting it is left to run_process.
        return name;
    }

private:
    // Each copy_place has a directory of its own, so names like disk.img can be used again in each
    // test and each turn of a loop.
    temp_dir dir_;
};

// Zip files written byte for byte, so that the 0xFB4A field can stand in the
// local header only, in the central directory only, or both: make_zip(path,
// members), each member a dict of name, data, and optionally local and central
// (the extra fields), deflate, stated (the uncompressed size the headers
// state), flags (the general purpose flags).
const std::string zip_maker = R"(
import binascii, struct, zlib

def qdos_header(type_, dataspace):
    h = bytearray(64)
    h[5] = type_
    struct.pack_into('>I', h, 6, dataspace)
    return bytes(h)

def fb4a(tag, type_, dataspace, pad=b''):
    data = tag + qdos_header(type_, dataspace) + pad
    return struct.pack('<HH', 0xFB4A, len(data)) + data

QDOS02 = b'QDOS02\0\0'
QZHD = b'QZHD'

def make_zip(path, members):
    out, central = bytearray(), bytearray()
    for m in members:
        name, data = m['name'].encode('latin-1'), m.get('data', b'')
        method = 8 if m.get('deflate') else 0
        if method:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            packed = c.compress(data) + c.flush()
        else:
            packed = data
        crc = binascii.crc32(data) & 0xffffffff
        size = m.get('stated', len(data))
        flags = m.get('flags', 0)
        local, cent = m.get('local', b''), m.get('central', b'')
        offset = len(out)
        out += struct.pack('<IHHHHHIIIHH', 0x04034b50, 20, flags, method, 0, 0x5821, crc, len(packed), size,
                           len(name), len(local)) + name + local + packed
        central += struct.pack('<IHHHHHHIIIHHHHHII', 0x02014b50, (12 << 8) | 30, 20, flags, method, 0, 0x5821, crc,
                               len(packed), size, len(name), len(cent), 0, 0, 0, 0, offset) + name + cent
    start = len(out)
    out += central + struct.pack('<IHHHHIIH', 0x06054b50, 0, 0, len(members), len(members), len(central), start, 0)
    open(path, 'wb').write(bytes(out))
)";

// One host file for each way of carrying a type and dataspace, and one without any. Each uses a
// different dataspace, so a value taken from the wrong file would show.
TEST(CopyHeaders, FromAFolderTheHeadersThatEachConventionCarries)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    const bytes data = xorshift_bytes(3, 2500);
    // The XTcc trailer is eight bytes at the end of the data: the tag and then the dataspace, here
    // 0x3000. Unlike the headers in front of the other files it belongs to the data and is
    // expected to stay there, so the expected value is built from `trailed` and not from `data`.
    bytes trailed = data;
    const bytes trailer = joined({text_bytes("XTcc"), be32(0x3000)});
    trailed.insert(trailed.end(), trailer.begin(), trailer.end());
    struct header_case {
        std::string name;
        bytes host;     // the host file
        bytes expected; // what dskport a: -x prints for it once copied
    };
    // The emulator and SFA headers are wrapped around the data on the host and must be gone from
    // the data on the disk, their values having moved into the directory entry. as_extracted puts
    // them back in the 30-byte form.
    const std::vector<header_case> cases{
        {"emulator30_exe", joined({emulator_header(1, 2048), data}), as_extracted(1, 2048, data)},
        {"emulator44_exe", joined({emulator_header(1, 4096, 44), data}), as_extracted(1, 4096, data)},
        {"sfa_exe", joined({text_bytes("SFA0"), qdos_header(1, 8192), data}), as_extracted(1, 8192, data)},
        {"xtcc_exe", trailed, as_extracted(1, 0x3000, trailed)},
        {"plain_dat", data, data},
    };
    fs::create_directory(place / "in");
    for (const header_case& c : cases) write_file(place / "in" / c.name, c.host);
    const fs::path disk = place.blank("disk.img");
    // The trailing slash stands for the contents of the folder: the files arrive as plain_dat and
    // so on, with no "in_" in front.
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "", "", 0);
    for (const header_case& c : cases) EXPECT_EQ(place.extracted(disk, c.name), c.expected) << c.name;
    place.expect_clean(disk);

    // And back into a folder: the emulator header for what is not plain data,
    // for every file with -H.
    EXPECT_RUN(place.copy({"a:", "out/"}, disk), "", "", 0);
    EXPECT_RUN(place.copy({"-H", "a:", "every/"}, disk), "", "", 0);
    for (const header_case& c : cases) {
        EXPECT_EQ(read_binary(place / "out" / c.name), c.expected) << c.name;
        // Of the cases only plain_dat expects bare data. With -H it gains a header of type 0 and
        // dataspace 0; the others already have theirs inside `expected`, so nothing more is put in
        // front of them.
        const bytes plain_header = c.expected == data ? emulator_header(0, 0) : bytes{};
        EXPECT_EQ(read_binary(place / "every" / c.name), joined({plain_header, c.expected})) << c.name;
    }
}

// The members made with fb4a differ in the form of the field and in which of the two headers holds
// it. The rest have no such field, so that their type has to come from the data itself or stays
// plain.
TEST(CopyHeaders, FromAZipTheFieldInEitherFormAndPlaceElseWhatTheDataCarries)
{
    SKIP_WITHOUT_COPY();
    SKIP_WITHOUT("python3", "python3");
    const copy_place place;
    const bytes data = xorshift_bytes(4, 3100);
    write_file(place / "data.bin", data);
    // A field is 72 bytes long with the tag QDOS02 (8 + 64) and 68 with QZHD (4 + 64). The padding
    // of wrong_length makes them 74 and 69, so neither may be believed and the member must arrive
    // as plain data. In emulator_exe, \x0f is the header length in words and 00 00 08 00 the
    // dataspace 2048.
    ASSERT_TRUE(place.python(zip_maker + R"(
data = open('data.bin', 'rb').read()
make_zip('cases.zip', [
    {'name': 'long_exe', 'data': data, 'local': fb4a(QDOS02, 1, 4096), 'central': fb4a(QDOS02, 1, 4096), 'deflate': True},
    {'name': 'short_exe', 'data': data, 'local': fb4a(QZHD, 1, 8192), 'central': fb4a(QZHD, 1, 8192)},
    {'name': 'local_exe', 'data': data, 'local': fb4a(QDOS02, 1, 12288)},
    {'name': 'central_exe', 'data': data, 'central': fb4a(QDOS02, 1, 16384), 'deflate': True},
    {'name': 'wrong_length', 'data': data, 'local': fb4a(QDOS02, 1, 4096, b'xx'), 'central': fb4a(QZHD, 1, 4096, b'x')},
    {'name': 'emulator_exe', 'data': b']!QDOS File Header\0\x0f\0\x01\0\0\x08\0' + bytes(4) + data},
    {'name': 'xtcc_exe', 'data': data + b'XTcc\0\0\x40\0'},
    {'name': 'plain', 'data': data},
    {'name': 'dir/'},
    {'name': 'dir/in.dir.txt', 'data': data},
    {'name': 'x.y.z', 'data': data},
])
)"));
    // The same bytes as the trailer in the script: \0\0\x40\0 is 0x4000, or 16384. The member
    // keeps them, which is why the listing shows 3108 bytes for it and not 3100.
    bytes trailed = data;
    const bytes trailer = joined({text_bytes("XTcc"), be32(0x4000)});
    trailed.insert(trailed.end(), trailer.begin(), trailer.end());
    // Slashes and dots in member names both become underscores on the disk: dir/in.dir.txt turns
    // into dir_in_dir_txt.
    const std::vector<std::pair<std::string, bytes>> expected{
        {"long_exe", as_extracted(1, 4096, data)},
        {"short_exe", as_extracted(1, 8192, data)},
        {"local_exe", as_extracted(1, 12288, data)},
        {"central_exe", as_extracted(1, 16384, data)},
        {"wrong_length", data},
        {"emulator_exe", as_extracted(1, 2048, data)},
        {"xtcc_exe", as_extracted(1, 0x4000, trailed)},
        {"plain", data},
        {"dir_in_dir_txt", data},
        {"x_y_z", data},
    };
    // The sector count in the listing below can be worked out: ten files of three blocks each, one
    // block for dir and the two that a blank disk already uses make 33 blocks, or 99 sectors,
    // which leaves 1341 of 1440.
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"cases.zip", "a:"}, disk), "", "", 0);
    // Inside this loop `bytes` is the expected content and hides the type of that name.
    for (const auto& [name, bytes] : expected) EXPECT_EQ(place.extracted(disk, name), bytes) << name;
    // dir_in_dir_txt went where a QL looks for it: into dir.
    EXPECT_EQ(place.listing(disk), "          \n1341/1440 sectors.\n\n"
                                   "  1 : long_exe                              Exec          3100\n"
                                   "  2 : short_exe                             Exec          3100\n"
                                   "  3 : local_exe                             Exec          3100\n"
                                   "  4 : central_exe                           Exec          3100\n"
                                   "  5 : wrong_length                                        3100\n"
                                   "  6 : emulator_exe                          Exec          3100\n"
                                   "  7 : xtcc_exe                              Exec          3108\n"
                                   "  8 : plain                                               3100\n"
                                   "  9 : dir                                   ->            64\n"
                                   "2075 : dir_in_dir_txt                                      3100\n"
                                   " 10 : x_y_z                                               3100\n");
    place.expect_clean(disk);
}

// Counts newline characters, so a last line without one is not counted. Two listings with equal
// counts have the same number of entries, whatever their order.
std::size_t lines_of(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The fixture's whole names and what dskport a: -x prints for each of its
// files (directories left out: their bytes are the disk's own).
std::map<std::string, bytes> files_of(const copy_place& place, const fs::path& image, const fs::path& manifest)
{
    // The names come from the manifest and not from the image. Called for a copy with the
    // original's manifest, this finds missing or changed files but is blind to extra ones, so the
    // round trip compares the listings' line counts as well.
    std::map<std::string, bytes> files;
    const json_value m = parse_json(read_file(manifest));
    for (const json_value& f : m["files"].array()) {
        // Type 255 marks a directory.
        if (f["type"].integer() == 255) continue;
        files[f["name"].text()] = place.extracted(image, f["name"].text());
    }
    return files;
}

// A fixture disk by its folder and image file, and the density that a blank disk must have to take
// its contents back.
struct fixture_case {
    const char* folder;
    const char* image;
    bool high_density;
};
const fixture_case fixture_cases[] = {
    {"qlos", "sample.img", false}, {"qlos-hd", "sample-hd.img", true}, {"qlos-l2", "sample-l2.img", false}};

// Each disk makes the trip through a folder on the host, so types and dataspaces survive only if
// the emulator headers written on the way out are read again on the way in.
TEST(CopyRoundTrip, QlWrittenDisksToAFolderAndBackOntoABlankDisk)
{
    SKIP_WITHOUT_COPY();
    for (const fixture_case& c : fixture_cases) {
        SCOPED_TRACE(c.folder);
        const copy_place place;
        const fs::path original = place.disk("original.img", fixtures_dir() / c.folder / c.image);
        const fs::path copy = place.blank("copy.img", c.high_density);
        // Read from the original before any copying, so the comparison rests on the disk as the
        // fixture gives it.
        const auto expected = files_of(place, original, fixtures_dir() / c.folder / "manifest.json");
        EXPECT_RUN(place.copy({"a:", "out/"}, original), "", "", 0);
        // Drive A is left unset for the way back: what arrives on the copy can only come from the
        // folder.
        EXPECT_RUN(place.copy({"out/", "b:"}, {}, copy), "", "", 0);
        EXPECT_EQ(files_of(place, copy, fixtures_dir() / c.folder / "manifest.json"), expected);
        // Every entry of the tree is there, and nothing more.
        EXPECT_EQ(lines_of(place.listing(copy)), lines_of(place.listing(original)));
        place.expect_clean(copy);
    }
}

TEST(CopyRoundTrip, DiskToDiskAndTheFolderOfTheLevel2Disk)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    const fs::path original = place.disk("original.img", fixtures_dir() / "qlos-l2" / "sample-l2.img");
    const fs::path copy = place.blank("copy.img");
    EXPECT_RUN(place.copy({"a:", "b:"}, original, copy), "", "", 0);
    const fs::path manifest = fixtures_dir() / "qlos-l2" / "manifest.json";
    EXPECT_EQ(files_of(place, copy, manifest), files_of(place, original, manifest));
    place.expect_clean(copy);

    // One file by whole name, one directory with all below it, and the folders
    // named as dskport-mount names them.
    EXPECT_RUN(place.copy({"a:games_arcade", "a:games_chess_exe", "some/"}, original), "", "", 0);
    // The fixture keeps the plain data of each file here under its whole QL name, with no header.
    // The test therefore adds the header itself for chess_exe, which is a program with dataspace
    // 8192.
    const fs::path files = fixtures_dir() / "qlos-l2" / "files";
    EXPECT_EQ(read_binary(place / "some" / "chess_exe"),
              joined({emulator_header(1, 8192), read_binary(files / "games_chess_exe")}));
    // A directory named as a source arrives under the last part of its name: arcade, and not
    // games/arcade. Its files have names relative to it.
    EXPECT_EQ(read_binary(place / "some" / "arcade" / "big_bin"), read_binary(files / "games_arcade_big_bin"));
    // A destination with no slash that does not exist yet becomes the file itself, not a folder
    // with the file in it.
    EXPECT_RUN(place.copy({"a:games_tetris_bas", "tetris"}, original), "", "", 0);
    EXPECT_EQ(read_binary(place / "tetris"), read_binary(files / "games_tetris_bas"));
}

// games_tetris_bas made to carry games_chess_exe's number (2061): each entry
// gives its own length of that number's blocks, as dskport reads it by name.
TEST(CopyRoundTrip, TwoEntriesWithOneNumberEachCopyAsNamed)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    ql_image image = ql_image::load(fixtures_dir() / "qlos-l2" / "sample-l2.img");
    // The number is a 16-bit word at offset 0x3A of a 64-byte entry, and 64 + 0x3A reaches it in
    // the second entry of the block. 2062 is 0x080E, stored as 08 0E. Both halves are constants
    // that fit a byte, so the braces accept them without a cast.
    image.write_block(11, bytes{2062 >> 8, 2062 & 0xFF}, 64 + 0x3A);
    const fs::path disk = place / "disk.img";
    image.save(disk);
    EXPECT_RUN(place.copy({"a:games", "out/"}, disk), "", "", 0);
    const bytes chess = read_binary(fixtures_dir() / "qlos-l2" / "files" / "games_chess_exe");
    EXPECT_EQ(read_binary(place / "out" / "games" / "chess_exe"), joined({emulator_header(1, 8192), chess}));
    // 831 is the length in the entry of games_tetris_bas. The blocks are now those of
    // games_chess_exe, so the result is the first 831 bytes of that program; with the type still
    // from the tetris entry, no header is in front.
    EXPECT_EQ(read_binary(place / "out" / "games" / "tetris_bas"), bytes(chess.begin(), chess.begin() + 831));
}

// Checks the zip file from three sides: unzip for what the directory says about the members,
// Python for data and fields, and dskport-copy itself for the way back to a disk.
TEST(CopyZip, TheLevel2DiskAsAZipThatUnzipAndPythonReadAndThatComesBackWhole)
{
    SKIP_WITHOUT_COPY();
    SKIP_WITHOUT("unzip", "unzip");
    SKIP_WITHOUT("python3", "python3");
    const copy_place place;
    const fs::path original = place.disk("original.img", fixtures_dir() / "qlos-l2" / "sample-l2.img");
    EXPECT_RUN(place.copy({"a:", "l2.zip"}, original), "", "", 0);

    // unzip: every member made on SMS/QDOS, the 0xFB4A field of 72 bytes on each
    // of the three programs, in the central directory as in the local header.
    const run_result z = run_process({"unzip", "-Z", "-v", (place / "l2.zip").string()}, child_environment({}),
                                     process_options{.program = copy_place::tool("unzip"), .cwd = {}});
    // ASSERT and not EXPECT: the counts that follow would mean nothing on the output of a failed
    // run.
    ASSERT_EQ(z.code, 0) << z.err;
    // Counts the places where the text occurs in unzip's report. The search goes on one character
    // after each hit, and ends when find gives npos.
    auto count = [&](const std::string& line) {
        std::size_t n = 0;
        for (std::size_t at = z.out.find(line); at != std::string::npos; at = z.out.find(line, at + 1)) ++n;
        return n;
    };
    // 43 entries: 38 files and 5 directories.
    EXPECT_EQ(count("  file system or operating system of origin:      SMS/QDOS\n"), 43u) << z.out;
    // The two are games_chess_exe and games_arcade_pacman_exe, the same names that the script
    // below expects to have the field. 72 is the 8 bytes of the QDOS02 tag and the 64 of the
    // header.
    EXPECT_EQ(count("  - A subfield with ID 0xfb4a (SMS/QDOS) and 72 data bytes.\n"), 2u) << z.out;

    // Python's zipfile: the plain data of every file, and the headers of the programs.
    const fs::path files = fixtures_dir() / "qlos-l2" / "files";
    // The fixture path is put into the script as a string, because the files lie outside the
    // directory the script runs in. Offsets into the field count from after its 8-byte tag: 8 + 5
    // is the type, 8 + 6 to 8 + 9 the dataspace. The final check on `seen` makes sure that the
    // loop did not pass by skipping files.
    ASSERT_TRUE(place.python("import struct, zipfile, os\n"
                             "files = '" +
                             files.string() + "'\n" + R"(
z = zipfile.ZipFile('l2.zip')
seen = 0
for info in z.infolist():
    assert info.create_system == 12, info.filename
    if info.is_dir():
        continue
    assert info.compress_type == zipfile.ZIP_DEFLATED, info.filename
    whole = info.filename.replace('/', '_')
    assert z.read(info) == open(os.path.join(files, whole), 'rb').read(), whole
    seen += 1
    fields = {}
    extra = info.extra
    while extra:
        key, size = struct.unpack('<HH', extra[:4])
        fields[key] = extra[4:4 + size]
        extra = extra[4 + size:]
    dataspace = {'games_chess_exe': 8192, 'games_arcade_pacman_exe': 4096}.get(whole)
    if dataspace is None:
        assert 0xFB4A not in fields, whole
    else:
        field = fields[0xFB4A]
        assert len(field) == 72 and field[:6] == b'QDOS02', whole
        assert field[8 + 5] == 1 and struct.unpack('>I', field[8 + 6:8 + 10])[0] == dataspace, whole
assert seen == 38, seen
)"));

    // Only the zip file is offered as a source here, so equal contents show that it carried types
    // and dataspaces as well as data.
    const fs::path copy = place.blank("copy.img");
    EXPECT_RUN(place.copy({"l2.zip", "b:"}, {}, copy), "", "", 0);
    const fs::path manifest = fixtures_dir() / "qlos-l2" / "manifest.json";
    EXPECT_EQ(files_of(place, copy, manifest), files_of(place, original, manifest));
    place.expect_clean(copy);
}

// Runs a host tool (its name looked up on PATH) in `cwd`.
run_result run_tool(const std::vector<std::string>& argv, const fs::path& cwd,
                    const std::map<std::string, std::string>& env = {{"TZ", "UTC"}})
{
    return run_process(argv, child_environment(env), process_options{.program = copy_place::tool(argv[0]), .cwd = cwd});
}

// Every file and folder below `top`, by its path from there ("games/", "games/chess_exe").
std::vector<std::string> tree_below(const fs::path& top)
{
    std::vector<std::string> paths;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(top, ec), end; !ec && it != end; it.increment(ec))
        paths.push_back(fs::relative(it->path(), top).generic_string() + (it->is_directory() ? "/" : ""));
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::int64_t modified_at(const fs::path& path)
{
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return static_cast<std::int64_t>(st.st_mtime);
}

// The zip of the level-2 disk unzipped by an ordinary user: each member has
// the mode that the QL's Zip gives its type (zipinfo shows it as for a Unix
// zip), unzip makes files that the user can read, programs that the user can
// run, and folders that the user can enter, and each file is dated to the
// second, as its extended-timestamp field says (the MS-DOS date holds even
// seconds alone, and the disk's dates have odd ones).
TEST(CopyZip, TheLevel2ZipUnzipsAsAnOrdinaryUserWithTheModesOfTheQlsZip)
{
    SKIP_WITHOUT_COPY();
    SKIP_WITHOUT("unzip", "unzip");
    SKIP_WITHOUT("zipinfo", "unzip");
    if (::geteuid() != 0) GTEST_SKIP() << "unzip is run as the user nobody, which only root can become (setpriv)";
    if (!on_path("setpriv")) GTEST_SKIP() << "setpriv is not on PATH (Debian's util-linux)";
    const copy_place place;
    const fs::path original = place.disk("original.img", fixtures_dir() / "qlos-l2" / "sample-l2.img");
    EXPECT_RUN(place.copy({"a:", "l2.zip"}, original), "", "", 0);
    // The same files with their dates as a folder takes them.
    EXPECT_RUN(place.copy({"a:", "folder/"}, original), "", "", 0);
    const std::set<std::string> programs{"games/chess_exe", "games/arcade/pacman_exe"};

    const run_result info = run_tool({"zipinfo", "l2.zip"}, place.dir());
    ASSERT_EQ(info.code, 0) << info.err;
    std::istringstream lines(info.out);
    std::size_t members = 0;
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || std::string("-d?").find(line[0]) == std::string::npos) continue;
        const std::string name = line.substr(line.rfind(' ') + 1);
        const std::string mode = name.back() == '/'        ? "drwxrwxrwx"
                                 : programs.contains(name) ? "-rwxrwxrwx"
                                                           : "-rw-rw-rw-";
        EXPECT_EQ(line.substr(0, 10), mode) << line;
        ++members;
    }
    EXPECT_EQ(members, 43u) << info.out;

    fs::permissions(place.dir(), fs::perms(0755));
    fs::create_directory(place / "unzipped");
    fs::permissions(place / "unzipped", fs::perms(0777));
    const std::vector<std::string> as_nobody{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    std::vector<std::string> unzip = as_nobody;
    unzip.insert(unzip.end(), {"unzip", "-q", "../l2.zip"});
    EXPECT_RUN(run_tool(unzip, place / "unzipped"), "", "", 0);

    const std::vector<std::string> paths = tree_below(place / "folder");
    ASSERT_EQ(tree_below(place / "unzipped"), paths);
    const fs::path files = fixtures_dir() / "qlos-l2" / "files";
    std::vector<std::string> read = as_nobody;
    read.insert(read.end(), {"sh", "-c", "cat -- \"$@\"", "sh"});
    bytes all_data;
    bool odd_second = false;
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        struct stat st {};
        ASSERT_EQ(::stat((place / "unzipped" / path).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        const bool folder = path.back() == '/';
        EXPECT_EQ(st.st_mode & 07777, folder || programs.contains(path) ? 0777u : 0666u);
        if (folder) continue;
        read.push_back(path);
        std::string whole = path;
        std::replace(whole.begin(), whole.end(), '/', '_');
        const bytes data = read_binary(files / whole);
        all_data.insert(all_data.end(), data.begin(), data.end());
        const std::int64_t when = modified_at(place / "folder" / path);
        EXPECT_EQ(modified_at(place / "unzipped" / path), when);
        odd_second = odd_second || when % 2 != 0;
    }
    EXPECT_TRUE(odd_second) << "no date of the disk tells the extended timestamp from the MS-DOS date";
    const run_result cat = run_tool(read, place / "unzipped");
    EXPECT_EQ(cat.err, "");
    EXPECT_EQ(cat.code, 0);
    EXPECT_TRUE(text_bytes(cat.out) == all_data);
}

// A member's date from its extended-timestamp field, in the local header or
// the central directory, when it has one with a modification time; else its
// MS-DOS date. A zip made here keeps the disk's dates to the second.
TEST(CopyZip, AMembersDateIsItsExtendedTimestampWhenItHasOne)
{
    SKIP_WITHOUT_COPY();
    SKIP_WITHOUT("python3", "python3");
    const copy_place place;
    ASSERT_TRUE(place.python(zip_maker + R"(
def ut(flags, when):
    return struct.pack('<HHBi', 0x5455, 5, flags, when)
make_zip('dated.zip', [
    {'name': 'local', 'data': b'l', 'local': ut(1, 1000000001)},
    {'name': 'central', 'data': b'c', 'central': ut(1, 1000000003)},
    {'name': 'both', 'data': b'b', 'local': ut(1, 1000000005), 'central': ut(1, 1000000005)},
    {'name': 'no_mtime', 'data': b'n', 'local': struct.pack('<HHB', 0x5455, 1, 0)},
    {'name': 'dos', 'data': b'd'},
    {'name': 'before_1970', 'data': b'o', 'local': ut(1, -100000001)},
])
)"));
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"dated.zip", "a:"}, disk), "", "", 0);
    EXPECT_RUN(place.copy({"a:", "out/"}, disk), "", "", 0);
    const std::int64_t dos_date = 1704067200; // the makers' 2024-01-01 00:00:00, here in UTC
    const std::vector<std::pair<std::string, std::int64_t>> expected{
        {"local", 1000000001},  {"central", 1000000003}, {"both", 1000000005},
        {"no_mtime", dos_date}, {"dos", dos_date},       {"before_1970", -100000001}};
    for (const auto& [name, when] : expected) EXPECT_EQ(modified_at(place / "out" / name), when) << name;

    // The level-2 disk through a zip onto a blank disk: every date as it was.
    const fs::path original = place.disk("original.img", fixtures_dir() / "qlos-l2" / "sample-l2.img");
    const fs::path copy = place.blank("copy.img");
    EXPECT_RUN(place.copy({"a:", "l2.zip"}, original), "", "", 0);
    EXPECT_RUN(place.copy({"l2.zip", "a:"}, copy), "", "", 0);
    EXPECT_RUN(place.copy({"a:", "before/"}, original), "", "", 0);
    EXPECT_RUN(place.copy({"a:", "after/"}, copy), "", "", 0);
    const std::vector<std::string> paths = tree_below(place / "before");
    ASSERT_EQ(tree_below(place / "after"), paths);
    for (const std::string& path : paths) {
        if (path.back() == '/') continue;
        EXPECT_EQ(modified_at(place / "after" / path), modified_at(place / "before" / path)) << path;
    }
}

// QL names that a host could not hold as they are, into a zip file and back:
// each member's name escaped as a folder's (a '/', a NUL, a name of dots
// alone), so that every file is one member of its own directory, the root's
// docs/a_txt apart from a_txt in the directory docs; read back, the escapes
// are undone ('.' inside a name becomes '_', as for every member).
TEST(CopyZip, MemberNamesAreEscapedAsAFoldersAreAndUndoneWhenRead)
{
    SKIP_WITHOUT_COPY();
    SKIP_WITHOUT("python3", "python3");
    const copy_place place;
    // The folder's own escapes give the disk these names.
    fs::create_directories(place / "in" / "docs");
    for (const char* name : {"%2E", "%2E%2E", "..%2Fevil", "a%00b", "docs%2Fa_txt", "docs/a_txt"})
        write_file(place / "in" / name, text_bytes(name));
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "", "", 0);
    EXPECT_RUN(place.copy({"a:", "names.zip"}, disk), "", "", 0);
    ASSERT_TRUE(place.python("import zipfile\n"
                             "open('names.txt', 'w').write(' '.join(zipfile.ZipFile('names.zip').namelist()))\n"));
    EXPECT_EQ(read_file(place / "names.txt"), "%2E %2E%2E ..%2Fevil a%00b docs/ docs/a_txt docs%2Fa_txt");

    const fs::path back = place.blank("back.img");
    EXPECT_RUN(place.copy({"names.zip", "b:"}, {}, back), "", "", 0);
    EXPECT_EQ(place.listing(back), "          \n1413/1440 sectors.\n\n"
                                   "  1 : .                                                   3\n"
                                   "  2 : ..                                                  6\n"
                                   "  3 : __/evil                                             9\n"
                                   "  4 : a" +
                                       std::string(1, '\0') +
                                       "b                                                 5\n"
                                       "  5 : docs                                  ->            64\n"
                                       "2055 : docs_a_txt                                          10\n"
                                       "  6 : docs/a_txt                                          12\n");
    place.expect_clean(back);

    // Two sources of one member: the second is refused, with -o too.
    for (const std::string option : {"", "-o"}) {
        std::vector<std::string> args{"a:docs_a_txt", "b:docs_a_txt", "two.zip"};
        if (!option.empty()) args.insert(args.begin(), option);
        EXPECT_RUN(place.copy(args, disk, back), "",
                   "dskport-copy: b:docs_a_txt: two.zip:a_txt is copied already from another source\n"
                   "dskport-copy: 1 file not copied\n",
                   1);
    }
}

// A member that cannot be given its QDOS field after it was added (here its
// extra fields would pass the 65535 bytes that a zip file allows) is counted
// as not copied and is not in the zip: with -o the old member stays. And a
// member replaced by plain data loses the old one's 0xFB4A field, which would
// give the new data the old header.
TEST(CopyZip, MinusOKeepsTheOldMemberOfAFileNotCopiedAndDropsTheOldHeader)
{
    SKIP_WITHOUT_COPY();
    SKIP_WITHOUT("python3", "python3");
    const copy_place place;
    ASSERT_TRUE(place.python(zip_maker + R"(
pad = struct.pack('<HH', 0x5555, 65500) + bytes(65500)
make_zip('old.zip', [
    {'name': 'prog_exe', 'data': b'old program', 'local': pad, 'central': pad},
    {'name': 'tool_exe', 'data': b'old tool', 'local': fb4a(QDOS02, 1, 4096), 'central': fb4a(QDOS02, 1, 4096)},
])
)"));
    fs::create_directory(place / "in");
    write_file(place / "in" / "prog_exe", joined({emulator_header(1, 2048), text_bytes("new program")}));
    write_file(place / "in" / "tool_exe", text_bytes("new tool"));
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "", "", 0);
    EXPECT_RUN(place.copy({"-o", "a:", "old.zip"}, disk), "",
               "dskport-copy: a:prog_exe: cannot be added to the zip file: Invalid argument\n"
               "dskport-copy: 1 file not copied\n",
               1);
    ASSERT_TRUE(place.python(R"(
import zipfile
z = zipfile.ZipFile('old.zip')
assert z.namelist() == ['prog_exe', 'tool_exe'], z.namelist()
assert z.read('prog_exe') == b'old program'
assert z.read('tool_exe') == b'new tool'
for info in (z.getinfo('tool_exe'), ):
    assert b'\x4a\xfb' not in info.extra, info.extra
assert b'\x4a\xfb' not in open('old.zip', 'rb').read()
)"));
}

// A file that does not fit is reported and the copy goes on with the next, so both refusals appear
// and the exit code is 1. The first file takes at least 300 of the 478 blocks, which leaves 178 at
// most, too few for either of the others.
TEST(CopyRefusals, AFullDiskCopiesWhatFitsAndNamesTheRest)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    fs::create_directory(place / "big");
    // 720K holds 478 blocks: three files of 300 blocks' data do not all fit.
    for (const char* name : {"a_dat", "b_dat", "c_dat"})
        write_file(place / "big" / name, xorshift_bytes(5, 300 * 1536));
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"big/", "a:"}, disk), "",
               "dskport-copy: big/b_dat: 460800 bytes, more than the disk has room for\n"
               "dskport-copy: big/c_dat: 460800 bytes, more than the disk has room for\n"
               "dskport-copy: 2 files not copied\n",
               1);
    EXPECT_EQ(place.extracted(disk, "a_dat"), xorshift_bytes(5, 300 * 1536));
    place.expect_clean(disk);
}

TEST(CopyRefusals, AnExistingNameWithoutAndWithMinusO)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    const fs::path disk = place.disk("disk.img", fixtures_dir() / "qlos-l2" / "sample-l2.img");
    const bytes before = read_binary(disk);
    const bytes fresh = xorshift_bytes(6, 5000);
    fs::create_directories(place / "in" / "games");
    write_file(place / "in" / "games" / "chess_exe", joined({emulator_header(1, 1024), fresh}));
    write_file(place / "in" / "readme_txt", fresh);
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "",
               "dskport-copy: in/games/chess_exe: a:games_chess_exe exists; -o to replace it\n"
               "dskport-copy: in/readme_txt: a:readme_txt exists; -o to replace it\n"
               "dskport-copy: 2 files not copied\n",
               1);
    EXPECT_EQ(read_binary(disk), before);

    EXPECT_RUN(place.copy({"-o", "in/", "a:"}, disk), "", "", 0);
    EXPECT_EQ(place.extracted(disk, "games_chess_exe"), as_extracted(1, 1024, fresh));
    EXPECT_EQ(place.extracted(disk, "readme_txt"), fresh);
    EXPECT_EQ(lines_of(place.listing(disk)), lines_of(place.listing(fixtures_dir() / "qlos-l2" / "sample-l2.img")));
    place.expect_clean(disk);

    // Into a folder likewise.
    EXPECT_RUN(place.copy({"a:readme_txt", "in/"}, disk), "",
               "dskport-copy: a:readme_txt: in/readme_txt exists; -o to replace it\n"
               "dskport-copy: 1 file not copied\n",
               1);

    // A QL name with a NUL in it is named whole, both ways.
    fs::create_directory(place / "named");
    write_file(place / "named" / "nul%00name", fresh);
    EXPECT_RUN(place.copy({"named/", "a:"}, disk), "", "", 0);
    const std::string nul_name = std::string("nul") + '\0' + "name";
    EXPECT_RUN(place.copy({"named/", "a:"}, disk), "",
               "dskport-copy: named/nul%00name: a:" + nul_name +
                   " exists; -o to replace it\n"
                   "dskport-copy: 1 file not copied\n",
               1);
    EXPECT_RUN(place.copy({"a:nul*", "named/"}, disk), "",
               "dskport-copy: a:" + nul_name +
                   ": named/nul%00name exists; -o to replace it\n"
                   "dskport-copy: 1 file not copied\n",
               1);
}

// Two names that are refused and one that is accepted, in one copy, to show that a bad name costs
// no more than its own file.
TEST(CopyRefusals, NamesThatDoNotFitTheDisk)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    const fs::path disk = place.disk("disk.img", fixtures_dir() / "qlos-l2" / "sample-l2.img");
    fs::create_directories(place / "in" / "new");
    // One character over the limit of 36.
    write_file(place / "in" / std::string(37, 'n'), text_bytes("x"));
    // The disk has a directory games, and a QL takes games_x to be the file x inside it. Stored at
    // the top level under that name, the file could not be found again.
    write_file(place / "in" / "games_x", text_bytes("x"));
    // Accepted: the disk has no directory new, and the whole name new_ok is short enough.
    write_file(place / "in" / "new" / "ok", text_bytes("x"));
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "",
               "dskport-copy: in/games_x: a QL would look for games_x in another directory\n"
               "dskport-copy: in/" +
                   std::string(37, 'n') + ": its QL name " + std::string(37, 'n') +
                   " is longer than 36 characters\n"
                   "dskport-copy: 2 files not copied\n",
               1);
    EXPECT_EQ(place.extracted(disk, "new_ok"), text_bytes("x"));
    place.expect_clean(disk);
}

// The directory's end moved over a slot of FORMAT's fill: a name length of
// 12336, named in the message as the 36 bytes of its field.
TEST(CopyRefusals, AnEntryWithADamagedNameIsNamedByItsField)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    ql_image image = ql_image::load(fixtures_dir() / "qlos" / "sample.img");
    // Slot 46 starts at byte 46 × 64 of the directory. Filled with 0x30, its name length reads as
    // 0x3030, which is 12336, and its name field as 36 times the character "0", the text that the
    // message shows.
    image.set_dir_bytes(46 * 64, bytes(64, 0x30));
    // 47 × 64 is 3008 bytes, which makes slot 46 the last one inside the directory. Without this
    // the filled slot would lie past the end and not be read.
    image.set_directory_length(47 * 64);
    const fs::path disk = place / "disk.img";
    image.save(disk);
    EXPECT_RUN(place.copy({"a:", "out/"}, disk), "",
               "dskport-copy: a:" + std::string(36, '0') +
                   " (name length 12336 past 36): Block #0 of file #46 not found I think this file was erased\n"
                   "dskport-copy: 1 file not copied\n",
               1);
    // The damaged entry is reported but does not stop the copy: a sound file of the same disk
    // still arrives whole.
    EXPECT_EQ(read_binary(place / "out" / "readme_txt"), read_binary(fixtures_dir() / "qlos" / "files" / "readme_txt"));
}

TEST(CopyRefusals, DamagedZipsAndMembersThatAreRefused)
{
    SKIP_WITHOUT_COPY();
    SKIP_WITHOUT("python3", "python3");
    const copy_place place;
    // Each data is 5120 bytes. The member lies states 100 and is found out while inflating,
    // whereas huge is refused by its stated 5000000 bytes. Bit 0 of the flags marks secret as
    // encrypted. In damaged.zip the zeroed bytes 40 to 59 fall in the packed data of good, which
    // begins at 34 after a 30-byte header and a 4-byte name; the central directory stays intact.
    ASSERT_TRUE(place.python(zip_maker + R"(
data = bytes(range(256)) * 20
make_zip('members.zip', [
    {'name': 'good', 'data': data, 'deflate': True},
    {'name': 'lies', 'data': data, 'deflate': True, 'stated': 100},
    {'name': 'secret', 'data': data, 'flags': 1},
    {'name': '../up', 'data': data},
    {'name': '/abs', 'data': data},
    {'name': 'huge', 'data': data, 'stated': 5000000},
])
whole = bytearray(open('members.zip', 'rb').read())
whole[40:60] = bytes(20)
open('damaged.zip', 'wb').write(bytes(whole))
open('garbage.zip', 'wb').write(b'PK not a zip at all')
)"));
    const fs::path disk = place.blank("disk.img");
    // A single run with one good member among five bad ones: the bad ones are named in the order
    // of the archive, and good must arrive all the same.
    const run_result r = place.copy({"members.zip", "a:"}, disk);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(
        r.err,
        "dskport-copy: members.zip:lies: damaged in the zip file: it inflates to more than its stated 100 bytes\n"
        "dskport-copy: members.zip:secret: it is encrypted\n"
        "dskport-copy: members.zip:../up: its name leads out of the zip file's tree (an absolute path, or \"..\")\n"
        "dskport-copy: members.zip:/abs: its name leads out of the zip file's tree (an absolute path, or \"..\")\n"
        "dskport-copy: members.zip:huge: 5000000 bytes, more than the disk has room for\n"
        "dskport-copy: 5 files not copied\n");
    // Builds the script's `data` again, the values 0 to 255 twenty times over, so both have to
    // change together.
    EXPECT_EQ(place.extracted(disk, "good"), [] {
        bytes d;
        for (int i = 0; i < 20; ++i)
            for (int b = 0; b < 256; ++b) d.push_back(static_cast<std::uint8_t>(b));
        return d;
    }());
    EXPECT_EQ(lines_of(place.listing(disk)), 4u) << place.listing(disk); // label, count, blank, good
    place.expect_clean(disk);

    // Taken after good was copied, so the two archives that follow are held against a disk that
    // already has a file on it.
    const bytes before = read_binary(disk);
    EXPECT_RUN(place.copy({"garbage.zip", "a:"}, disk), "",
               "dskport-copy: garbage.zip: cannot be read as a zip file: Not a zip archive\n"
               "dskport-copy: 1 file not copied\n",
               1);
    // The other five members are refused as before and good is already on the disk, so there is
    // nothing to write. The text of the messages is left open here; the exit code and the
    // unchanged image are what count.
    const run_result damaged = place.copy({"damaged.zip", "a:"}, disk);
    EXPECT_EQ(damaged.code, 1) << damaged.err;
    EXPECT_EQ(read_binary(disk), before);
}

// The folder of a zip member that could not be made: what it holds is not
// copied where a QL would look for it then (the root).
TEST(CopyRefusals, FilesUnderAFolderThatCouldNotBeMadeAreNotCopied)
{
    SKIP_WITHOUT_COPY();
    SKIP_WITHOUT("python3", "python3");
    const copy_place place;
    ASSERT_TRUE(place.python(zip_maker + R"(
make_zip('games.zip', [{'name': 'games/'}, {'name': 'games/chess_exe', 'data': b'chess'}])
)"));
    const fs::path disk = place.blank("disk.img");
    fs::create_directory(place / "in");
    write_file(place / "in" / "games", text_bytes("a plain file"));
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "", "", 0);
    const bytes before = read_binary(disk);
    EXPECT_RUN(place.copy({"games.zip", "a:"}, disk), "",
               "dskport-copy: games.zip:games/: a:games exists and is not a directory\n"
               "dskport-copy: games.zip:games/chess_exe: its folder was not copied\n"
               "dskport-copy: 2 files not copied\n",
               1);
    EXPECT_EQ(read_binary(disk), before);
}

// Mistakes in the command line end with 2, while a copy that could not be done, such as the one
// onto the broken disk at the end, ends with 1.
TEST(CopyCommandLine, UsageAndExitCodes)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    const std::string usage = "Usage: dskport-copy [-o] [-H] SOURCE... DEST\n";
    EXPECT_RUN(place.copy({}), "",
               "dskport-copy: SOURCE and DEST are needed\n" + usage + "Try 'dskport-copy -h' for more information.\n",
               2);
    EXPECT_RUN(place.copy({"-q", "a:", "x/"}), "",
               "dskport-copy: unknown option -q\n" + usage + "Try 'dskport-copy -h' for more information.\n", 2);
    // The source folder exists, so the refusal comes from both sides being on the host and not
    // from a missing source.
    fs::create_directory(place / "here");
    EXPECT_RUN(place.copy({"here/", "there/"}), "",
               "dskport-copy: SOURCE or DEST must be a QL disk (a: or b:); host to host is not dskport-copy's job\n"
               "Try 'dskport-copy -h' for more information.\n",
               2);
    // The drive letter counts in either case, so a: and A:x are the same drive although the second
    // also has a file name.
    EXPECT_RUN(place.copy({"a:", "A:x"}), "",
               "dskport-copy: SOURCE and DEST are both on drive a:\nTry 'dskport-copy -h' for more information.\n", 2);
    const run_result help = place.copy({"-h"});
    EXPECT_EQ(help.code, 0);
    // Compares just the beginning of the help text with the usage line, which leaves the
    // description of the options free to change.
    EXPECT_EQ(help.out.substr(0, usage.size()), usage);

    // A disk that dskport would not write is refused before anything is copied.
    ql_image broken = ql_image::load(fixtures_dir() / "qlos" / "sample.img");
    broken.set_word(0x20, 4); // four sectors a block
    broken.save(place / "broken.img");
    // Gives the copy something to do, so that the refusal can be put down to the disk and not to
    // an empty folder.
    write_file(place / "here" / "f", text_bytes("x"));
    // The doubled colon is the drive's name a: followed by the colon that separates it from the
    // message. There is no count of files not copied, because the disk is refused as a whole.
    EXPECT_RUN(place.copy({"here/", "a:"}, place / "broken.img"), "",
               "dskport-copy: a:: Cannot write to this disk: sectors per block is 4, not 3\n", 1);
}

// A disk SOURCE by the shell's wildcards (quoted, as the shell would
// otherwise take them): without a '/' against the whole names as dskport -d
// shows them, with one against the tree's paths level by level; letters as
// the QL compares them; a name ending in '/' for what a directory holds; an
// entry inside a directory that matched comes once, with it. And '-' as DEST:
// one file to standard output, as into a host file; anything else with it is
// a usage error.
TEST(CopyCommandLine, WildcardsAndStandardOutput)
{
    SKIP_WITHOUT_COPY();
    const fs::path files = fixtures_dir() / "qlos-l2" / "files";
    const bytes chess = joined({emulator_header(1, 8192), read_binary(files / "games_chess_exe")});
    const bytes tetris = read_binary(files / "games_tetris_bas");
    const std::string usage_end = "\nTry 'dskport-copy -h' for more information.\n";
    const std::vector<std::string> games{"arcade/",           "arcade/big_bin", "arcade/pacman_exe",
                                         "arcade/scores_dat", "chess_exe",      "tetris_bas"};
    struct wildcard_case {
        std::vector<std::string> args;
        std::vector<std::string> made; // what out/ holds after the run
        bytes out;
        std::string err;
        int code;
    };
    const std::string not_found = ": no file or directory of that name is on the disk\n"
                                  "dskport-copy: 1 file not copied\n";
    const std::string one_file = "dskport-copy: - as DEST writes one file to standard output; ";
    const std::string of_a_disk =
        "dskport-copy: - as DEST writes one file of a QL disk (a:NAME) to standard output" + usage_end;
    std::vector<std::string> in_games{"games/"};
    for (const std::string& g : games) in_games.push_back("games/" + g);
    const std::vector<wildcard_case> cases{
        {{"a:*_exe", "out/"}, {"chess_exe", "pacman_exe"}, {}, "", 0},
        {{"a:games/*", "out/"}, games, {}, "", 0},
        {{"a:games/", "out/"}, games, {}, "", 0},
        {{"a:games/*/*_exe", "out/"}, {"pacman_exe"}, {}, "", 0},
        {{"a:docs/?_txt", "out/"}, {"a_txt", "c_txt", "d_txt"}, {}, "", 0},
        {{"a:docs/[a-c]_txt", "out/"}, {"a_txt", "c_txt"}, {}, "", 0},
        {{"a:docs/[!a-c]_txt", "out/"}, {"d_txt"}, {}, "", 0},
        {{"a:DOCS/A_TXT", "out/"}, {"a_txt"}, {}, "", 0},
        {{"a:Games_Tetris*", "out/"}, {"tetris_bas"}, {}, "", 0},
        {{"a:games*", "out/"}, in_games, {}, "", 0},
        {{"a:*_zzz", "out/"}, {}, {}, "dskport-copy: a:*_zzz" + not_found, 1},
        {{"a:games/nothere", "out/"}, {}, {}, "dskport-copy: a:games/nothere" + not_found, 1},
        {{"a:games_chess_exe", "-"}, {}, chess, "", 0},
        {{"a:games/tetris_bas", "-"}, {}, tetris, "", 0},
        {{"-H", "a:games/tetris_bas", "-"}, {}, joined({emulator_header(0, 0), tetris}), "", 0},
        {{"a:*chess*", "-"}, {}, chess, "", 0},
        {{"sample-l2.img:games/chess_exe", "-"}, {}, chess, "", 0},
        {{"a:games", "-"}, {}, {}, one_file + "a:games is not one file" + usage_end, 2},
        {{"a:*_exe", "-"}, {}, {}, one_file + "a:*_exe is not one file" + usage_end, 2},
        {{"a:*_zzz", "-"}, {}, {}, "dskport-copy: a:*_zzz" + not_found, 1},
        {{"a:", "-"}, {}, {}, of_a_disk, 2},
        {{"a:readme_txt", "a:notes_txt", "-"}, {}, {}, of_a_disk, 2},
        {{"sample-l2.img", "-"}, {}, {}, of_a_disk, 2},
        {{"-", "out/"}, {}, {}, "dskport-copy: - is standard output: it can be DEST, not SOURCE" + usage_end, 2},
    };
    const copy_place place;
    const fs::path disk = place.disk("sample-l2.img", fixtures_dir() / "qlos-l2" / "sample-l2.img");
    for (const wildcard_case& c : cases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        fs::remove_all(place / "out");
        const run_result r = place.copy(c.args, disk);
        EXPECT_TRUE(text_bytes(r.out) == c.out) << r.out.size() << " bytes";
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(tree_below(place / "out"), c.made);
    }
}

// A disk named by its image's path and a colon, as SOURCE and as DEST, needs
// no variable; on Windows the path may begin with its drive ("Z:\...").
TEST(CopyCommandLine, ADiskByItsImagesPath)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    const fs::path disk = place.disk("sample-l2.img", fixtures_dir() / "qlos-l2" / "sample-l2.img");
    EXPECT_RUN(place.copy({"a:", "by_drive/"}, disk), "", "", 0);
    std::vector<std::string> images{"sample-l2.img:", (place.dir() / "sample-l2.img").string() + ":"};
    if (testing_windows_binary()) {
        // Wine's drive Z: is the Linux root.
        std::string windows = "Z:" + (place.dir() / "sample-l2.img").string() + ":";
        std::replace(windows.begin(), windows.end(), '/', '\\');
        images.push_back(windows);
    }
    for (const std::string& image : images) {
        SCOPED_TRACE(image);
        fs::remove_all(place / "by_path");
        EXPECT_RUN(place.copy({image, "by_path/"}), "", "", 0);
        EXPECT_EQ(tree_below(place / "by_path"), tree_below(place / "by_drive"));
        EXPECT_EQ(read_binary(place / "by_path" / "games" / "chess_exe"),
                  read_binary(place / "by_drive" / "games" / "chess_exe"));
    }

    // As DEST, into the root and into a directory, by its whole name or its
    // path; and the one file copied under a name of its own.
    const fs::path blank = place.blank("blank.img");
    EXPECT_RUN(place.copy({"sample-l2.img:games", "blank.img:"}), "", "", 0);
    EXPECT_RUN(place.copy({"sample-l2.img:readme_txt", "blank.img:games"}), "", "", 0);
    EXPECT_RUN(place.copy({"sample-l2.img:notes_txt", "blank.img:Games/Arcade/"}), "", "", 0);
    EXPECT_RUN(place.copy({"sample-l2.img:docs/a_txt", "blank.img:games/arcade/a_note"}), "", "", 0);
    EXPECT_RUN(place.copy({"sample-l2.img:docs/a_txt", "blank.img:games/none/a_note"}), "",
               "dskport-copy: blank.img:games/none/a_note: no directory of that name is on the disk\n", 1);
    EXPECT_EQ(place.extracted(blank, "games_chess_exe"), place.extracted(disk, "games_chess_exe"));
    EXPECT_EQ(place.extracted(blank, "games_readme_txt"), place.extracted(disk, "readme_txt"));
    EXPECT_EQ(place.extracted(blank, "games_arcade_notes_txt"), place.extracted(disk, "notes_txt"));
    EXPECT_EQ(place.extracted(blank, "games_arcade_a_note"), place.extracted(disk, "docs_a_txt"));
    place.expect_clean(blank);

    const std::string usage_end = "\nTry 'dskport-copy -h' for more information.\n";
    EXPECT_RUN(place.copy({"sample-l2.img:", "./sample-l2.img:"}), "",
               "dskport-copy: SOURCE and DEST are both the disk ./sample-l2.img:" + usage_end, 2);
    EXPECT_RUN(place.copy({"a:", "sample-l2.img:"}, disk), "",
               "dskport-copy: SOURCE and DEST are both the disk sample-l2.img:" + usage_end, 2);
    EXPECT_RUN(place.copy({"c:games", "out/"}), "",
               "dskport-copy: there is no drive c: (the drives are a: and b:; a disk image is IMAGE:, ./c: for one "
               "called c)" +
                   usage_end,
               2);
    if (!testing_windows_binary()) {
        EXPECT_RUN(place.copy({"nothere.img:", "out/"}), "",
                   "dskport-copy: nothere.img:: cannot open nothere.img: No such file or directory\n"
                   "dskport-copy: 1 file not copied\n",
                   1);
        EXPECT_RUN(place.copy({"by_drive/", "nothere.img:"}), "",
                   "dskport-copy: nothere.img:: cannot open nothere.img: No such file or directory\n", 1);
    }
    EXPECT_FALSE(fs::exists(place / "out"));
}

// Names as the QL compares them, without regard to case in its own character
// set: a file that the QL would take for one on the disk is refused, or with
// -o replaces it; so is one that another source gave already.
TEST(CopyRefusals, NamesThatTheQlTakesForOne)
{
    SKIP_WITHOUT_COPY();
    struct name_case {
        std::string name;
        std::vector<std::string> args; // "@" stands for the folder "in"
        std::vector<std::pair<std::string, std::string>> files;
        std::string err;
        int code;
        std::vector<std::string> listed; // whole names that dskport a: -s lists after the run
        std::size_t added;               // entries more than the disk had
        bool linux_names = false;        // host names that are no UTF-8
    };
    const std::vector<name_case> cases{
        {"CaseOnly",
         {"@/", "a:"},
         {{"README_TXT", "new"}},
         "dskport-copy: in/README_TXT: a:readme_txt exists; -o to replace it\ndskport-copy: 1 file not copied\n",
         1,
         {"readme_txt"},
         0},
        {"CaseOnlyWithMinusO", {"-o", "@/", "a:"}, {{"README_TXT", "new"}}, "", 0, {"README_TXT"}, 0},
        {"InADirectory",
         {"@/", "a:"},
         {{"GAMES/Chess_Exe", "new"}},
         "dskport-copy: in/GAMES/Chess_Exe: a:games_chess_exe exists; -o to replace it\n"
         "dskport-copy: 1 file not copied\n",
         1,
         {"games_chess_exe"},
         0},
        {"TwoSources",
         {"@/x/", "@/y/", "a:"},
         {{"x/NEW_TXT", "one"}, {"y/new_txt", "two"}},
         "dskport-copy: in/y/new_txt: a:new_txt is copied already from another source\n"
         "dskport-copy: 1 file not copied\n",
         1,
         {"NEW_TXT"},
         1},
        // Ä and ä in the QL's character set: 0xA0 and 0x80.
        {"AccentedLetters",
         {"@/x/", "@/y/", "a:"},
         {{"x/\xA0rger", "one"}, {"y/\x80RGER", "two"}},
         "dskport-copy: in/y/\x80RGER: a:\x80RGER is copied already from another source\n"
         "dskport-copy: 1 file not copied\n",
         1,
         {"\xA0rger"},
         1,
         true},
        // 0xC0 and 0xE0 are a capital and its small letter in Latin-1, but no letters to the QL.
        {"NoLettersToTheQl",
         {"@/", "a:"},
         {{"\xC0rger", "one"}, {"\xE0rger", "two"}},
         "",
         0,
         {"\xC0rger", "\xE0rger"},
         2,
         true},
    };
    const fs::path original = fixtures_dir() / "qlos-l2" / "sample-l2.img";
    const std::size_t before = lines_of(run_dskport({"a:", "-s"}, {{"DSKPORT_A", original.string()}}).out);
    for (const name_case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.linux_names && testing_windows_binary()) continue;
        const copy_place place;
        const fs::path disk = place.disk("disk.img", original);
        for (const auto& [name, data] : c.files) {
            fs::create_directories((place / "in" / name).parent_path());
            write_file(place / "in" / name, text_bytes(data));
        }
        std::vector<std::string> args;
        for (const std::string& a : c.args) args.push_back(a[0] == '@' ? "in" + a.substr(1) : a);
        EXPECT_RUN(place.copy(args, disk), "", c.err, c.code);
        const std::string names = run_dskport({"a:", "-s"}, {{"DSKPORT_A", disk.string()}}).out;
        for (const std::string& name : c.listed)
            EXPECT_NE(("\n" + names).find("\n" + name + "\n"), std::string::npos) << name;
        EXPECT_EQ(lines_of(names), before + c.added) << names;
        place.expect_clean(disk);
    }
}

// dskport -w stores a name as it is typed: notes.txt twice, then NOTES.TXT,
// gives three entries that the QL takes for one name, and so in a
// subdirectory. A copy into a folder or a zip gives each a file of its own,
// under the name that dskport-mount shows it by (the later ones apart:
// notes.txt_2, NOTES.TXT_3), and a path in the tree reaches it by that name.
TEST(CopyFromADisk, EntriesThatTheQlTakesForOneAreCopiedUnderTheNamesTheMountShows)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    const fs::path disk = place.blank("disk.img");
    fs::create_directories(place / "in" / "games");
    write_file(place / "in" / "games" / "chess_exe", text_bytes("chess"));
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "", "", 0);
    const std::vector<std::pair<std::string, std::string>> written{{"notes.txt", "first"},
                                                                   {"notes.txt", "second"},
                                                                   {"NOTES.TXT", "third"},
                                                                   {"games_notes.txt", "fourth"},
                                                                   {"GAMES_NOTES.TXT", "fifth"}};
    for (const auto& [name, data] : written) {
        write_file(place / name, text_bytes(data));
        const run_result r = run_dskport_in(place.dir(), {"a:", "-w", name}, {{"DSKPORT_A", disk.string()}});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    const std::map<std::string, std::string> shown{{"NOTES.TXT_3", "third"},     {"games/NOTES.TXT_2", "fifth"},
                                                   {"games/chess_exe", "chess"}, {"games/notes.txt", "fourth"},
                                                   {"notes.txt", "first"},       {"notes.txt_2", "second"}};

    EXPECT_RUN(place.copy({"a:", "out/"}, disk), "", "", 0);
    std::vector<std::string> expected_tree{"games/"};
    for (const auto& [path, data] : shown) {
        expected_tree.push_back(path);
        EXPECT_EQ(read_file(place / "out" / path), data) << path;
    }
    std::sort(expected_tree.begin(), expected_tree.end());
    EXPECT_EQ(tree_below(place / "out"), expected_tree);
    EXPECT_RUN(place.copy({"a:games/NOTES.TXT_2", "-"}, disk), "fifth", "", 0);
    // In the root too, as a one-level path: a name that is no whole name on
    // the disk, a pattern, a path from the top of the tree. On Windows
    // "a:/x" is the host's drive A, so the top of the tree is not asked there.
    for (const std::string name : {"notes.txt_2", "*_2", "/notes.txt_2", "/*_2"}) {
        if (name.front() == '/' && testing_windows_binary()) continue;
        SCOPED_TRACE(name);
        EXPECT_RUN(place.copy({"a:" + name, "-"}, disk), "second", "", 0);
    }

    if (testing_windows_binary() || !on_path("python3")) return;
    EXPECT_RUN(place.copy({"a:", "all.zip"}, disk), "", "", 0);
    ASSERT_TRUE(place.python("import zipfile\n"
                             "z = zipfile.ZipFile('all.zip')\n"
                             "open('members.txt', 'w').write(''.join(n + '=' + z.read(n).decode() + '\\n'\n"
                             "                                       for n in z.namelist()))\n"));
    EXPECT_EQ(read_file(place / "members.txt"), "games/=\n"
                                                "games/chess_exe=chess\n"
                                                "games/notes.txt=fourth\n"
                                                "games/NOTES.TXT_2=fifth\n"
                                                "notes.txt=first\n"
                                                "notes.txt_2=second\n"
                                                "NOTES.TXT_3=third\n");
}

// A source that names nothing on the disk is said, and no folder or zip file
// is made for it.
TEST(CopyRefusals, ASourceNotOnTheDiskMakesNoDestination)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    const fs::path disk = place.disk("sample.img", fixtures_dir() / "qlos" / "sample.img");
    // The three forms a destination can take: a folder marked by its slash, a bare name and a zip
    // file. They share one scratch directory, so anything left behind by one turn would also fail
    // the checks of the next.
    for (const std::string dest : {"out/", "out", "out.zip"}) {
        SCOPED_TRACE(dest);
        EXPECT_RUN(place.copy({"a:nothere", dest}, disk), "",
                   "dskport-copy: a:nothere: no file or directory of that name is on the disk\n"
                   "dskport-copy: 1 file not copied\n",
                   1);
        // Covers both "out/" and "out", which lead to the same path.
        EXPECT_FALSE(fs::exists(place / "out"));
        EXPECT_FALSE(fs::exists(place / "out.zip"));
    }
}

// 48 files into a blank disk's root: the 48th is the first that the two
// directory blocks that the disk's opening held for the root cannot take.
TEST(CopyOntoADisk, ManyFilesIntoTheRootGrowItsDirectoryAsTheyGo)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    fs::create_directory(place / "many");
    for (int i = 1; i <= 48; ++i)
        write_file(place / "many" / ("f" + std::string(i < 10 ? "0" : "") + std::to_string(i)),
                   text_bytes("file " + std::to_string(i)));
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"many/", "a:"}, disk), "", "", 0);
    EXPECT_EQ(lines_of(place.listing(disk)), 3u + 48u);
    EXPECT_EQ(place.extracted(disk, "f48"), text_bytes("file 48"));
    place.expect_clean(disk);
}

// -o of many files: every one replaced, the disk clean, its free count that
// of the new files alone.
TEST(CopyOntoADisk, MinusOReplacesManyFiles)
{
    SKIP_WITHOUT_COPY();
    const copy_place place;
    fs::create_directories(place / "old");
    fs::create_directories(place / "new");
    for (int i = 1; i <= 30; ++i) {
        write_file(place / "old" / ("f" + std::to_string(i)), xorshift_bytes(static_cast<std::uint32_t>(i), 3000));
        write_file(place / "new" / ("f" + std::to_string(i)), xorshift_bytes(static_cast<std::uint32_t>(i + 99), 100));
    }
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"old/", "a:"}, disk), "", "", 0);
    EXPECT_RUN(place.copy({"-o", "new/", "a:"}, disk), "", "", 0);
    for (int i = 1; i <= 30; ++i)
        EXPECT_EQ(place.extracted(disk, "f" + std::to_string(i)),
                  xorshift_bytes(static_cast<std::uint32_t>(i + 99), 100))
            << i;
    // 30 files of one block each, and the two blocks that the root directory
    // grew by: it held the old entries and the new ones together.
    EXPECT_EQ(place.listing(disk).substr(0, 31), "          \n1338/1440 sectors.\n\n");
    place.expect_clean(disk);
}

#define SKIP_ON_WINDOWS(why)                                                                                           \
    do {                                                                                                               \
        if (testing_windows_binary()) GTEST_SKIP() << why;                                                             \
    } while (false)

// A link to a folder is not followed (a link to the folder itself, or above
// it, would have the copy go round for ever), and is named once; a link to a
// file gives the file.
TEST(CopyFromAFolder, LinksToFoldersAreNotFollowedAndLinksToFilesGiveTheirFile)
{
    SKIP_WITHOUT_COPY();
    SKIP_ON_WINDOWS("the tests make POSIX symbolic links");
    const copy_place place;
    fs::create_directories(place / "in" / "sub");
    write_file(place / "in" / "f", text_bytes("the file"));
    write_file(place / "in" / "sub" / "g", text_bytes("below"));
    fs::create_symlink("f", place / "in" / "l");
    fs::create_directory_symlink(".", place / "in" / "x");
    fs::create_directory_symlink("..", place / "in" / "sub" / "up");
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "",
               "dskport-copy: in/sub/up: symbolic link to a folder, not followed\n"
               "dskport-copy: in/x: symbolic link to a folder, not followed\n"
               "dskport-copy: 2 files not copied\n",
               1);
    EXPECT_EQ(place.listing(disk), "          \n1422/1440 sectors.\n\n"
                                   "  1 : f                                                   8\n"
                                   "  2 : l                                                   8\n"
                                   "  3 : sub                                   ->            64\n"
                                   "2053 : sub_g                                               5\n");
    EXPECT_EQ(place.extracted(disk, "l"), text_bytes("the file"));
    // A link named as the source is what the user named: its folder.
    const fs::path whole = place.blank("whole.img");
    EXPECT_RUN(place.copy({"in/x/", "a:"}, whole), "",
               "dskport-copy: in/x/sub/up: symbolic link to a folder, not followed\n"
               "dskport-copy: in/x/x: symbolic link to a folder, not followed\n"
               "dskport-copy: 2 files not copied\n",
               1);
    EXPECT_EQ(place.listing(whole), place.listing(disk));
}

// A folder met a second time (here the source itself, bound below it in a
// mount namespace of the test's own) is not entered again, and is named as
// not copied: the copy is not whole.
TEST(CopyFromAFolder, AFolderMetAgainIsNotEnteredAgain)
{
    SKIP_WITHOUT_COPY();
    SKIP_ON_WINDOWS("the test binds a folder in a Linux mount namespace");
    const copy_place place;
    const std::string unshare = copy_place::tool("unshare");
    const run_result probe =
        run_process({"unshare", "-rm", "true"}, child_environment({}), process_options{.program = unshare, .cwd = {}});
    if (probe.code != 0) GTEST_SKIP() << "unshare -rm (util-linux) cannot make a mount namespace here: " << probe.err;
    fs::create_directories(place / "in" / "sub" / "loop");
    write_file(place / "in" / "f", text_bytes("the file"));
    const fs::path disk = place.blank("disk.img");
    const std::string script = "mount --bind in in/sub/loop && exec \"$0\" in/ a:";
    const run_result r = run_process({"unshare", "-rm", "sh", "-c", script, dskport_copy_binary()},
                                     child_environment({{"DSKPORT_A", disk.string()}}),
                                     process_options{.program = unshare, .cwd = place.dir()});
    EXPECT_EQ(r.err, "dskport-copy: in/sub/loop: a folder met again, not entered again\n"
                     "dskport-copy: 1 file not copied\n");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(place.listing(disk), "          \n1428/1440 sectors.\n\n"
                                   "  1 : f                                                   8\n"
                                   "  2 : sub                                   ->            0\n");
}

// A FIFO is named and skipped, never opened: its open would wait for a writer
// for ever, with the disk locked. So is any file that is neither a regular
// file nor a folder.
TEST(CopyFromAFolder, AFifoIsSkippedByName)
{
    SKIP_WITHOUT_COPY();
    SKIP_ON_WINDOWS("Windows has no FIFOs in a folder");
    const copy_place place;
    fs::create_directory(place / "in");
    write_file(place / "in" / "f", text_bytes("the file"));
    ASSERT_EQ(::mkfifo((place / "in" / "pipe").c_str(), 0600), 0);
    const fs::path disk = place.blank("disk.img");
    EXPECT_RUN(place.copy({"in/", "a:"}, disk), "",
               "dskport-copy: in/pipe: not a regular file\n"
               "dskport-copy: 1 file not copied\n",
               1);
    EXPECT_RUN(place.copy({"in/pipe", "a:"}, disk), "",
               "dskport-copy: in/pipe: not a regular file\n"
               "dskport-copy: 1 file not copied\n",
               1);
    EXPECT_EQ(place.listing(disk), "          \n1431/1440 sectors.\n\n"
                                   "  1 : f                                                   8\n");
}

// What a progress line draws: each text in place of the one before, padded
// to the widest yet, then wiped; a message (ending in a line feed) wipes it
// first and is drawn anew after. A terminal in its usual mode shows each line
// feed as a carriage return and a line feed.
std::string drawn(const std::vector<std::string>& texts)
{
    std::string shown;
    std::size_t width = 0;
    const auto wipe = [&] {
        if (width > 0) shown += "\r" + std::string(width, ' ') + "\r";
        width = 0;
    };
    for (const std::string& t : texts) {
        if (!t.empty() && t.back() == '\n') {
            wipe();
            shown += t.substr(0, t.size() - 1) + "\r\n";
            continue;
        }
        shown += "\r" + t;
        if (t.size() < width) shown.append(width - t.size(), ' ');
        width = std::max(width, t.size());
    }
    wipe();
    return shown;
}

// On a terminal (a pseudo-terminal that `script` makes), the copy names each
// file in hand with the files done of all and the bytes copied, and wipes the
// line at the end and before each message; through a file, nothing; beside
// file data on the same terminal, nothing either.
TEST(CopyProgress, OnATerminalALineNamesEachFileAndCountsFilesAndBytes)
{
    SKIP_WITHOUT_COPY();
    SKIP_ON_WINDOWS("a Linux pseudo-terminal is not a Windows console");
    if (!on_path("script")) GTEST_SKIP() << "script is not on PATH (Debian's bsdutils)";
    const copy_place place;
    fs::create_directories(place / "in");
    write_file(place / "in" / "a_dat", xorshift_bytes(1, 100));
    write_file(place / "in" / "b_dat", xorshift_bytes(2, 2000));
    const std::string long_name(36, 'n');
    write_file(place / "in" / long_name, text_bytes("on"));
    const fs::path disk = place.blank("disk.img");
    const std::map<std::string, std::string> env{{"DSKPORT_A", disk.string()}, {"TZ", "UTC"}};
    const auto on_terminal = [&](const std::string& args) {
        return run_tool({"script", "-qfec", dskport_copy_binary() + " " + args, "/dev/null"}, place.dir(), env);
    };
    EXPECT_RUN(
        on_terminal("./in/ a:"),
        drawn({"dskport-copy: 0 of 3 files, 0 bytes: ./in/a_dat", "dskport-copy: 1 of 3 files, 100 bytes: ./in/b_dat",
               // Cut at its start to fit 79 columns.
               "dskport-copy: 2 of 3 files, 2100 bytes: ..." + long_name,
               "dskport-copy: 3 of 3 files, 2102 bytes: writing a:"}),
        "", 0);
    EXPECT_RUN(on_terminal("in/a_dat in/b_dat a:"),
               drawn({"dskport-copy: 0 of 2 files, 0 bytes: in/a_dat",
                      "dskport-copy: in/a_dat: a:a_dat exists; -o to replace it\n",
                      "dskport-copy: 1 of 2 files, 0 bytes: in/b_dat",
                      "dskport-copy: in/b_dat: a:b_dat exists; -o to replace it\n",
                      "dskport-copy: 2 of 2 files, 0 bytes: writing a:"}) +
                   "dskport-copy: 2 files not copied\r\n",
               "", 1);
    place.blank("one.img");
    EXPECT_RUN(on_terminal("in/a_dat one.img:"),
               drawn({"dskport-copy: 0 of 1 file, 0 bytes: in/a_dat",
                      "dskport-copy: 1 of 1 file, 100 bytes: writing one.img:"}),
               "", 0);
    // The data alone on the terminal that it goes to.
    EXPECT_RUN(on_terminal("a:" + long_name + " -"), "on", "", 0);
    // Through a file: nothing.
    const run_result to_file =
        run_tool({"sh", "-c", "exec \"$0\" a: out/ 2>err.txt", dskport_copy_binary()}, place.dir(), env);
    EXPECT_EQ(to_file.code, 0);
    EXPECT_EQ(read_file(place / "err.txt"), "");
}

// Ctrl-C (SIGINT) or SIGTERM while a file is in hand, sent by strace at the
// open of that file: the copy ends that file, writes back the files copied,
// says what it copied, and leaves a disk that dskport-check finds clean.
TEST(CopyInterrupted, ASignalStopsAfterTheFileInHand)
{
    SKIP_WITHOUT_COPY();
    SKIP_ON_WINDOWS("strace sends the signal to a Linux process");
    if (!on_path("strace")) GTEST_SKIP() << "strace is not on PATH (Debian's strace)";
    const copy_place place;
    if (const run_result probe = run_tool({"strace", "-o", "/dev/null", "true"}, place.dir()); probe.code != 0)
        GTEST_SKIP() << "strace cannot trace here: " << probe.err;
    const fs::path in = place / "in";
    fs::create_directories(in);
    for (const char* name : {"a_dat", "b_dat", "c_dat", "d_dat"})
        write_file(in / name, xorshift_bytes(static_cast<std::uint32_t>(name[0]), 20000));
    const fs::path disk = place.blank("disk.img");
    const fs::path full = place.blank("full.img");
    EXPECT_RUN(place.copy({"in/", "a:"}, full), "", "", 0);
    const fs::path out = place / "out";
    struct signal_case {
        std::string signal;
        fs::path opened; // the file at whose open the signal comes
        std::vector<std::string> args;
        fs::path drive_a;
        std::string err;
    };
    const std::vector<signal_case> cases{
        {"SIGINT",
         in / "b_dat",
         {in.string() + "/", "a:"},
         disk,
         "dskport-copy: interrupted: 2 files copied, 2 not copied\n"},
        {"SIGTERM",
         out / "c_dat",
         {"a:", out.string() + "/"},
         full,
         "dskport-copy: interrupted: 3 files copied, 1 not copied\n"},
    };
    for (const signal_case& c : cases) {
        SCOPED_TRACE(c.signal);
        std::vector<std::string> argv{"strace",
                                      "-f",
                                      "-o",
                                      "/dev/null",
                                      "-qq",
                                      "-e",
                                      "trace=openat",
                                      "-e",
                                      "inject=openat:signal=" + c.signal,
                                      "-P",
                                      c.opened.string(),
                                      dskport_copy_binary()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        // A sanitizer build's leak check cannot run under ptrace; the rest of it can.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string sanitizer = std::string(asan == nullptr ? "" : asan) + ":detect_leaks=0";
        EXPECT_RUN(run_tool(argv, place.dir(), {{"DSKPORT_A", c.drive_a.string()}, {"ASAN_OPTIONS", sanitizer}}), "",
                   c.err, 1);
        place.expect_clean(c.drive_a);
    }
    EXPECT_EQ(place.listing(disk), "          \n1350/1440 sectors.\n\n"
                                   "  1 : a_dat                                               20000\n"
                                   "  2 : b_dat                                               20000\n");
    EXPECT_EQ(place.extracted(disk, "b_dat"), read_binary(in / "b_dat"));
    EXPECT_EQ(tree_below(out), (std::vector<std::string>{"a_dat", "b_dat", "c_dat"}));
    EXPECT_EQ(read_binary(out / "c_dat"), read_binary(in / "c_dat"));
}

} // namespace
} // namespace qltest
