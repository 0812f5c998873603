#include "rescue/mapfile_file.hpp"

#include "console/failure.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#ifdef _WIN32
#include <io.h>
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace dskport {
namespace {

[[noreturn]] void cannot(const char* what, const std::string& path, int error)
{
    fail(failure_kind::host_path_unusable, "dskport-rescue: cannot %s %s: %s\n", what, path.c_str(),
         std::strerror(error));
}

#ifdef _WIN32

void write_whole(const std::string& path, const std::string& named, std::string_view text, bool flushed)
{
    std::FILE* out = std::fopen(path.c_str(), "wb");
    if (out == nullptr) cannot("write", named, errno);
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size() && std::fflush(out) == 0 &&
                         (!flushed || _commit(_fileno(out)) == 0);
    const int error = errno;
    if (std::fclose(out) != 0 || !written) cannot("write", named, written ? errno : error);
}

// MOVEFILE_WRITE_THROUGH returns once the new name is on the medium.
void replace(const std::string& from, const std::string& to, bool)
{
    if (MoveFileExA(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0)
        cannot("replace", to, EIO);
}

#else

void write_whole(const std::string& path, const std::string& named, std::string_view text, bool flushed)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) cannot("write", named, errno);
    while (!text.empty()) {
        const ssize_t done = ::write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            const int error = done < 0 ? errno : EIO;
            ::close(fd);
            cannot("write", named, error);
        }
        text.remove_prefix(static_cast<std::size_t>(done));
    }
    if (flushed && ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        cannot("write", named, error);
    }
    if (::close(fd) != 0) cannot("write", named, errno);
}

// The folder that holds `path`, pushed to its medium, so that a rename in
// it outlasts a crash. A file system that cannot push a folder (EINVAL) keeps
// its names as it keeps its data.
void push_folder_of(const std::string& path)
{
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) cannot("replace", path, errno);
    const bool pushed = ::fsync(fd) == 0 || errno == EINVAL;
    const int error = errno;
    ::close(fd);
    if (!pushed) cannot("replace", path, error);
}

void replace(const std::string& from, const std::string& to, bool flushed)
{
    if (std::rename(from.c_str(), to.c_str()) != 0) cannot("replace", to, errno);
    if (flushed) push_folder_of(to);
}

#endif

} // namespace

std::optional<std::string> mapfile_file::load()
{
    std::FILE* in = std::fopen(path_.c_str(), "rb");
    if (in == nullptr) {
        if (errno == ENOENT) return std::nullopt;
        cannot("read", path_, errno);
    }
    std::string text;
    char piece[4096];
    std::size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, in)) > 0) text.append(piece, got);
    const bool failed = std::ferror(in) != 0;
    const int error = errno;
    std::fclose(in);
    if (failed) cannot("read", path_, error);
    return text;
}

std::string fresh_mapfile_path(const std::string& mapfile) { return mapfile + ".new"; }

void mapfile_file::save(std::string_view text, durability how)
{
    const std::string fresh = fresh_mapfile_path(path_);
    // A failure names the mapfile, whose folder or medium is at fault.
    const bool flushed = how == durability::flushed;
    write_whole(fresh, path_, text, flushed);
    replace(fresh, path_, flushed);
}

} // namespace dskport
