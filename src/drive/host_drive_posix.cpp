// Drives on a POSIX host: an image file or a block device, read and written with
// pread and pwrite of whole sectors.

#include "drive/host_drive.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

namespace dskport {
namespace {

class image_drive final : public drive {
public:
    image_drive(int fd, image_geometry geometry, bool writable) : fd_(fd), geometry_(geometry), writable_(writable) {}
    ~image_drive() override { ::close(fd_); }

    std::uint8_t reset() override { return status_ok; }

    // A sector comes from its whole cylinder (both tracks, next to each other in
    // an image), read on the first request for one of its sectors and kept until
    // another cylinder is wanted: the sectors of a block, and the blocks that
    // follow it, then cost one system call in a cylinder instead of one each. A
    // cylinder that cannot be read whole is read sector by sector, so that each
    // sector answers with its own status.
    std::uint8_t read_sector(physical_address where, std::span<std::uint8_t, sector_bytes> into) override
    {
        const auto offset = offset_of(where);
        if (offset < 0) return status_sector_not_found;
        if (hold_cylinder(where.cylinder)) {
            std::memcpy(into.data(), held_.data() + offset_in_cylinder(where), sector_bytes);
            return status_ok;
        }
        return transferred(::pread(fd_, into.data(), into.size(), offset));
    }

    std::uint8_t write_sector(physical_address where, std::span<const std::uint8_t, sector_bytes> from) override
    {
        if (!writable_) return status_write_protected;
        const auto offset = offset_of(where);
        if (offset < 0) return status_sector_not_found;
        written_ = true;
        const std::uint8_t status = transferred(::pwrite(fd_, from.data(), from.size(), offset));
        if (where.cylinder == held_cylinder_) {
            if (status == status_ok)
                std::memcpy(held_.data() + offset_in_cylinder(where), from.data(), sector_bytes);
            else
                held_cylinder_ = -1; // what the medium holds now is not known
        }
        return status;
    }

    std::uint8_t flush() override
    {
        if (!written_) return status_ok;
        return ::fsync(fd_) == 0 ? status_ok : status_failure;
    }

private:
    off_t offset_of(physical_address where) const
    {
        const image_geometry& g = geometry_;
        if (where.head < 0 || where.head > 1 || where.cylinder < 0 || where.cylinder >= g.cylinders ||
            where.sector < 1 || where.sector > g.sectors_per_track)
            return -1;
        const auto index =
            (static_cast<off_t>(where.cylinder) * 2 + where.head) * g.sectors_per_track + (where.sector - 1);
        return index * static_cast<off_t>(sector_bytes);
    }

    static std::uint8_t transferred(ssize_t done)
    {
        if (done == static_cast<ssize_t>(sector_bytes)) return status_ok;
        return done >= 0 ? status_sector_not_found : status_failure;
    }

    std::size_t cylinder_bytes() const
    {
        return 2 * static_cast<std::size_t>(geometry_.sectors_per_track) * sector_bytes;
    }

    // Called with an address that offset_of accepted.
    std::size_t offset_in_cylinder(physical_address where) const
    {
        return (static_cast<std::size_t>(where.head) * static_cast<std::size_t>(geometry_.sectors_per_track) +
                static_cast<std::size_t>(where.sector - 1)) *
               sector_bytes;
    }

    // True when cylinder c is in held_, reading it there if need be.
    bool hold_cylinder(int c)
    {
        if (c == held_cylinder_) return true;
        if (std::find(by_sector_.begin(), by_sector_.end(), c) != by_sector_.end()) return false;
        held_.resize(cylinder_bytes());
        const auto start = static_cast<off_t>(static_cast<std::size_t>(c) * cylinder_bytes());
        if (::pread(fd_, held_.data(), held_.size(), start) == static_cast<ssize_t>(held_.size())) {
            held_cylinder_ = c;
            return true;
        }
        held_cylinder_ = -1;
        by_sector_.push_back(c);
        return false;
    }

    int fd_;
    image_geometry geometry_;
    bool writable_;
    bool written_ = false;
    int held_cylinder_ = -1;
    std::vector<std::uint8_t> held_;
    // Cylinders that could not be read whole (few, on a damaged disk).
    std::vector<int> by_sector_;
};

// Takes the advisory lock on the backing (flock, which every run of the program
// on this host uses), asking again until the limit has passed; false when it is
// still held by another program then. A file system that has no such locks
// gives none, and the run goes on without.
bool lock_backing(int fd, bool exclusive)
{
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lock_wait_limit_ms);
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const timespec pause{0, lock_retry_ms * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

} // namespace

std::unique_ptr<drive> open_host_drive(std::uint16_t number, bool writable, const console& con)
{
    const std::string path = drive_path(number);
    const bool writes = writable;
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    // A backing the host lets us read but not write is a write-protected disk:
    // the run reads it and its first write answers 0x03.
    if (fd < 0 && writable && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        writable = false;
    }
    if (fd < 0) return cannot_open(con, number, path, std::strerror(errno));
    // A directory opens for reading on POSIX hosts; its size says nothing.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        ::close(fd);
        return cannot_open(con, number, path, std::strerror(EISDIR));
    }
    // Locked before its size is taken: a writer that holds it may be changing it.
    if (!lock_backing(fd, writes)) {
        ::close(fd);
        backing_in_use(con, number, path);
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) {
        const int error = errno;
        ::close(fd);
        return cannot_open(con, number, path, std::strerror(error));
    }
    const auto geometry = geometry_for_size(static_cast<std::uint64_t>(size));
    if (!geometry) {
        ::close(fd);
        return cannot_open(con, number, path, std::to_string(size) + " bytes is not a floppy disk size");
    }
    return std::make_unique<image_drive>(fd, *geometry, writable);
}

format_target open_format_target(const std::string& path, std::uint64_t bytes, bool resize)
{
    format_target target;
    const auto geometry = geometry_for_size(bytes);
    if (!geometry) {
        target.problem = std::to_string(bytes) + " bytes is not a floppy disk size";
        return target;
    }
    bool created = false;
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        created = fd >= 0;
    }
    if (fd < 0) {
        target.problem = "cannot open " + path + ": " + std::strerror(errno);
        return target;
    }
    auto give_up = [&](std::string problem) {
        ::close(fd);
        target.problem = std::move(problem);
        return std::move(target);
    };
    if (!lock_backing(fd, true)) return give_up(path + " is in use by another program");
    struct stat st {};
    if (::fstat(fd, &st) != 0) return give_up("cannot open " + path + ": " + std::strerror(errno));
    const auto wanted = static_cast<off_t>(bytes);
    if (S_ISREG(st.st_mode)) {
        if (!created && st.st_size != wanted && !resize) {
            target.wrong_size_file = true;
            return give_up(path + " is " + std::to_string(st.st_size) + " bytes, not " + std::to_string(bytes));
        }
        if (st.st_size != wanted && ::ftruncate(fd, wanted) != 0)
            return give_up("cannot resize " + path + ": " + std::strerror(errno));
    } else {
        // A device keeps the size its low-level formatting gives it.
        const off_t size = ::lseek(fd, 0, SEEK_END);
        if (size < 0) return give_up("cannot open " + path + ": " + std::strerror(errno));
        if (size != wanted)
            return give_up(path + " is a device of " + std::to_string(size) + " bytes, not " + std::to_string(bytes));
    }
    target.unit = std::make_unique<image_drive>(fd, *geometry, true);
    return target;
}

} // namespace dskport
