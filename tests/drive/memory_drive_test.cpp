// The memory drive's faults that stand for an interrupted run: a drive that
// stops after k writes, as a kill between two writes would, and a flush that
// fails. Later tests rely on both meaning exactly that.

#include "cli/run_on_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr int cylinders = 2;
constexpr int sectors = 9;
constexpr image_geometry tracks{cylinders, sectors};
constexpr backing_layout layout = layout_of_tracks(tracks);

// The index of a place on the tracks.
constexpr sector_index at(physical_address where) { return *tracks.index_of(where); }

bytes blank_image() { return bytes(static_cast<std::size_t>(cylinders) * 2 * sectors * sector_bytes, 0); }

std::array<std::uint8_t, sector_bytes> filled(std::uint8_t value)
{
    std::array<std::uint8_t, sector_bytes> s{};
    s.fill(value);
    return s;
}

// Sector n (from 0) of the first track, filled with n + 1.
sector_index nth(int n) { return at({0, 0, n + 1}); }

TEST(MemoryDrive, StopsAfterKWritesAndHoldsExactlyThose)
{
    constexpr int attempts = 5;
    for (std::uint64_t k = 0; k <= attempts; ++k) {
        memory_drive unit(blank_image(), layout, {.stop_after_writes = k});
        int written = 0;
        bool stopped = false;
        for (int n = 0; n < attempts && !stopped; ++n) {
            try {
                EXPECT_EQ(unit.write_sector(nth(n), filled(static_cast<std::uint8_t>(n + 1))), status_ok);
                ++written;
            } catch (const drive_stopped&) {
                stopped = true;
            }
        }
        EXPECT_EQ(written, static_cast<int>(std::min<std::uint64_t>(k, attempts))) << "k " << k;
        EXPECT_EQ(stopped, k < attempts) << "k " << k;
        // A stopped drive stays stopped, reads go on, and nothing else was written.
        if (stopped) {
            EXPECT_THROW(unit.write_sector(nth(attempts), filled(0xEE)), drive_stopped) << "k " << k;
        }
        std::array<std::uint8_t, sector_bytes> back{};
        EXPECT_EQ(unit.read_sector(nth(0), back), status_ok);
        bytes expected = blank_image();
        for (int n = 0; n < written; ++n)
            std::fill_n(expected.begin() + n * static_cast<std::ptrdiff_t>(sector_bytes), sector_bytes,
                        static_cast<std::uint8_t>(n + 1));
        EXPECT_TRUE(unit.image() == expected) << "k " << k;
        EXPECT_EQ(unit.successful_writes(), static_cast<std::uint64_t>(written)) << "k " << k;
    }
}

// A write that fails is not one of the k: the stop comes after k that changed the image.
TEST(MemoryDrive, FailedWritesDoNotCountTowardsTheStop)
{
    memory_drive unit(blank_image(), layout, {.fail_write = 1, .stop_after_writes = 1});
    EXPECT_EQ(unit.write_sector(nth(0), filled(1)), status_failure);
    EXPECT_EQ(unit.write_sector(nth(1), filled(2)), status_ok);
    EXPECT_THROW(unit.write_sector(nth(2), filled(3)), drive_stopped);
    bytes expected = blank_image();
    std::fill_n(expected.begin() + sector_bytes, sector_bytes, 2);
    EXPECT_TRUE(unit.image() == expected);
}

TEST(MemoryDrive, FlushFails)
{
    for (const bool fails : {false, true}) {
        memory_drive unit(blank_image(), layout, {.flush_fails = fails});
        EXPECT_EQ(unit.write_sector(nth(0), filled(1)), status_ok);
        EXPECT_EQ(unit.flush(), fails ? status_failure : status_ok);
        EXPECT_EQ(unit.flush(), fails ? status_failure : status_ok);
        EXPECT_EQ(unit.flushes(), 2u);
    }
}

// Records every write that reaches the drive it lends, to be replayed.
class write_log final : public lent_drive {
public:
    using lent_drive::lent_drive;
    std::uint8_t write_sector(sector_index w, std::span<const std::uint8_t, sector_bytes> from) override
    {
        const std::uint8_t status = lent_.write_sector(w, from);
        if (status == status_ok) writes.push_back({w, bytes(from.begin(), from.end())});
        return status;
    }

    struct entry {
        sector_index where;
        bytes data;
    };
    std::vector<entry> writes;
};

// A whole run on a stopping drive ends at the stop, with nothing printed after
// it and nothing written after it: the disk holds the clean run's first k writes.
TEST(MemoryDrive, AWholeRunEndsAtTheStop)
{
    qltest::ql_image disk;
    disk.add_file("old", qltest::to_bytes("an old file\n"));
    // The import names its host file relative to the working directory.
    const qltest::temp_dir dir;
    qltest::write_file(dir / "host", bytes(3000, 0x42));
    const qltest::in_directory here(dir.path());
    const std::vector<std::string_view> import = {"a:", "-w", "host"};

    memory_drive clean = memory_floppy(disk.bytes());
    write_log log(clean);
    const outcome finished = run_on_drive(import, log);
    ASSERT_EQ(finished.code, 0) << finished.err;
    ASSERT_FALSE(finished.stopped);
    ASSERT_GT(log.writes.size(), 2u);

    for (std::uint64_t k = 0; k <= log.writes.size(); ++k) {
        memory_drive unit = memory_floppy(disk.bytes(), {.stop_after_writes = k});
        const outcome o = run_on_drive(import, unit);
        const bool stops = k < log.writes.size();
        EXPECT_EQ(o.stopped, stops) << "k " << k;
        EXPECT_EQ(o.err, "") << "k " << k;
        if (!stops) {
            EXPECT_EQ(o.code, 0);
        }
        memory_drive replayed = memory_floppy(disk.bytes());
        for (std::size_t n = 0; n < k; ++n)
            replayed.write_sector(log.writes[n].where,
                                  std::span<const std::uint8_t, sector_bytes>(log.writes[n].data.data(), sector_bytes));
        EXPECT_TRUE(unit.image() == replayed.image()) << "k " << k;
    }
}

// The sectors of a failing floppy: a bad one fails every read that holds it,
// a run of its track included; a weak one fails its first reads and then
// reads; a disk taken out answers not ready to every read after it.
bytes numbered_image()
{
    bytes image = blank_image();
    for (std::size_t s = 0; s < image.size() / sector_bytes; ++s)
        std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(s * sector_bytes), sector_bytes,
                    static_cast<std::uint8_t>(s + 1));
    return image;
}

TEST(MemoryDrive, RunOfATrackIsOneReadOfEachOfItsSectors)
{
    memory_drive unit(numbered_image(), layout);
    bytes track(sectors * sector_bytes);
    EXPECT_EQ(unit.read_run(at({1, 0, 1}), sectors, track), status_ok);
    EXPECT_TRUE(std::equal(track.begin(), track.end(), numbered_image().begin() + sectors * sector_bytes));
    EXPECT_EQ(unit.reads(), 1u);
    for (std::size_t s = 0; s < 2 * sectors; ++s) EXPECT_EQ(unit.reads_of(s), s >= sectors ? 1u : 0u) << s;
    // A run goes on from head 0 to head 1 of its cylinder, in the image's order.
    bytes cylinder(2 * sectors * sector_bytes);
    EXPECT_EQ(unit.read_run(at({0, 0, 2}), 2 * sectors - 1, cylinder), status_ok);
    EXPECT_TRUE(std::equal(cylinder.begin(), cylinder.end() - sector_bytes, numbered_image().begin() + sector_bytes));
    // One that would leave the cylinder, or has no sector, finds none.
    EXPECT_EQ(unit.read_run(at({1, 0, 2}), sectors, track), status_sector_not_found);
    EXPECT_EQ(unit.read_run(at({0, 0, 2}), 2 * sectors, cylinder), status_sector_not_found);
    EXPECT_EQ(unit.read_run(at({0, 0, 1}), 0, track), status_sector_not_found);
    EXPECT_EQ(unit.read_run(at({0, 0, 1}), 2, std::span(track).first(sector_bytes)), status_sector_not_found);
}

TEST(MemoryDrive, BadAndWeakSectorsFailTheirReads)
{
    memory_drive unit(numbered_image(), layout,
                      {.bad_sectors = {{.sector = 3}, {.sector = 12, .times = 2, .status = status_sector_not_found}}});
    bytes track(sectors * sector_bytes);
    std::array<std::uint8_t, sector_bytes> one{};
    EXPECT_EQ(unit.read_run(at({0, 0, 1}), sectors, track), status_crc_error);
    EXPECT_EQ(unit.read_run(at({0, 0, 1}), 3, track), status_ok);
    EXPECT_EQ(unit.read_sector(nth(3), one), status_crc_error);
    EXPECT_EQ(unit.read_sector(nth(4), one), status_ok);
    EXPECT_EQ(one, filled(5));
    // The weak one: with its track, alone, and then it reads.
    EXPECT_EQ(unit.read_run(at({1, 0, 1}), sectors, track), status_sector_not_found);
    EXPECT_EQ(unit.read_sector(at({1, 0, 4}), one), status_sector_not_found);
    EXPECT_EQ(unit.read_sector(at({1, 0, 4}), one), status_ok);
    EXPECT_EQ(one, filled(13));
    EXPECT_EQ(unit.read_run(at({1, 0, 1}), sectors, track), status_ok);
    EXPECT_EQ(unit.read_sector(nth(3), one), status_crc_error);
    EXPECT_EQ(unit.reads_of(3), 3u);
    EXPECT_EQ(unit.reads_of(12), 4u);
}

TEST(MemoryDrive, DiskTakenOutAnswersNotReady)
{
    memory_drive unit(numbered_image(), layout, {.medium_out_after_reads = 2});
    bytes track(sectors * sector_bytes);
    std::array<std::uint8_t, sector_bytes> one{};
    EXPECT_EQ(unit.read_run(at({0, 0, 1}), sectors, track), status_ok);
    EXPECT_EQ(unit.read_sector(nth(1), one), status_ok);
    EXPECT_EQ(unit.read_sector(nth(1), one), status_not_ready);
    EXPECT_EQ(unit.read_run(at({0, 0, 1}), sectors, track), status_not_ready);
    // What was never read is not counted as read.
    EXPECT_EQ(unit.reads_of(1), 2u);
    unit.faults().medium_out_after_reads = std::nullopt;
    EXPECT_EQ(unit.read_sector(nth(1), one), status_ok);
}

} // namespace
} // namespace dskport
