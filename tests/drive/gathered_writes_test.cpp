// The host drive on an image file takes the writes that follow each other on
// it, within a cylinder, in one pwrite: made when the next write does not
// follow them, at the flush (before its fsync), or when the drive is closed,
// so that the file receives every write in the order in which it was made.
// This executable defines pwrite and fsync, which then stand in for the C
// library's in the whole process (the drive included): each call is noted
// before it goes on to the real one, and a pwrite can be made to fail.

#include "drive/geometry_of_720k.hpp"
#include "drive/host_drive.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#ifdef __linux__
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// "write OFFSET+BYTES" and "fsync", in order, for the image's descriptor.
std::vector<std::string> calls;
int watched_fd = -1;
// The pwrites, by offset and length, that fail with EIO, or that write
// `short_by` bytes fewer than asked when that is set.
std::vector<std::pair<off_t, std::size_t>> failing;
std::size_t short_by = 0;

template <typename Function>
Function real(const char* name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" ssize_t pwrite(int fd, const void* from, std::size_t bytes, off_t offset)
{
    if (fd == watched_fd) {
        calls.push_back("write " + std::to_string(offset) + "+" + std::to_string(bytes));
        if (std::find(failing.begin(), failing.end(), std::pair{offset, bytes}) != failing.end()) {
            if (short_by == 0) {
                errno = EIO;
                return -1;
            }
            bytes -= short_by;
        }
    }
    using pwrite_function = ssize_t (*)(int, const void*, std::size_t, off_t);
    const auto next = real<pwrite_function>("pwrite");
    return next == nullptr ? -1 : next(fd, from, bytes, offset);
}

extern "C" int fsync(int fd)
{
    if (fd == watched_fd) calls.push_back("fsync");
    using sync_function = int (*)(int);
    const auto next = real<sync_function>("fsync");
    return next == nullptr ? -1 : next(fd);
}
#endif

namespace dskport {
namespace {

#ifdef __linux__

using bytes = std::vector<std::uint8_t>;
using sector = std::array<std::uint8_t, sector_bytes>;

constexpr std::size_t cylinder_bytes = 2 * 9 * sector_bytes;

sector filled(std::uint8_t value)
{
    sector s{};
    s.fill(value);
    return s;
}

std::string write_call(std::size_t offset, std::size_t sectors)
{
    return "write " + std::to_string(offset) + "+" + std::to_string(sectors * sector_bytes);
}

// The byte offset of a sector in the 720K image: cylinder by cylinder, head 0 first.
std::size_t offset_of(physical_address where)
{
    return (static_cast<std::size_t>(where.cylinder) * 2 + static_cast<std::size_t>(where.head)) * 9 * sector_bytes +
           static_cast<std::size_t>(where.sector - 1) * sector_bytes;
}

// A blank 720K image file, opened for writing, its descriptor watched.
class watched_image {
public:
    watched_image()
    {
        qltest::write_file(path(), bytes(737280, 0));
        host_path opened = open_host_path(path().string(), true, eighty_cylinders_of_9);
        unit = std::move(opened.unit);
        // The drive's descriptor: the one open on the image.
        for (int fd = 3; fd < 1024; ++fd) {
            if (::fcntl(fd, F_GETFD) < 0) continue;
            std::array<char, 4096> target{};
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
            if (length > 0 && std::filesystem::path(std::string(target.data(), static_cast<std::size_t>(length))) ==
                                  std::filesystem::canonical(path()))
                watched_fd = fd;
        }
        calls.clear();
    }
    ~watched_image()
    {
        unit.reset();
        watched_fd = -1;
        failing.clear();
        short_by = 0;
    }
    watched_image(const watched_image&) = delete;
    watched_image& operator=(const watched_image&) = delete;

    std::filesystem::path path() const { return dir_ / "disk.img"; }
    bytes contents() const { return qltest::read_binary(path()); }
    sector on_file(physical_address where) const
    {
        const bytes all = contents();
        sector s{};
        std::copy_n(all.begin() + static_cast<std::ptrdiff_t>(offset_of(where)), sector_bytes, s.begin());
        return s;
    }

    std::unique_ptr<drive> unit;

private:
    qltest::temp_dir dir_;
};

TEST(GatheredWrites, ACylinderWrittenInOrderIsOneWriteAtTheFlush)
{
    const watched_image image;
    ASSERT_NE(image.unit, nullptr);
    ASSERT_NE(watched_fd, -1);
    for (int head = 0; head < 2; ++head)
        for (int s = 1; s <= 9; ++s)
            ASSERT_EQ(image.unit->write_sector(at_720k({head, 3, s}), filled(static_cast<std::uint8_t>(head * 9 + s))),
                      status_ok);
    EXPECT_EQ(calls, std::vector<std::string>{});
    // What waits is read back as written.
    sector back{};
    ASSERT_EQ(image.unit->read_sector(at_720k({1, 3, 4}), back), status_ok);
    EXPECT_EQ(back, filled(13));
    ASSERT_EQ(image.unit->read_sector(at_720k({0, 2, 1}), back), status_ok);
    EXPECT_EQ(back, filled(0));
    EXPECT_EQ(image.unit->flush(), status_ok);
    EXPECT_EQ(calls, (std::vector<std::string>{write_call(3 * cylinder_bytes, 18), "fsync"}));
    for (int head = 0; head < 2; ++head)
        for (int s = 1; s <= 9; ++s)
            EXPECT_EQ(image.on_file({head, 3, s}), filled(static_cast<std::uint8_t>(head * 9 + s)));
}

// A write that does not follow the ones that wait sends them first: the file
// receives the writes in their order, the later one of a sector last. A run
// ends with its cylinder, though the next cylinder follows it on the file.
TEST(GatheredWrites, AWriteThatDoesNotFollowSendsTheWaitingOnesFirst)
{
    const watched_image image;
    ASSERT_NE(image.unit, nullptr);
    for (const auto& [where, value] : std::vector<std::pair<physical_address, std::uint8_t>>{
             {{0, 5, 1}, 1},
             {{0, 5, 2}, 2},
             {{0, 5, 1}, 3},  // the same sector again
             {{1, 5, 9}, 4},  // elsewhere in the cylinder
             {{0, 6, 1}, 5},  // next on the file, but in the next cylinder
             {{0, 6, 2}, 6}}) // follows
        ASSERT_EQ(image.unit->write_sector(at_720k(where), filled(value)), status_ok);
    const std::size_t c5 = 5 * cylinder_bytes;
    EXPECT_EQ(calls, (std::vector<std::string>{write_call(c5, 2), write_call(c5, 1), write_call(c5 + 17 * 512, 1)}));
    EXPECT_EQ(image.on_file({0, 5, 1}), filled(3));
    EXPECT_EQ(image.on_file({0, 5, 2}), filled(2));
    EXPECT_EQ(image.on_file({1, 5, 9}), filled(4));
    EXPECT_EQ(image.on_file({0, 6, 1}), filled(0)) << "waits until the flush";
    EXPECT_EQ(image.unit->flush(), status_ok);
    EXPECT_EQ(calls.back(), "fsync");
    EXPECT_EQ(calls[calls.size() - 2], write_call(6 * cylinder_bytes, 2));
    EXPECT_EQ(image.on_file({0, 6, 1}), filled(5));
    EXPECT_EQ(image.on_file({0, 6, 2}), filled(6));
}

// A run that stops without a flush (a failure on the way) leaves what it
// wrote, as when each write went out at once.
TEST(GatheredWrites, ClosingTheDriveWritesWhatWaits)
{
    watched_image image;
    ASSERT_NE(image.unit, nullptr);
    ASSERT_EQ(image.unit->write_sector(at_720k({0, 7, 4}), filled(9)), status_ok);
    ASSERT_EQ(image.unit->write_sector(at_720k({0, 7, 5}), filled(8)), status_ok);
    image.unit.reset();
    EXPECT_EQ(calls, std::vector<std::string>{write_call(7 * cylinder_bytes + 3 * 512, 2)});
    EXPECT_EQ(image.on_file({0, 7, 4}), filled(9));
    EXPECT_EQ(image.on_file({0, 7, 5}), filled(8));
}

// A pwrite of the waiting sectors that fails is made again sector by sector;
// the first sector that fails answers for the call that sent them (the flush,
// which then does not sync, or the next write, which is not taken), and the
// sectors before it are on the file.
TEST(GatheredWrites, AFailedWriteIsMadeAgainSectorBySector)
{
    struct failure_case {
        const char* what;
        std::size_t short_by; // 0: the pwrite fails
        std::uint8_t status;
    };
    for (const failure_case& c :
         {failure_case{"failed", 0, status_crc_error}, failure_case{"short", 100, status_sector_not_found}}) {
        for (const bool by_flush : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (by_flush ? ", sent by the flush" : ", sent by a write"));
            const watched_image image;
            ASSERT_NE(image.unit, nullptr);
            const std::size_t start = 9 * cylinder_bytes;
            for (int s = 1; s <= 3; ++s)
                ASSERT_EQ(image.unit->write_sector(at_720k({0, 9, s}), filled(static_cast<std::uint8_t>(s))),
                          status_ok);
            // The run fails, and then its third sector alone.
            failing = {{static_cast<off_t>(start), 3 * sector_bytes}, {static_cast<off_t>(start + 1024), sector_bytes}};
            short_by = c.short_by;
            const std::uint8_t answered =
                by_flush ? image.unit->flush() : image.unit->write_sector(at_720k({0, 20, 1}), filled(7));
            EXPECT_EQ(answered, c.status);
            EXPECT_EQ(calls, (std::vector<std::string>{write_call(start, 3), write_call(start, 1),
                                                       write_call(start + 512, 1), write_call(start + 1024, 1)}));
            EXPECT_EQ(image.on_file({0, 9, 1}), filled(1));
            EXPECT_EQ(image.on_file({0, 9, 2}), filled(2));
            // Nothing waits any more; the write that was refused is not on the file.
            failing.clear();
            calls.clear();
            EXPECT_EQ(image.unit->flush(), status_ok);
            EXPECT_EQ(calls, std::vector<std::string>{"fsync"});
            EXPECT_EQ(image.on_file({0, 20, 1}), filled(0));
        }
    }
}

// A drive that cannot write keeps nothing waiting.
TEST(GatheredWrites, AReadOnlyDriveRefusesAtOnce)
{
    const qltest::temp_dir dir;
    qltest::write_file(dir / "disk.img", bytes(737280, 0));
    host_path opened = open_host_path((dir / "disk.img").string(), false, eighty_cylinders_of_9);
    ASSERT_NE(opened.unit, nullptr);
    EXPECT_EQ(opened.unit->write_sector(at_720k({0, 1, 1}), filled(1)), status_write_protected);
    EXPECT_EQ(opened.unit->flush(), status_ok);
}

#else

TEST(GatheredWrites, ACylinderWrittenInOrderIsOneWriteAtTheFlush)
{
    GTEST_SKIP() << "the C library's pwrite is taken over only on Linux";
}

#endif

} // namespace
} // namespace dskport
