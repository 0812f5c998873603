#pragma once
// The FUSE side of the mount's end-to-end tests: the built dskport-mount run
// on an image, a mount taken down whatever the test does, why none can be
// made here, and what the folder holds (its tree, a file's attributes).
// Skips, saying why, where FUSE cannot be used (no /dev/fuse, no
// fusermount3, no libfuse3 at build time).

#include "e2e/process.hpp"
#include "e2e/write_disk.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qltest {

// The built program, empty when it was not built.
extern const std::string mount_binary;

bool on_path(const std::string& program);
// The program of that name on PATH (run_process executes a path).
std::string tool_path(const std::string& name);
run_result run_tool(const std::vector<std::string>& argv);
run_result run_mount(const std::vector<std::string>& args);

bool is_fuse_mount(const std::filesystem::path& dir);
// Mounted, served or not: a mount whose server was killed answers no call, but
// is still in the mount table until it is unmounted.
bool in_mount_table(const std::filesystem::path& dir);
// Waits until no process holds a lock on the image: the mount's server has
// ended and let go of it.
bool image_released(const std::filesystem::path& image);
// Unmounts, lazily when a plain unmount is refused: no test leaves a mount behind.
void unmount(const std::filesystem::path& dir);

// A mount of an image on a fresh folder, taken down when it goes away.
class mounted {
public:
    mounted(const std::filesystem::path& image, bool read_only, const std::vector<std::string>& more = {})
        : image_(image), read_only_(read_only)
    {
        std::vector<std::string> args = more;
        if (read_only) args.push_back("-r");
        args.push_back(image.string());
        args.push_back(dir_.path().string());
        result = run_mount(args);
    }
    ~mounted() { take_down(); }
    mounted(const mounted&) = delete;
    mounted& operator=(const mounted&) = delete;

    bool ok() const { return result.code == 0 && is_fuse_mount(dir_.path()); }
    const std::filesystem::path& path() const { return dir_.path(); }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return dir_.path() / name; }
    // Unmounts, and after a writable mount waits until its server has let go
    // of the image (a read-only one's shared lock hinders no reader).
    void take_down()
    {
        if (down_) return;
        down_ = true;
        unmount(dir_.path());
        if (result.code == 0 && !read_only_) image_released(image_);
    }

    run_result result;

private:
    std::filesystem::path image_;
    bool read_only_;
    temp_dir dir_;
    bool down_ = false;
};

// Why no test here can mount, or nothing: found once, by a read-only mount of
// the QL-written fixture.
std::string why_no_fuse();

#define SKIP_WITHOUT_FUSE()                                                                                            \
    do {                                                                                                               \
        if (const std::string why = why_no_fuse(); !why.empty()) GTEST_SKIP() << why;                                  \
    } while (false)

std::optional<std::string> attribute(const std::filesystem::path& path, const std::string& name);
int errno_of_set_attribute(const std::filesystem::path& path, const std::string& name, const std::string& value);
std::vector<std::string> attribute_names(const std::filesystem::path& path);
extern const std::vector<std::string> ql_attributes;

// What the tree of a mount holds: every path from its root, a folder's ending in '/'.
struct tree_item {
    std::uintmax_t size = 0;
    std::string sha256; // empty for a folder
    bool operator==(const tree_item&) const = default;
};
using tree = std::map<std::string, tree_item>;
tree tree_of(const std::filesystem::path& root);

// Writes a file through the mount and closes it: 0, or the errno of the first
// call that failed (close reports the store).
int write_through(const std::filesystem::path& path, const bytes& data, int flags = O_WRONLY | O_CREAT | O_TRUNC);

} // namespace qltest
