#include "fileops/whole_file.hpp"

#include "console/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#ifdef _WIN32
#include "drive/windows_api.hpp"
#include <io.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace dskport {
namespace {

[[noreturn]] void cannot(const char* program, const char* what, const std::string& path, int error)
{
    fail(failure_kind::host_path_unusable, "%s: cannot %s %s: %s\n", program, what, path.c_str(), std::strerror(error));
}

// Writes `bytes` to the file `fresh`, made or emptied; the error number of a
// failure, or 0. `opened` says whether the file was opened: only then is a
// file of that name the write's own, to be taken away after a failure (a
// folder of that name, say, is not).
#ifdef _WIN32

int write_fresh(const std::string& fresh, std::string_view bytes, bool flushed, bool& opened)
{
    std::FILE* out = std::fopen(fresh.c_str(), "wb");
    opened = out != nullptr;
    if (out == nullptr) return errno;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fflush(out) == 0 &&
                         (!flushed || _commit(_fileno(out)) == 0);
    const int error = errno;
    if (std::fclose(out) != 0) return errno;
    return written ? 0 : error;
}

int rename_over(const std::string& from, const std::string& to)
{
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0) return 0;
    const DWORD error = GetLastError();
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION ? EACCES : EIO;
}

// MOVEFILE_WRITE_THROUGH returned once the new name was on the medium.
int push_folder_of(const std::string&) { return 0; }

#else

int write_fresh(const std::string& fresh, std::string_view bytes, bool flushed, bool& opened)
{
    const int fd = ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    opened = fd >= 0;
    if (fd < 0) return errno;
    int error = 0;
    while (!bytes.empty() && error == 0) {
        const ssize_t done = ::write(fd, bytes.data(), bytes.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0)
            error = done < 0 ? errno : EIO;
        else
            bytes.remove_prefix(static_cast<std::size_t>(done));
    }
    if (error == 0 && flushed && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && error == 0) error = errno;
    return error;
}

int rename_over(const std::string& from, const std::string& to)
{
    return std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// The folder that holds `path`, pushed to its medium, so that a rename in it
// outlasts a crash of the host. A file system that cannot push a folder
// (EINVAL) keeps its names as it keeps its data.
int push_folder_of(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
    ::close(fd);
    return error;
}

#endif

} // namespace

std::string fresh_path_of(const std::string& path) { return path + ".new"; }

void write_whole_file(const std::string& path, std::string_view bytes, bool flushed, const char* program)
{
    const std::string fresh = fresh_path_of(path);
    // A failure names the file asked for, whose folder or medium is at fault,
    // and leaves no part of it beside it; but where something of the fresh
    // file's name stands in the way (a folder, a file that cannot be
    // written), it is what the failure names.
    bool opened = false;
    if (const int error = write_fresh(fresh, bytes, flushed, opened); error != 0) {
        if (opened) std::remove(fresh.c_str());
        std::error_code ec;
        const bool in_the_way = !opened && std::filesystem::exists(std::filesystem::symlink_status(fresh, ec));
        cannot(program, "write", in_the_way ? fresh : path, error);
    }
    if (const int error = rename_over(fresh, path); error != 0) {
        std::remove(fresh.c_str());
        cannot(program, "replace", path, error);
    }
    if (!flushed) return;
    if (const int error = push_folder_of(path); error != 0) cannot(program, "replace", path, error);
}

bool same_file(const std::string& a, const std::string& b)
{
    std::error_code ec;
    if (std::filesystem::equivalent(a, b, ec) && !ec) return true;
    const std::filesystem::path whole_a = std::filesystem::absolute(a, ec).lexically_normal();
    if (ec) return a == b;
    const std::filesystem::path whole_b = std::filesystem::absolute(b, ec).lexically_normal();
    if (ec) return a == b;
    return whole_a == whole_b;
}

} // namespace dskport
