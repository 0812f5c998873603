// dskport-copy onto a QXL.WIN container, through the built program: a folder
// tree, a zip file, a floppy and another container into a blank container,
// each then clean for dskport-check and read back file by file (bytes, type,
// dataspace) by copying it out again; into a subdirectory and under one
// name; a name that exists, with and without -o; a file with no room. The
// container's length never changes. Where SMSQ/E is at hand, it reads back
// what the copy wrote.

#include "e2e/process.hpp"
#include "e2e/write_disk.hpp"
#include "fixtures/test_files.hpp"
#include "qxlwin/qxlwin_fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;
namespace qx = dskport::qxlwin;

#define SKIP_WITHOUT_COPY()                                                                                            \
    do {                                                                                                               \
        if (dskport_copy_binary().empty())                                                                             \
            GTEST_SKIP() << "dskport-copy was not built (libzip not found by pkg-config: libzip-dev)";                 \
    } while (false)

// 16 MiB: the tree fixture's 3 MB of files and their directories fit.
constexpr std::uint64_t blank_sectors = 32768;

void write_blank_container(const fs::path& to, std::uint64_t sectors = blank_sectors)
{
    write_file(to, formatted_container(sectors, "COPY")->image());
}

// The 30-byte emulator header of an executable of this dataspace.
bytes executable_header(std::uint32_t dataspace)
{
    constexpr std::string_view tag = "]!QDOS File Header";
    bytes h(30, 0);
    std::copy(tag.begin(), tag.end(), h.begin());
    h[19] = 15;
    h[21] = 1;
    for (std::size_t k = 0; k < 4; ++k) h[22 + k] = static_cast<std::uint8_t>(dataspace >> (24 - 8 * k));
    return h;
}

bytes pattern(std::size_t n, unsigned seed)
{
    bytes b(n);
    for (std::size_t k = 0; k < n; ++k) b[k] = static_cast<std::uint8_t>((k * 131 + seed * 7 + k / 251) & 0xFF);
    return b;
}

// A folder tree: a plain file in the root, a program with the emulator
// header, files two folders deep, one of many groups, an empty one.
void make_host_tree(const fs::path& top)
{
    fs::create_directories(top / "games" / "arcade");
    write_file(top / "notes_txt", std::string_view("notes\n"));
    bytes chess = executable_header(4096);
    const bytes code = pattern(5000, 1);
    chess.insert(chess.end(), code.begin(), code.end());
    write_file(top / "games" / "chess_exe", chess);
    write_file(top / "games" / "arcade" / "big_bin", pattern(70000, 2));
    write_file(top / "games" / "arcade" / "empty_dat", bytes{});
}

// Every file and folder below `top` by its path, a folder's path ending in '/'
// with no bytes.
std::map<std::string, bytes> folder_contents(const fs::path& top)
{
    std::map<std::string, bytes> all;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
        const std::string path = fs::relative(e.path(), top).generic_string();
        if (e.is_directory())
            all[path + "/"] = {};
        else
            all[path] = read_binary(e.path());
    }
    return all;
}

// The container's files by whole name (bytes, type, dataspace), and its
// directories' whole names, as the model reads them.
struct container_view {
    std::map<std::string, read_file_result> files;
    std::vector<std::string> directories;
};
container_view view_of(const fs::path& image)
{
    qx::memory_sectors device(read_binary(image));
    const qx::container c = qx::open_container(device);
    container_view v{.files = read_every_file(c), .directories = {}};
    for (const qx::tree_entry& t : qx::tree(c))
        if (t.subdirectory) v.directories.push_back(name_of(c, t.at));
    return v;
}

run_result check_clean(const fs::path& image) { return run_dskport_check({image.string()}); }

// How a source of the table is made in the scratch directory, and its name
// on dskport-copy's command line.
struct source_case {
    const char* label;
    std::string (*make)(const temp_dir& dir);
    // The QL medium that holds the same files, for a source on the host (a
    // zip's, the medium it was made from); the folder itself for a folder.
    const char* reference = nullptr;
};

std::string host_tree_source(const temp_dir& dir)
{
    make_host_tree(dir / "host");
    return "host/";
}
std::string zip_source(const temp_dir& dir)
{
    write_file(dir / "small.win", load_win_fixture("small").image);
    const run_result r = run_dskport_copy(dir.path(), {"small.win:", "small.zip"});
    EXPECT_EQ(r.code, 0) << r.err;
    return "small.zip";
}
std::string floppy_source(const temp_dir& dir)
{
    fs::copy_file(fixtures_dir() / "qlos-l2" / "sample-l2.img", dir / "floppy.img");
    return "floppy.img:";
}
std::string small_container_source(const temp_dir& dir)
{
    write_file(dir / "small.win", load_win_fixture("small").image);
    return "small.win:";
}
std::string tree_container_source(const temp_dir& dir)
{
    write_file(dir / "tree.win", load_win_fixture("tree").image);
    return "tree.win:";
}

const source_case source_cases[] = {
    {.label = "folder", .make = host_tree_source, .reference = ""},
    {.label = "zip", .make = zip_source, .reference = "small.win:"},
    {.label = "floppy", .make = floppy_source},
    {.label = "small container", .make = small_container_source},
    {.label = "tree container", .make = tree_container_source},
};

// Each source copied into a folder (a folder: itself), and into a blank
// container and from there into another folder: the two folders hold the
// same files with the same bytes (their emulator headers carrying type and dataspace), and the
// container is clean and as long as it was.
TEST(CopyToContainer, EverySourceComesBackOutAsItWent)
{
    SKIP_WITHOUT_COPY();
    for (const source_case& c : source_cases) {
        SCOPED_TRACE(c.label);
        // The Windows build takes no zip files (it is built without libzip).
        if (c.make == zip_source && testing_windows_binary()) continue;
        const temp_dir dir;
        const std::string source = c.make(dir);
        write_blank_container(dir / "QXL.WIN");
        const std::string reference = c.reference ? c.reference : source;
        fs::path direct = dir / source;
        if (!reference.empty()) {
            EXPECT_RUN(run_dskport_copy(dir.path(), {reference, "direct/"}), "", "", 0);
            direct = dir / "direct";
        }
        EXPECT_RUN(run_dskport_copy(dir.path(), {source, "QXL.WIN:"}), "", "", 0);
        EXPECT_RUN(check_clean(dir / "QXL.WIN"), "", "", 0);
        EXPECT_EQ(fs::file_size(dir / "QXL.WIN"), blank_sectors * 512);
        EXPECT_RUN(run_dskport_copy(dir.path(), {"QXL.WIN:", "back/"}), "", "", 0);
        EXPECT_EQ(folder_contents(dir / "back"), folder_contents(direct));
    }
}

// The folder tree as the model reads the container: folders made as the QL
// makes directories, each file under its whole name with its header.
TEST(CopyToContainer, FoldersBecomeDirectoriesAndHeadersComeFromTheSource)
{
    SKIP_WITHOUT_COPY();
    const temp_dir dir;
    make_host_tree(dir / "host");
    write_blank_container(dir / "QXL.WIN");
    EXPECT_RUN(run_dskport_copy(dir.path(), {"host/", "QXL.WIN:"}), "", "", 0);
    const container_view v = view_of(dir / "QXL.WIN");
    EXPECT_EQ(v.directories, (std::vector<std::string>{"games", "games_arcade"}));
    const std::map<std::string, read_file_result> expected{
        {"notes_txt", {.data = bytes{'n', 'o', 't', 'e', 's', '\n'}, .type = 0, .dataspace = 0}},
        {"games_chess_exe", {.data = pattern(5000, 1), .type = 1, .dataspace = 4096}},
        {"games_arcade_big_bin", {.data = pattern(70000, 2), .type = 0, .dataspace = 0}},
        {"games_arcade_empty_dat", {.data = {}, .type = 0, .dataspace = 0}},
    };
    EXPECT_EQ(v.files, expected);
}

// The fixtures SMSQ/E wrote, copied out to a folder, into a new container and
// out again: the same folder; and the model reads every file of the manifest
// from the new container.
TEST(CopyToContainer, FixturesThroughAFolderIntoANewContainer)
{
    SKIP_WITHOUT_COPY();
    for (const std::string name : {"small", "tree"}) {
        SCOPED_TRACE(name);
        // The tree holds a name whose bytes are no UTF-8, which a folder of
        // the Windows build does not give back as it took it, as on a floppy.
        if (name == "tree" && testing_windows_binary()) continue;
        const win_fixture& f = load_win_fixture(name);
        const temp_dir dir;
        write_file(dir / "old.win", f.image);
        write_blank_container(dir / "new.win");
        EXPECT_RUN(run_dskport_copy(dir.path(), {"old.win:", "first/"}), "", "", 0);
        EXPECT_RUN(run_dskport_copy(dir.path(), {"first/", "new.win:"}), "", "", 0);
        EXPECT_RUN(check_clean(dir / "new.win"), "", "", 0);
        EXPECT_RUN(run_dskport_copy(dir.path(), {"new.win:", "second/"}), "", "", 0);
        EXPECT_EQ(folder_contents(dir / "second"), folder_contents(dir / "first"));
        const container_view v = view_of(dir / "new.win");
        for (const manifest_file& m : f.files) {
            SCOPED_TRACE(m.name);
            const auto found = v.files.find(m.name);
            ASSERT_NE(found, v.files.end());
            EXPECT_EQ(found->second.data.size(), m.length);
            EXPECT_EQ(found->second.type, m.type);
            EXPECT_EQ(found->second.dataspace, m.dataspace);
        }
        EXPECT_EQ(v.files.size(), f.files.size());
    }
}

// One container through a run of copies, each with what it prints: into a
// subdirectory, under one name, a name that exists without and with -o, a
// directory that is not there, a file for which there is no room. A step that
// copies nothing leaves every byte as it was; every step leaves the container
// clean and as long as it was.
struct copy_step {
    std::vector<std::string> args;
    const char* err;
    int code;
};

TEST(CopyToContainer, IntoDirectoriesOverNamesAndPastTheRoom)
{
    SKIP_WITHOUT_COPY();
    const temp_dir dir;
    make_host_tree(dir / "host");
    write_file(dir / "notes_txt", std::string_view("new notes, longer than the old\n"));
    write_file(dir / "huge_dat", pattern(1100000, 3));
    // 1 MiB: 512 groups of 2 K, room for the tree but not for huge_dat.
    constexpr std::uint64_t sectors = 2048;
    write_blank_container(dir / "QXL.WIN", sectors);
    const copy_step steps[] = {
        {{"host/", "QXL.WIN:"}, "", 0},
        {{"host/games/chess_exe", "QXL.WIN:games/arcade/"}, "", 0},
        {{"notes_txt", "QXL.WIN:games/arcade/notes_txt"}, "", 0},
        {{"notes_txt", "QXL.WIN:/games/read_me"}, "", 0},
        {{"notes_txt", "QXL.WIN:"},
         "dskport-copy: notes_txt: QXL.WIN:notes_txt exists; -o to replace it\n"
         "dskport-copy: 1 file not copied\n",
         1},
        {{"host/", "QXL.WIN:"},
         "dskport-copy: host/games/arcade/big_bin: QXL.WIN:games_arcade_big_bin exists; -o to replace it\n"
         "dskport-copy: host/games/arcade/empty_dat: QXL.WIN:games_arcade_empty_dat exists; -o to replace it\n"
         "dskport-copy: host/games/chess_exe: QXL.WIN:games_chess_exe exists; -o to replace it\n"
         "dskport-copy: host/notes_txt: QXL.WIN:notes_txt exists; -o to replace it\n"
         "dskport-copy: 4 files not copied\n",
         1},
        {{"-o", "notes_txt", "QXL.WIN:"}, "", 0},
        {{"notes_txt", "QXL.WIN:nothing/"},
         "dskport-copy: QXL.WIN:nothing/: no directory of that name is on the disk\n",
         1},
        {{"huge_dat", "QXL.WIN:"},
         "dskport-copy: huge_dat: 1100000 bytes, more than the disk has room for\n"
         "dskport-copy: 1 file not copied\n",
         1},
    };
    for (const copy_step& step : steps) {
        SCOPED_TRACE(step.args.front() + " " + step.args.back());
        const bytes before = read_binary(dir / "QXL.WIN");
        EXPECT_RUN(run_dskport_copy(dir.path(), step.args), "", step.err, step.code);
        if (step.code != 0) {
            EXPECT_EQ(read_binary(dir / "QXL.WIN"), before);
        }
        EXPECT_RUN(check_clean(dir / "QXL.WIN"), "", "", 0);
        EXPECT_EQ(fs::file_size(dir / "QXL.WIN"), sectors * 512);
    }
    const bytes notes = read_binary(dir / "notes_txt");
    const container_view v = view_of(dir / "QXL.WIN");
    const std::map<std::string, read_file_result> expected{
        {"notes_txt", {.data = notes, .type = 0, .dataspace = 0}},
        {"games_read_me", {.data = notes, .type = 0, .dataspace = 0}},
        {"games_chess_exe", {.data = pattern(5000, 1), .type = 1, .dataspace = 4096}},
        {"games_arcade_chess_exe", {.data = pattern(5000, 1), .type = 1, .dataspace = 4096}},
        {"games_arcade_notes_txt", {.data = notes, .type = 0, .dataspace = 0}},
        {"games_arcade_big_bin", {.data = pattern(70000, 2), .type = 0, .dataspace = 0}},
        {"games_arcade_empty_dat", {.data = {}, .type = 0, .dataspace = 0}},
    };
    EXPECT_EQ(v.files, expected);
}

// SMSQ/E reads what the copy wrote: a folder tree, then a file replaced with
// -o, every file with its bytes, type and dataspace, and the directories.
TEST(CopyToContainer, SmsqeReadsBackWhatTheCopyWrote)
{
    SKIP_WITHOUT_COPY();
    if (const std::string why = why_smsqe_is_not_available(); !why.empty()) GTEST_SKIP() << why;
    const temp_dir dir;
    make_host_tree(dir / "host");
    write_file(dir / "chess_exe", pattern(3000, 4));
    write_blank_container(dir / "QXL.WIN");
    EXPECT_RUN(run_dskport_copy(dir.path(), {"host/", "QXL.WIN:"}), "", "", 0);
    EXPECT_RUN(run_dskport_copy(dir.path(), {"-o", "chess_exe", "QXL.WIN:games/"}), "", "", 0);
    const container_view v = view_of(dir / "QXL.WIN");
    ASSERT_EQ(v.files.at("games_chess_exe").data, pattern(3000, 4));
    const smsqe_reading read = read_with_smsqe(dir / "QXL.WIN");
    EXPECT_EQ(read.not_ok, std::vector<std::string>{});
    std::map<std::string, read_file_result> got;
    for (const auto& [name, f] : read.files) {
        EXPECT_EQ(f.length, f.data.size()) << name;
        got[name] = {.data = f.data, .type = f.type, .dataspace = f.dataspace};
    }
    EXPECT_EQ(got, v.files);
    EXPECT_EQ(read.directories, (std::set<std::string>{"games", "games_arcade"}));
}

} // namespace
} // namespace qltest
