// dskport-rescue on disks held in memory: the order of its reads (the header
// and the map, the directories, then the files one by one; free space only
// with -a), how often it reads a bad, a weak and a good sector, a disk taken
// out or changed, a stop or a kill after any read and the run that goes on
// from it, the saves, an image that cannot be written, an empty mapfile, and
// a mapfile that ddrescue wrote. The sectors of a block are found with the
// test kit's own reading of the format, not the program's.

#include "rescue/rescue_on_drive.hpp"

#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;
constexpr std::size_t per_track = 9;
constexpr std::size_t dd_sectors = 1440;

// The image sectors of disk block `block`, in its order.
std::vector<std::size_t> sectors_of_block(const qltest::geometry& g, int block)
{
    std::vector<std::size_t> sectors;
    for (int k = 0; k < g.sectors_per_block; ++k)
        sectors.push_back(qltest::linear_sector(g, qltest::logical_to_physical(g, block * g.sectors_per_block + k)));
    return sectors;
}

std::vector<std::size_t> sectors_of_blocks(const qltest::geometry& g, const std::vector<int>& blocks)
{
    std::vector<std::size_t> sectors;
    for (const int b : blocks)
        for (const std::size_t s : sectors_of_block(g, b)) sectors.push_back(s);
    return sectors;
}

// The reads of the first pass on a healthy 720K disk, as the rescue must
// give them: the sectors it wants come in stages (what the opening asks for
// next, then everything it plans at once), in order. The first untried sector
// of a track is read with all its track, and with the cylinder's other track
// when that holds a wanted sector that is still untried, or in the first
// stage (the header's), when nothing is known of it: 18 sectors, as ddrescue
// -c18 reads.
std::vector<read_call> first_pass(const std::vector<std::vector<std::size_t>>& stages)
{
    std::vector<bool> wanted(dd_sectors, false);
    std::vector<bool> tried(dd_sectors, false);
    std::vector<read_call> calls;
    for (const auto& stage : stages) {
        for (const std::size_t s : stage) wanted[s] = true;
        for (const std::size_t s : stage) {
            if (tried[s]) continue;
            const std::size_t track = s - s % per_track;
            const std::size_t cylinder = s - s % (2 * per_track);
            const std::size_t other = track == cylinder ? cylinder + per_track : cylinder;
            bool both = &stage == &stages.front();
            for (std::size_t k = other; k < other + per_track; ++k) both = both || (wanted[k] && !tried[k]);
            const std::size_t first = both ? cylinder : track;
            const std::size_t count = both ? 2 * per_track : per_track;
            calls.push_back({first, static_cast<int>(count), status_ok});
            for (std::size_t k = first; k < first + count; ++k) tried[k] = true;
        }
    }
    return calls;
}

std::size_t sectors_read(const std::vector<read_call>& calls)
{
    std::size_t n = 0;
    for (const read_call& c : calls) n += static_cast<std::size_t>(c.count);
    return n;
}

bool in_a_call(const std::vector<read_call>& calls, std::size_t s)
{
    return std::any_of(calls.begin(), calls.end(), [&](const read_call& c) {
        return s >= c.first && s < c.first + static_cast<std::size_t>(c.count);
    });
}

// Three files that lie the wrong way round: the directory's first near the
// end of the disk, its last near the start.
struct reversed_disk {
    qltest::ql_image image;
    std::vector<int> first{400, 401, 402};
    std::vector<int> second{200, 201};
    std::vector<int> third{60};
    reversed_disk()
    {
        image.add_file_at_blocks("first_bin", qltest::xorshift_bytes(1, 4000), first);
        image.add_file_at_blocks("second_bin", qltest::xorshift_bytes(2, 2000), second);
        image.add_file_at_blocks("third_bin", qltest::xorshift_bytes(3, 1000), third);
    }
    const qltest::geometry& g() const { return image.geom(); }
    // Header, map and directory as the opening asks for them, then the three
    // files, planned at once.
    std::vector<std::vector<std::size_t>> stages(bool all = false) const
    {
        std::vector<std::size_t> files = sectors_of_blocks(g(), first);
        for (const auto& blocks : {second, third})
            for (const std::size_t s : sectors_of_blocks(g(), blocks)) files.push_back(s);
        if (all)
            for (std::size_t s = 0; s < dd_sectors; ++s) files.push_back(s);
        return {{0},
                sectors_of_blocks(g(), image.blocks_of(qltest::file_map)),
                sectors_of_blocks(g(), image.blocks_of(qltest::file_directory)),
                files};
    }
};

std::string summary(std::size_t read, std::size_t unreadable, std::size_t unused)
{
    return "dskport-rescue: " + std::to_string(read) + " of " + std::to_string(dd_sectors) + " sectors read, " +
           std::to_string(unreadable) + " unreadable, " + std::to_string(unused) + " unused not read\n";
}

TEST(RescueOrder, HeaderMapAndDirectoryThenEachFileInDirectoryOrderAndNoFreeTrack)
{
    const reversed_disk disk;
    rescue_bench bench(disk.image.bytes());
    const outcome o = bench.run();
    const std::vector<read_call> expected = first_pass(disk.stages());
    EXPECT_EQ(bench.calls, expected);
    const std::size_t read = sectors_read(expected);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, summary(read, 0, dd_sectors - read));
    EXPECT_EQ(o.code, 0);
    // A track that holds no used block stays untried and zero.
    const std::vector<block_status> s = bench.statuses();
    for (std::size_t i = 0; i < dd_sectors; ++i) {
        const bool was_read = in_a_call(expected, i);
        EXPECT_EQ(s[i], was_read ? block_status::finished : block_status::non_tried) << "sector " << i;
        if (was_read)
            EXPECT_TRUE(std::ranges::equal(bench.sector_of_image(i), bench.sector_of_source(i))) << "sector " << i;
        else
            EXPECT_TRUE(std::ranges::all_of(bench.sector_of_image(i), [](std::uint8_t b) { return b == 0; }));
    }
    // Some of the files' reads take a cylinder, none that of a free track.
    EXPECT_TRUE(std::any_of(expected.begin(), expected.end(), [](const read_call& c) { return c.count == 18; }));
}

TEST(RescueOrder, AllReadsTheFreeTracksLastInDiskOrder)
{
    const reversed_disk disk;
    rescue_bench bench(disk.image.bytes());
    const outcome o = bench.run(with_retries(3, true));
    EXPECT_EQ(bench.calls, first_pass(disk.stages(true)));
    EXPECT_EQ(o.err, summary(dd_sectors, 0, 0));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(bench.image().image(), bench.original());
}

// On the level-2 disk that SMSQ/E wrote, every subdirectory that the root
// leads to is read, nested ones included, before the first track that holds
// only files.
TEST(RescueOrder, EverySubdirectoryBeforeAnyFile)
{
    const qltest::ql_image l2 = qltest::ql_image::load(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img");
    const qltest::geometry& g = l2.geom();
    // The root leads to games, docs, tools and many (blocks 52 and 76),
    // games to games_arcade (manifest.json): each directory that the opening
    // finds it asks for next.
    const std::vector<std::vector<std::size_t>> structure{{0},
                                                          sectors_of_blocks(g, l2.blocks_of(qltest::file_map)),
                                                          sectors_of_blocks(g, l2.blocks_of(qltest::file_directory)),
                                                          sectors_of_blocks(g, {11, 48, 10, 52, 76}),
                                                          sectors_of_blocks(g, {15})};
    const std::vector<read_call> expected = first_pass(structure);
    rescue_bench bench(l2.bytes());
    const outcome o = bench.run();
    ASSERT_GT(bench.calls.size(), expected.size());
    EXPECT_EQ(
        std::vector<read_call>(bench.calls.begin(), bench.calls.begin() + static_cast<std::ptrdiff_t>(expected.size())),
        expected);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "");
}

// A bad sector of a file, of the directory, or of free space read with -a: it
// is read with its track once, then alone 1 + RETRIES times; the other
// sectors of its track once more alone when they hold something, and every
// other sector once.
struct bad_place {
    const char* name;
    std::size_t sector;
    bool all;
    std::string report;
};

class BadSector : public testing::TestWithParam<std::tuple<unsigned, int>> {};

TEST_P(BadSector, IsReadRetriesPlusTwoTimesAndEveryOtherSectorAsOftenAsItMust)
{
    const auto [retries, place] = GetParam();
    const reversed_disk disk;
    const std::vector<bad_place> places{
        {"file", sectors_of_block(disk.g(), 401)[1], false, "file 1 bytes 1984-2495 unreadable: first_bin\n"},
        {"directory", sectors_of_block(disk.g(), 1)[0], false,
         "directory 0 block 0 (disk block 1) sector 0 unreadable, entries 1-3 unknown\n"
         "file 1: its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_1\n"
         "file 2: its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_2\n"
         "file 3: its entry is lost; its blocks are whole: dskport-check -f keeps them as lost_3\n"},
        {"free", 1000, true, "unused image bytes 512000-512511 unreadable\n"},
    };
    const bad_place& bad = places[static_cast<std::size_t>(place)];
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = bad.sector}}});
    const outcome o = bench.run(with_retries(retries, bad.all));
    EXPECT_EQ(bench.source().reads_of(bad.sector), retries + 2) << bad.name;
    EXPECT_EQ(o.out, bad.report);
    EXPECT_EQ(o.code, 1);
    const auto failed =
        *std::find_if(bench.calls.begin(), bench.calls.end(), [](const read_call& c) { return c.status != status_ok; });
    EXPECT_GT(failed.count, 1);
    const std::vector<block_status> s = bench.statuses();
    for (std::size_t i = 0; i < dd_sectors; ++i) {
        if (i == bad.sector) {
            EXPECT_EQ(s[i], block_status::bad_sector);
            continue;
        }
        const bool in_failed_read = i >= failed.first && i < failed.first + static_cast<std::size_t>(failed.count);
        const bool read = s[i] == block_status::finished;
        // Read with the bad sector in the read that failed, and then alone
        // when it was wanted.
        const std::uint64_t expected = read ? (in_failed_read ? 2 : 1) : (in_failed_read ? 1 : 0);
        EXPECT_EQ(bench.source().reads_of(i), expected) << bad.name << " sector " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(RetriesAndPlaces, BadSector,
                         testing::Combine(testing::Values(0u, 1u, 3u, 5u), testing::Values(0, 1, 2)));

TEST(RescueRetries, WeakSectorIsRecoveredByARetry)
{
    const reversed_disk disk;
    const std::size_t weak = sectors_of_block(disk.g(), 200)[2];
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = weak, .times = 2}}});
    const outcome o = bench.run();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.code, 0);
    // With its track, alone, then the first retry reads it.
    EXPECT_EQ(bench.source().reads_of(weak), 3u);
    EXPECT_TRUE(std::ranges::equal(bench.sector_of_image(weak), bench.sector_of_source(weak)));
}

TEST(RescueRetries, WeakSectorStaysUnreadWithoutRetries)
{
    const reversed_disk disk;
    const std::size_t weak = sectors_of_block(disk.g(), 200)[2];
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = weak, .times = 2}}});
    const outcome o = bench.run(with_retries(0));
    EXPECT_EQ(o.out, "file 2 bytes 960-1471 unreadable: second_bin\n");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(bench.source().reads_of(weak), 2u);
}

// The header's own sector cannot be read: it is retried at once, and then
// every sector is read in order, since no file can be told from another.
TEST(RescueRetries, UnreadableHeaderMakesItReadEverySectorInOrder)
{
    const reversed_disk disk;
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = 0}}});
    const outcome o = bench.run();
    EXPECT_EQ(o.out, "header unreadable: files cannot be told apart\nimage bytes 0-511 unreadable\n");
    EXPECT_EQ(o.err, summary(dd_sectors - 1, 1, 0));
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(bench.source().reads_of(0), 5u);
    // Cylinder 0 failed whole, its header alone four times over; then every
    // other cylinder whole, in order; then cylinder 0's other sectors alone.
    std::vector<read_call> expected{{0, 18, status_crc_error}};
    for (int i = 0; i < 4; ++i) expected.push_back({0, 1, status_crc_error});
    for (std::size_t c = 1; c < dd_sectors / 18; ++c) expected.push_back({c * 18, 18, status_ok});
    for (std::size_t s = 1; s < 2 * per_track; ++s) expected.push_back({s, 1, status_ok});
    EXPECT_EQ(bench.calls, expected);
}

// What the map block of a disk holds decides which file owns a sector: a bad
// sector in it leaves nothing to go by.
TEST(RescueRetries, UnreadableMapBlockMakesItReadEverySector)
{
    const reversed_disk disk;
    const std::size_t map_sector = sectors_of_block(disk.g(), 0)[1];
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = map_sector}}});
    const outcome o = bench.run();
    EXPECT_EQ(o.out, "map block 0 unreadable: files cannot be told apart\nimage bytes " +
                         std::to_string(map_sector * 512) + "-" + std::to_string(map_sector * 512 + 511) +
                         " unreadable\n");
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(bench.source().reads_of(map_sector), 5u);
    EXPECT_EQ(bench.statuses()[dd_sectors - 1], block_status::finished);
}

TEST(RescueRetries, DiskThatIsNoQlDiskIsReadWhole)
{
    bytes pc_disk(dd_sectors * 512, 0xF6);
    rescue_bench bench(pc_disk);
    const outcome o = bench.run();
    EXPECT_EQ(o.out, "not a QL disk: files cannot be told apart\n");
    EXPECT_EQ(o.err, summary(dd_sectors, 0, 0));
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(bench.image().image(), pc_disk);
}

// A disk taken out, or changed (the drive's "disk changed"): the rescue saves
// the mapfile and stops (8). Put back, the same command goes on, and no sector
// is read more often than in a rescue that was never stopped.
TEST(RescueStop, DiskTakenOutSavesAndTheNextRunGoesOn)
{
    const reversed_disk disk;
    const std::size_t bad = sectors_of_block(disk.g(), 401)[1];
    rescue_bench whole(disk.image.bytes(), {.bad_sectors = {{.sector = bad}}});
    whole.run();
    struct gone {
        const char* name;
        memory_faults faults;
    };
    const std::vector<gone> cases{
        {"out after 0 reads", {.bad_sectors = {{.sector = bad}}, .medium_out_after_reads = 0}},
        {"out after 1 read", {.bad_sectors = {{.sector = bad}}, .medium_out_after_reads = 1}},
        {"out after 3 reads", {.bad_sectors = {{.sector = bad}}, .medium_out_after_reads = 3}},
        {"out after 6 reads", {.bad_sectors = {{.sector = bad}}, .medium_out_after_reads = 6}},
        {"changed at the 4th read",
         {.fail_transfer = 4, .fail_status = status_disk_changed, .bad_sectors = {{.sector = bad}}}},
    };
    for (const gone& c : cases) {
        rescue_bench bench(disk.image.bytes(), c.faults);
        const outcome first = bench.run();
        EXPECT_EQ(first.out, "");
        EXPECT_EQ(first.err, "dskport-rescue: floppy: the disk is no longer in the drive; the mapfile is saved: run "
                             "the same command again to go on\n")
            << c.name;
        EXPECT_EQ(first.code, 8);
        bench.source().faults().medium_out_after_reads = std::nullopt;
        bench.source().faults().fail_transfer = 0;
        const outcome second = bench.run();
        EXPECT_EQ(second.out, "file 1 bytes 1984-2495 unreadable: first_bin\n");
        EXPECT_EQ(second.code, 1);
        EXPECT_EQ(bench.image().image(), whole.image().image()) << c.name;
        for (std::size_t s = 0; s < dd_sectors; ++s)
            EXPECT_EQ(bench.source().reads_of(s), whole.source().reads_of(s)) << c.name << " sector " << s;
    }
}

// A bad sector of a file and one of the directory, and a weak sector of a
// file that reads at its third try alone: what the stops below meet.
memory_faults faults_to_stop_in(const reversed_disk& disk)
{
    return {.bad_sectors = {{.sector = sectors_of_block(disk.g(), 401)[1]},
                            {.sector = sectors_of_block(disk.g(), 1)[2]},
                            {.sector = sectors_of_block(disk.g(), 60)[0], .times = 3}}};
}

// The run that went on after a stop ended as the one that was never stopped:
// the same report, exit code, mapfile and image. After a kill just after the
// last read, which was counted before it was made, it has nothing left to
// try, and says so first.
void expect_ends_as(rescue_bench& bench, const outcome& rest, rescue_bench& whole, const outcome& uninterrupted,
                    const std::string& stop)
{
    const std::string nothing_left = bench.last_run_reads > 0
                                         ? ""
                                         : "dskport-rescue: nothing left to try: every sector in use was read or "
                                           "tried 5 times; -r 4 or more tries again\n";
    EXPECT_EQ(rest.out, uninterrupted.out) << stop;
    EXPECT_EQ(rest.err, nothing_left + uninterrupted.err) << stop;
    EXPECT_EQ(rest.code, uninterrupted.code) << stop;
    EXPECT_EQ(bench.statuses(), whole.statuses()) << stop;
    EXPECT_EQ(bench.image().image(), whole.image().image()) << stop;
}

// Stopped after every read of the rescue in turn (Ctrl-C), and run again: the
// two runs together read each sector exactly as often as one that was never
// stopped, and leave the same image, mapfile and report.
TEST(RescueStop, StopAfterAnyReadAndGoOnReadsNothingTwice)
{
    const reversed_disk disk;
    const memory_faults faults = faults_to_stop_in(disk);
    rescue_bench whole(disk.image.bytes(), faults);
    const outcome uninterrupted = whole.run();
    ASSERT_GT(whole.calls.size(), 10u);
    for (std::size_t k = 1; k < whole.calls.size(); ++k) {
        rescue_bench bench(disk.image.bytes(), faults);
        const outcome stopped = bench.run({}, k);
        EXPECT_EQ(stopped.out, "") << "stopped after " << k;
        EXPECT_EQ(stopped.err, "dskport-rescue: stopped; the mapfile is saved: run the same command again to go on\n");
        EXPECT_EQ(stopped.code, 1);
        EXPECT_EQ(bench.last_run_reads, k);
        expect_ends_as(bench, bench.run(), whole, uninterrupted, "stopped after " + std::to_string(k));
        for (std::size_t s = 0; s < dd_sectors; ++s)
            ASSERT_EQ(bench.source().reads_of(s), whole.source().reads_of(s))
                << "stopped after " << k << " sector " << s;
    }
}

// Killed just after any read of the rescue in turn, before it could keep
// what the read gave (a kill, a power cut), and run again: no sector is read
// alone more than 1 + RETRIES times or given back more than twice; the whole
// tracks read since the last save are read again, but a track whose read
// failed is read once, or twice when the kill lost that read; the image, the
// mapfile and the report are those of a rescue that was never killed.
TEST(RescueStop, KillAfterAnyReadAndGoOnKeepsEveryBound)
{
    const reversed_disk disk;
    const memory_faults faults = faults_to_stop_in(disk);
    rescue_bench whole(disk.image.bytes(), faults);
    const outcome uninterrupted = whole.run();
    auto in = [](const read_call& c, std::size_t s) {
        return s >= c.first && s < c.first + static_cast<std::size_t>(c.count);
    };
    for (std::size_t k = 1; k <= whole.calls.size(); ++k) {
        rescue_bench bench(disk.image.bytes(), faults);
        ASSERT_TRUE(bench.run({}, std::nullopt, k).stopped);
        const read_call lost = bench.calls.back();
        expect_ends_as(bench, bench.run(), whole, uninterrupted, "killed after " + std::to_string(k));
        for (std::size_t s = 0; s < dd_sectors; ++s) {
            std::size_t alone = 0;
            std::size_t with_track = 0;
            bool track_failed = false;
            for (const read_call& c : bench.calls) {
                if (!in(c, s)) continue;
                ++(c.count == 1 ? alone : with_track);
                track_failed = track_failed || (c.count > 1 && c.status != status_ok);
            }
            EXPECT_LE(alone, 4u) << "killed after " << k << " sector " << s;
            EXPECT_LE(with_track, !track_failed || (lost.count > 1 && in(lost, s)) ? 2u : 1u)
                << "killed after " << k << " sector " << s;
            EXPECT_LE(bench.times_read(s), 2u) << "killed after " << k << " sector " << s;
        }
    }
}

// The mapfile is saved as the rescue goes, every 3 seconds of its clock.
TEST(RescueStop, MapfileIsSavedEveryThreeSeconds)
{
    const reversed_disk disk;
    rescue_bench quick(disk.image.bytes());
    quick.run(with_retries(3, true));
    // At the start, and at the end.
    EXPECT_EQ(quick.map.saves, 2);
    rescue_bench slow(disk.image.bytes());
    slow.per_read = std::chrono::milliseconds(1000);
    slow.run(with_retries(3, true));
    // A read a second: a save after every third, besides the first and the last.
    const std::size_t reads = slow.calls.size();
    EXPECT_EQ(reads, first_pass(disk.stages(true)).size());
    EXPECT_GT(reads, 70u);
    EXPECT_EQ(slow.map.saves, static_cast<int>(2 + reads / 3));
}

// The image cannot be written after a read: the rescue ends (8), and no
// mapfile that it saved, the last one included, says that a sector was read
// that the image does not hold (the bench checks each save).
TEST(RescueStop, ImageThatCannotBeWrittenEndsItAndNoSaveClaimsWhatItLacks)
{
    const reversed_disk disk;
    // The first read is cylinder 0, 18 sectors written one by one; the 20th
    // write is the second of the next read's.
    rescue_bench bench(disk.image.bytes(), {}, {.fail_write = 20});
    const outcome o = bench.run();
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "dskport-rescue: cannot write disk.img\n");
    EXPECT_EQ(o.code, 8);
    EXPECT_EQ(bench.calls.size(), 2u);
    EXPECT_EQ(bench.map.saves, 2);
    const std::vector<block_status> s = bench.statuses();
    for (std::size_t i = 0; i < dd_sectors; ++i)
        EXPECT_EQ(s[i], i < 18 ? block_status::finished : block_status::non_tried) << "sector " << i;
}

// The ddrescue run that came first: what it read is not read again, its bad
// sector is retried RETRIES more times, its failed run's sectors are read
// alone, the sectors it never tried a track at a time.
TEST(RescueResume, FromAMapfileThatDdrescueWrote)
{
    const reversed_disk disk;
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = 18}}});
    // ddrescue read cylinder 0 (sectors 0 to 17); sector 18 is bad, 19 to 26
    // are the rest of the run that failed.
    for (std::size_t s = 0; s < 18; ++s)
        bench.image().write_sector(s, std::span(bench.original()).subspan(s * 512).first<512>());
    bench.image_bytes_before = 737280;
    bench.map.text = "# Mapfile. Created by GNU ddrescue version 1.27\n"
                     "# Command line: ddrescue -d -c18 /dev/sdb disk.img disk.map\n"
                     "# current_pos  current_status  current_pass\n"
                     "0x00002400     +               3\n"
                     "#      pos        size  status\n"
                     "0x00000000  0x00002400  +\n"
                     "0x00002400  0x00000200  -\n"
                     "0x00002600  0x00001000  *\n"
                     "0x00003600  0x000B0A00  ?\n";
    const outcome o = bench.run(with_retries(3, true));
    EXPECT_EQ(o.code, 1);
    for (std::size_t s = 0; s < 18; ++s) EXPECT_EQ(bench.source().reads_of(s), 0u) << "sector " << s;
    EXPECT_EQ(bench.source().reads_of(18), 3u);
    for (std::size_t s = 19; s < 27; ++s) EXPECT_EQ(bench.source().reads_of(s), 1u) << "sector " << s;
    for (std::size_t s = 27; s < dd_sectors; ++s) EXPECT_EQ(bench.source().reads_of(s), 1u) << "sector " << s;
    bytes expected = bench.original();
    std::fill_n(expected.begin() + 18 * 512, 512, 0);
    EXPECT_EQ(bench.image().image(), expected);
}

// A mapfile of ddrescue's retrying phase, in decimal and octal with comments:
// the retries it counts are not made again.
TEST(RescueResume, DdrescueRetriesAreCountedOn)
{
    const reversed_disk disk;
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = 18}}});
    for (std::size_t s = 0; s < dd_sectors; ++s)
        if (s != 18) bench.image().write_sector(s, std::span(bench.original()).subspan(s * 512).first<512>());
    bench.image_bytes_before = 737280;
    bench.map.text = "# retrying\n"
                     "9216 - 2  # pass 2 of the retries\n"
                     "0 9216 +\n"
                     "9216 01000 -\n"
                     "9728 727552 + # the rest\n";
    const outcome o = bench.run(with_retries(3, true));
    EXPECT_EQ(o.out, "unused image bytes 9216-9727 unreadable\n");
    EXPECT_EQ(o.code, 1);
    // 1 + 2 reads alone counted, 1 + 3 allowed.
    EXPECT_EQ(bench.calls, (std::vector<read_call>{{18, 1, status_crc_error}}));
}

// A rescue that finished, run again, reads nothing, and says so: its bad
// sectors had all their retries. With more retries asked for, it reads them that many more
// times, nothing else.
TEST(RescueResume, FinishedRescueRunAgainReadsOnlyTheRetriesNotYetMade)
{
    const reversed_disk disk;
    const std::size_t bad = sectors_of_block(disk.g(), 401)[1];
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = bad}}});
    const outcome first = bench.run();
    const std::size_t first_reads = bench.calls.size();
    const outcome again = bench.run();
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(again.err, "dskport-rescue: nothing left to try: every sector in use was read or tried 5 times; -r 4 or "
                         "more tries again\n" +
                             first.err);
    EXPECT_EQ(again.code, 1);
    EXPECT_EQ(bench.calls.size(), first_reads);
    const outcome more = bench.run(with_retries(5));
    EXPECT_EQ(more.out, first.out);
    EXPECT_EQ(std::vector<read_call>(bench.calls.begin() + static_cast<std::ptrdiff_t>(first_reads), bench.calls.end()),
              (std::vector<read_call>{{bad, 1, status_crc_error}, {bad, 1, status_crc_error}}));
    EXPECT_EQ(bench.source().reads_of(bad), 7u);
}

// An empty mapfile is a rescue not yet begun: the rescue starts as it would
// with none.
TEST(RescueResume, EmptyMapfileStartsAfresh)
{
    const reversed_disk disk;
    const std::size_t bad = sectors_of_block(disk.g(), 401)[1];
    rescue_bench fresh(disk.image.bytes(), {.bad_sectors = {{.sector = bad}}});
    const outcome first = fresh.run();
    rescue_bench bench(disk.image.bytes(), {.bad_sectors = {{.sector = bad}}});
    bench.map.text = "";
    const outcome o = bench.run();
    EXPECT_EQ(o.out, first.out);
    EXPECT_EQ(o.err, first.err);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(bench.calls, fresh.calls);
    EXPECT_EQ(bench.map.text, fresh.map.text);
}

TEST(RescueResume, RefusesAMapfileThatIsNoneOrDoesNotFit)
{
    const reversed_disk disk;
    struct refused {
        std::string mapfile;
        std::uint64_t image_bytes;
        std::string err;
    };
    const std::vector<refused> cases{
        {"0 + 1\n0 512 +\n1024 512 -\n", 737280,
         "dskport-rescue: disk.map is no mapfile: line 3: the block does not begin where the one before it ends\n"},
        {"0 + 1\n0 512 x\n", 737280,
         "dskport-rescue: disk.map is no mapfile: line 2: not a position, a size and a status\n"},
        {"# nothing but comments\n", 737280, "dskport-rescue: disk.map is no mapfile: no status line\n"},
        {"0 + 1\n0 737792 +\n", 737280,
         "dskport-rescue: disk.map covers 737792 bytes, more than the 737280 of floppy\n"},
        // dskport-rescue's own mapfile covers its disk whole: this one's was
        // a disk of half the size.
        {"# Mapfile. Created by dskport-rescue version 1.0.0\n0 + 1\n0 368640 ?\n", 737280,
         "dskport-rescue: disk.map is the mapfile of a disk of 368640 bytes, not of the 737280 of floppy\n"},
        {"0 + 1\n0 1024 +\n1024 736256 ?\n", 512,
         "dskport-rescue: disk.map says that the sector at byte 512 was read, but disk.img does not hold it\n"},
    };
    for (const refused& c : cases) {
        rescue_bench bench(disk.image.bytes());
        bench.map.text = c.mapfile;
        bench.image_bytes_before = c.image_bytes;
        const outcome o = bench.run();
        EXPECT_EQ(o.err, c.err) << c.mapfile;
        EXPECT_EQ(o.code, 8);
        EXPECT_EQ(bench.calls.size(), 0u);
        EXPECT_EQ(bench.map.text, c.mapfile) << "the mapfile is left as it was";
    }
}

} // namespace
} // namespace dskport
