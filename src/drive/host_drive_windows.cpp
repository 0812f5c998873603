// Drives on a Windows host: an image file, or a floppy drive opened as a device
// (\\.\A:), read and written with the Win32 file API one whole sector at a time.

#include "drive/host_container.hpp"
#include "drive/host_drive.hpp"
#include "drive/unread_fill.hpp"

#include <array>
#include <cstring>
#include <string_view>
#include <vector>

#include "drive/windows_api.hpp"
#include <winioctl.h>

namespace dskport {
namespace {

// The system's own text for an error code, without its line end.
std::string error_text(DWORD error)
{
    char* text = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string reason;
    if (length != 0 && text != nullptr) reason.assign(text, length);
    if (text != nullptr) LocalFree(text);
    while (!reason.empty() && (reason.back() == '\r' || reason.back() == '\n' || reason.back() == ' '))
        reason.pop_back();
    if (reason.empty()) reason = "error " + std::to_string(error);
    return reason;
}

// The status byte that the BIOS gives for what the system reported.
std::uint8_t status_for(DWORD error)
{
    switch (error) {
    case ERROR_WRITE_PROTECT: return status_write_protected;
    case ERROR_SECTOR_NOT_FOUND: return status_sector_not_found;
    case ERROR_MEDIA_CHANGED: return status_disk_changed;
    case ERROR_CRC: return status_crc_error;
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST: return status_not_ready;
    default: return status_failure;
    }
}

class image_drive final : public drive {
public:
    image_drive(HANDLE handle, backing_layout layout, bool writable)
        : handle_(handle), layout_(layout), writable_(writable)
    {}
    ~image_drive() override { CloseHandle(handle_); }

    std::uint8_t reset() override { return status_ok; }
    const backing_layout& layout() const override { return layout_; }

    std::uint8_t read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into) override
    {
        OVERLAPPED at{};
        if (!place(s, 1, at)) return status_sector_not_found;
        DWORD done = 0;
        if (!ReadFile(handle_, bounce_.data(), static_cast<DWORD>(sector_bytes), &done, &at))
            return status_for(GetLastError());
        if (done != sector_bytes) return status_sector_not_found;
        std::copy(bounce_.begin(), bounce_.end(), into.begin());
        return status_ok;
    }

    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        if (!writable_) return status_write_protected;
        OVERLAPPED at{};
        if (!place(s, 1, at)) return status_sector_not_found;
        std::copy(from.begin(), from.end(), bounce_.begin());
        written_ = true;
        DWORD done = 0;
        if (!WriteFile(handle_, bounce_.data(), static_cast<DWORD>(sector_bytes), &done, &at))
            return status_for(GetLastError());
        return done == sector_bytes ? status_ok : status_sector_not_found;
    }

    std::uint8_t flush() override
    {
        if (!written_) return status_ok;
        return FlushFileBuffers(handle_) ? status_ok : status_failure;
    }

    std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into) override
    {
        OVERLAPPED at{};
        const std::size_t bytes = std::size_t{count} * sector_bytes;
        if (!place(first, count, at) || into.size() < bytes) return status_sector_not_found;
        if (run_.size() < bytes) run_.assign(bytes / sector_bytes, {});
        DWORD done = 0;
        if (!ReadFile(handle_, run_.data(), static_cast<DWORD>(bytes), &done, &at)) return status_for(GetLastError());
        if (done != bytes) return status_sector_not_found;
        std::memcpy(into.data(), run_.data(), bytes);
        return status_ok;
    }

    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override
    {
        if (!writable_) return status_write_protected;
        OVERLAPPED at{};
        const std::size_t bytes = std::size_t{count} * sector_bytes;
        if (!place(first, count, at) || from.size() < bytes) return status_sector_not_found;
        if (run_.size() < bytes) run_.assign(bytes / sector_bytes, {});
        std::memcpy(run_.data(), from.data(), bytes);
        written_ = true;
        DWORD done = 0;
        if (!WriteFile(handle_, run_.data(), static_cast<DWORD>(bytes), &done, &at)) return status_for(GetLastError());
        return done == bytes ? status_ok : status_sector_not_found;
    }

private:
    // Sets the file offset of sector `first` in `at`; false when the backing
    // has no such run of `count` sectors.
    bool place(sector_index first, std::uint32_t count, OVERLAPPED& at) const
    {
        if (!run_fits(layout_, first, count)) return false;
        const ULONGLONG offset = first * sector_bytes;
        at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(offset >> 32);
        return true;
    }

    HANDLE handle_;
    backing_layout layout_;
    bool writable_;
    bool written_ = false;
    // A device transfers to and from sector-aligned memory only.
    alignas(sector_bytes) std::array<std::uint8_t, sector_bytes> bounce_{};
    struct alignas(sector_bytes) aligned_sector {
        std::array<std::uint8_t, sector_bytes> bytes;
    };
    std::vector<aligned_sector> run_; // a run read straight from the medium
};

// A path from the command line, in the ANSI code page as the C runtime gives
// it, in the form that CreateFileW takes.
std::wstring wide_path(const std::string& path)
{
    if (path.empty()) return {};
    const int length = MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(CP_ACP, 0, path.data(), static_cast<int>(path.size()), wide.data(), length);
    return wide;
}

// The size of the medium in a floppy drive opened as a device.
bool device_size(HANDLE handle, ULONGLONG& size)
{
    DISK_GEOMETRY_EX geometry{};
    DWORD returned = 0;
    if (DeviceIoControl(handle, IOCTL_DISK_GET_DRIVE_GEOMETRY_EX, nullptr, 0, &geometry, sizeof geometry, &returned,
                        nullptr)) {
        size = static_cast<ULONGLONG>(geometry.DiskSize.QuadPart);
        return true;
    }
    GET_LENGTH_INFORMATION length{};
    if (DeviceIoControl(handle, IOCTL_DISK_GET_LENGTH_INFO, nullptr, 0, &length, sizeof length, &returned, nullptr)) {
        size = static_cast<ULONGLONG>(length.Length.QuadPart);
        return true;
    }
    return false;
}

// What a backing is: a drive (\\.\A:) answers with the geometry of its disk, a
// file has a size of its own.
struct backing {
    bool known = false;
    bool device = false;
    ULONGLONG bytes = 0;
    DWORD error = ERROR_SUCCESS; // why it is not known
};

backing examine(HANDLE handle)
{
    backing b;
    if (device_size(handle, b.bytes)) {
        b.known = b.device = true;
        return b;
    }
    const DWORD device_error = GetLastError();
    LARGE_INTEGER file_size{};
    if (GetFileSizeEx(handle, &file_size)) {
        b.known = true;
        b.bytes = static_cast<ULONGLONG>(file_size.QuadPart);
        return b;
    }
    b.error = device_error;
    return b;
}

HANDLE open_backing(const std::wstring& path, bool writable, DWORD disposition, DWORD flags = FILE_ATTRIBUTE_NORMAL)
{
    const DWORD access = GENERIC_READ | (writable ? GENERIC_WRITE : 0);
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition, flags, nullptr);
}

// Why CreateFileW failed. It refuses a directory with "access denied"; the
// program says what it is, in the words it uses on Linux.
std::string open_failure(const std::wstring& path, DWORD error)
{
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return "Is a directory";
    return error_text(error);
}

// What came of asking for the program's lock on a backing.
struct lock_outcome {
    enum { held, busy, refused } state;
    DWORD error = ERROR_SUCCESS; // why it was refused
};

// Takes the program's lock on the backing, asking again until the limit has
// passed; busy when another program still holds it then. The lock covers one
// byte far beyond the end of any disk: Windows' byte-range locks bar other
// programs' reads and writes of the range they cover, and the program's lock
// is to be advisory, as flock is on Linux. Any other failure is refused: a
// drive takes no such locks (its volume lock stands in for it when the run
// writes), but a file that cannot take one is not to be written as if it had.
lock_outcome lock_backing(HANDLE handle, bool exclusive, lock_wait wait = lock_wait::up_to_limit)
{
    const DWORD flags = (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | LOCKFILE_FAIL_IMMEDIATELY;
    const ULONGLONG deadline = GetTickCount64() + (wait == lock_wait::none ? 0 : lock_wait_limit_ms);
    for (;;) {
        OVERLAPPED at{};
        at.Offset = 0;
        at.OffsetHigh = 0x40000000; // byte 2^62
        if (LockFileEx(handle, flags, 0, 1, 0, &at)) return {lock_outcome::held};
        const DWORD error = GetLastError();
        if (error != ERROR_LOCK_VIOLATION && error != ERROR_SHARING_VIOLATION && error != ERROR_IO_PENDING)
            return {lock_outcome::refused, error};
        if (GetTickCount64() >= deadline) return {lock_outcome::busy};
        Sleep(lock_retry_ms);
    }
}

// The reason a backing is given up when it could not take the lock.
std::string lock_refusal(DWORD error) { return "cannot lock it: " + error_text(error); }

// Windows lets a program write the sectors of a mounted volume only while it
// holds the volume locked, and refuses the lock while another program has a
// file or the volume itself open; closing the handle unlocks it. Asked again
// until the limit has passed, as the backing's own lock is; false when it is
// still refused then. A device that is no volume (it has no such control) has
// nothing to lock.
bool lock_volume_for_writing(HANDLE handle)
{
    const ULONGLONG deadline = GetTickCount64() + lock_wait_limit_ms;
    for (;;) {
        DWORD returned = 0;
        if (DeviceIoControl(handle, FSCTL_LOCK_VOLUME, nullptr, 0, nullptr, 0, &returned, nullptr)) return true;
        const DWORD error = GetLastError();
        if (error == ERROR_INVALID_FUNCTION || error == ERROR_NOT_SUPPORTED) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(lock_retry_ms);
    }
}

} // namespace

std::wstring drive_wide_path(std::uint16_t number)
{
    const wchar_t* chosen = _wgetenv(number == 0 ? L"DSKPORT_A" : L"DSKPORT_B");
    if (chosen != nullptr && *chosen != L'\0') return chosen;
    return number == 0 ? LR"(\\.\A:)" : LR"(\\.\B:)";
}

std::string utf8_of(std::wstring_view wide)
{
    if (wide.empty()) return {};
    const int length =
        WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), length, nullptr, nullptr);
    return text;
}

namespace {

// What `backing_of` makes of the backing found on `handle`. A file is judged
// by its size and its first sector, read here; a drive by its size alone
// first, so that a floppy in it is read only as the run reads it.
backing_verdict judged(HANDLE handle, const backing& found, const backing_lookup& backing_of)
{
    if (found.device) {
        backing_verdict verdict = backing_of(found.bytes, {}, true);
        if (verdict.sectors || !verdict.refusal.empty()) return verdict;
    }
    // A device transfers to and from sector-aligned memory only.
    struct alignas(sector_bytes) aligned_sector {
        std::array<std::uint8_t, sector_bytes> bytes;
    };
    aligned_sector first{};
    OVERLAPPED at{};
    DWORD done = 0;
    if (!ReadFile(handle, first.bytes.data(), static_cast<DWORD>(sector_bytes), &done, &at)) done = 0;
    return backing_of(found.bytes, std::span(first.bytes).first(done), found.device);
}

// A device opened for a rescue is read past the system's cache; an image file
// goes through it, since the volume that holds it may have sectors larger
// than the disk's, which such reads cannot address.
host_path open_wide_path(const std::wstring& wide, bool writable, const backing_lookup& backing_of,
                         lock_wait wait = lock_wait::up_to_limit, host_cache cache = host_cache::for_devices_only)
{
    host_path opened;
    const bool writes = writable;
    HANDLE handle = open_backing(wide, writable, OPEN_EXISTING);
    DWORD error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
    // A backing the host lets us read but not write is a write-protected disk:
    // the run reads it and its first write answers 0x03.
    if (handle == INVALID_HANDLE_VALUE && writable && (error == ERROR_ACCESS_DENIED || error == ERROR_WRITE_PROTECT)) {
        handle = open_backing(wide, false, OPEN_EXISTING);
        error = handle == INVALID_HANDLE_VALUE ? GetLastError() : ERROR_SUCCESS;
        writable = false;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        opened.problem = open_failure(wide, error);
        return opened;
    }
    auto give_up = [&](std::string problem, bool in_use) {
        CloseHandle(handle);
        opened.problem = std::move(problem);
        opened.in_use = in_use;
        return std::move(opened);
    };
    // Locked before its size is taken: a writer that holds it may be changing it.
    const lock_outcome locked = lock_backing(handle, writes, wait);
    if (locked.state == lock_outcome::busy) return give_up({}, true);
    const backing found = examine(handle);
    if (!found.known) return give_up(error_text(found.error), false);
    if (locked.state == lock_outcome::refused && !found.device) return give_up(lock_refusal(locked.error), false);
    const backing_verdict verdict = judged(handle, found, backing_of);
    if (verdict.records && !found.device) {
        opened.unit = std::make_unique<records_drive>(container_on_host_file(handle, found.bytes, writable));
        opened.writable = writable;
        return opened;
    }
    if (!verdict.sectors)
        return give_up(verdict.refusal.empty() ? std::to_string(found.bytes) + " bytes is not a floppy disk size"
                                               : verdict.refusal,
                       false);
    if (found.device && writable && !lock_volume_for_writing(handle)) return give_up({}, true);
    if (found.device && cache == host_cache::bypassed) {
        HANDLE direct = open_backing(wide, false, OPEN_EXISTING, FILE_FLAG_NO_BUFFERING);
        // The lock goes with the handle it was taken through: the new handle
        // takes its own before the old one is closed, or the old one stays.
        if (direct != INVALID_HANDLE_VALUE && locked.state == lock_outcome::held &&
            lock_backing(direct, writes, lock_wait::none).state != lock_outcome::held) {
            CloseHandle(direct);
            direct = INVALID_HANDLE_VALUE;
        }
        if (direct != INVALID_HANDLE_VALUE) {
            CloseHandle(handle);
            handle = direct;
        }
    }
    opened.unit = with_unread_fill_as_error(std::make_unique<image_drive>(handle, *verdict.sectors, writable));
    opened.geometry = verdict.sectors->tracks.value_or(image_geometry{0, 0});
    opened.writable = writable;
    return opened;
}

} // namespace

host_path open_host_path(const std::string& path, bool writable, const backing_lookup& backing_of, lock_wait wait)
{
    return open_wide_path(wide_path(path), writable, backing_of, wait);
}

host_path open_rescue_source(const std::string& path, const backing_lookup& backing_of)
{
    return open_wide_path(wide_path(path), false, backing_of, lock_wait::up_to_limit, host_cache::bypassed);
}

std::unique_ptr<drive> open_host_drive(std::uint16_t number, bool writable, const backing_lookup& backing_of,
                                       const console& con)
{
    // Opened by its wide name, named in messages by its UTF-8 one.
    const std::wstring wide = drive_wide_path(number);
    const std::string path = utf8_of(wide);
    return drive_for_run(open_wide_path(wide, writable, backing_of), con, number, path);
}

format_target open_format_target(const std::string& path, image_geometry geometry, bool resize)
{
    format_target target;
    const std::uint64_t bytes = geometry.bytes();
    bool created = false;
    const std::wstring wide = wide_path(path);
    HANDLE handle = open_backing(wide, true, OPEN_EXISTING);
    if (handle == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND) {
        handle = open_backing(wide, true, CREATE_NEW);
        created = handle != INVALID_HANDLE_VALUE;
    }
    if (handle == INVALID_HANDLE_VALUE) {
        target.problem = "cannot open " + path + ": " + open_failure(wide, GetLastError());
        return target;
    }
    auto give_up = [&](std::string problem) {
        CloseHandle(handle);
        target.problem = std::move(problem);
        return std::move(target);
    };
    const lock_outcome locked = lock_backing(handle, true);
    if (locked.state == lock_outcome::busy) return give_up(path + " is in use by another program");
    const backing found = examine(handle);
    if (!found.known) return give_up("cannot open " + path + ": " + error_text(found.error));
    if (locked.state == lock_outcome::refused && !found.device)
        return give_up("cannot open " + path + ": " + lock_refusal(locked.error));
    if (!found.device) {
        if (!created && found.bytes != bytes && !resize) {
            target.wrong_size_file = true;
            return give_up(path + " is " + std::to_string(found.bytes) + " bytes, not " + std::to_string(bytes));
        }
        LARGE_INTEGER end{};
        end.QuadPart = static_cast<LONGLONG>(bytes);
        if (found.bytes != bytes && (!SetFilePointerEx(handle, end, nullptr, FILE_BEGIN) || !SetEndOfFile(handle)))
            return give_up("cannot resize " + path + ": " + error_text(GetLastError()));
    } else {
        // A device keeps the size its low-level formatting gives it.
        if (found.bytes != bytes)
            return give_up(path + " is a device of " + std::to_string(found.bytes) + " bytes, not " +
                           std::to_string(bytes));
        if (!lock_volume_for_writing(handle)) return give_up(path + " is in use by another program");
    }
    target.unit = std::make_unique<image_drive>(handle, layout_of_tracks(geometry), true);
    return target;
}

} // namespace dskport
