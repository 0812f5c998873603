// dskport-copy from the media beside the floppy, QXL.WIN containers and
// microdrive cartridges, through the built program on copies of the
// fixtures: every file of each manifest into a folder (with the emulator
// header where the file is not plain data, on every file with -H) and into a
// zip file (with its QDOS field), one file to standard output, a pattern, a
// directory, each medium onto a floppy; and a cartridge as DEST, refused
// before anything is written.

#include "e2e/process.hpp"
#include "e2e/write_disk.hpp"
#include "fixtures/json.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "qxlwin/qxlwin_fixtures.hpp"

#include <gtest/gtest.h>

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

#define SKIP_WITHOUT_COPY()                                                                                            \
    do {                                                                                                               \
        if (dskport_copy_binary().empty())                                                                             \
            GTEST_SKIP() << "dskport-copy was not built (libzip not found by pkg-config: libzip-dev)";                 \
    } while (false)

bytes be32(std::uint32_t v)
{
    return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v)};
}

// The 30-byte emulator header of a file of this type and dataspace, and
// these type-dependent bytes after it.
bytes emulator_header(int type, std::uint32_t dataspace, const bytes& more = bytes(4, 0))
{
    constexpr std::string_view tag = "]!QDOS File Header";
    bytes h(30, 0);
    std::copy(tag.begin(), tag.end(), h.begin());
    h[19] = 15;
    h[21] = static_cast<std::uint8_t>(type);
    const bytes ds = be32(dataspace);
    std::copy(ds.begin(), ds.end(), h.begin() + 22);
    std::copy(more.begin(), more.end(), h.begin() + 26);
    return h;
}

bytes joined(const bytes& a, const bytes& b)
{
    bytes all = a;
    all.insert(all.end(), b.begin(), b.end());
    return all;
}

// A file as a manifest gives it: its whole QL name, the whole name of its
// directory (empty for the root), its header fields, its data.
struct medium_file {
    std::string name;
    std::string dir;
    int type = 0;
    std::uint32_t dataspace = 0;
    std::string sha256;
    // The type-dependent bytes after the dataspace, which no manifest lists:
    // zero but in a cartridge file's own header, where dskport -x shows them.
    bytes more_type_info = bytes(4, 0);
};

// A medium of the fixtures: its bytes, its directories' whole names, its files.
struct medium_fixture {
    std::string label;
    std::string image_name; // what the copy in the scratch directory is called
    bytes image;
    std::vector<std::string> dirs;
    std::vector<medium_file> files;
    fs::path data; // the folder that holds each file's data by its manifest's source
};

const medium_fixture& container_fixture(const std::string& name)
{
    static std::map<std::string, medium_fixture> loaded;
    if (const auto found = loaded.find(name); found != loaded.end()) return found->second;
    const win_fixture& win = load_win_fixture(name);
    medium_fixture f{.label = name,
                     .image_name = "QXL.WIN",
                     .image = win.image,
                     .dirs = {},
                     .files = {},
                     .data = fixtures_dir() / "qxlwin" / name};
    for (const json_value& d : win.manifest["dirs"].array())
        if (!d["name"].text().empty()) f.dirs.push_back(d["name"].text());
    for (const manifest_file& m : win.files)
        f.files.push_back({.name = m.name, .dir = m.dir, .type = m.type, .dataspace = m.dataspace, .sha256 = m.sha256});
    return loaded.emplace(name, std::move(f)).first->second;
}

// A cartridge of the fixtures, as its manifest lists it: one directory, the
// root, and each file's header fields from its own header in block 0.
const medium_fixture& cartridge_fixture(const std::string& name)
{
    static std::map<std::string, medium_fixture> loaded;
    if (const auto found = loaded.find(name); found != loaded.end()) return found->second;
    const fs::path image = fixtures_dir() / "mdv" / (name + ".mdv");
    medium_fixture f{
        .label = name, .image_name = name + ".mdv", .image = read_binary(image), .dirs = {}, .files = {}, .data = {}};
    const json_value manifest = parse_json(read_file(fixtures_dir() / "mdv" / (name + ".mdv.json")));
    for (const json_value& m : manifest["files"].array()) {
        medium_file file{.name = m["name"].text(),
                         .dir = {},
                         .type = static_cast<int>(m["type"].integer()),
                         .dataspace = static_cast<std::uint32_t>(m["dataspace"].integer()),
                         .sha256 = m["sha256"].text()};
        if (file.type != 0 || file.dataspace != 0) {
            const run_result x = run_dskport({"a:", "-x", file.name}, {{"DSKPORT_A", image.string()}});
            if (x.out.size() >= 30) file.more_type_info.assign(x.out.begin() + 26, x.out.begin() + 30);
        }
        f.files.push_back(std::move(file));
    }
    return loaded.emplace(name, std::move(f)).first->second;
}

// A QL name as a host folder holds it: '/', NUL and '%' as %XX.
std::string host_name(std::string_view ql)
{
    std::string host;
    for (const char c : ql) {
        if (c == '/' || c == '\0' || c == '%') {
            constexpr std::string_view hex = "0123456789ABCDEF";
            const auto byte = static_cast<std::uint8_t>(c);
            host += '%';
            host += hex[byte >> 4];
            host += hex[byte & 0x0F];
        } else {
            host += c;
        }
    }
    return host;
}

// The directory that holds directory `dir`: the longest other one whose name
// and '_' begin it (empty for the root).
std::string parent_of(const medium_fixture& f, const std::string& dir)
{
    std::string parent;
    for (const std::string& d : f.dirs)
        if (d.size() > parent.size() && dir.size() > d.size() + 1 && dir.compare(0, d.size(), d) == 0 &&
            dir[d.size()] == '_')
            parent = d;
    return parent;
}

std::string own_name(const std::string& name, const std::string& dir)
{
    return dir.empty() ? name : name.substr(dir.size() + 1);
}

// The path of a directory in the tree as folders, "docs/old/".
std::string folder_path(const medium_fixture& f, const std::string& dir)
{
    if (dir.empty()) return "";
    const std::string parent = parent_of(f, dir);
    return folder_path(f, parent) + host_name(own_name(dir, parent)) + "/";
}

std::string file_path(const medium_fixture& f, const medium_file& m)
{
    return folder_path(f, m.dir) + host_name(own_name(m.name, m.dir));
}

// Whether the host holds a name as these bytes: the Windows build names a
// file by the characters of the QL's own set (the copy tests of floppies
// pin that), so there only ASCII names are compared here.
bool kept_as_bytes(std::string_view path)
{
    return !testing_windows_binary() ||
           std::all_of(path.begin(), path.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Every file and folder below `top`, by its path from there ("docs/", "docs/a_txt").
std::set<std::string> tree_below(const fs::path& top)
{
    std::set<std::string> paths;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
        const std::string path = fs::relative(e.path(), top).generic_string();
        if (kept_as_bytes(path)) paths.insert(e.is_directory() ? path + "/" : path);
    }
    return paths;
}

std::set<std::string> expected_tree(const medium_fixture& f)
{
    std::set<std::string> paths;
    for (const std::string& d : f.dirs) paths.insert(folder_path(f, d));
    for (const medium_file& m : f.files)
        if (kept_as_bytes(file_path(f, m))) paths.insert(file_path(f, m));
    return paths;
}

bool plain(const medium_file& m) { return m.type == 0 && m.dataspace == 0; }

// A file's bytes on the host: the emulator header of its type and dataspace
// when `headed`, then its data.
void expect_file(const bytes& got, const medium_file& m, bool headed)
{
    const std::size_t lead = headed ? 30 : 0;
    ASSERT_GE(got.size(), lead);
    if (headed) {
        EXPECT_EQ(bytes(got.begin(), got.begin() + 30), emulator_header(m.type, m.dataspace, m.more_type_info));
    }
    EXPECT_EQ(sha256_hex(std::span(got).subspan(lead)), m.sha256);
}

// A copy of the medium in a scratch directory, where the programs run.
class medium_place {
public:
    explicit medium_place(const medium_fixture& f) : fixture_(f) { write_file(image(), f.image); }

    fs::path operator/(const fs::path& name) const { return dir_ / name; }
    fs::path image() const { return dir_ / fixture_.image_name; }
    const fs::path& dir() const { return dir_.path(); }

    run_result copy(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) const
    {
        std::map<std::string, std::string> with{{"TZ", "UTC"}};
        with.insert(env.begin(), env.end());
        return run_dskport_copy(dir_.path(), args, with);
    }

    // The file's header and data as a copy into a folder gives them.
    void expect_in_folder(const fs::path& folder, const medium_file& m, bool every_header) const
    {
        SCOPED_TRACE(m.name);
        if (!kept_as_bytes(file_path(fixture_, m))) return;
        expect_file(read_binary(folder / file_path(fixture_, m)), m, every_header || !plain(m));
    }

    // Each member of the zip: "path sha256 type dataspace" (no QDOS field:
    // "- -"), the path's bytes as stored.
    std::string zip_members(const fs::path& zip) const
    {
        write_file(dir_ / "members.py", R"(
import hashlib, struct, sys, zipfile
def say(name, *rest):
    sys.stdout.buffer.write(b' '.join([name] + [str(r).encode() for r in rest]) + b'\n')
for info in zipfile.ZipFile(sys.argv[1]).infolist():
    name = info.filename.encode('utf-8' if info.flag_bits & 0x800 else 'cp437')
    fields, extra = {}, info.extra
    while extra:
        key, size = struct.unpack('<HH', extra[:4])
        fields[key] = extra[4:4 + size]
        extra = extra[4 + size:]
    assert info.create_system == 12, info.filename
    if info.is_dir():
        say(name)
        continue
    digest = hashlib.sha256(zipfile.ZipFile(sys.argv[1]).read(info)).hexdigest()
    field = fields.get(0xFB4A)
    if field is None:
        say(name, digest, '-', '-')
    else:
        assert len(field) == 72 and field[:6] == b'QDOS02', info.filename
        say(name, digest, field[8 + 5], struct.unpack('>I', field[8 + 6:8 + 10])[0])
)");
        const run_result r =
            run_process({"python3", (dir_ / "members.py").string(), zip.string()}, child_environment({}),
                        process_options{.program = find_program("python3"), .cwd = {}});
        EXPECT_EQ(r.code, 0) << r.err;
        return r.out;
    }
    std::string expected_members() const
    {
        std::set<std::string> lines;
        for (const std::string& d : fixture_.dirs) lines.insert(folder_path(fixture_, d));
        for (const medium_file& m : fixture_.files)
            lines.insert(file_path(fixture_, m) + " " + m.sha256 + " " +
                         (plain(m) ? "- -" : std::to_string(m.type) + " " + std::to_string(m.dataspace)));
        std::string all;
        for (const std::string& line : lines) all += line + "\n";
        return all;
    }

private:
    const medium_fixture& fixture_;
    temp_dir dir_;
};

std::string sorted_lines(const std::string& text)
{
    std::set<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.insert(line);
    std::string all;
    for (const std::string& line : lines) all += line + "\n";
    return all;
}

bool have_python() { return std::system("command -v python3 >/dev/null 2>&1") == 0; }

// Where a copy goes: the medium named by its path or as drive A, into a
// folder, with -H, or into a zip file.
struct whole_copy_case {
    const char* name;
    const medium_fixture& (*load)(const std::string& name);
    const char* fixture;
    bool as_drive_a;
    bool every_header;
    bool to_zip;
};
const whole_copy_case whole_copy_cases[] = {
    {"small to a folder", container_fixture, "small", false, false, false},
    {"tree to a folder", container_fixture, "tree", false, false, false},
    {"small with -H", container_fixture, "small", true, true, false},
    {"tree with -H", container_fixture, "tree", false, true, false},
    {"small to a zip", container_fixture, "small", true, false, true},
    {"tree to a zip", container_fixture, "tree", false, false, true},
    {"chess to a folder", cartridge_fixture, "chess", false, false, false},
    {"games_cartridge to a folder", cartridge_fixture, "games_cartridge", true, false, false},
    {"rockfall to a folder", cartridge_fixture, "rockfall", false, false, false},
    {"space_invaders_pd_ with -H", cartridge_fixture, "space_invaders_pd_", false, true, false},
    {"carttest2 with -H", cartridge_fixture, "carttest2", false, true, false},
    {"qldrive to a zip", cartridge_fixture, "qldrive", true, false, true},
    {"m68k24 to a zip", cartridge_fixture, "m68k24", false, false, true},
    {"fmt to a zip", cartridge_fixture, "fmt", false, false, true},
    {"games_cartridge to a zip", cartridge_fixture, "games_cartridge", false, false, true},
};

TEST(CopyFromAMedium, EveryFileOfEachManifestIntoAFolderAndAZip)
{
    SKIP_WITHOUT_COPY();
    for (const whole_copy_case& c : whole_copy_cases) {
        SCOPED_TRACE(c.name);
        if (c.to_zip && (testing_windows_binary() || !have_python())) continue;
        const medium_fixture& f = c.load(c.fixture);
        const medium_place place(f);
        std::vector<std::string> args;
        if (c.every_header) args.emplace_back("-H");
        args.emplace_back(c.as_drive_a ? "a:" : f.image_name + ":");
        args.emplace_back(c.to_zip ? "out.zip" : "out/");
        std::map<std::string, std::string> env;
        if (c.as_drive_a) env["DSKPORT_A"] = place.image().string();
        EXPECT_RUN(place.copy(args, env), "", "", 0);
        if (c.to_zip) {
            EXPECT_EQ(sorted_lines(place.zip_members(place / "out.zip")), place.expected_members());
        } else {
            EXPECT_EQ(tree_below(place / "out"), expected_tree(f));
            for (const medium_file& m : f.files) place.expect_in_folder(place / "out", m, c.every_header);
        }
        // A source is only read.
        EXPECT_EQ(read_binary(place.image()), f.image);
    }
}

// One file to standard output, by its whole name and by its path; a pattern
// of paths; a directory with all below it, made inside DEST.
TEST(CopyFromAContainer, OneFileAPatternAndADirectory)
{
    SKIP_WITHOUT_COPY();
    const medium_fixture& f = container_fixture("tree");
    const medium_place place(f);
    std::map<std::string, const medium_file*> by_name;
    for (const medium_file& m : f.files) by_name[m.name] = &m;
    const medium_file& unzip = *by_name.at("progs_tools_unzip_exe");
    const bytes data = read_binary(f.data / "files" / "progs_tools_unzip_exe");
    ASSERT_EQ(sha256_hex(data), unzip.sha256);
    const std::string expected = text_of(joined(emulator_header(unzip.type, unzip.dataspace), data));
    EXPECT_RUN(place.copy({"QXL.WIN:progs_tools_unzip_exe", "-"}), expected, "", 0);
    EXPECT_RUN(place.copy({"QXL.WIN:progs/tools/unzip_exe", "-"}), expected, "", 0);

    EXPECT_RUN(place.copy({"QXL.WIN:progs/*_exe", "exe/"}), "", "", 0);
    EXPECT_EQ(tree_below(place / "exe"),
              (std::set<std::string>{"big_exe", "calc_exe", "edit_exe", "game_exe", "view_exe"}));
    for (const char* name : {"progs_big_exe", "progs_calc_exe", "progs_edit_exe", "progs_game_exe", "progs_view_exe"}) {
        const medium_file& m = *by_name.at(name);
        EXPECT_EQ(read_binary(place / "exe" / own_name(m.name, m.dir)),
                  joined(emulator_header(m.type, m.dataspace), read_binary(f.data / "files" / name)));
    }

    EXPECT_RUN(place.copy({"QXL.WIN:progs_tools", "some/"}), "", "", 0);
    EXPECT_EQ(tree_below(place / "some"), (std::set<std::string>{"tools/", "tools/cfg", "tools/help_txt",
                                                                 "tools/hex_exe", "tools/unzip_exe", "tools/zip_exe"}));
    EXPECT_EQ(read_binary(place / "some" / "tools" / "help_txt"),
              read_binary(f.data / "files" / "progs_tools_help_txt"));
}

// Disk to disk: a container and cartridges onto a blank floppy, each file as
// dskport reads it back there, with its header; the floppy clean.
struct onto_floppy_case {
    const medium_fixture& (*load)(const std::string& name);
    const char* fixture;
};
const onto_floppy_case onto_floppy_cases[] = {
    {container_fixture, "small"}, {cartridge_fixture, "games_cartridge"}, {cartridge_fixture, "chess"}};

TEST(CopyFromAMedium, OntoABlankFloppy)
{
    SKIP_WITHOUT_COPY();
    for (const onto_floppy_case& c : onto_floppy_cases) {
        SCOPED_TRACE(c.fixture);
        const medium_fixture& f = c.load(c.fixture);
        const medium_place place(f);
        const run_result format = run_dskport_format({(place / "blank.img").string()});
        ASSERT_EQ(format.code, 0) << format.err;
        EXPECT_RUN(place.copy({f.image_name + ":", "blank.img:"}), "", "", 0);
        for (const medium_file& m : f.files) {
            SCOPED_TRACE(m.name);
            const run_result x = run_dskport({"a:", "-x", m.name}, {{"DSKPORT_A", (place / "blank.img").string()}});
            ASSERT_EQ(x.code, 0) << x.err;
            expect_file(bytes(x.out.begin(), x.out.end()), m, !plain(m));
        }
        const run_result check = run_dskport_check({(place / "blank.img").string()});
        EXPECT_EQ(check.code, 0) << check.out << check.err;
        EXPECT_EQ(read_binary(place.image()), f.image);
    }
}

// A cartridge's one file to standard output with its own header, a pattern of
// its names; one whose directory cannot be read says so in the cartridge's
// words, and one without a map is no cartridge to copy from.
TEST(CopyFromACartridge, OneFileAPatternAndWhatCannotBeRead)
{
    SKIP_WITHOUT_COPY();
    const medium_fixture& chess = cartridge_fixture("chess");
    const medium_place place(chess);
    const run_result one = place.copy({"chess.mdv:chess", "-"});
    EXPECT_EQ(one.err, "");
    EXPECT_EQ(one.code, 0);
    expect_file(bytes(one.out.begin(), one.out.end()), chess.files.front(), true);

    const medium_place games(cartridge_fixture("games_cartridge"));
    EXPECT_RUN(games.copy({"games_cartridge.mdv:t*", "t/"}), "", "", 0);
    EXPECT_EQ(tree_below(games / "t"), (std::set<std::string>{"tre1", "treasure"}));

    const medium_place pacman(cartridge_fixture("pacman_patched"));
    EXPECT_RUN(pacman.copy({"pacman_patched.mdv:", "out/"}), "",
               "dskport-copy: pacman_patched.mdv:: Disk read error in block 0\n"
               "dskport-copy: 1 file not copied\n",
               1);
    const medium_place no_map(cartridge_fixture("carttest"));
    EXPECT_RUN(no_map.copy({"carttest.mdv:", "out/"}), "",
               "dskport-copy: carttest.mdv:: Not a QL cartridge: sector 0 holds no map (its first byte is 0xAA)\n"
               "dskport-copy: 1 file not copied\n",
               1);
    EXPECT_FALSE(fs::exists(no_map / "out"));
}

// A directory group that cannot be read (Greaseweazle's fill in its first
// sector): the files that it held are reported in the container's words, the
// rest copied.
TEST(CopyFromAContainer, AnUnreadableDirectoryGroupIsNamed)
{
    SKIP_WITHOUT_COPY();
    const medium_fixture& f = container_fixture("small");
    bytes image = f.image;
    constexpr std::string_view fill = "-=[BAD SECTOR]=-";
    // docs is group 20, of 4 sectors.
    for (std::size_t k = 0; k < 512; ++k) image[20 * 4 * 512 + k] = static_cast<std::uint8_t>(fill[k % fill.size()]);
    const medium_place place(f);
    write_file(place.image(), image);
    EXPECT_RUN(place.copy({"QXL.WIN:", "out/"}), "",
               "dskport-copy: QXL.WIN:docs: Disk read error in group 20\n"
               "dskport-copy: 1 file not copied\n",
               1);
    std::set<std::string> expected = expected_tree(f);
    std::erase_if(expected, [](const std::string& path) { return path.starts_with("docs/") && path != "docs/"; });
    EXPECT_EQ(tree_below(place / "out"), expected);
}

// A copy onto a cartridge is refused before anything is read of it or
// written: from a floppy, from a folder, as drive A; the medium stays as it
// was. (A container as DEST is copy_to_container_test's.)
struct onto_medium_case {
    const medium_fixture& (*load)(const std::string& name);
    const char* fixture;
    const char* refusal;
};
const onto_medium_case onto_medium_cases[] = {
    {cartridge_fixture, "chess", "writing to a microdrive cartridge is not supported yet; it can be a SOURCE\n"},
};

TEST(CopyOntoACartridge, IsRefusedBeforeAnythingIsWritten)
{
    SKIP_WITHOUT_COPY();
    for (const onto_medium_case& c : onto_medium_cases) {
        SCOPED_TRACE(c.fixture);
        const medium_fixture& f = c.load(c.fixture);
        const medium_place place(f);
        ASSERT_EQ(run_dskport_format({(place / "floppy.img").string()}).code, 0);
        fs::create_directories(place / "host");
        write_file(place / "host" / "notes_txt", std::string_view("notes\n"));
        const std::string dest = f.image_name + ":";
        EXPECT_RUN(place.copy({"floppy.img:", dest}), "", "dskport-copy: " + dest + ": " + c.refusal, 1);
        EXPECT_RUN(place.copy({"host/", dest + "docs/"}), "", "dskport-copy: " + dest + "docs/: " + c.refusal, 1);
        EXPECT_RUN(place.copy({"host/notes_txt", "a:"}, {{"DSKPORT_A", place.image().string()}}), "",
                   "dskport-copy: a:: " + std::string(c.refusal), 1);
        EXPECT_EQ(read_binary(place.image()), f.image);
    }
}

} // namespace
} // namespace qltest
