// The host drive's flush reaches the file system: after a write it is an fsync
// of the image itself, and an fsync that fails is a flush that fails. This
// executable defines fsync and fdatasync, which then stand in for the C
// library's in the whole process (the drive included): each call is noted with
// the file that it was made on before it goes on to the real one.

#include "drive/geometry_of_720k.hpp"
#include "drive/host_drive.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef __linux__
#include <dlfcn.h>
#include <unistd.h>

namespace {

std::vector<std::string> synced; // "fsync PATH" or "fdatasync PATH", in order
bool fail_sync = false;          // the next calls fail with EIO, without syncing

std::string path_of(int fd)
{
    std::array<char, PATH_MAX> target{};
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size() - 1);
    return length < 0 ? "?" : std::string(target.data(), static_cast<std::size_t>(length));
}

int sync_call(const char* name, int fd)
{
    synced.push_back(std::string(name) + " " + path_of(fd));
    if (fail_sync) {
        errno = EIO;
        return -1;
    }
    using sync_function = int (*)(int);
    const auto real = reinterpret_cast<sync_function>(::dlsym(RTLD_NEXT, name));
    return real == nullptr ? -1 : real(fd);
}

} // namespace

extern "C" int fsync(int fd) { return sync_call("fsync", fd); }
extern "C" int fdatasync(int fd) { return sync_call("fdatasync", fd); }
#endif

namespace dskport {
namespace {

#ifdef __linux__

struct flush_case {
    const char* name;
    bool writable;    // opened for a writing run
    bool writes;      // a sector is written before the flush
    bool sync_fails;  // fsync answers EIO
    bool expect_sync; // the flush is an fsync of the image
    std::uint8_t flushed;
};

void PrintTo(const flush_case& c, std::ostream* os) { *os << c.name; }

class HostDriveFlush : public testing::TestWithParam<flush_case> {};

TEST_P(HostDriveFlush, IsAnFsyncOfTheImageAfterAWrite)
{
    const flush_case& c = GetParam();
    const qltest::temp_dir dir;
    const std::filesystem::path image = dir / "disk.img";
    qltest::write_file(image, std::vector<std::uint8_t>(737280, 0));
    ASSERT_EQ(::setenv("DSKPORT_A", image.c_str(), 1), 0);
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    std::unique_ptr<drive> unit = open_host_drive(0, c.writable, eighty_cylinders_of_9, con);
    ::unsetenv("DSKPORT_A");
    ASSERT_EQ(err.str(), "");

    std::array<std::uint8_t, sector_bytes> sector{};
    sector.fill(0x5A);
    if (c.writes) {
        EXPECT_EQ(unit->write_sector(at_720k({0, 3, 1}), sector), c.writable ? status_ok : status_write_protected);
    }
    synced.clear();
    fail_sync = c.sync_fails;
    const std::uint8_t flushed = unit->flush();
    fail_sync = false;
    const std::vector<std::string> calls = synced;
    unit.reset();

    EXPECT_EQ(flushed, c.flushed);
    const std::vector<std::string> expected =
        c.expect_sync ? std::vector<std::string>{"fsync " + std::filesystem::canonical(image).string()}
                      : std::vector<std::string>{};
    EXPECT_EQ(calls, expected);
}

INSTANTIATE_TEST_SUITE_P(Runs, HostDriveFlush,
                         testing::Values(flush_case{"Written", true, true, false, true, status_ok},
                                         flush_case{"WrittenAndTheSyncFails", true, true, true, true, status_failure},
                                         flush_case{"OpenedForWritingButNothingWritten", true, false, false, false,
                                                    status_ok},
                                         flush_case{"ReadOnly", false, true, false, false, status_ok}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// The formatter's target flushes the same way.
TEST(HostDriveFlushFormatTarget, IsAnFsyncOfTheNewImage)
{
    const qltest::temp_dir dir;
    const std::filesystem::path image = dir / "new.img";
    format_target target = open_format_target(image.string(), {80, 9}, false);
    ASSERT_NE(target.unit, nullptr) << target.problem;
    std::array<std::uint8_t, sector_bytes> sector{};
    EXPECT_EQ(target.unit->write_sector(at_720k({0, 0, 1}), sector), status_ok);
    synced.clear();
    EXPECT_EQ(target.unit->flush(), status_ok);
    EXPECT_EQ(synced, std::vector<std::string>{"fsync " + std::filesystem::canonical(image).string()});
}

#else

TEST(HostDriveFlush, IsAnFsyncOfTheImageAfterAWrite)
{
    GTEST_SKIP() << "the C library's fsync is taken over only on Linux";
}

#endif

} // namespace
} // namespace dskport
