// The host drive: which path each drive letter names, where each physical
// address lies in the image as its caller lays it out, and the read-only
// opening of a run that does not write.

#include "drive/geometry_of_720k.hpp"
#include "drive/host_drive.hpp"
#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "floppy/block_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

// Sets an environment variable for one scope.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : name_(name)
    {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~scoped_env()
    {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    scoped_env(const scoped_env&) = delete;
    scoped_env& operator=(const scoped_env&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(HostDrive, DrivePathFromTheEnvironment)
{
    struct path_case {
        const char* a;
        const char* b;
        std::string path_a;
        std::string path_b;
    };
    for (const path_case& c : {
             path_case{nullptr, nullptr, "/dev/fd0", "/dev/fd1"},
             path_case{"", "", "/dev/fd0", "/dev/fd1"},
             path_case{"disk a.img", "/tmp/b.img", "disk a.img", "/tmp/b.img"},
         }) {
        const scoped_env a("DSKPORT_A", c.a);
        const scoped_env b("DSKPORT_B", c.b);
        EXPECT_EQ(drive_path(0), c.path_a);
        EXPECT_EQ(drive_path(1), c.path_b);
    }
}

// An 80-cylinder image of 9 sectors whose every sector starts with its linear number.
bytes numbered_image()
{
    bytes image(737280, 0);
    for (std::size_t s = 0; s < image.size() / sector_bytes; ++s) {
        image[s * sector_bytes] = static_cast<std::uint8_t>(s >> 8);
        image[s * sector_bytes + 1] = static_cast<std::uint8_t>(s);
    }
    return image;
}

struct opened {
    std::unique_ptr<drive> unit;
    std::string err;
};

opened open_image(const std::string& path, bool writable)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    const scoped_env a("DSKPORT_A", path.c_str());
    opened o{open_host_drive(0, writable, eighty_cylinders_of_9, con), ""};
    o.err = err.str();
    return o;
}

TEST(HostDrive, AddressesAndReadOnlyOpening)
{
    const qltest::temp_dir dir;
    const std::string path = (dir / "disk.img").string();
    const bytes image = numbered_image();
    qltest::write_file(path, image);

    std::array<std::uint8_t, sector_bytes> sector{};
    for (const bool writable : {false, true}) {
        opened o = open_image(path, writable);
        EXPECT_EQ(o.err, "");
        ASSERT_NE(o.unit, nullptr);
        EXPECT_EQ(o.unit->reset(), status_ok);

        struct address_case {
            physical_address where;
            std::uint8_t status;
            unsigned linear;
        };
        for (const address_case& c : {
                 address_case{{0, 0, 1}, status_ok, 0},
                 address_case{{1, 0, 1}, status_ok, 9},
                 address_case{{1, 2, 3}, status_ok, 47}, // (2 × 2 + 1) × 9 + 2
                 address_case{{1, 79, 9}, status_ok, 1439},
                 address_case{{2, 0, 1}, status_sector_not_found, 0},
                 address_case{{-1, 0, 1}, status_sector_not_found, 0},
                 address_case{{0, 80, 1}, status_sector_not_found, 0},
                 address_case{{0, -1, 1}, status_sector_not_found, 0},
                 address_case{{0, 0, 0}, status_sector_not_found, 0},
                 address_case{{0, 0, 10}, status_sector_not_found, 0},
             }) {
            const auto& w = c.where;
            const std::string at =
                std::to_string(w.head) + "/" + std::to_string(w.cylinder) + "/" + std::to_string(w.sector);
            sector.fill(0xEE);
            ASSERT_EQ(o.unit->read_sector(index_at(*o.unit, w), sector), c.status) << at;
            if (c.status != status_ok) continue;
            EXPECT_EQ(sector[0] << 8 | sector[1], static_cast<int>(c.linear)) << at;
        }

        // The drive reads whole cylinders ahead and keeps the last: cylinder 2
        // is the one kept when the write comes, so that a sector read after its
        // write must give what the medium now holds from the kept cylinder.
        ASSERT_EQ(o.unit->read_sector(at_720k({0, 2, 1}), sector), status_ok);
        EXPECT_EQ(sector[0] << 8 | sector[1], 36); // (2 × 2 + 0) × 9 + 0
        sector.fill(0x5A);
        const std::uint8_t wrote = o.unit->write_sector(at_720k({1, 2, 3}), sector);
        std::array<std::uint8_t, sector_bytes> again{};
        ASSERT_EQ(o.unit->read_sector(at_720k({1, 2, 3}), again), status_ok);
        EXPECT_EQ(again[0] << 8 | again[1], writable ? 0x5A5A : 47) << "writable " << writable;
        const std::uint8_t flushed = o.unit->flush();
        o.unit.reset();
        bytes expected = image;
        if (writable) std::fill_n(expected.begin() + 47 * sector_bytes, sector_bytes, 0x5A);
        EXPECT_EQ(wrote, writable ? status_ok : status_write_protected);
        EXPECT_EQ(flushed, status_ok);
        EXPECT_TRUE(qltest::read_binary(path) == expected) << "writable " << writable;
        qltest::write_file(path, image);
    }
}

// The lookup is asked once the size is known, with the file's first sector
// (all of a file shorter than one), read before any drive exists. Its layout
// makes the drive: one without tracks reads and writes each sector where its
// index says, a run over what would be two cylinders of a floppy included.
// Its refusal is why the path cannot be used.
TEST(HostDrive, BackingJudgedBySizeAndFirstSector)
{
    const qltest::temp_dir dir;
    const std::string path = (dir / "disk.img").string();
    const bytes image = numbered_image();
    qltest::write_file(path, image);
    struct asked {
        std::uint64_t bytes;
        dskport::bytes first;
        bool device;
    };
    std::vector<asked> calls;
    const auto answering = [&calls](backing_verdict answer) {
        return [&calls, answer](std::uint64_t size, std::span<const std::uint8_t> first, bool device) {
            calls.push_back({size, bytes(first.begin(), first.end()), device});
            return answer;
        };
    };

    host_path o = open_host_path(
        path, true, answering({.sectors = backing_layout{.sectors = 1440, .tracks = std::nullopt}, .refusal = {}}));
    ASSERT_NE(o.unit, nullptr) << o.problem;
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].bytes, 737280u);
    EXPECT_TRUE(calls[0].first == bytes(image.begin(), image.begin() + sector_bytes));
    EXPECT_FALSE(calls[0].device);
    EXPECT_FALSE(o.unit->layout().tracks.has_value());
    EXPECT_EQ(o.geometry.sectors(), 0u);
    std::array<std::uint8_t, sector_bytes> sector{};
    ASSERT_EQ(o.unit->read_sector(1439, sector), status_ok);
    EXPECT_EQ(sector[0] << 8 | sector[1], 1439);
    EXPECT_EQ(o.unit->read_sector(1440, sector), status_sector_not_found);
    bytes run(30 * sector_bytes);
    ASSERT_EQ(o.unit->read_run(10, 30, run), status_ok);
    EXPECT_TRUE(std::equal(run.begin(), run.end(), image.begin() + 10 * sector_bytes));
    EXPECT_EQ(o.unit->read_run(1430, 11, run), status_sector_not_found);
    sector.fill(0x5A);
    ASSERT_EQ(o.unit->write_sector(47, sector), status_ok);
    std::array<std::uint8_t, sector_bytes> back{};
    ASSERT_EQ(o.unit->read_sector(47, back), status_ok);
    EXPECT_EQ(back, sector);
    EXPECT_EQ(o.unit->flush(), status_ok);
    o.unit.reset();
    bytes expected = image;
    std::fill_n(expected.begin() + 47 * sector_bytes, sector_bytes, 0x5A);
    EXPECT_TRUE(qltest::read_binary(path) == expected);

    qltest::write_file(path, bytes(100, 0x51));
    o = open_host_path(path, false, answering({.sectors = std::nullopt, .refusal = "not one of ours"}));
    EXPECT_EQ(o.unit, nullptr);
    EXPECT_EQ(o.problem, "not one of ours");
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].bytes, 100u);
    EXPECT_TRUE(calls[1].first == bytes(100, 0x51));
}

// A caller that cannot wait (a second mount of one image) hears at once that a
// writer holds the backing; a reader beside a reader is no conflict. The drive
// says whether it writes.
TEST(HostDrive, LockWithoutWaiting)
{
    const qltest::temp_dir dir;
    const std::string path = (dir / "disk.img").string();
    qltest::write_file(path, numbered_image());
    struct lock_case {
        bool first_writes;
        bool second_writes;
        bool second_in_use;
    };
    for (const lock_case& c : {lock_case{true, false, true}, lock_case{true, true, true}, lock_case{false, true, true},
                               lock_case{false, false, false}}) {
        const std::string what = std::to_string(c.first_writes) + std::to_string(c.second_writes);
        const host_path first = open_host_path(path, c.first_writes, eighty_cylinders_of_9, lock_wait::none);
        ASSERT_NE(first.unit, nullptr) << what;
        EXPECT_EQ(first.writable, c.first_writes) << what;
        const auto start = std::chrono::steady_clock::now();
        const host_path second = open_host_path(path, c.second_writes, eighty_cylinders_of_9, lock_wait::none);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1)) << what;
        EXPECT_EQ(second.in_use, c.second_in_use) << what;
        EXPECT_EQ(second.unit == nullptr, c.second_in_use) << what;
        EXPECT_EQ(second.problem, "") << what;
    }
}

// An image named by the environment reaches the drive as its name is: on Windows
// in UTF-16, so that a name outside the ANSI code page (Cyrillic where that is
// 1252) opens as well as one inside it; and messages name it in UTF-8, the bytes
// it has on Linux. Through the real binary, reading, writing and refused.
TEST(HostDrive, ImageNamedOutsideAscii)
{
    const qltest::temp_dir dir;
    qltest::ql_image disk;
    disk.add_file("hello", qltest::to_bytes("hello\n"));
    for (const std::string name : {"diské.img", "диск.img", "磁盘 ☃.img"}) {
        const std::filesystem::path image = dir / name;
        const std::map<std::string, std::string> env{{"DSKPORT_A", image.string()}};
        disk.save(image);
        const qltest::run_result read = qltest::run_dskport({"a:", "-n1"}, env);
        EXPECT_EQ(read.out, "hello\n") << name;
        EXPECT_EQ(read.err, "") << name;
        EXPECT_EQ(read.code, 0) << name;

        const qltest::run_result removal = qltest::run_dskport({"a:", "-r1"}, env);
        EXPECT_EQ(removal.out, "\n fff3\n") << name;
        EXPECT_EQ(removal.err, "") << name;
        EXPECT_EQ(removal.code, 0) << name;
        EXPECT_FALSE(qltest::read_binary(image) == disk.bytes()) << name;

        qltest::write_file(image, bytes(1000, 0x51));
        const qltest::run_result refused = qltest::run_dskport({"a:", "-n1"}, env);
        EXPECT_EQ(refused.out, "") << name;
        EXPECT_EQ(refused.err, "Drive A: cannot open " + image.string() +
                                   ": 1000 bytes is not a floppy disk size\nDisk not ready (continuing...)\n"
                                   "\nNot a QL disk !!!\n\n")
            << name;
        EXPECT_EQ(refused.code, 1) << name;
    }
}

} // namespace
} // namespace dskport
