// Drives on a POSIX host: an image file or a block device, read and written with
// pread and pwrite of whole sectors. On Linux a block device is read and written
// past the page cache (O_DIRECT), so that each sector answers for itself: through
// the cache, a sector that cannot be read fails the whole page it lies in, and a
// write of one sector first reads the others of its page. An image file takes
// the writes that follow each other on it in one pwrite.

#include "drive/host_container.hpp"
#include "drive/host_drive.hpp"
#include "drive/unread_fill.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#include <sys/ioctl.h>
#endif

#include <new>
#include <optional>
#include <utility>
#include <vector>

namespace dskport {
namespace {

// Memory on a sector boundary, as a transfer past the page cache needs it.
class aligned_bytes {
public:
    aligned_bytes() = default;
    explicit aligned_bytes(std::size_t size)
        : data_(static_cast<std::uint8_t*>(::operator new(size, alignment))), size_(size)
    {}
    ~aligned_bytes() { release(); }
    aligned_bytes(const aligned_bytes&) = delete;
    aligned_bytes& operator=(const aligned_bytes&) = delete;
    aligned_bytes& operator=(aligned_bytes&& other) noexcept
    {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    std::uint8_t* data() const { return data_; }
    std::size_t size() const { return size_; }

private:
    static constexpr std::align_val_t alignment{sector_bytes};
    void release()
    {
        if (data_ != nullptr) ::operator delete(data_, alignment);
    }

    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

class image_drive final : public drive {
public:
    // `direct`: fd was switched to transfers past the page cache. `gathers`:
    // writes that follow each other wait to go out together (an image file
    // with tracks).
    image_drive(int fd, backing_layout layout, bool writable, bool direct, bool gathers)
        : fd_(fd), layout_(layout), writable_(writable), direct_(direct), gathers_(gathers && layout.tracks),
          bounce_(sector_bytes)
    {}
    ~image_drive() override
    {
        // A run that ends without a flush (a failure) leaves what it wrote, as
        // when each sector went out at once.
        write_waiting();
        ::close(fd_);
    }

    std::uint8_t reset() override { return status_ok; }
    const backing_layout& layout() const override { return layout_; }

    // On a backing with tracks a sector comes from its whole cylinder (both
    // tracks, next to each other in an image), read on the first request for
    // one of its sectors and kept until another cylinder is wanted: the
    // sectors of a block, and the blocks that follow it, then cost one system
    // call in a cylinder instead of one each. A cylinder that cannot be read
    // whole is read sector by sector, so that each sector answers with its
    // own status. Without tracks each sector is read alone.
    std::uint8_t read_sector(sector_index s, std::span<std::uint8_t, sector_bytes> into) override
    {
        if (s >= layout_.sectors) return status_sector_not_found;
        const off_t offset = offset_of(s);
        if (waits(offset)) {
            std::memcpy(into.data(), waiting_.data() + (offset - waiting_start_), sector_bytes);
            return status_ok;
        }
        if (layout_.tracks && hold_cylinder(cylinder_of(s))) {
            std::memcpy(into.data(), held_.data() + offset_in_cylinder(s), sector_bytes);
            return status_ok;
        }
        const std::uint8_t status = transferred(read_at(bounce_.data(), sector_bytes, offset), sector_bytes);
        if (status == status_ok) std::memcpy(into.data(), bounce_.data(), sector_bytes);
        return status;
    }

    // One pread of the run, straight from the medium: the held cylinder is
    // neither used nor filled.
    std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into) override
    {
        const std::size_t bytes = std::size_t{count} * sector_bytes;
        if (!run_fits(layout_, first, count) || into.size() < bytes) return status_sector_not_found;
        // What waits to be written is what the medium will hold.
        if (const std::uint8_t status = write_waiting(); status != status_ok) return status;
        if (run_.size() < bytes) run_ = aligned_bytes(bytes);
        const std::uint8_t status = transferred(read_at(run_.data(), bytes, offset_of(first)), bytes);
        if (status == status_ok) std::memcpy(into.data(), run_.data(), bytes);
        return status;
    }

    // On an image file with tracks a write that follows the one before it on
    // the file, within its cylinder, waits with it; the writes that wait go
    // out in one pwrite when the next one does not follow them, at the flush,
    // or when the drive is closed. They reach the file in the order in which
    // they were made, so that a program stopped at any moment leaves the
    // writes before some point, as when each went out at once. A copy of many
    // files puts its sectors in address order: a cylinder then costs one
    // system call, not 36. A pwrite of the writes that wait that fails is
    // made again sector by sector, and the first sector that fails answers
    // for the call that sent them out (the next write, or the flush), as a
    // failed flush answers for the writes before it. A device, and a backing
    // without tracks, is written sector by sector, each sector answering for
    // itself.
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        if (!writable_) return status_write_protected;
        if (s >= layout_.sectors) return status_sector_not_found;
        const off_t offset = offset_of(s);
        written_ = true;
        if (gathers_) {
            if (!follows_waiting(offset)) {
                if (const std::uint8_t status = write_waiting(); status != status_ok) return status;
                waiting_start_ = offset;
            }
            if (waiting_.size() != cylinder_bytes()) waiting_ = aligned_bytes(cylinder_bytes());
            std::memcpy(waiting_.data() + waiting_sectors_ * sector_bytes, from.data(), sector_bytes);
            ++waiting_sectors_;
            if (is_held(s)) std::memcpy(held_.data() + offset_in_cylinder(s), from.data(), sector_bytes);
            return status_ok;
        }
        std::memcpy(bounce_.data(), from.data(), sector_bytes);
        const std::uint8_t status = transferred(write_at(bounce_.data(), sector_bytes, offset), sector_bytes);
        if (is_held(s)) {
            if (status == status_ok)
                std::memcpy(held_.data() + offset_in_cylinder(s), from.data(), sector_bytes);
            else
                held_cylinder_.reset(); // what the medium holds now is not known
        }
        return status;
    }

    std::uint8_t flush() override
    {
        if (!written_) return status_ok;
        if (const std::uint8_t status = write_waiting(); status != status_ok) return status;
        return ::fsync(fd_) == 0 ? status_ok : status_failure;
    }

    // One pwrite of the run; the held cylinder is let go, as what the medium
    // holds of it may now differ.
    std::uint8_t write_run(sector_index first, std::uint32_t count, std::span<const std::uint8_t> from) override
    {
        if (!writable_) return status_write_protected;
        const std::size_t bytes = std::size_t{count} * sector_bytes;
        if (!run_fits(layout_, first, count) || from.size() < bytes) return status_sector_not_found;
        written_ = true;
        // The writes that wait were made before this one.
        if (const std::uint8_t status = write_waiting(); status != status_ok) return status;
        held_cylinder_.reset();
        if (run_.size() < bytes) run_ = aligned_bytes(bytes);
        std::memcpy(run_.data(), from.data(), bytes);
        return transferred(write_at(run_.data(), bytes, offset_of(first)), bytes);
    }

private:
    // Called with an index below layout_.sectors, whose bytes lie in the file.
    static off_t offset_of(sector_index s) { return static_cast<off_t>(s * sector_bytes); }

    // A device may refuse transfers of a sector past the page cache after all
    // (EINVAL: its own sectors are larger): the drive then goes through the cache.
    ssize_t read_at(std::uint8_t* into, std::size_t bytes, off_t offset)
    {
        ssize_t done = pread_whole(into, bytes, offset);
        if (done < 0 && errno == EINVAL && fall_back_to_page_cache()) done = pread_whole(into, bytes, offset);
        return done;
    }

    // A signal that arrives while a slow drive turns must not fail the read.
    ssize_t pread_whole(std::uint8_t* into, std::size_t bytes, off_t offset) const
    {
        ssize_t done = 0;
        do {
            done = ::pread(fd_, into, bytes, offset);
        } while (done < 0 && errno == EINTR);
        return done;
    }

    ssize_t write_at(const std::uint8_t* from, std::size_t bytes, off_t offset)
    {
        ssize_t done = ::pwrite(fd_, from, bytes, offset);
        if (done < 0 && errno == EINVAL && fall_back_to_page_cache()) done = ::pwrite(fd_, from, bytes, offset);
        // A write cut short wrote as many bytes as there was room for: that is
        // the reason left in errno, which the rescue names, as the system
        // leaves its own for a write that fails.
        if (done >= 0 && static_cast<std::size_t>(done) < bytes) errno = ENOSPC;
        return done;
    }

    // False when the drive went through the page cache already, or cannot.
    bool fall_back_to_page_cache()
    {
        if (!direct_) return false;
#ifdef O_DIRECT
        const int flags = ::fcntl(fd_, F_GETFL);
        if (flags < 0 || ::fcntl(fd_, F_SETFL, flags & ~O_DIRECT) != 0) return false;
#endif
        direct_ = false;
        return true;
    }

    static std::uint8_t transferred(ssize_t done, std::size_t bytes)
    {
        if (done == static_cast<ssize_t>(bytes)) return status_ok;
        return done >= 0 ? std::uint8_t{status_sector_not_found} : status_of_error(errno);
    }

    // What the system's reason for a failed transfer means for a floppy: a
    // sector that cannot be read (the drive's CRC or seek failed, or it gave
    // up), a disk that is no longer in the drive, or some other failure.
    static std::uint8_t status_of_error(int error)
    {
        switch (error) {
        case EIO:
        case ENODATA:
#ifdef EREMOTEIO
        case EREMOTEIO:
#endif
        case ETIMEDOUT:
        case EILSEQ: return status_crc_error;
#ifdef ENOMEDIUM
        case ENOMEDIUM:
#endif
        case ENODEV:
        case ENXIO: return status_not_ready;
        default: return status_failure;
        }
    }

    // The cylinder's sectors, on a backing with tracks.
    sector_index cylinder_sectors() const { return 2 * static_cast<sector_index>(layout_.tracks->sectors_per_track); }
    std::size_t cylinder_bytes() const { return static_cast<std::size_t>(cylinder_sectors()) * sector_bytes; }
    sector_index cylinder_of(sector_index s) const { return s / cylinder_sectors(); }
    std::size_t offset_in_cylinder(sector_index s) const
    {
        return static_cast<std::size_t>(s % cylinder_sectors()) * sector_bytes;
    }
    // Whether the sector's cylinder is the one held.
    bool is_held(sector_index s) const { return held_cylinder_ && cylinder_of(s) == *held_cylinder_; }

    off_t cylinder_at(off_t offset) const { return offset / static_cast<off_t>(cylinder_bytes()); }
    off_t waiting_end() const { return waiting_start_ + static_cast<off_t>(waiting_sectors_ * sector_bytes); }

    // Whether the sector at `offset` waits to be written.
    bool waits(off_t offset) const
    {
        return waiting_sectors_ != 0 && offset >= waiting_start_ && offset < waiting_end();
    }

    // Whether a write at `offset` can wait with those that wait: it comes
    // right after them, in their cylinder.
    bool follows_waiting(off_t offset) const
    {
        return waiting_sectors_ != 0 && offset == waiting_end() && cylinder_at(offset) == cylinder_at(waiting_start_);
    }

    // Writes what waits; the status of the first sector that fails, or status_ok.
    std::uint8_t write_waiting()
    {
        if (waiting_sectors_ == 0) return status_ok;
        const std::size_t bytes = waiting_sectors_ * sector_bytes;
        const off_t start = waiting_start_;
        waiting_sectors_ = 0;
        if (transferred(write_at(waiting_.data(), bytes, start), bytes) == status_ok) return status_ok;
        for (std::size_t at = 0; at < bytes; at += sector_bytes) {
            const std::uint8_t status =
                transferred(write_at(waiting_.data() + at, sector_bytes, start + static_cast<off_t>(at)), sector_bytes);
            if (status != status_ok) {
                // Not known what it holds now.
                if (is_held(static_cast<sector_index>(start) / sector_bytes)) held_cylinder_.reset();
                return status;
            }
        }
        return status_ok;
    }

    // True when cylinder c is in held_, reading it there if need be.
    bool hold_cylinder(sector_index c)
    {
        if (held_cylinder_ == c) return true;
        if (std::find(by_sector_.begin(), by_sector_.end(), c) != by_sector_.end()) return false;
        if (held_.size() != cylinder_bytes()) held_ = aligned_bytes(cylinder_bytes());
        const auto start = static_cast<off_t>(c * cylinder_sectors() * sector_bytes);
        if (read_at(held_.data(), held_.size(), start) == static_cast<ssize_t>(held_.size())) {
            // The file does not hold yet what waits to be written there.
            if (waiting_sectors_ != 0 && static_cast<sector_index>(cylinder_at(waiting_start_)) == c)
                std::memcpy(held_.data() + (waiting_start_ - start), waiting_.data(), waiting_sectors_ * sector_bytes);
            held_cylinder_ = c;
            return true;
        }
        held_cylinder_.reset();
        by_sector_.push_back(c);
        return false;
    }

    int fd_;
    backing_layout layout_;
    bool writable_;
    bool direct_;
    bool gathers_;
    bool written_ = false;
    aligned_bytes bounce_; // every sector passes through it, aligned
    std::optional<sector_index> held_cylinder_;
    aligned_bytes held_;
    // Cylinders that could not be read whole (few, on a damaged disk).
    std::vector<sector_index> by_sector_;
    aligned_bytes run_; // a run read straight from the medium
    // The writes that wait: waiting_sectors_ sectors from waiting_start_ on the file.
    aligned_bytes waiting_;
    off_t waiting_start_ = 0;
    std::size_t waiting_sectors_ = 0;
};

// Takes the advisory lock on the backing (flock, which every run of the program
// on this host uses), asking again until the limit has passed (or once, without
// waiting); false when it is still held by another program then. A file system
// that has no such locks gives none, and the run goes on without.
bool lock_backing(int fd, bool exclusive, lock_wait wait = lock_wait::up_to_limit)
{
    const int operation = (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB;
    const int limit_ms = wait == lock_wait::none ? 0 : lock_wait_limit_ms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        const timespec pause{0, lock_retry_ms * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    return true;
}

// Switches a block device's descriptor to transfers past the page cache, where
// the host has them and the device's own sectors are no larger than the disk's;
// false when it stays as it was.
bool bypass_page_cache([[maybe_unused]] int fd)
{
#if defined(__linux__) && defined(O_DIRECT)
    int device_sector = 0;
    if (::ioctl(fd, BLKSSZGET, &device_sector) == 0 && device_sector > static_cast<int>(sector_bytes)) return false;
    const int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
#else
    return false;
#endif
}

} // namespace

namespace {

// What `backing_of` makes of the backing of `size` bytes on fd. A file is
// judged by its size and its first sector, read here; a device by its size
// alone first, so that a floppy in a drive is read only as the run reads it.
backing_verdict judged(int fd, std::uint64_t size, bool device, const backing_lookup& backing_of)
{
    if (device) {
        backing_verdict verdict = backing_of(size, {}, true);
        if (verdict.sectors || !verdict.refusal.empty()) return verdict;
    }
    std::array<std::uint8_t, sector_bytes> first{};
    ssize_t done = 0;
    do {
        done = ::pread(fd, first.data(), first.size(), 0);
    } while (done < 0 && errno == EINTR);
    return backing_of(size, std::span(first).first(done > 0 ? static_cast<std::size_t>(done) : 0), device);
}

// Image files go through the page cache unless `cache` says otherwise: a
// rescue reads each sector from the medium, an image file's too where its
// file system allows it.
host_path open_path(const std::string& path, bool writable, const backing_lookup& backing_of, lock_wait wait,
                    host_cache cache)
{
    host_path opened;
    const bool writes = writable;
    int fd = ::open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    // A backing the host lets us read but not write is a write-protected disk:
    // the run reads it and its first write answers 0x03.
    if (fd < 0 && writable && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        writable = false;
    }
    if (fd < 0) {
        opened.problem = std::strerror(errno);
        return opened;
    }
    auto give_up = [&](std::string problem) {
        ::close(fd);
        opened.problem = std::move(problem);
        return std::move(opened);
    };
    // A directory opens for reading on POSIX hosts; its size says nothing.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) return give_up(std::strerror(EISDIR));
    // Locked before its size is taken: a writer that holds it may be changing it.
    if (!lock_backing(fd, writes, wait)) {
        opened.in_use = true;
        return give_up({});
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    if (size < 0) return give_up(std::strerror(errno));
    const backing_verdict verdict = judged(fd, static_cast<std::uint64_t>(size), !S_ISREG(st.st_mode), backing_of);
    if (verdict.records) {
        opened.unit =
            std::make_unique<records_drive>(container_on_host_file(fd, static_cast<std::uint64_t>(size), writable));
        opened.writable = writable;
        return opened;
    }
    if (!verdict.sectors)
        return give_up(verdict.refusal.empty() ? std::to_string(size) + " bytes is not a floppy disk size"
                                               : verdict.refusal);
    const bool direct = (S_ISBLK(st.st_mode) || cache == host_cache::bypassed) && bypass_page_cache(fd);
    opened.unit = with_unread_fill_as_error(
        std::make_unique<image_drive>(fd, *verdict.sectors, writable, direct, S_ISREG(st.st_mode)));
    opened.geometry = verdict.sectors->tracks.value_or(image_geometry{0, 0});
    opened.writable = writable;
    return opened;
}

} // namespace

host_path open_host_path(const std::string& path, bool writable, const backing_lookup& backing_of, lock_wait wait)
{
    return open_path(path, writable, backing_of, wait, host_cache::for_devices_only);
}

host_path open_rescue_source(const std::string& path, const backing_lookup& backing_of)
{
    return open_path(path, false, backing_of, lock_wait::up_to_limit, host_cache::bypassed);
}

std::unique_ptr<drive> open_host_drive(std::uint16_t number, bool writable, const backing_lookup& backing_of,
                                       const console& con)
{
    const std::string path = drive_path(number);
    return drive_for_run(open_host_path(path, writable, backing_of), con, number, path);
}

format_target open_format_target(const std::string& path, image_geometry geometry, bool resize)
{
    format_target target;
    const std::uint64_t bytes = geometry.bytes();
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
    target.unit = std::make_unique<image_drive>(fd, layout_of_tracks(geometry), true, false, S_ISREG(st.st_mode));
    return target;
}

} // namespace dskport
