#include "copy/folder_side.hpp"

#include "console/failure.hpp"
#include "copy/qdos_header.hpp"
#include "fileops/host_file.hpp"
#include "fileops/host_names.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <system_error>

#ifdef _WIN32
#include "drive/windows_api.hpp"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#endif

namespace dskport {
namespace {

namespace fs = std::filesystem;

// A host name as the QL name it stands for: the escapes undone, or the name as
// it is when it is not spelt as dskport-mount would show one.
std::string ql_name_of(const fs::path& name)
{
    const std::string host = name.filename().string();
    return unescape_host_name(host).value_or(host);
}

std::uint32_t update_date_of(const fs::path& path)
{
    std::error_code ec;
    const auto written = fs::last_write_time(path, ec);
    if (ec) return ql_time_of(0);
    const auto since_1970 = std::chrono::file_clock::to_sys(written).time_since_epoch();
    return ql_time_of(std::chrono::duration_cast<std::chrono::seconds>(since_1970).count());
}

void set_update_date(const fs::path& path, std::uint32_t update_date)
{
    const std::chrono::sys_seconds when{std::chrono::seconds(unix_time_of(update_date))};
    std::error_code ec;
    fs::last_write_time(path, std::chrono::file_clock::from_sys(when), ec);
}

[[noreturn]] void cannot(const char* what, const fs::path& path, const std::error_code& ec)
{
    fail(failure_kind::host_path_unusable, "cannot %s %s: %s\n", what, path.generic_string().c_str(),
         ec.message().c_str());
}

// What a path of a source is to the copy. A path that cannot be looked at is
// taken as a file, whose read then says that it cannot be read.
struct host_look {
    enum class kind { file, folder, folder_link, other };
    kind what = kind::file;
    std::optional<folder_identity> identity; // a folder's, when the host gives one
};

#ifdef _WIN32

// A junction or a symbolic link, not a folder's other reparse points (a
// cloud file's placeholder, say), which stand for the folder itself.
bool is_link(const fs::path& path)
{
    WIN32_FIND_DATAW found{};
    const HANDLE search = FindFirstFileW(path.c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return false;
    FindClose(search);
    return found.dwReserved0 == IO_REPARSE_TAG_SYMLINK || found.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

// The volume's serial number and the file index: Windows' device and inode.
std::optional<folder_identity> identity_of(const fs::path& path)
{
    const HANDLE folder = CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (folder == INVALID_HANDLE_VALUE) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info{};
    const bool known = GetFileInformationByHandle(folder, &info) != 0;
    CloseHandle(folder);
    if (!known) return std::nullopt;
    return folder_identity{info.dwVolumeSerialNumber,
                           std::uint64_t{info.nFileIndexHigh} << 32 | std::uint64_t{info.nFileIndexLow}};
}

// A folder holds no FIFOs or devices on Windows: what is not a folder is a file.
host_look look_at(const fs::path& path, bool follow_links)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return {};
    if (!follow_links && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && is_link(path))
        return {.what = host_look::kind::folder_link, .identity = std::nullopt};
    return {.what = host_look::kind::folder, .identity = identity_of(path)};
}

#else

host_look look_at(const fs::path& path, bool follow_links)
{
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return {};
    const bool link = S_ISLNK(st.st_mode);
    // A link that names nothing is a file that cannot be read.
    if (link && ::stat(path.c_str(), &st) != 0) return {};
    if (S_ISDIR(st.st_mode)) {
        if (link && !follow_links) return {.what = host_look::kind::folder_link, .identity = std::nullopt};
        return {.what = host_look::kind::folder,
                .identity =
                    folder_identity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
    }
    if (S_ISREG(st.st_mode)) return {};
    return {.what = host_look::kind::other, .identity = std::nullopt};
}

#endif

} // namespace

folder_source::folder_source(const fs::path& path, bool contents)
{
    std::error_code ec;
    if (const fs::file_status st = fs::status(path, ec); ec || !fs::exists(st)) cannot("read", path, ec);
    // The source itself is what the user named: a link to a folder is that folder.
    const host_look top = look_at(path, true);
    const bool directory = top.what == host_look::kind::folder;
    if (directory && top.identity) entered_.insert(*top.identity);
    if (directory && contents) {
        add_folder(path, {});
        return;
    }
    const std::vector<std::string> parts{ql_name_of(path.filename())};
    add(path, parts, directory);
    if (top.what == host_look::kind::other) items_.back().refusal = "not a regular file";
    if (directory)
        add_folder(path, parts);
    else
        one_file_ = true;
}

void folder_source::add(const fs::path& path, std::vector<std::string> parts, bool directory)
{
    copy_item item;
    item.parts = std::move(parts);
    item.directory = directory;
    item.update_date = update_date_of(path);
    item.label = path.generic_string();
    item.index = paths_.size();
    paths_.push_back(path);
    items_.push_back(std::move(item));
}

// Links to files are copied as the files they name; links to folders are
// not followed, and a folder met again (a bind mount of one above it) is not
// entered again, so that the walk ends: each is named, and counted as not
// copied.
void folder_source::add_folder(const fs::path& folder, const std::vector<std::string>& above)
{
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) cannot("read the folder", folder, ec);
    // In the order of their names, as a listing shows them.
    std::sort(entries.begin(), entries.end(),
              [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path() < b.path(); });
    for (const fs::directory_entry& e : entries) {
        std::vector<std::string> parts = above;
        parts.push_back(ql_name_of(e.path().filename()));
        const host_look look = look_at(e.path(), false);
        const bool met_again =
            look.what == host_look::kind::folder && look.identity && !entered_.insert(*look.identity).second;
        const bool directory = look.what == host_look::kind::folder && !met_again;
        add(e.path(), parts, directory);
        // Neither followed nor opened: a link to a folder, which may lead
        // round for ever, a folder met again, and anything but a file or a
        // folder (a FIFO, a device, a socket), as a FIFO's open would wait for
        // a writer for ever.
        if (look.what == host_look::kind::folder_link)
            items_.back().refusal = "symbolic link to a folder, not followed";
        if (met_again) items_.back().refusal = "a folder met again, not entered again";
        if (look.what == host_look::kind::other) items_.back().refusal = "not a regular file";
        if (directory) add_folder(e.path(), parts);
    }
}

std::vector<copy_item> folder_source::items() { return items_; }

namespace {

// A host file's bytes, refused (no_room) when there are more than `room` and
// more than a header could take off. Fails when it cannot be read, or changed
// while it was.
std::vector<std::uint8_t> whole_host_file(const fs::path& path, std::uint64_t room)
{
    const auto too_large = [&](std::uintmax_t size) { refuse_past_room(size, room); };
#ifdef _WIN32
    std::ifstream in(path, std::ios::binary);
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!in || ec) fail(failure_kind::host_path_unusable, "cannot be read\n");
    too_large(size);
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (in.gcount() != static_cast<std::streamsize>(bytes.size()) || in.peek() != std::ifstream::traits_type::eof())
        fail(failure_kind::host_path_unusable, "changed while it was read\n");
    return bytes;
#else
    // One open, one fstat and one read that asks for a byte more than the
    // size: a read that gives less than it asks for has met the file's end.
    // Without waiting: a FIFO put where the listing saw a file must not hold
    // the copy, which holds the disk's lock, for ever.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        if (fd >= 0) ::close(fd);
        fail(failure_kind::host_path_unusable, "cannot be read\n");
    }
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    try {
        too_large(size);
    } catch (const failure&) {
        ::close(fd);
        throw;
    }
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(size) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const std::size_t asked = bytes.size() - got;
        const ssize_t done = ::read(fd, bytes.data() + got, asked);
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) break;
        got += static_cast<std::size_t>(done);
        if (static_cast<std::size_t>(done) < asked) break; // a regular file's end
    }
    ::close(fd);
    // A read that fails on the way ends as one that finds fewer bytes.
    if (got != size) fail(failure_kind::host_path_unusable, "changed while it was read\n");
    bytes.pop_back();
    return bytes;
#endif
}

} // namespace

item_data folder_source::read(const copy_item& item, std::uint64_t room)
{
    return item_of_host_bytes(whole_host_file(paths_.at(item.index), room));
}

folder_destination::folder_destination(const fs::path& path, bool as_file, bool every_header, bool overwrite)
    : top_(path), as_file_(as_file), every_header_(every_header), overwrite_(overwrite)
{
    if (as_file_) return;
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec || !fs::is_directory(path, ec)) cannot("make the folder", path, ec);
}

fs::path folder_destination::path_of(const copy_item& item) const
{
    if (as_file_) return top_;
    fs::path path = top_;
    for (const std::string& part : item.parts) path /= escape_host_name(part);
    return path;
}

void folder_destination::make_folder(const copy_item& item, bool)
{
    const fs::path path = path_of(item);
    std::error_code ec;
    if (fs::create_directory(path, ec)) {
        set_update_date(path, item.update_date);
        return;
    }
    if (fs::is_directory(path, ec)) return;
    if (fs::exists(path, ec))
        fail(failure_kind::refused, "%s exists and is not a folder\n", path.generic_string().c_str());
    cannot("make the folder", path, ec);
}

namespace {

// Makes the file anew, or, when `replace`, replaces it if it is there, with
// the bytes of `head` and then `body`, modified at `update_date`: 0, or the
// errno of the failure (EEXIST: it is there, and not to be replaced). One call
// makes the file or finds it there, without a look first; one write puts the
// header and the data.
int write_whole_file(const fs::path& path, bool replace, std::span<const std::uint8_t> head,
                     std::span<const std::uint8_t> body, std::uint32_t update_date)
{
#ifdef _WIN32
    std::error_code ec;
    if (!replace && fs::exists(path, ec)) return EEXIST;
    std::FILE* out = std::fopen(path.generic_string().c_str(), "wb");
    if (out == nullptr) return errno;
    const bool written = std::fwrite(head.data(), 1, head.size(), out) == head.size() &&
                         std::fwrite(body.data(), 1, body.size(), out) == body.size();
    const int error = errno;
    if (std::fclose(out) != 0) return errno;
    if (written) set_update_date(path, update_date);
    return written ? 0 : error;
#else
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), 0666);
    if (fd < 0) return errno;
    std::array<iovec, 2> parts{iovec{const_cast<std::uint8_t*>(head.data()), head.size()},
                               iovec{const_cast<std::uint8_t*>(body.data()), body.size()}};
    std::span<iovec> left(parts);
    while (!left.empty() && left.front().iov_len == 0) left = left.subspan(1);
    while (!left.empty()) {
        const ssize_t done = ::writev(fd, left.data(), static_cast<int>(left.size()));
        if (done < 0 && errno == EINTR) continue;
        if (done <= 0) {
            const int error = done < 0 ? errno : EIO;
            ::close(fd);
            return error;
        }
        auto rest = static_cast<std::size_t>(done);
        while (!left.empty() && rest >= left.front().iov_len) {
            rest -= left.front().iov_len;
            left = left.subspan(1);
        }
        if (!left.empty()) {
            left.front().iov_base = static_cast<std::uint8_t*>(left.front().iov_base) + rest;
            left.front().iov_len -= rest;
        }
    }
    // The date on the open file: no second look for its path. Like the date of
    // a folder, it is the host's to refuse.
    const std::array<timespec, 2> times{
        timespec{.tv_sec = 0, .tv_nsec = UTIME_OMIT},
        timespec{.tv_sec = static_cast<time_t>(unix_time_of(update_date)), .tv_nsec = 0}};
    ::futimens(fd, times.data());
    return ::close(fd) == 0 ? 0 : errno;
#endif
}

} // namespace

void folder_destination::put_file(const copy_item& item, const item_data& data, bool)
{
    const fs::path path = path_of(item);
    const std::vector<std::uint8_t> header =
        every_header_ ? emulator_header(data.info) : emulator_header_for(data.info);
    if (const int why = write_whole_file(path, overwrite_, header, data.bytes, item.update_date); why != 0) {
        std::error_code ec;
        if (fs::is_directory(path, ec)) fail(failure_kind::refused, "%s is a folder\n", path.generic_string().c_str());
        if (why == EEXIST) fail(failure_kind::refused, "%s exists; -o to replace it\n", path.generic_string().c_str());
        cannot("write", path, std::error_code(why, std::generic_category()));
    }
}

void output_destination::make_folder(const copy_item&, bool)
{
    fail(failure_kind::refused, "a folder cannot go to standard output\n");
}

void output_destination::put_file(const copy_item&, const item_data& data, bool)
{
    const std::vector<std::uint8_t> header =
        every_header_ ? emulator_header(data.info) : emulator_header_for(data.info);
    con_.binary_output();
    write_bytes(con_.out, as_text(header));
    write_bytes(con_.out, as_text(data.bytes));
}

void output_destination::finish()
{
    con_.out.flush();
    check_output(con_.out);
}

} // namespace dskport
