// A container backing on a Windows host file: read whole with ReadFile, each
// record written with WriteFile in place, FlushFileBuffers at a flush. Its
// size is the file's when it was opened, and no write goes past it.

#include "drive/host_container.hpp"

#include "drive/windows_api.hpp"

#include <algorithm>

namespace dskport {
namespace {

// Transfers of at most this many bytes each: a DWORD counts them.
constexpr std::size_t transfer_limit = std::size_t{1} << 30;

// Splits the offset into the two 32-bit halves that OVERLAPPED holds: 0x100000200 gives OffsetHigh
// 1 and Offset 0x200. As each call carries its own position, the loops below need no seek before a
// transfer.
OVERLAPPED at_offset(std::uint64_t offset)
{
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    return at;
}

class file_container final : public container_backing {
public:
    file_container(HANDLE handle, std::uint64_t bytes, bool writable)
        : handle_(handle), bytes_(bytes), writable_(writable)
    {}
    ~file_container() override { CloseHandle(handle_); }
    // Two objects holding one handle would close it twice.
    file_container(const file_container&) = delete;
    file_container& operator=(const file_container&) = delete;
    file_container(file_container&&) = delete;
    file_container& operator=(file_container&&) = delete;

    std::uint8_t read_all(std::vector<std::uint8_t>& into) override
    {
        // Replaces whatever the caller had in the vector. A container of 0 bytes skips the loop
        // and answers ok.
        into.assign(static_cast<std::size_t>(bytes_), 0);
        std::size_t done = 0;
        while (done < into.size()) {
            OVERLAPPED at = at_offset(done);
            DWORD n = 0;
            // The cap keeps the cast to DWORD lossless: 2.5 GiB left goes out as 1, 1 and 0.5 GiB.
            const auto asked = static_cast<DWORD>(std::min(into.size() - done, transfer_limit));
            if (!ReadFile(handle_, into.data() + done, asked, &n, &at))
                return GetLastError() == ERROR_CRC ? status_crc_error : status_failure;
            if (n == 0) return status_sector_not_found;
            done += n;
        }
        return status_ok;
    }

    std::uint8_t write_at(std::size_t offset, std::span<const std::uint8_t> bytes) override
    {
        if (!writable_) return status_write_protected;
        // Subtracting after the first test cannot wrap, as offset + size could. With 1372 bytes, a
        // write at 686 may hold 686 bytes but not 687.
        if (offset > bytes_ || bytes.size() > bytes_ - offset) return status_sector_not_found;
        // Set before the first transfer, since a write that fails partway may already have changed
        // the file and a flush must still push that out.
        written_ = true;
        std::size_t done = 0;
        while (done < bytes.size()) {
            OVERLAPPED at = at_offset(offset + done);
            DWORD n = 0;
            const auto asked = static_cast<DWORD>(std::min(bytes.size() - done, transfer_limit));
            if (!WriteFile(handle_, bytes.data() + done, asked, &n, &at))
                return GetLastError() == ERROR_WRITE_PROTECT ? status_write_protected : status_failure;
            // Without progress the loop would ask for the same bytes forever.
            if (n == 0) return status_failure;
            done += n;
        }
        return status_ok;
    }

    std::uint8_t flush() override
    {
        // A read-only container always ends here, because write_at refuses before it sets the
        // flag. Once set, the flag stays, so every later flush reaches the system.
        if (!written_) return status_ok;
        return FlushFileBuffers(handle_) ? status_ok : status_failure;
    }

private:
    HANDLE handle_;
    std::uint64_t bytes_;
    bool writable_;
    bool written_ = false;
};

} // namespace

std::unique_ptr<container_backing> container_on_host_file(void* handle, std::uint64_t bytes, bool writable)
{
    return std::make_unique<file_container>(static_cast<HANDLE>(handle), bytes, writable);
}

} // namespace dskport
