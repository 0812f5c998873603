// The FUSE side of the mount's end-to-end tests: the built dskport-mount run
// on an image, the mount table watched, the mount taken down.

#include "e2e/fuse_mount.hpp"

#include "fixtures/sha256.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

#ifndef DSKPORT_MOUNT_BINARY
#error "DSKPORT_MOUNT_BINARY must name the dskport-mount program (empty when it is not built)"
#endif

namespace qltest {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string mount_binary = DSKPORT_MOUNT_BINARY;

namespace {

constexpr long fuse_super_magic = 0x65735546;

std::vector<std::string> mount_environment() { return child_environment({{"TZ", "UTC"}}); }

} // namespace

bool on_path(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string tool_path(const std::string& name)
{
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path == nullptr ? "/usr/bin:/bin" : path);
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return (fs::path(dir) / name).string();
    return name;
}

run_result run_tool(const std::vector<std::string>& argv)
{
    return run_process(argv, mount_environment(),
                       process_options{.program = tool_path(argv.front()), .cwd = {}, .timeout = 30s});
}

run_result run_mount(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"dskport-mount"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv, mount_environment(), process_options{.program = mount_binary, .cwd = {}, .timeout = 30s});
}

bool is_fuse_mount(const fs::path& dir)
{
    struct statfs st {};
    return ::statfs(dir.c_str(), &st) == 0 && st.f_type == fuse_super_magic;
}

bool in_mount_table(const fs::path& dir)
{
    std::ifstream mounts("/proc/self/mounts"); // its size says 0: read to its end
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string device, where;
        fields >> device >> where;
        if (where == dir.string()) return true;
    }
    return false;
}

bool image_released(const fs::path& image)
{
    const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return true;
    bool free = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < deadline;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            free = true;
            break;
        }
        std::this_thread::sleep_for(5ms);
    }
    ::close(fd);
    return free;
}

void unmount(const fs::path& dir)
{
    for (int attempt = 0; attempt < 20 && in_mount_table(dir); ++attempt) {
        if (run_tool({"fusermount3", "-u", dir.string()}).code == 0) return;
        std::this_thread::sleep_for(50ms);
    }
    if (in_mount_table(dir)) run_tool({"fusermount3", "-uz", dir.string()});
}

std::string why_no_fuse()
{
    static const std::string why = []() -> std::string {
        if (testing_windows_binary()) return "dskport-mount is a Linux program";
        if (mount_binary.empty()) return "dskport-mount was not built (libfuse3 not found by pkg-config)";
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0) return std::string("/dev/fuse cannot be opened: ") + std::strerror(errno);
        ::close(fd);
        if (!on_path("fusermount3")) return "fusermount3 is not installed (Debian's fuse3)";
        const mounted probe(fixtures_dir() / "qlos" / "sample.img", true);
        if (!probe.ok()) return "a trial mount failed: " + probe.result.err;
        return {};
    }();
    return why;
}

std::optional<std::string> attribute(const fs::path& path, const std::string& name)
{
    std::string value(64, '\0');
    const ssize_t got = ::getxattr(path.c_str(), name.c_str(), value.data(), value.size());
    if (got < 0) return std::nullopt;
    value.resize(static_cast<std::size_t>(got));
    return value;
}

int errno_of_set_attribute(const fs::path& path, const std::string& name, const std::string& value)
{
    return ::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0 ? 0 : errno;
}

std::vector<std::string> attribute_names(const fs::path& path)
{
    std::string list(256, '\0');
    const ssize_t got = ::listxattr(path.c_str(), list.data(), list.size());
    std::vector<std::string> names;
    if (got < 0) return {"listxattr failed: " + std::string(std::strerror(errno))};
    for (std::size_t at = 0; at < static_cast<std::size_t>(got);) {
        names.emplace_back(list.c_str() + at);
        at += names.back().size() + 1;
    }
    return names;
}

const std::vector<std::string> ql_attributes = {"user.ql.type", "user.ql.dataspace", "user.ql.header"};

tree tree_of(const fs::path& root)
{
    tree found;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        const std::string relative = fs::relative(e.path(), root).string();
        if (e.is_directory())
            found[relative + "/"] = {};
        else
            found[relative] = {e.file_size(), sha256_hex(read_binary(e.path()))};
    }
    return found;
}

int write_through(const fs::path& path, const bytes& data, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) return errno;
    int error = 0;
    for (std::size_t at = 0; at < data.size() && error == 0;) {
        const ssize_t put = ::write(fd, data.data() + at, data.size() - at);
        if (put < 0)
            error = errno;
        else
            at += static_cast<std::size_t>(put);
    }
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

} // namespace qltest
