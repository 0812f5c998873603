// dskport-mount through the kernel: the built program mounts real image files,
// and the tests look at the folder with the host's own calls and tools (cp,
// getfattr, fusermount3), then at the image with dskport and dskport-check.
// Skips, saying why, where FUSE cannot be used (no /dev/fuse, no fusermount3,
// no libfuse3 at build time).

#include "e2e/fuse_mount.hpp"
#include "e2e/process.hpp"
#include "e2e/write_disk.hpp"
#include "fixtures/json.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct manifest_file {
    std::string path; // in the mount
    int type = 0;
    std::int64_t dataspace = 0;
};

// The tree that a fixture's manifest describes. Level-2 manifests name each
// entry's directory; a name inside one drops the directory's name and '_'.
std::pair<tree, std::vector<manifest_file>> tree_of_manifest(const fs::path& manifest_path)
{
    const json_value manifest = parse_json(read_file(manifest_path));
    tree expected;
    std::vector<manifest_file> files;
    std::map<std::string, std::string> folder_paths{{"", ""}}; // whole QL name to mount path with '/'
    for (const json_value& f : manifest["files"].array()) {
        const std::string name = f["name"].text();
        const std::string in = f.has("in_directory") ? f["in_directory"].text() : "";
        const std::string own = in.empty() ? name : name.substr(in.size() + 1);
        const std::string path = folder_paths.at(in) + own;
        const int type = static_cast<int>(f["type"].integer());
        if (type == 255) {
            folder_paths[name] = path + "/";
            expected[path + "/"] = {};
            continue;
        }
        const std::int64_t length =
            f.has("data_length") ? f["data_length"].integer() : f["length_field"].integer() - 64;
        const std::string sha = f.has("data_sha256") ? f["data_sha256"].text() : f["sha256"].text();
        expected[path] = {static_cast<std::uintmax_t>(length), sha};
        files.push_back({path, type, f["dataspace"].integer()});
    }
    return {expected, files};
}

// The whole names that dskport's short listing gives, sorted.
std::vector<std::string> short_listing(const fs::path& image)
{
    const run_result r = run_dskport({"a:", "-s"}, {{"DSKPORT_A", image.string()}});
    EXPECT_EQ(r.code, 0) << r.err;
    std::vector<std::string> names;
    std::istringstream lines(r.out);
    for (std::string line; std::getline(lines, line);) names.push_back(line);
    std::sort(names.begin(), names.end());
    return names;
}

std::string extracted(const fs::path& image, const std::string& whole_name, const std::string& option = "")
{
    std::vector<std::string> args{"a:"};
    if (!option.empty()) args.push_back(option);
    args.push_back(whole_name);
    const run_result r = run_dskport(args, {{"DSKPORT_A", image.string()}});
    EXPECT_EQ(r.code, 0) << whole_name << ": " << r.err;
    return r.out;
}

void expect_check_clean(const fs::path& image)
{
    const run_result r = run_dskport_check({image.string()});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

bytes random_bytes(std::uint32_t seed, std::size_t size) { return xorshift_bytes(seed, size); }

// A level-2 disk copied to a scratch image.
class scratch_image {
public:
    explicit scratch_image(const fs::path& from = fixtures_dir() / "qlos-l2" / "sample-l2.img")
    {
        fs::copy_file(from, path());
    }
    fs::path path() const { return dir_ / "disk.img"; }
    const temp_dir& dir() const { return dir_; }

private:
    temp_dir dir_;
};

TEST(MountCommandLine, UsageAndRefusals)
{
    if (mount_binary.empty()) GTEST_SKIP() << "dskport-mount was not built (libfuse3 not found by pkg-config)";
    const temp_dir dir;
    write_file(dir / "short.img", bytes(1000, 0));
    const std::string usage_tail = "Usage: dskport-mount [-r] [-f] IMAGE MOUNTPOINT\n"
                                   "Try 'dskport-mount -h' for more information.\n";
    struct usage_case {
        std::vector<std::string> args;
        std::string err;
    };
    const std::string mp = dir.path().string();
    for (const usage_case& c : {
             usage_case{{}, "dskport-mount: IMAGE and MOUNTPOINT are needed\n" + usage_tail},
             usage_case{{"x.img"}, "dskport-mount: IMAGE and MOUNTPOINT are needed\n" + usage_tail},
             usage_case{{"a", "b", "c"}, "dskport-mount: more than IMAGE and MOUNTPOINT given\n" + usage_tail},
             usage_case{{"-x", "a", "b"}, "dskport-mount: unknown option -x\n" + usage_tail},
             usage_case{{(dir / "none.img").string(), mp},
                        "dskport-mount: cannot open " + (dir / "none.img").string() + ": No such file or directory\n"},
             usage_case{{(dir / "short.img").string(), mp},
                        "dskport-mount: cannot open " + (dir / "short.img").string() +
                            ": 1000 bytes is not a floppy disk size\n"},
             usage_case{{(dir / "short.img").string(), (dir / "nowhere").string()},
                        "dskport-mount: cannot mount on " + (dir / "nowhere").string() +
                            ": No such file or directory\n"},
             usage_case{{(dir / "short.img").string(), (dir / "short.img").string()},
                        "dskport-mount: cannot mount on " + (dir / "short.img").string() + ": Not a directory\n"},
         }) {
        const run_result r = run_mount(c.args);
        EXPECT_EQ(r.err, c.err) << c.args.size();
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.code, 1);
    }
    const run_result help = run_mount({"-h"});
    EXPECT_EQ(help.out.substr(0, help.out.find('\n') + 1), "Usage: dskport-mount [-r] [-f] IMAGE MOUNTPOINT\n");
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.code, 0);
}

// The disks that SMSQ/E wrote: every folder and file where its manifest puts
// it, with its size and bytes, and each program's type and dataspace.
TEST(MountReadOnly, QlWrittenDisksAsTheirManifestsSay)
{
    SKIP_WITHOUT_FUSE();
    for (const std::string fixture : {"qlos/sample.img", "qlos-l2/sample-l2.img", "qlos-hd/sample-hd.img"}) {
        const fs::path image = fixtures_dir() / fixture;
        const bytes before = read_binary(image);
        const auto [expected, files] = tree_of_manifest(image.parent_path() / "manifest.json");
        {
            const mounted m(image, true);
            ASSERT_TRUE(m.ok()) << fixture << ": " << m.result.err;
            EXPECT_EQ(m.result.out, "");
            EXPECT_EQ(m.result.err, "");
            EXPECT_EQ(tree_of(m.path()), expected) << fixture;
            std::set<ino_t> inodes;
            for (const manifest_file& f : files) {
                struct stat st {};
                ASSERT_EQ(::stat((m / f.path).c_str(), &st), 0) << f.path;
                EXPECT_EQ(st.st_mode, S_IFREG | 0444) << f.path;
                EXPECT_TRUE(inodes.insert(st.st_ino).second) << f.path << " shares inode " << st.st_ino;
                EXPECT_EQ(attribute(m / f.path, "user.ql.type"), std::to_string(f.type)) << f.path;
                EXPECT_EQ(attribute(m / f.path, "user.ql.dataspace"), std::to_string(f.dataspace)) << f.path;
                EXPECT_EQ(attribute_names(m / f.path),
                          f.type == 0 && f.dataspace == 0 ? std::vector<std::string>{} : ql_attributes)
                    << f.path;
                if (f.type == 1) {
                    const run_result shown =
                        run_tool({"getfattr", "-n", "user.ql.dataspace", "--only-values", (m / f.path).string()});
                    EXPECT_EQ(shown.out, std::to_string(f.dataspace)) << f.path << shown.err;
                }
            }
            struct stat root {};
            ASSERT_EQ(::stat(m.path().c_str(), &root), 0);
            EXPECT_EQ(root.st_ino, 1U);
            EXPECT_EQ(root.st_mode, S_IFDIR | 0555);
            // Nothing can be written.
            EXPECT_EQ(write_through(m / "new_txt", to_bytes("x")), EROFS);
            EXPECT_EQ(::mkdir((m / "new").c_str(), 0755) == 0 ? 0 : errno, EROFS);
            EXPECT_EQ(errno_of_set_attribute(m / files.back().path, "user.ql.type", "1"), EROFS);
        }
        EXPECT_TRUE(read_binary(image) == before) << fixture;
    }
}

// The names of a folder as readdir gives them, "." and ".." left out, in its
// order, and the errno that ended the listing (0 at its end).
struct folder_read {
    std::vector<std::string> names;
    int error = 0;
};

folder_read read_folder(const fs::path& folder)
{
    folder_read read;
    DIR* const listing = ::opendir(folder.c_str());
    if (listing == nullptr) return {.names = {}, .error = errno};
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(listing);
        if (e == nullptr) break;
        const std::string name = e->d_name;
        if (name != "." && name != "..") read.names.push_back(name);
    }
    read.error = errno;
    ::closedir(listing);
    return read;
}

std::vector<std::string> names_read(const fs::path& folder)
{
    const folder_read read = read_folder(folder);
    if (read.error != 0) return {"listing failed: " + std::string(std::strerror(read.error))};
    return read.names;
}

struct seen_file {
    std::string name;
    off_t size = 0;
    ino_t inode = 0;
    time_t modified = 0;
    bool operator==(const seen_file&) const = default;
};

// Each name of the folder's listing with what stat shows of it.
std::vector<seen_file> files_seen(const fs::path& folder)
{
    std::vector<seen_file> seen;
    for (const std::string& name : names_read(folder)) {
        struct stat st {};
        if (::stat((folder / name).c_str(), &st) != 0) return {{.name = name + ": stat failed"}};
        seen.push_back({.name = name, .size = st.st_size, .inode = st.st_ino, .modified = st.st_mtime});
    }
    return seen;
}

// A read-only mount hands the kernel every entry of a listing with its
// attributes, which it keeps, and a listing longer than one of the kernel's
// buffers takes several calls: each name comes once, in slot order, with the
// size, inode and date that a writable mount of the same disk shows, and its
// bytes; asked again, the kernel's copy says the same.
TEST(MountReadOnly, LongListingComesOnceWithWhatAWritableMountShows)
{
    SKIP_WITHOUT_FUSE();
    ql_image image;
    std::vector<std::string> names;
    for (int i = 0; i < 300; ++i) {
        const std::string number = std::to_string(1000 + i);
        names.push_back("a_name_that_fills_its_entry_" + number);
        image.add_file(names.back(), random_bytes(static_cast<std::uint32_t>(i + 1), static_cast<std::size_t>(i)));
    }
    write_disk disk{image};
    std::vector<seen_file> on_writable;
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        on_writable = files_seen(m.path());
    }
    ASSERT_EQ(on_writable.size(), names.size());
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(on_writable[i].name, names[i]);
    const mounted m(disk.path(), true);
    ASSERT_TRUE(m.ok()) << m.result.err;
    EXPECT_EQ(files_seen(m.path()), on_writable);
    EXPECT_EQ(files_seen(m.path()), on_writable);
    for (int i : {0, 1, 150, 299})
        EXPECT_TRUE(read_binary(m / names[static_cast<std::size_t>(i)]) ==
                    random_bytes(static_cast<std::uint32_t>(i + 1), static_cast<std::size_t>(i)))
            << names[static_cast<std::size_t>(i)];
}

// many_f13 with the length 0xFFFFFFF0 (slot 13 of many, in block 52): it
// shows the most the disk could hold, 480 blocks less the header, and a read
// open of it fails, so that cat and cp fail instead of taking an empty file.
TEST(MountReadOnly, LengthPastTheDiskFailsToRead)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    ql_image damaged = ql_image::load(disk.path());
    damaged.write_block(52, bytes{0xFF, 0xFF, 0xFF, 0xF0}, 13 * 64);
    damaged.save(disk.path());
    const temp_dir host;
    const mounted m(disk.path(), true);
    ASSERT_TRUE(m.ok()) << m.result.err;
    const fs::path file = m / "many" / "f13";
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 480 * 1536 - 64);
    const run_result cat = run_tool({"cat", file.string()});
    EXPECT_EQ(cat.out, "");
    EXPECT_EQ(cat.err, "cat: " + file.string() + ": Input/output error\n");
    EXPECT_EQ(cat.code, 1);
    const run_result cp = run_tool({"cp", file.string(), (host / "f13").string()});
    EXPECT_EQ(cp.err, "cp: cannot open '" + file.string() + "' for reading: Input/output error\n");
    EXPECT_EQ(cp.code, 1);
    EXPECT_EQ(read_file(m / "many" / "f12"), as_text(read_binary(fixtures_dir() / "qlos-l2" / "files" / "many_f12")));
}

// A byte that cannot stand in a host name shows as %XX, and % itself as %25;
// both ways.
TEST(MountNames, EscapedNamesSurviveTheRoundTrip)
{
    SKIP_WITHOUT_FUSE();
    write_disk disk{ql_image()};
    ql_image image = disk.load();
    image.add_file("a/b", to_bytes("slash"));
    image.add_file("100%_txt", to_bytes("percent"));
    image.add_file(std::string_view("nul\0x", 5), to_bytes("nul"));
    disk.save(image);
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        EXPECT_EQ(read_file(m / "a%2Fb"), "slash");
        EXPECT_EQ(read_file(m / "100%25_txt"), "percent");
        EXPECT_EQ(read_file(m / "nul%00x"), "nul");
        EXPECT_EQ(write_through(m / "x%2Fy", to_bytes("made")), 0);
    }
    EXPECT_EQ(extracted(disk.path(), "x/y"), "made");
    EXPECT_EQ(extracted(disk.path(), "a/b"), "slash");
}

// dskport -w stores a name as it is typed: notes.txt twice, then NOTES.TXT,
// gives three entries that the QL takes for one name. The mount shows the
// later ones apart (notes.txt_2, NOTES.TXT_3), each with its own bytes, so
// that cp -r copies all three; a new name that the QL takes for theirs is
// refused.
TEST(MountNames, NamesTheQlTakesForOneAreShownApart)
{
    SKIP_WITHOUT_FUSE();
    write_disk disk{ql_image::load(fixtures_dir() / "qlos" / "blank.img")};
    const std::vector<std::pair<std::string, std::string>> written = {
        {"notes.txt", "first\n"}, {"notes.txt", "second\n"}, {"NOTES.TXT", "third\n"}};
    for (const auto& [name, data] : written) {
        disk.host_file(name, to_bytes(data));
        const run_result r = disk.run({"a:", "-w", name});
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    const temp_dir host;
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        EXPECT_EQ(names_read(m.path()), (std::vector<std::string>{"notes.txt", "notes.txt_2", "NOTES.TXT_3"}));
        EXPECT_EQ(read_file(m / "notes.txt"), "first\n");
        EXPECT_EQ(read_file(m / "notes.txt_2"), "second\n");
        EXPECT_EQ(read_file(m / "NOTES.TXT_3"), "third\n");
        const run_result cp = run_tool({"cp", "-r", m.path().string(), (host / "copy").string()});
        EXPECT_EQ(cp.code, 0) << cp.err;
        EXPECT_EQ(write_through(m / "Notes.Txt", to_bytes("x")), EEXIST);
    }
    EXPECT_EQ(read_file(host / "copy" / "notes.txt"), "first\n");
    EXPECT_EQ(read_file(host / "copy" / "notes.txt_2"), "second\n");
    EXPECT_EQ(read_file(host / "copy" / "NOTES.TXT_3"), "third\n");
}

// A name too long for the QL: cp's create of it fails, with the error. One of
// rsync's temporary names is held instead, seen while the mount lasts, and gone
// with it when nothing renamed it.
TEST(MountNames, NameTooLongFailsForCpAndAHeldFileEndsWithTheMount)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    const std::vector<std::string> names_before = short_listing(disk.path());
    const temp_dir host;
    write_file(host / "x_txt", to_bytes("x"));
    const std::string too_long(37, 'n');
    const std::string temporary = "." + std::string(30, 't') + ".AbC123";
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        const run_result cp = run_tool({"cp", (host / "x_txt").string(), (m / too_long).string()});
        EXPECT_EQ(cp.out, "");
        EXPECT_EQ(cp.err, "cp: cannot create regular file '" + (m / too_long).string() + "': File name too long\n");
        EXPECT_EQ(cp.code, 1);
        EXPECT_FALSE(fs::exists(m / too_long));
        EXPECT_EQ(write_through(m / temporary, to_bytes("held")), 0);
        EXPECT_EQ(read_file(m / temporary), "held");
        std::set<std::string> listed;
        for (const fs::directory_entry& e : fs::directory_iterator(m.path())) listed.insert(e.path().filename());
        EXPECT_EQ(listed.count(temporary), 1U);
    }
    EXPECT_EQ(short_listing(disk.path()), names_before);
    expect_check_clean(disk.path());
}

// A session of host tools on a copy of the level-2 disk, then the disk read by
// dskport: every file as it was written, nothing else changed, no problem.
TEST(MountReadWrite, HostToolsChangeTheDiskAsDskportSeesIt)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    const temp_dir host;
    const bytes one = random_bytes(1, 5000), two = random_bytes(2, 70), three = random_bytes(3, 20000);
    const bytes longer = random_bytes(4, 4000), nested = random_bytes(5, 1800);
    write_file(host / "one_txt", one);
    fs::create_directory(host / "hostdir");
    write_file(host / "hostdir" / "two_txt", two);
    write_file(host / "hostdir" / "three_bin", three);
    set_modification_time(host / "one_txt", host_time);
    const fs::path fixture_files = fixtures_dir() / "qlos-l2" / "files";
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        struct command_case {
            std::vector<std::string> argv;
        };
        for (const command_case& c : {
                 command_case{{"cp", "-p", (host / "one_txt").string(), m.path().string()}},
                 command_case{{"cp", "-r", (host / "hostdir").string(), m.path().string()}},
                 command_case{{"rm", (m / "docs" / "a_txt").string()}},
                 command_case{{"mkdir", (m / "games" / "empty").string()}},
                 command_case{{"mkdir", (m / "gone").string()}},
                 command_case{{"rmdir", (m / "gone").string()}},
                 command_case{{"mv", (m / "tools" / "copy_bin").string(), (m / "tools" / "moved_bin").string()}},
                 // Into another folder: the rename is refused (EXDEV), mv copies.
                 command_case{{"mv", (m / "notes_txt").string(), (m / "docs" / "notes_txt").string()}},
                 command_case{{"truncate", "-s", "10", (m / "games" / "tetris_bas").string()}},
             }) {
            const run_result r = run_tool(c.argv);
            EXPECT_EQ(r.code, 0) << c.argv.front() << " " << c.argv.back() << ": " << r.err;
        }
        // Overwritten longer, and shorter with its type kept.
        EXPECT_EQ(write_through(m / "readme_txt", longer), 0);
        EXPECT_EQ(write_through(m / "games" / "chess_exe", nested), 0);
        EXPECT_EQ(attribute(m / "games" / "chess_exe", "user.ql.type"), "1");
        struct stat st {};
        ASSERT_EQ(::stat((m / "one_txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, host_time);
        EXPECT_EQ(st.st_size, 5000);
        EXPECT_EQ(::rename((m / "readme_txt").c_str(), (m / "docs" / "readme_txt").c_str()) == 0 ? 0 : errno, EXDEV);
        EXPECT_EQ(::rmdir((m / "docs").c_str()) == 0 ? 0 : errno, ENOTEMPTY);
        EXPECT_EQ(write_through(m / "NOTES_TXT", to_bytes("x")), 0) << "notes_txt is gone from the root";
        EXPECT_EQ(write_through(m / "ONE_TXT", to_bytes("x")), EEXIST);
        EXPECT_EQ(write_through(m / std::string(37, 'n'), to_bytes("x")), ENAMETOOLONG);
        EXPECT_EQ(
            ::renameat2(AT_FDCWD, (m / "one_txt").c_str(), AT_FDCWD, (m / "readme_txt").c_str(), RENAME_NOREPLACE) == 0
                ? 0
                : errno,
            EEXIST);
        EXPECT_EQ(
            ::renameat2(AT_FDCWD, (m / "one_txt").c_str(), AT_FDCWD, (m / "readme_txt").c_str(), RENAME_EXCHANGE) == 0
                ? 0
                : errno,
            EINVAL);
        EXPECT_EQ(run_tool({"cp", "-a", (host / "one_txt").string(), (m / "again_txt").string()}).code, 0);
        fs::remove(m / "NOTES_TXT");
    }
    std::vector<std::string> names = {"again_txt",
                                      "docs",
                                      "docs_c_txt",
                                      "docs_d_txt",
                                      "docs_notes_txt",
                                      "games",
                                      "games_arcade",
                                      "games_arcade_big_bin",
                                      "games_arcade_pacman_exe",
                                      "games_arcade_scores_dat",
                                      "games_chess_exe",
                                      "games_empty",
                                      "games_tetris_bas",
                                      "hostdir",
                                      "hostdir_three_bin",
                                      "hostdir_two_txt",
                                      "many",
                                      "one_txt",
                                      "readme_txt",
                                      "tools",
                                      "tools_edit_txt",
                                      "tools_moved_bin"};
    for (int n = 1; n <= 26; ++n) names.push_back((n < 10 ? "many_f0" : "many_f") + std::to_string(n));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(short_listing(disk.path()), names);
    const bytes tetris = read_binary(fixture_files / "games_tetris_bas");
    const std::map<std::string, bytes> contents = {
        {"one_txt", one},
        {"again_txt", one},
        {"hostdir_two_txt", two},
        {"hostdir_three_bin", three},
        {"readme_txt", longer},
        {"games_chess_exe", nested},
        {"docs_notes_txt", read_binary(fixture_files / "notes_txt")},
        {"tools_moved_bin", read_binary(fixture_files / "tools_copy_bin")},
        {"games_arcade_pacman_exe", read_binary(fixture_files / "games_arcade_pacman_exe")},
        {"games_tetris_bas", bytes(tetris.begin(), tetris.begin() + 10)},
    };
    for (const auto& [name, data] : contents) EXPECT_TRUE(extracted(disk.path(), name) == as_text(data)) << name;
    // The overwritten program is a program still, with its dataspace.
    const std::string with_header = extracted(disk.path(), "games_chess_exe", "-x");
    ASSERT_GE(with_header.size(), 30U);
    EXPECT_EQ(with_header.substr(21, 5), std::string("\x01\x00\x00\x20\x00", 5));
    expect_check_clean(disk.path());
}

// A file larger than the room left: close fails with ENOSPC, and the disk holds
// what it held.
TEST(MountReadWrite, FullDiskRefusesTheFileAndChangesNothingElse)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    const run_result listing = run_dskport({"a:", "-d"}, {{"DSKPORT_A", disk.path().string()}});
    ASSERT_EQ(listing.code, 0);
    const bytes big = random_bytes(6, 700000);
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        EXPECT_EQ(write_through(m / "big_bin", big), ENOSPC);
        EXPECT_FALSE(fs::exists(m / "big_bin"));
        EXPECT_EQ(write_through(m / "readme_txt", big), ENOSPC);
        EXPECT_TRUE(read_binary(m / "readme_txt") == read_binary(fixtures_dir() / "qlos-l2" / "files" / "readme_txt"));
        const run_result cp = run_tool({"cp", (m / "games" / "arcade" / "big_bin").string(), (m / "copy").string()});
        EXPECT_EQ(cp.code, 0) << cp.err;
        fs::remove(m / "copy");
    }
    const run_result after = run_dskport({"a:", "-d"}, {{"DSKPORT_A", disk.path().string()}});
    EXPECT_EQ(after.out, listing.out);
    expect_check_clean(disk.path());
}

// The 30-byte emulator header of a program.
bytes emulator_header(std::uint32_t dataspace)
{
    bytes header = to_bytes("]!QDOS File Header");
    header.insert(header.end(), {0, 15, 0, 1});
    for (int shift = 24; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(dataspace >> shift));
    header.resize(30, 0);
    return header;
}

// Through the shell: `>>` appends to a file whose data begins with an emulator
// header (dskport -w of a host file with two), and the bytes are stored as
// they are, its type kept; `: >` empties a file.
TEST(MountReadWrite, AppendStoresTheBytesAsTheyAreAndTruncationEmpties)
{
    SKIP_WITHOUT_FUSE();
    write_disk disk{ql_image::load(fixtures_dir() / "qlos-l2" / "sample-l2.img")};
    bytes data = emulator_header(4096);
    const bytes body = random_bytes(8, 120);
    data.insert(data.end(), body.begin(), body.end());
    bytes host = emulator_header(0x5000);
    host.insert(host.end(), data.begin(), data.end());
    disk.host_file("dbl_hdr", host);
    const run_result imported = disk.run({"a:", "-w", "dbl_hdr"});
    ASSERT_EQ(imported.code, 0) << imported.err;
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        EXPECT_EQ(fs::file_size(m / "dbl_hdr"), 150U);
        const run_result appended = run_tool({"sh", "-c", "printf Z >> \"$0\"", (m / "dbl_hdr").string()});
        EXPECT_EQ(appended.code, 0) << appended.err;
        EXPECT_EQ(fs::file_size(m / "dbl_hdr"), 151U);
        EXPECT_EQ(attribute(m / "dbl_hdr", "user.ql.type"), "1");
        EXPECT_EQ(attribute(m / "dbl_hdr", "user.ql.dataspace"), "20480");
        const run_result emptied = run_tool({"sh", "-c", ": > \"$0\"", (m / "readme_txt").string()});
        EXPECT_EQ(emptied.code, 0) << emptied.err;
        EXPECT_EQ(fs::file_size(m / "readme_txt"), 0U);
    }
    EXPECT_EQ(extracted(disk.path(), "dbl_hdr"), as_text(data) + "Z");
    EXPECT_EQ(extracted(disk.path(), "dbl_hdr", "-x").substr(20, 10),
              std::string("\x00\x01\x00\x00\x50\x00\x00\x00\x00\x00", 10));
    EXPECT_EQ(extracted(disk.path(), "readme_txt"), "");
    expect_check_clean(disk.path());
}

// What rsync -X carries of each file of a tree: its QL attributes, by path.
std::map<std::string, std::vector<std::optional<std::string>>> attributes_of(const fs::path& root)
{
    std::map<std::string, std::vector<std::optional<std::string>>> found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        auto& values = found[fs::relative(e.path(), root).string()];
        for (const std::string& name : ql_attributes) values.push_back(attribute(e.path(), name));
    }
    return found;
}

std::map<std::string, fs::file_time_type> modification_times(const fs::path& root)
{
    std::map<std::string, fs::file_time_type> found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) found[fs::relative(e.path(), root).string()] = e.last_write_time();
    return found;
}

// rsync writes each file as `.NAME.XXXXXX` and renames it to NAME: for a
// whole QL name of 29 to 36 bytes, that name is too long for the QL. The
// level-2 disk's tree with files whose whole names have 28 to 36 bytes goes
// into a blank disk and back out as it was, with -X its QL attributes too,
// and a file changed since is renamed over its old copy.
TEST(MountRsync, TreeGoesInAndOutWithNamesUpTo36Bytes)
{
    SKIP_WITHOUT_FUSE();
    if (!on_path("rsync")) GTEST_SKIP() << "rsync is not installed";
    const temp_dir host;
    if (::setxattr(host.path().c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "the temporary folder takes no user attributes: " << std::strerror(errno);
    const fs::path source = host / "source";
    {
        const mounted fixture(fixtures_dir() / "qlos-l2" / "sample-l2.img", true);
        ASSERT_TRUE(fixture.ok()) << fixture.result.err;
        const run_result out = run_tool({"rsync", "-aX", fixture.path().string() + "/", source.string()});
        ASSERT_EQ(out.code, 0) << out.err;
    }
    std::vector<std::string> long_names; // whole QL names
    std::vector<std::string> long_paths;
    for (std::size_t n = 28; n <= 36; ++n) {
        for (const auto& [folder, prefix] :
             {std::pair<std::string, std::string>{"", ""}, {"games/", "games_"}, {"games/arcade/", "games_arcade_"}}) {
            std::string own = "long" + std::to_string(n) + "_";
            own.resize(n - prefix.size(), 'x');
            long_names.push_back(prefix + own);
            long_paths.push_back(folder + own);
            write_file(source / long_paths.back(), random_bytes(static_cast<std::uint32_t>(n), 100 * n));
        }
    }
    // One of them a program, and each with a date of its own.
    const fs::path program = source / long_paths.back();
    ASSERT_EQ(errno_of_set_attribute(program, "user.ql.type", "1"), 0);
    ASSERT_EQ(errno_of_set_attribute(program, "user.ql.dataspace", "12288"), 0);
    ASSERT_EQ(
        errno_of_set_attribute(program, "user.ql.header", std::string("\x00\x01\x00\x00\x30\x00\x00\x00\x00\x00", 10)),
        0);
    for (std::size_t i = 0; i < long_paths.size(); ++i)
        set_modification_time(source / long_paths[i], host_time + static_cast<std::int64_t>(i) * 3600);

    for (const std::string mode : {"-a", "-aX"}) {
        SCOPED_TRACE(mode);
        const temp_dir work;
        const fs::path image = work / "disk.img";
        const run_result formatted = run_dskport_format({image.string()});
        ASSERT_EQ(formatted.code, 0) << formatted.err;
        const fs::path back = work / "back";
        {
            const mounted m(image, false);
            ASSERT_TRUE(m.ok()) << m.result.err;
            const run_result in = run_tool({"rsync", mode, source.string() + "/", m.path().string()});
            EXPECT_EQ(in.out, "");
            EXPECT_EQ(in.err, "");
            EXPECT_EQ(in.code, 0);
            // Changed on the host, sent again: its new copy replaces the old.
            write_file(source / long_paths.front(), random_bytes(99, 3333));
            set_modification_time(source / long_paths.front(), host_time - 86400); // a QL date has whole seconds
            const run_result again = run_tool({"rsync", mode, source.string() + "/", m.path().string()});
            EXPECT_EQ(again.err, "");
            EXPECT_EQ(again.code, 0);
            const run_result out = run_tool({"rsync", mode, m.path().string() + "/", back.string()});
            EXPECT_EQ(out.err, "");
            EXPECT_EQ(out.code, 0);
        }
        EXPECT_EQ(tree_of(back), tree_of(source));
        EXPECT_EQ(modification_times(back), modification_times(source));
        if (mode == "-aX") {
            EXPECT_EQ(attributes_of(back), attributes_of(source));
        }
        const std::vector<std::string> names = short_listing(image);
        for (const std::string& name : long_names) EXPECT_EQ(std::count(names.begin(), names.end(), name), 1) << name;
        expect_check_clean(image);
    }
}

// The QL header as extended attributes: set on a file there, set on a file
// still being written, carried by cp from one mount to another, refused when
// it makes no sense.
TEST(MountAttributes, HeaderBytesAsExtendedAttributes)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image source, target(fixtures_dir() / "qlos" / "blank.img");
    const bytes code = random_bytes(7, 3000);
    {
        const mounted from(source.path(), true);
        const mounted to(target.path(), false);
        ASSERT_TRUE(from.ok()) << from.result.err;
        ASSERT_TRUE(to.ok()) << to.result.err;
        const run_result cp = run_tool({"cp", "--preserve=xattr", (from / "games" / "chess_exe").string(),
                                        (from / "games" / "arcade" / "pacman_exe").string(), to.path().string()});
        EXPECT_EQ(cp.code, 0) << cp.err;
        EXPECT_EQ(attribute(to / "chess_exe", "user.ql.dataspace"), "8192");
        EXPECT_EQ(attribute(to / "pacman_exe", "user.ql.type"), "1");

        // Set while the file is open for writing, before its contents are stored.
        const int fd = ::open((to / "late_exe").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, code.data(), code.size()), static_cast<ssize_t>(code.size()));
        EXPECT_EQ(::fsetxattr(fd, "user.ql.type", "1", 1, 0), 0);
        EXPECT_EQ(::fsetxattr(fd, "user.ql.dataspace", "12288", 5, 0), 0);
        EXPECT_EQ(::close(fd), 0);

        write_file(to / "plain_dat", to_bytes("data"));
        EXPECT_EQ(attribute_names(to / "plain_dat"), std::vector<std::string>{});
        const std::string header("\x00\x01\x00\x00\x10\x00\xAA\xBB\xCC\xDD", 10);
        EXPECT_EQ(errno_of_set_attribute(to / "plain_dat", "user.ql.header", header), 0);
        EXPECT_EQ(attribute(to / "plain_dat", "user.ql.header"), header);
        EXPECT_EQ(attribute(to / "plain_dat", "user.ql.dataspace"), "4096");
        EXPECT_EQ(attribute_names(to / "plain_dat"), ql_attributes);

        struct refusal_case {
            std::string name;
            std::string value;
            int error;
        };
        for (const refusal_case& c : {
                 refusal_case{"user.ql.type", "x", EINVAL},
                 refusal_case{"user.ql.type", "256", EINVAL},
                 refusal_case{"user.ql.type", "255", EINVAL},
                 refusal_case{"user.ql.dataspace", "4294967296", EINVAL},
                 refusal_case{"user.ql.dataspace", "-1", EINVAL},
                 refusal_case{"user.ql.header", "short", EINVAL},
                 refusal_case{"user.other", "1", ENOTSUP},
             })
            EXPECT_EQ(errno_of_set_attribute(to / "chess_exe", c.name, c.value), c.error) << c.name << c.value;
        char unused[8];
        const ssize_t other = ::getxattr((to / "chess_exe").c_str(), "user.other", unused, sizeof unused);
        const int other_error = errno;
        EXPECT_EQ(other, -1);
        EXPECT_EQ(other_error, ENODATA);
        EXPECT_EQ(::removexattr((to / "pacman_exe").c_str(), "user.ql.dataspace"), 0);
        EXPECT_EQ(attribute(to / "pacman_exe", "user.ql.dataspace"), "0");
    }
    struct header_case {
        std::string name;
        std::string header; // bytes 20 to 29 of the emulator header: access, type, type-dependent bytes
    };
    for (const header_case& c : {
             header_case{"chess_exe", std::string("\x00\x01\x00\x00\x20\x00\x00\x00\x00\x00", 10)},
             header_case{"pacman_exe", std::string("\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00", 10)},
             header_case{"late_exe", std::string("\x00\x01\x00\x00\x30\x00\x00\x00\x00\x00", 10)},
             header_case{"plain_dat", std::string("\x00\x01\x00\x00\x10\x00\xAA\xBB\xCC\xDD", 10)},
         }) {
        const std::string out = extracted(target.path(), c.name, "-x");
        ASSERT_GE(out.size(), 30U) << c.name;
        EXPECT_EQ(out.substr(20, 10), c.header) << c.name;
    }
    EXPECT_TRUE(extracted(target.path(), "late_exe") == as_text(code));
    expect_check_clean(target.path());
}

// A file that replaces another by a rename takes the replaced file's QL
// header (access, type and the eight type-dependent bytes) unless it has one
// of its own: sed -i and rsync -a write a new file and rename it over the
// old; vim with backupcopy=no renames the old file to its backup and writes a
// new one under its name; mv of plain data over a program makes it that
// program, mv of a file with a header keeps that header.
TEST(MountRename, FileThatReplacesAnotherTakesItsHeaderUnlessItHasOne)
{
    SKIP_WITHOUT_FUSE();
    const std::string program_header("\x01\x01\x00\x00\x10\x00\xAA\xBB\xCC\xDD", 10); // type 1, dataspace 4096
    const std::string other_header("\x00\x02\x00\x00\x00\x00\x00\x00\x12\x34", 10);   // type 2
    const std::string text = "hello\nQL\n";
    const std::string edited = "bye\nQL\n";
    const temp_dir host;
    const std::string synced = "synced from the host\n";
    write_file(host / "prog_exe", to_bytes(synced));
    const std::string held_name = "a_program_name_of_thirty_bytes"; // rsync's temporary name is held
    write_file(host / held_name, to_bytes(synced));
    struct rename_case {
        std::string what;
        std::string file; // a program with program_header, holding `text`
        std::vector<std::string> argv;
        std::string data;   // what the file holds after
        std::string header; // its entry bytes 4 to 13 after
    };
    const auto in_mount = [](const fs::path& mount, const std::string& name) { return (mount / name).string(); };
    std::set<std::string> missing;
    for (const rename_case& c : {
             rename_case{"sed -i", "prog_exe", {"sed", "-i", "s/hello/bye/", "@prog_exe"}, edited, program_header},
             rename_case{"vim writing by rename",
                         "prog_exe",
                         {"vim", "-u", "NONE", "-i", "NONE", "-N", "-n", "-es", "-c",
                          "set backupcopy=no backupskip=", "-c", "%s/hello/bye/", "-c", "wq", "@prog_exe"},
                         edited,
                         program_header},
             rename_case{
                 "rsync -a", "prog_exe", {"rsync", "-a", (host / "prog_exe").string(), "@"}, synced, program_header},
             rename_case{"rsync -a, its temporary file held",
                         held_name,
                         {"rsync", "-a", (host / held_name).string(), "@"},
                         synced,
                         program_header},
             rename_case{"mv of plain data", "prog_exe", {"mv", "@plain_txt", "@prog_exe"}, "plain\n", program_header},
             rename_case{
                 "mv of another program", "prog_exe", {"mv", "@other_exe", "@prog_exe"}, "other\n", other_header},
         }) {
        SCOPED_TRACE(c.what);
        if (!on_path(c.argv.front())) {
            missing.insert(c.argv.front());
            continue;
        }
        const scratch_image disk(fixtures_dir() / "qlos" / "blank.img");
        {
            const mounted m(disk.path(), false);
            ASSERT_TRUE(m.ok()) << m.result.err;
            ASSERT_EQ(write_through(m / c.file, to_bytes(text)), 0);
            ASSERT_EQ(errno_of_set_attribute(m / c.file, "user.ql.header", program_header), 0);
            ASSERT_EQ(write_through(m / "plain_txt", to_bytes("plain\n")), 0);
            ASSERT_EQ(write_through(m / "other_exe", to_bytes("other\n")), 0);
            ASSERT_EQ(errno_of_set_attribute(m / "other_exe", "user.ql.header", other_header), 0);
            std::vector<std::string> argv;
            for (const std::string& a : c.argv)
                argv.push_back(a.starts_with("@") ? in_mount(m.path(), a.substr(1)) : a);
            const run_result r = run_tool(argv);
            EXPECT_EQ(r.code, 0) << r.out << r.err;
            EXPECT_EQ(read_file(m / c.file), c.data);
            EXPECT_EQ(attribute(m / c.file, "user.ql.header"), c.header);
            EXPECT_FALSE(fs::exists(m / (c.file + "~")));
        }
        EXPECT_EQ(extracted(disk.path(), c.file), c.data);
        const std::string with_header = extracted(disk.path(), c.file, "-x");
        EXPECT_EQ(with_header.size() >= 30 ? with_header.substr(20, 10) : "no emulator header", c.header);
        expect_check_clean(disk.path());
    }
    for (const std::string& tool : missing) GTEST_SKIP() << tool << " is not installed: its case did not run";
}

// An open file is seen at once, before it is closed, and stays readable when
// it is unlinked.
TEST(MountOpenFiles, SeenBeforeTheCloseAndReadAfterTheUnlink)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    const bytes data = random_bytes(40, 3000);
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        const int fd = ::open((m / "open_bin").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        EXPECT_TRUE(fs::exists(m / "open_bin"));
        ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        EXPECT_EQ(fs::file_size(m / "open_bin"), data.size());
        EXPECT_TRUE(read_binary(m / "open_bin") == data);
        EXPECT_EQ(::unlink((m / "open_bin").c_str()), 0);
        EXPECT_FALSE(fs::exists(m / "open_bin"));
        bytes back(data.size());
        EXPECT_EQ(::pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(back.size()));
        EXPECT_TRUE(back == data);
        EXPECT_EQ(::close(fd), 0);
        EXPECT_FALSE(fs::exists(m / "open_bin"));
    }
    const std::vector<std::string> names = short_listing(disk.path());
    EXPECT_EQ(std::count(names.begin(), names.end(), "open_bin"), 0);
    expect_check_clean(disk.path());
}

// rsync's way with a large file through the kernel: under its temporary
// name, held, in 64 KiB writes to three quarters of the disk, every one
// taken; then renamed over the file of its final name while another program
// has that open for writing, whose close stores nothing over the new data.
TEST(MountOpenFiles, HeldFileTakesLargeWritesAndReplacesAFileOpenForWriting)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk(fixtures_dir() / "qlos" / "blank.img");
    const std::string final_name = "a_name_of_exactly_thirty_bytes";
    const std::string temporary = "." + final_name + ".Xq3vZ0";
    constexpr std::size_t piece = 64 * 1024;
    const std::size_t size = fs::file_size(disk.path()) * 3 / 4;
    const bytes data = random_bytes(62, size);
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        ASSERT_EQ(write_through(m / final_name, to_bytes("old")), 0);
        const int writer = ::open((m / final_name).c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::write(writer, "not yet stored", 14), 14);
        const int fd = ::open((m / temporary).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (std::size_t at = 0; at < size; at += piece) {
            const std::size_t part = std::min(piece, size - at);
            ASSERT_EQ(::write(fd, data.data() + at, part), static_cast<ssize_t>(part)) << "at " << at;
        }
        EXPECT_EQ(::close(fd), 0);
        ASSERT_EQ(::rename((m / temporary).c_str(), (m / final_name).c_str()), 0);
        EXPECT_EQ(::close(writer), 0);
        EXPECT_TRUE(read_binary(m / final_name) == data);
    }
    EXPECT_TRUE(extracted(disk.path(), final_name) == as_text(data));
    expect_check_clean(disk.path());
}

// Descriptors through the kernel: two of one file share what is written,
// ftruncate waits for the close where truncate on the path does not, a date
// set on a descriptor and a rename go with the open file, and an unlinked one
// is never stored.
TEST(MountOpenFiles, DescriptorsShareTheirFileThroughRenameAndUnlink)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    const bytes notes = read_binary(fixtures_dir() / "qlos-l2" / "files" / "notes_txt");
    bytes notes_written = notes;
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        const int reader = ::open((m / "readme_txt").c_str(), O_RDONLY | O_CLOEXEC);
        const int writer = ::open((m / "readme_txt").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(reader, 0);
        ASSERT_GE(writer, 0);
        ASSERT_EQ(::pwrite(writer, "QL", 2, 0), 2);
        char two[2] = {};
        EXPECT_EQ(::pread(reader, two, 2, 0), 2);
        EXPECT_EQ(std::string(two, 2), "QL");

        struct stat st {};
        ASSERT_EQ(::ftruncate(writer, 5), 0);
        ASSERT_EQ(::fstat(reader, &st), 0);
        EXPECT_EQ(st.st_size, 5);
        ASSERT_EQ(::truncate((m / "readme_txt").c_str(), 3), 0);
        ASSERT_EQ(::fstat(writer, &st), 0);
        EXPECT_EQ(st.st_size, 3);

        ASSERT_EQ(::rename((m / "readme_txt").c_str(), (m / "renamed_txt").c_str()), 0);
        ASSERT_EQ(::pwrite(writer, "XYZW", 4, 0), 4);
        const timespec times[2] = {{0, UTIME_OMIT}, {host_time, 0}};
        ASSERT_EQ(::futimens(writer, times), 0);
        EXPECT_EQ(::close(writer), 0);
        EXPECT_EQ(::close(reader), 0);
        ASSERT_EQ(::stat((m / "renamed_txt").c_str(), &st), 0);
        EXPECT_EQ(st.st_mtime, host_time);
        EXPECT_EQ(st.st_size, 4);

        // What an unlinked file is written with goes nowhere. (Its fstat comes
        // without the handle, and libfuse answers ESTALE.)
        const int unlinked = ::open((m / "notes_txt").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(unlinked, 0);
        ASSERT_EQ(::unlink((m / "notes_txt").c_str()), 0);
        EXPECT_EQ(::pwrite(unlinked, "gone", 4, 0), 4);
        bytes back(notes.size());
        EXPECT_EQ(::pread(unlinked, back.data(), back.size(), 0), static_cast<ssize_t>(notes.size()));
        std::copy_n("gone", 4, notes_written.begin());
        EXPECT_TRUE(back == notes_written);
        EXPECT_EQ(::close(unlinked), 0);
        EXPECT_FALSE(fs::exists(m / "notes_txt"));
    }
    const std::vector<std::string> names = short_listing(disk.path());
    EXPECT_EQ(std::count(names.begin(), names.end(), "readme_txt"), 0);
    EXPECT_EQ(std::count(names.begin(), names.end(), "notes_txt"), 0);
    EXPECT_EQ(extracted(disk.path(), "renamed_txt"), "XYZW");
    expect_check_clean(disk.path());
}

// An image that can be read but not written (here a file on a read-only
// mount) is mounted read-only, with a message, rather than refused.
TEST(MountWriteProtected, ImageThatCannotBeWrittenIsMountedReadOnly)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image outer(fixtures_dir() / "qlos-hd" / "sample-hd.img");
    const temp_dir host;
    const fs::path small = host / "small_img";
    const run_result formatted = run_dskport_format({"-c", "40", small.string()});
    ASSERT_EQ(formatted.code, 0) << formatted.err;
    {
        const mounted m(outer.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        ASSERT_EQ(run_tool({"cp", small.string(), m.path().string()}).code, 0);
    }
    const mounted m(outer.path(), true);
    ASSERT_TRUE(m.ok()) << m.result.err;
    const mounted inner(m / "small_img", false);
    EXPECT_EQ(inner.result.err,
              "dskport-mount: " + (m / "small_img").string() + " is write-protected; mounting it read-only\n");
    ASSERT_TRUE(inner.ok());
    EXPECT_EQ(write_through(inner / "new_txt", to_bytes("x")), EROFS);
    struct stat root {};
    ASSERT_EQ(::stat(inner.path().c_str(), &root), 0);
    EXPECT_EQ(root.st_mode, S_IFDIR | 0555);
}

// A subdirectory's block that cannot be read (Greaseweazle's fill in its
// sectors): the disk is mounted read-only, with the reason, and gives the
// tree that could be read; a name not found in that directory, which may be
// in the lost block, is EIO, never ENOENT; the files that were read read whole.
TEST(MountUnreadable, DirectoryBlockMountsReadOnlyWithTheReadableTree)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    ql_image image = ql_image::load(disk.path());
    image.fill_block_as_unread(11); // games, holding tetris, chess and arcade
    image.save(disk.path());
    const bytes before = read_binary(disk.path());
    const fs::path l2 = fixtures_dir() / "qlos-l2" / "files";
    {
        const mounted m(disk.path(), false);
        EXPECT_EQ(m.result.err, "dskport-mount: " + disk.path().string() +
                                    ": directory games: its block 0 cannot be read; mounting it read-only\n");
        ASSERT_TRUE(m.ok()) << m.result.err;
        std::vector<std::string> root;
        for (const fs::directory_entry& e : fs::directory_iterator(m.path())) root.push_back(e.path().filename());
        std::sort(root.begin(), root.end());
        EXPECT_EQ(root, (std::vector<std::string>{"docs", "games", "many", "notes_txt", "readme_txt", "tools"}));
        // A listing of the directory gives what is known, then EIO, as
        // dskport's listing gives its read error after the names.
        const folder_read games = read_folder(m / "games");
        EXPECT_EQ(games.names, std::vector<std::string>{});
        EXPECT_EQ(games.error, EIO);
        const folder_read docs = read_folder(m / "docs");
        EXPECT_EQ(docs.names, (std::vector<std::string>{"a_txt", "d_txt", "c_txt"}));
        EXPECT_EQ(docs.error, 0);
        const run_result ls = run_tool({"ls", (m / "games").string()});
        EXPECT_EQ(ls.out, "");
        EXPECT_EQ(ls.err, "ls: reading directory '" + (m / "games").string() + "': Input/output error\n");
        EXPECT_EQ(ls.code, 2);
        struct stat st {};
        for (const std::string name : {"chess_exe", "arcade", "anything"}) {
            errno = 0;
            EXPECT_EQ(::stat((m / "games" / name).c_str(), &st), -1) << name;
            EXPECT_EQ(errno, EIO) << name;
        }
        errno = 0;
        EXPECT_EQ(::stat((m / "games" / "arcade" / "scores_dat").c_str(), &st), -1);
        EXPECT_EQ(errno, EIO);
        errno = 0;
        EXPECT_EQ(::stat((m / "docs" / "b_txt").c_str(), &st), -1);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_EQ(read_binary(m / "readme_txt"), read_binary(l2 / "readme_txt"));
        EXPECT_EQ(read_binary(m / "docs" / "a_txt"), read_binary(l2 / "docs_a_txt"));
        EXPECT_EQ(read_binary(m / "many" / "f26"), read_binary(l2 / "many_f26"));
        EXPECT_EQ(write_through(m / "new_txt", to_bytes("x")), EROFS);
        EXPECT_EQ(write_through(m / "docs" / "a_txt", to_bytes("x")), EROFS);
    }
    {
        const mounted m(disk.path(), true);
        EXPECT_EQ(m.result.err, "");
        EXPECT_TRUE(m.ok());
    }
    EXPECT_EQ(read_binary(disk.path()), before);
}

// The second block of many (block 76, its slots 24 to 26) cannot be read: its
// listing gives the 23 entries of the first block, then EIO.
TEST(MountUnreadable, FolderListsWhatIsKnownThenEIO)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    ql_image image = ql_image::load(disk.path());
    image.fill_block_as_unread(76);
    image.save(disk.path());
    const mounted m(disk.path(), true);
    ASSERT_TRUE(m.ok()) << m.result.err;
    std::vector<std::string> known;
    for (int i = 1; i <= 23; ++i) known.push_back((i < 10 ? "f0" : "f") + std::to_string(i));
    for (int pass = 0; pass < 2; ++pass) { // the second from what the kernel kept
        const folder_read many = read_folder(m / "many");
        EXPECT_EQ(many.names, known);
        EXPECT_EQ(many.error, EIO);
    }
    const folder_read root = read_folder(m.path());
    EXPECT_EQ(root.names.size(), 6U);
    EXPECT_EQ(root.error, 0);
}

// One sector of a directory block, its others read: sector 1 of many's block
// 0 (disk block 52, its slots 8 to 15), or of the root's second block on the
// disk that a QL wrote (disk block 2, slots 32 to 39). The disk is mounted
// read-only with the sector named; the folder lists the entries of the other
// sectors, in slot order, then EIO; a name of the lost sector is EIO.
TEST(MountUnreadable, SectorOfAFolderListsTheOtherSectorsThenEIO)
{
    SKIP_WITHOUT_FUSE();
    {
        const scratch_image disk;
        ql_image image = ql_image::load(disk.path());
        image.fill_sector_as_unread(52, 1);
        image.save(disk.path());
        const mounted m(disk.path(), false);
        EXPECT_EQ(m.result.err,
                  "dskport-mount: " + disk.path().string() +
                      ": directory many: sector 1 of its block 0 cannot be read; mounting it read-only\n");
        ASSERT_TRUE(m.ok()) << m.result.err;
        std::vector<std::string> known;
        for (int i = 1; i <= 26; ++i)
            if (i < 8 || i > 15) known.push_back((i < 10 ? "f0" : "f") + std::to_string(i));
        const folder_read many = read_folder(m / "many");
        EXPECT_EQ(many.names, known);
        EXPECT_EQ(many.error, EIO);
        struct stat st {};
        errno = 0;
        EXPECT_EQ(::stat((m / "many" / "f08").c_str(), &st), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(read_binary(m / "many" / "f16"), read_binary(fixtures_dir() / "qlos-l2" / "files" / "many_f16"));
        EXPECT_EQ(read_folder(m.path()).error, 0);
    }
    {
        const scratch_image disk(fixtures_dir() / "qlos" / "sample.img");
        ql_image image = ql_image::load(disk.path());
        image.fill_sector_as_unread(2, 1);
        image.save(disk.path());
        const mounted m(disk.path(), true);
        EXPECT_EQ(m.result.err, "");
        ASSERT_TRUE(m.ok()) << m.result.err;
        std::vector<std::string> known;
        for (int n = 1; n <= 45; ++n) {
            const file_entry e = image.dir_entry(n);
            if (!e.name.empty() && e.length != 0 && (n < 32 || n > 39)) known.push_back(e.name);
        }
        const folder_read root = read_folder(m.path());
        EXPECT_EQ(root.names, known);
        EXPECT_EQ(root.error, EIO);
        struct stat st {};
        errno = 0;
        EXPECT_EQ(::stat((m / "n19_txt").c_str(), &st), -1);
        EXPECT_EQ(errno, EIO);
        EXPECT_EQ(read_binary(m / "n18_txt"), read_binary(fixtures_dir() / "qlos" / "files" / "n18_txt"));
    }
}

// One image, one writer: a second mount fails at once, with the reason; two
// read-only mounts share it. A disk with problems is mounted only read-only.
TEST(MountLock, SecondMountFailsCleanlyAndProblemsKeepItReadOnly)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    const std::string in_use =
        "dskport-mount: " + disk.path().string() + " is in use by another program (mounted already?)\n";
    {
        const mounted first(disk.path(), false);
        ASSERT_TRUE(first.ok()) << first.result.err;
        for (const bool read_only : {false, true}) {
            const auto start = std::chrono::steady_clock::now();
            const mounted second(disk.path(), read_only);
            EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
            EXPECT_EQ(second.result.err, in_use);
            EXPECT_EQ(second.result.code, 1);
            EXPECT_FALSE(is_fuse_mount(second.path()));
        }
    }
    {
        const mounted first(disk.path(), true), second(disk.path(), true);
        EXPECT_TRUE(first.ok()) << first.result.err;
        EXPECT_TRUE(second.ok()) << second.result.err;
    }
    ql_image image = ql_image::load(disk.path());
    image.set_word(0x14, static_cast<std::uint16_t>(image.word(0x14) + 3)); // the free count
    image.save(disk.path());
    const run_result problems = run_dskport_check({disk.path().string()});
    ASSERT_EQ(problems.code, 4);
    {
        const mounted refused(disk.path(), false);
        EXPECT_EQ(refused.result.err, problems.out + "dskport-mount: " + disk.path().string() +
                                          " has problems; run dskport-check -f first, or mount it with -r\n");
        EXPECT_EQ(refused.result.code, 1);
        EXPECT_FALSE(is_fuse_mount(refused.path()));
    }
    const mounted read_only(disk.path(), true);
    EXPECT_TRUE(read_only.ok()) << read_only.result.err;
}

// Logical sectors 0 and 1 swapped in the table, the header where it was:
// block 0 read through the table would begin with the map's second sector. A
// mount that would write finds the table as the check does; a read-only one,
// which reads through it, names the table as what it cannot read the map
// through. Neither needs FUSE.
TEST(MountSectorTable, ADamagedTableIsNamedBeforeTheMapIsReadThroughIt)
{
    if (mount_binary.empty()) GTEST_SKIP() << "dskport-mount was not built (libfuse3 not found by pkg-config)";
    const scratch_image disk(fixtures_dir() / "qlos" / "sample.img");
    bytes raw = read_binary(disk.path());
    std::swap(raw[0x28], raw[0x29]);
    write_file(disk.path(), raw);
    const std::string fault =
        "the sector table is damaged: entry 0 (0x03) names sector 3 of side 0, not sector 0 of side 0, which holds "
        "the header\n";
    const std::string image = disk.path().string();
    const std::string mountpoint = disk.dir().path().string();
    EXPECT_RUN(run_mount({image, mountpoint}), "",
               fault + "dskport-mount: " + image + " has problems; run dskport-check -f first, or mount it with -r\n",
               1);
    EXPECT_RUN(run_mount({"-r", image, mountpoint}), "",
               "Unsupported disk geometry: " + fault + "dskport-mount: cannot read " + image + " as a QL disk\n", 1);
    EXPECT_TRUE(read_binary(disk.path()) == raw);
}

// The disk that SMSQ/E wrote, with what a QL can leave behind: number 18,
// whose entry it deleted, owning a block still.
ql_image with_leftover()
{
    ql_image image = ql_image::load(fixtures_dir() / "qlos" / "sample.img");
    const int block = lowest_free_from_1(image);
    image.write_block(block, random_bytes(18, image.geom().block_bytes()));
    image.set_map_entry(block, 18, 0);
    image.recount_free();
    return image;
}

// Such a leftover keeps the mount writable, as dskport -w writes such a disk:
// a file written through either takes a slot whose number owns nothing, and
// the leftover is left as it was, for dskport-check -f to keep. A disk with
// more wrong than that is still refused.
TEST(MountLeftover, NumberWithoutAnEntryLeavesTheDiskWritableAndIsNotReused)
{
    SKIP_WITHOUT_FUSE();
    const std::string leftover = "file 18 has no entry but owns block 0\n";
    const bytes data = random_bytes(61, 2000);
    const write_disk by_dskport(with_leftover()), by_mount(with_leftover());
    by_dskport.host_file("new_txt", data);
    const run_result imported = by_dskport.run({"a:", "-w", "new_txt"});
    ASSERT_EQ(imported.code, 0) << imported.out << imported.err;
    {
        const mounted m(by_mount.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        EXPECT_EQ(m.result.err, "");
        EXPECT_EQ(write_through(m / "new_txt", data), 0);
    }
    for (const write_disk* disk : {&by_dskport, &by_mount}) {
        EXPECT_RUN(run_dskport_check({disk->path().string()}), leftover, "", 4);
        EXPECT_TRUE(extracted(disk->path(), "new_txt") == as_text(data));
        const run_result healed = run_dskport_check({"-f", disk->path().string()});
        EXPECT_EQ(healed.code, 1) << healed.out << healed.err;
        expect_check_clean(disk->path());
        EXPECT_TRUE(extracted(disk->path(), "new_txt") == as_text(data));
    }

    ql_image worse = with_leftover();
    worse.set_word(0x14, static_cast<std::uint16_t>(worse.word(0x14) + 3)); // the free count
    const write_disk damaged(worse);
    const run_result problems = run_dskport_check({damaged.path().string()});
    ASSERT_EQ(problems.out.substr(0, leftover.size()), leftover);
    ASSERT_GT(problems.out.size(), leftover.size());
    const mounted refused(damaged.path(), false);
    EXPECT_EQ(refused.result.err, problems.out + "dskport-mount: " + damaged.path().string() +
                                      " has problems; run dskport-check -f first, or mount it with -r\n");
    EXPECT_EQ(refused.result.code, 1);
    EXPECT_FALSE(is_fuse_mount(refused.path()));
}

// dskport-mount -f as a child of the test, so that the test can kill it.
class foreground_server {
public:
    explicit foreground_server(const fs::path& image)
    {
        const fs::path log_path = log_dir_ / "log";
        pid_ = ::fork();
        if (pid_ == 0) {
            const int out = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(out, STDOUT_FILENO);
            ::dup2(out, STDERR_FILENO);
            ::execl(mount_binary.c_str(), "dskport-mount", "-f", image.c_str(), dir_.path().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        for (auto deadline = std::chrono::steady_clock::now() + 10s;
             pid_ > 0 && !is_fuse_mount(dir_.path()) && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(5ms);
    }
    ~foreground_server()
    {
        kill();
        unmount(dir_.path());
    }
    foreground_server(const foreground_server&) = delete;
    foreground_server& operator=(const foreground_server&) = delete;

    bool ok() const { return pid_ > 0 && is_fuse_mount(dir_.path()); }
    std::string log() const { return read_file(log_dir_ / "log"); }
    fs::path operator/(const fs::path& name) const { return dir_.path() / name; }
    // SIGKILL, and the mount taken down after it.
    void kill()
    {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        unmount(dir_.path());
    }

private:
    temp_dir log_dir_;
    temp_dir dir_;
    pid_t pid_ = -1;
};

// The server killed while a file is open for writing: dskport-check -f heals
// the disk, and every file closed before the kill is there whole.
TEST(MountKill, FilesClosedBeforeAKillAreIntact)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    std::map<std::string, bytes> closed;
    {
        foreground_server server(disk.path());
        ASSERT_TRUE(server.ok()) << server.log();
        for (std::uint32_t n = 0; n < 8; ++n) {
            const std::string name = "copy" + std::to_string(n) + "_bin";
            closed[name] = random_bytes(20 + n, 1000 + 4000 * n);
            EXPECT_EQ(write_through(server / name, closed[name]), 0) << name;
        }
        const int open_fd = ::open((server / "unfinished_bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        const bytes partial = random_bytes(99, 9000);
        EXPECT_EQ(::write(open_fd, partial.data(), partial.size()), static_cast<ssize_t>(partial.size()));
        server.kill();
        ::close(open_fd);
    }
    const run_result healed = run_dskport_check({"-f", disk.path().string()});
    EXPECT_LE(healed.code, 1) << healed.out << healed.err;
    expect_check_clean(disk.path());
    for (const auto& [name, data] : closed) EXPECT_TRUE(extracted(disk.path(), name) == as_text(data)) << name;
}

// A cp of several files killed in its middle: each file on the disk is whole,
// or empty where cp had made it and not yet closed it.
TEST(MountKill, KilledDuringACpLeavesEachFileWholeOrEmpty)
{
    SKIP_WITHOUT_FUSE();
    const scratch_image disk;
    const temp_dir host;
    std::vector<std::string> argv{"cp"};
    std::map<std::string, bytes> sources;
    for (std::uint32_t n = 0; n < 12; ++n) {
        const std::string name = "file" + std::to_string(n + 10) + "_bin";
        sources[name] = random_bytes(50 + n, 30000);
        write_file(host / name, sources[name]);
        argv.push_back((host / name).string());
    }
    {
        foreground_server server(disk.path());
        ASSERT_TRUE(server.ok()) << server.log();
        argv.push_back((server / "").string());
        const pid_t cp = ::fork();
        ASSERT_GE(cp, 0);
        if (cp == 0) {
            const std::string program = tool_path("cp");
            std::vector<char*> args;
            for (std::string& a : argv) args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(program.c_str(), args.data());
            ::_exit(127);
        }
        // Killed once cp has made a few of its files.
        for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
            std::error_code ignored;
            if (fs::exists(server / "file13_bin", ignored)) break;
            std::this_thread::sleep_for(1ms);
        }
        server.kill();
        int status = 0;
        ::waitpid(cp, &status, 0);
    }
    const run_result healed = run_dskport_check({"-f", disk.path().string()});
    EXPECT_LE(healed.code, 1) << healed.out << healed.err;
    expect_check_clean(disk.path());
    int whole = 0;
    for (const std::string& name : short_listing(disk.path())) {
        const auto source = sources.find(name);
        if (source == sources.end()) continue;
        const std::string data = extracted(disk.path(), name);
        EXPECT_TRUE(data.empty() || data == as_text(source->second)) << name << " holds " << data.size() << " bytes";
        whole += data.empty() ? 0 : 1;
    }
    EXPECT_GE(whole, 1) << "the kill came before cp had closed a file";
}

fs::path readback_script()
{
    return fixtures_dir().parent_path().parent_path().parent_path() / "shared" / "qlemu" / "readback.sh";
}

// SMSQ/E reads back what a session through the mount wrote, with types and
// dataspaces; skips where the emulator is absent.
TEST(MountReadBack, SmsqeReadsEveryFileWrittenThroughTheMount)
{
    SKIP_WITHOUT_FUSE();
    if (!fs::exists(readback_script()))
        GTEST_SKIP() << readback_script().string() << " is not there (no shared/ beside the repository)";
    if (!on_path("java") || !on_path("Xvfb")) GTEST_SKIP() << "the QL emulator needs java and Xvfb";
    const scratch_image disk(fixtures_dir() / "qlos" / "blank.img");
    struct written {
        std::string path, name;
        bytes data;
        int type;
        std::uint32_t dataspace;
    };
    const std::vector<written> files = {
        {"plain_txt", "plain_txt", random_bytes(30, 4000), 0, 0},
        {"prog_exe", "prog_exe", random_bytes(31, 2500), 1, 8192},
        {"sub/inner_dat", "sub_inner_dat", random_bytes(32, 700), 0, 0},
        {"sub/tool_exe", "sub_tool_exe", random_bytes(33, 1200), 1, 4096},
    };
    {
        const mounted m(disk.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        ASSERT_EQ(::mkdir((m / "sub").c_str(), 0755), 0);
        for (const written& f : files) {
            ASSERT_EQ(write_through(m / f.path, f.data), 0) << f.path;
            if (f.type == 0) continue;
            EXPECT_EQ(errno_of_set_attribute(m / f.path, "user.ql.type", std::to_string(f.type)), 0);
            EXPECT_EQ(errno_of_set_attribute(m / f.path, "user.ql.dataspace", std::to_string(f.dataspace)), 0);
        }
    }
    const temp_dir out;
    const run_result r =
        run_process({"/bin/bash", readback_script().string(), disk.path().string(), (out / "rb").string()},
                    child_environment({{"WORK", (out / "work").string()}}),
                    process_options{.program = "", .cwd = {}, .timeout = 240s});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string status = read_file(out / "rb" / "status.txt");
    for (const written& f : files) {
        const std::string line = "OK " + std::to_string(f.data.size()) + " " + std::to_string(f.type) + " " +
                                 std::to_string(f.dataspace) + " " + f.name + "\n";
        EXPECT_NE(status.find(line), std::string::npos) << "no line " << line << "in\n" << status;
        EXPECT_TRUE(read_binary(out / "rb" / "files" / f.name) == f.data) << f.name;
    }
}

} // namespace
} // namespace qltest
