// A container backing on a POSIX host file: read whole with pread, each
// record written with pwrite in place, fsync at a flush. Its size is the
// file's when it was opened, and no write goes past it.

#include "drive/host_container.hpp"

#include <cerrno>
#include <unistd.h>

namespace dskport {
namespace {

class file_container final : public container_backing {
public:
    file_container(int fd, std::uint64_t bytes, bool writable) : fd_(fd), bytes_(bytes), writable_(writable) {}
    ~file_container() override { ::close(fd_); }
    file_container(const file_container&) = delete;
    file_container& operator=(const file_container&) = delete;
    file_container(file_container&&) = delete;
    file_container& operator=(file_container&&) = delete;

    std::uint8_t read_all(std::vector<std::uint8_t>& into) override
    {
        into.assign(static_cast<std::size_t>(bytes_), 0);
        std::size_t done = 0;
        while (done < into.size()) {
            const ssize_t n = ::pread(fd_, into.data() + done, into.size() - done, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno == EIO ? status_crc_error : status_failure;
            // The file was cut short under the run.
            if (n == 0) return status_sector_not_found;
            done += static_cast<std::size_t>(n);
        }
        return status_ok;
    }

    std::uint8_t write_at(std::size_t offset, std::span<const std::uint8_t> bytes) override
    {
        if (!writable_) return status_write_protected;
        if (offset > bytes_ || bytes.size() > bytes_ - offset) return status_sector_not_found;
        written_ = true;
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n =
                ::pwrite(fd_, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return status_failure;
            done += static_cast<std::size_t>(n);
        }
        return status_ok;
    }

    std::uint8_t flush() override
    {
        if (!written_) return status_ok;
        return ::fsync(fd_) == 0 ? status_ok : status_failure;
    }

private:
    int fd_;
    std::uint64_t bytes_;
    bool writable_;
    bool written_ = false;
};

} // namespace

std::unique_ptr<container_backing> container_on_host_file(int fd, std::uint64_t bytes, bool writable)
{
    return std::make_unique<file_container>(fd, bytes, writable);
}

} // namespace dskport
