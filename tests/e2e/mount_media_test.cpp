// dskport-mount on the media beside the floppy: copies of the QXL.WIN
// containers that SMSQ/E wrote and of real microdrive cartridges, mounted
// through the kernel and read with the host's own calls, against their
// manifests and against what dskport itself gives of the same image.

#include "e2e/fuse_mount.hpp"
#include "e2e/process.hpp"
#include "fixtures/json.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "qxlwin/qxlwin_fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;

// A file of the medium as its manifest gives it, where the mount shows it.
struct expected_file {
    std::string whole_name; // as stored, from the root
    std::string path;       // in the mount
    int type = 0;
    std::uint32_t dataspace = 0;
};

struct expected_medium {
    std::string label;     // for the test's name
    std::string file_name; // of the scratch copy
    std::vector<std::uint8_t> image;
    tree folders_and_files;
    std::vector<expected_file> files;
    std::string medium_name; // in the message of a mount asked to write
};

// A QL name as the mount spells it: '/', NUL and '%' as %XX.
std::string host_name(const std::string& ql_name)
{
    std::string host;
    for (const char c : ql_name) {
        if (c == '/' || c == '\0' || c == '%') {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", static_cast<unsigned>(static_cast<unsigned char>(c)));
            host += escaped;
        } else {
            host += c;
        }
    }
    return host;
}

// A container's tree: each directory a folder inside the longest other
// directory whose name and '_' begin its own, each file in its directory's
// folder under its name less the directory's and '_'.
expected_medium container(const std::string& fixture)
{
    const win_fixture& f = load_win_fixture(fixture);
    expected_medium m{.label = fixture,
                      .file_name = fixture + ".win",
                      .image = f.image,
                      .folders_and_files = {},
                      .files = {},
                      .medium_name = "QXL.WIN container"};
    std::vector<std::string> directories;
    for (const json_value& d : f.manifest["dirs"].array())
        if (!d["name"].text().empty()) directories.push_back(d["name"].text());
    std::map<std::string, std::string> folder{{"", ""}}; // a directory's whole name to its folder's path and '/'
    const auto parent_of = [&](const std::string& name) {
        std::string parent;
        for (const std::string& d : directories)
            if (d != name && name.starts_with(d + "_") && d.size() > parent.size()) parent = d;
        return parent;
    };
    // A parent's name is shorter than its child's: shortest first.
    std::sort(directories.begin(), directories.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    for (const std::string& d : directories) {
        const std::string parent = parent_of(d);
        const std::string own = parent.empty() ? d : d.substr(parent.size() + 1);
        folder[d] = folder.at(parent) + host_name(own) + "/";
        m.folders_and_files[folder[d]] = {};
    }
    for (const manifest_file& file : f.files) {
        const std::string own = file.dir.empty() ? file.name : file.name.substr(file.dir.size() + 1);
        const std::string path = folder.at(file.dir) + host_name(own);
        m.folders_and_files[path] = {file.length, file.sha256};
        m.files.push_back({file.name, path, file.type, file.dataspace});
    }
    return m;
}

// A cartridge's directory is its root alone.
expected_medium cartridge(const std::string& fixture)
{
    const fs::path at = fixtures_dir() / "mdv" / fixture;
    expected_medium m{.label = fixture.substr(0, fixture.find('.')),
                      .file_name = "cart.mdv",
                      .image = read_binary(at),
                      .folders_and_files = {},
                      .files = {},
                      .medium_name = "microdrive cartridge"};
    const json_value manifest = parse_json(read_file(at.string() + ".json"));
    for (const json_value& f : manifest["files"].array()) {
        const std::string name = f["name"].text();
        m.folders_and_files[host_name(name)] = {static_cast<std::uintmax_t>(f["extracted_bytes"].integer()),
                                                f["sha256"].text()};
        m.files.push_back({name, host_name(name), static_cast<int>(f["type"].integer()),
                           static_cast<std::uint32_t>(f["dataspace"].integer())});
    }
    return m;
}

std::vector<expected_medium> every_medium()
{
    std::vector<expected_medium> media{container("small"), container("tree")};
    for (const char* c : {"chess.mdv", "games_cartridge.mdv", "m68k24.mdv", "qldrive.mdv", "rockfall.mdv",
                          "space_invaders_pd_.mdv", "carttest2.mdv", "fmt.mdv"})
        media.push_back(cartridge(c));
    return media;
}

// A scratch copy of the medium's image.
class scratch_medium {
public:
    explicit scratch_medium(const expected_medium& m) : path_(dir_ / m.file_name) { write_file(path_, m.image); }
    const fs::path& path() const { return path_; }

private:
    temp_dir dir_;
    fs::path path_;
};

// "F/G sectors.", the second line of dskport's listing of the image.
std::pair<std::uint64_t, std::uint64_t> listed_sectors(const fs::path& image)
{
    const run_result r = run_dskport({"a:", "-d"}, {{"DSKPORT_A", image.string()}});
    EXPECT_EQ(r.code, 0) << r.err;
    const std::size_t line = r.out.find('\n') + 1;
    unsigned long long free = 0;
    unsigned long long good = 0;
    EXPECT_EQ(std::sscanf(r.out.c_str() + line, "%llu/%llu sectors.", &free, &good), 2) << r.out;
    return {free, good};
}

int errno_of(int result) { return result == 0 ? 0 : errno; }

class MountMedium : public ::testing::TestWithParam<std::size_t> {
protected:
    static const std::vector<expected_medium>& media()
    {
        static const std::vector<expected_medium> all = every_medium();
        return all;
    }
    static const expected_medium& medium() { return media().at(GetParam()); }
};

// Every folder and file where its manifest puts it, by size and sha256; each
// file its own inode, its type and dataspace as attributes, and its header
// bytes those that dskport -x puts in an emulator header (a cartridge's from
// block 0); statfs as dskport's listing counts; every change refused, the
// image untouched.
TEST_P(MountMedium, ReadOnlyAsItsManifestSays)
{
    SKIP_WITHOUT_FUSE();
    const expected_medium& e = medium();
    const scratch_medium image(e);
    {
        const mounted m(image.path(), true);
        ASSERT_TRUE(m.ok()) << m.result.err;
        EXPECT_EQ(m.result.out, "");
        EXPECT_EQ(m.result.err, "");
        EXPECT_EQ(tree_of(m.path()), e.folders_and_files);

        std::set<ino_t> inodes;
        for (const expected_file& f : e.files) {
            SCOPED_TRACE(f.path);
            struct stat st {};
            ASSERT_EQ(::stat((m / f.path).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode, S_IFREG | 0444);
            EXPECT_TRUE(inodes.insert(st.st_ino).second) << "shares inode " << st.st_ino;
            EXPECT_EQ(attribute(m / f.path, "user.ql.type"), std::to_string(f.type));
            EXPECT_EQ(attribute(m / f.path, "user.ql.dataspace"), std::to_string(f.dataspace));
            const bool plain = f.type == 0 && f.dataspace == 0;
            EXPECT_EQ(attribute_names(m / f.path), plain ? std::vector<std::string>{} : ql_attributes);
            if (plain) continue;
            const run_result x = run_dskport({"a:", "-x", f.whole_name}, {{"DSKPORT_A", image.path().string()}});
            ASSERT_EQ(x.code, 0) << x.err;
            EXPECT_EQ(attribute(m / f.path, "user.ql.header"), x.out.substr(20, 10));
        }

        struct stat root {};
        ASSERT_EQ(::stat(m.path().c_str(), &root), 0);
        EXPECT_EQ(root.st_mode, S_IFDIR | 0555);

        const auto [free, good] = listed_sectors(image.path());
        struct statvfs room {};
        ASSERT_EQ(::statvfs(m.path().c_str(), &room), 0);
        EXPECT_EQ(std::uint64_t{room.f_bfree} * room.f_frsize, free * 512);
        EXPECT_EQ(std::uint64_t{room.f_blocks} * room.f_frsize, good * 512);
        EXPECT_EQ(room.f_namemax, 36U);

        const fs::path some = m / e.files.front().path;
        EXPECT_EQ(write_through(m / "new_txt", to_bytes("x")), EROFS);
        EXPECT_EQ(write_through(some, to_bytes("x")), EROFS);
        EXPECT_EQ(errno_of(::truncate(some.c_str(), 0)), EROFS);
        EXPECT_EQ(errno_of(::unlink(some.c_str())), EROFS);
        EXPECT_EQ(errno_of(::rename(some.c_str(), (m / "moved").c_str())), EROFS);
        EXPECT_EQ(errno_of(::mkdir((m / "new").c_str(), 0755)), EROFS);
        EXPECT_EQ(errno_of_set_attribute(some, "user.ql.type", "1"), EROFS);
    }
    EXPECT_TRUE(read_binary(image.path()) == e.image);
}

// Asked to write, it says why it cannot and serves the medium read-only,
// holding it as a read-only mount does.
TEST_P(MountMedium, AskedToWriteMountsReadOnlyAndSaysSo)
{
    SKIP_WITHOUT_FUSE();
    const expected_medium& e = medium();
    const scratch_medium image(e);
    {
        const mounted m(image.path(), false);
        ASSERT_TRUE(m.ok()) << m.result.err;
        EXPECT_EQ(m.result.out, "");
        EXPECT_EQ(m.result.err, "dskport-mount: " + image.path().string() + " is a " + e.medium_name +
                                    ", which the mount does not write yet; mounting it read-only\n");
        EXPECT_EQ(tree_of(m.path()), e.folders_and_files);
        EXPECT_EQ(write_through(m / "new_txt", to_bytes("x")), EROFS);
        EXPECT_EQ(errno_of(::unlink((m / e.files.front().path).c_str())), EROFS);
        // Held as a read-only mount holds it: dskport reads it meanwhile.
        const run_result listed = run_dskport({"a:", "-s"}, {{"DSKPORT_A", image.path().string()}});
        EXPECT_EQ(listed.err, "");
        EXPECT_EQ(listed.code, 0);
    }
    EXPECT_TRUE(read_binary(image.path()) == e.image);
}

INSTANTIATE_TEST_SUITE_P(Media, MountMedium, ::testing::Range<std::size_t>(0, 10),
                         [](const ::testing::TestParamInfo<std::size_t>& p) {
                             static const std::vector<expected_medium> all = every_medium();
                             return all.at(p.param).label;
                         });

// A medium that cannot be read is not mounted: what its opening said, then
// the mount's own line.
TEST(MountMediumRefused, UnreadableMediaAreNamedWithTheirMessages)
{
    if (mount_binary.empty()) GTEST_SKIP() << "dskport-mount was not built (libfuse3 not found by pkg-config)";
    const temp_dir dir;
    struct refusal_case {
        std::string file;
        std::vector<std::uint8_t> image;
        std::string said;
    };
    for (const refusal_case& c : {
             refusal_case{"blank.mdv", std::vector<std::uint8_t>(174930, 0),
                          "Not a QL cartridge: it has no sector 0\n"},
         }) {
        SCOPED_TRACE(c.file);
        write_file(dir / c.file, c.image);
        const run_result r = run_mount({(dir / c.file).string(), dir.path().string()});
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.said + "dskport-mount: cannot read " + (dir / c.file).string() + " as a QL disk\n");
        EXPECT_EQ(r.code, 1);
        EXPECT_FALSE(is_fuse_mount(dir.path()));
    }
}

} // namespace
} // namespace qltest
