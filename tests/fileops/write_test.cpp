// Import and removal through the run order on an in-memory drive: a
// write-protected disk, and a seeded random sequence of imports and removals;
// and many imports through one opened volume.

#include "cli/exit_codes.hpp"
#include "cli/run.hpp"
#include "cli/runner.hpp"
#include "console/failure.hpp"
#include "drive/memory_drive.hpp"
#include "fileops/host_file.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/import.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<std::uint8_t>;

// What one run through the exit-code guard leaves behind: the text of both streams and the code,
// which the tests compare literally.
struct outcome {
    std::string out;
    std::string err;
    int code = 0;
};

// Runs one set of options on a drive that the caller keeps, so what one call writes is there for
// the next. The streams are new on each call, so out and err hold the text of that run alone.
outcome run(dskport::memory_drive& unit, const dskport::run_options& opts)
{
    std::ostringstream out;
    std::ostringstream err;
    const dskport::console con{out, err};
    outcome result;
    // The lambda gives dskport_done only when execute returns normally; otherwise the code is the
    // one that run_guarded settles on, which the refusals below expect to be 1.
    result.code = dskport::run_guarded(con, dskport::dskport_exit_code, [&] {
        dskport::execute(opts, unit, con);
        return dskport::dskport_done;
    });
    result.out = out.str();
    result.err = err.str();
    return result;
}

dskport::run_options import_of(const std::string& name)
{
    dskport::run_options opts;
    opts.import = true;
    opts.import_name = name;
    return opts;
}

dskport::run_options removal_of(int n)
{
    dskport::run_options opts;
    // The option is 16 bits wide, so n has to fit in that range or the run would be given another
    // number.
    opts.remove_number = static_cast<std::int16_t>(n);
    return opts;
}

dskport::run_options extraction_of(int n)
{
    dskport::run_options opts;
    opts.extract_number = static_cast<std::int16_t>(n);
    return opts;
}

// Host files are named relative to a scratch directory, as on the command line.
class in_scratch_directory {
public:
    // The directory has to exist before the process moves into it, which holds because dir_ is a
    // member and is built before this body runs. The working directory belongs to the whole
    // process, so relative names in the test and in the run resolve to the same place.
    in_scratch_directory() : previous_(std::filesystem::current_path()) { std::filesystem::current_path(dir_.path()); }
    ~in_scratch_directory() { std::filesystem::current_path(previous_); }
    // A copy would set the working directory back a second time when it is destroyed.
    in_scratch_directory(const in_scratch_directory&) = delete;
    in_scratch_directory& operator=(const in_scratch_directory&) = delete;

private:
    // Members are destroyed after the destructor's body, so the process has already left this
    // directory when dir_ goes.
    qltest::temp_dir dir_;
    std::filesystem::path previous_;
};

TEST(WriteProtectedDisk, RefusesImportAndRemovalAndStaysUnchanged)
{
    in_scratch_directory scratch;
    qltest::ql_image image;
    image.add_file("a", qltest::xorshift_bytes(7, 100));
    qltest::write_file("h", qltest::xorshift_bytes(8, 100));
    dskport::memory_faults faults;
    faults.write_protected = true;
    dskport::memory_drive unit = dskport::memory_floppy(image.bytes(), faults);

    const outcome imported = run(unit, import_of("h"));
    EXPECT_EQ(imported.out, "");
    EXPECT_EQ(imported.err, "Disk is write-protected\n");
    EXPECT_EQ(imported.code, 1);
    // The removal reports its count only once its write-back has succeeded.
    const outcome removed = run(unit, removal_of(1));
    EXPECT_EQ(removed.out, "");
    EXPECT_EQ(removed.err, "Disk is write-protected\n");
    EXPECT_EQ(removed.code, 1);
    // Checked after both refusals, so a single changed byte from either run fails here.
    EXPECT_TRUE(unit.image() == image.bytes());
}

// ---- property: the free count stays what the map says -------------------------------

std::uint32_t next(std::uint32_t& state)
{
    // A xorshift step that also advances the caller's state: from 1 the three lines give 8193,
    // 8193 and 270369. A state of 0 would stay 0 for good, so it must never be passed in.
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
}

// A quarter of the sizes come from the table, a quarter lie below 40000 and half lie below 2000.
// Each draw moves the shared state, so adding or dropping one changes the rest of the sequence for
// a given seed.
std::size_t host_size(std::uint32_t& rng)
{
    // The sizes sit around block edges: a block is three sectors, 1536 bytes, and 64 bytes less
    // gives 1472. Likewise 3008 is two blocks, 3072, less 64.
    static const std::size_t boundaries[] = {0, 1, 63, 64, 1471, 1472, 1473, 1535, 1536, 3008, 3072};
    switch (next(rng) % 4) {
    case 0: return boundaries[next(rng) % std::size(boundaries)];
    case 1: return next(rng) % 40000;
    default: return next(rng) % 2000;
    }
}

// Gives the number of the file with this name, or 0 when there is none; 0 is free for that because
// the search starts at slot 1. An entry of length 0 counts as empty even if a name is still in it.
// A directory of 256 bytes has slots 1 to 3 searched.
int file_named(const qltest::ql_image& image, const std::string& name)
{
    for (int n = 1; static_cast<std::uint32_t>(n) * qltest::entry_size < image.directory_length(); ++n)
        if (image.dir_entry(n).length != 0 && image.dir_entry(n).name == name) return n;
    return 0;
}

int blocks_owned(const qltest::ql_image& image, int file)
{
    int count = 0;
    for (int b = 0; b < image.geom().total_blocks(); ++b) count += image.map_entry(b).file == file ? 1 : 0;
    return count;
}

// Checks each live file twice: through the program's own extraction and through the fixture's
// reading of the image. A failed ASSERT leaves only this function, so callers must look for a
// fatal failure themselves.
void expect_all_extract(dskport::memory_drive& unit, const std::map<int, bytes>& live, int step)
{
    const auto image = qltest::ql_image::from_bytes(unit.image());
    for (const auto& [n, data] : live) {
        const outcome o = run(unit, extraction_of(n));
        ASSERT_EQ(o.code, 0) << "step " << step << ", file " << n << ": " << o.err;
        // The string is built from the byte range, so zero bytes in the data are compared too.
        ASSERT_TRUE(o.out == std::string(data.begin(), data.end())) << "step " << step << ", file " << n;
        ASSERT_EQ(image.file_data(n), data) << "step " << step << ", file " << n;
    }
}

// Keeps live, a model of the disk from file number to expected bytes, in step with the drive.
// Seven steps in ten import; of the others, seven in eight remove a live file and the rest try an
// empty slot, as do all of them while live is empty.
void run_sequence(std::uint32_t seed, int steps)
{
    in_scratch_directory scratch;
    // Zero is the one state that next cannot leave.
    std::uint32_t rng = seed == 0 ? 1 : seed;
    qltest::ql_image start;
    std::map<int, bytes> live;
    for (int i = 1; i <= 5; ++i)
        live[start.add_file("q" + std::to_string(i), qltest::xorshift_bytes(seed, 300u * static_cast<unsigned>(i)))] =
            {};
    // The expected bytes are read back from the image, before file 3 is removed.
    for (auto& [n, data] : live) data = start.file_data(n);
    start.remove_file(3); // as a QL deletes: map entries FD 30 xx
    live.erase(3);
    // The header counts free sectors and the map counts blocks, hence the factor 3. Checking it
    // here shows that the starting image already keeps the rule tested after the steps.
    ASSERT_EQ(start.word(qltest::hdr::free_sectors), 3 * start.free_blocks());
    dskport::memory_drive unit = dskport::memory_floppy(start.bytes());

    for (int step = 1; step <= steps; ++step) {
        const bytes before = unit.image();
        // Decoded before the run, because a removal's expected count needs the blocks the file
        // owned while the map still named it.
        const auto image = qltest::ql_image::from_bytes(before);
        if (next(rng) % 10 < 7) {
            // The step number makes each name unique, so file_named cannot find an older file
            // instead.
            const std::string name = "p" + std::to_string(step);
            const bytes data = qltest::xorshift_bytes(seed ^ static_cast<std::uint32_t>(step), host_size(rng));
            qltest::write_file(name, data);
            const outcome o = run(unit, import_of(name));
            if (o.code == 0) {
                ASSERT_EQ(o.err, "") << "step " << step;
                ASSERT_TRUE(o.out.empty() || o.out.starts_with("New Directory Block in block ")) << o.out;
                const int n = file_named(qltest::ql_image::from_bytes(unit.image()), name);
                ASSERT_NE(n, 0) << "step " << step << ": " << name << " not in the directory";
                // The number of a removed file may come back, since its key has left live; the
                // number of a live one may not.
                ASSERT_FALSE(live.contains(n)) << "step " << step << ": file " << n << " overwritten";
                live[n] = data;
            } else {
                // Being too large is the only refusal accepted here, and its message is expected
                // on out, not err.
                ASSERT_EQ(o.out, "File " + name + " too large") << "step " << step << ": " << o.err;
                ASSERT_TRUE(unit.image() == before) << "step " << step << ": refused import changed the disk";
            }
        } else if (!live.empty() && next(rng) % 8 != 0) {
            // The map is ordered by file number, so the same draw picks the same file when a seed
            // is repeated.
            auto it = live.begin();
            std::advance(it, static_cast<long>(next(rng) % live.size()));
            const int n = it->first;
            const outcome o = run(unit, removal_of(n));
            ASSERT_EQ(o.code, 0) << "step " << step << ": removing " << n << ": " << o.err;
            // The count is in sectors: a file that owned two blocks prints 6.
            ASSERT_EQ(o.out, "\n fff" + std::to_string(3 * blocks_owned(image, n)) + "\n") << "step " << step;
            live.erase(it);
        } else {
            // A slot inside the directory that holds no file.
            std::vector<int> empty;
            for (int n = 1; static_cast<std::uint32_t>(n) * qltest::entry_size < image.directory_length(); ++n)
                if (!live.contains(n)) empty.push_back(n);
            // Nothing has run in this step, so skipping the checks below loses no change to the
            // disk.
            if (empty.empty()) continue;
            const outcome o = run(unit, removal_of(empty[next(rng) % empty.size()]));
            ASSERT_EQ(o.err, "File to delete unknow") << "step " << step;
            ASSERT_EQ(o.code, 1);
            ASSERT_TRUE(unit.image() == before) << "step " << step << ": refused removal changed the disk";
        }
        const auto after = qltest::ql_image::from_bytes(unit.image());
        ASSERT_EQ(after.word(qltest::hdr::free_sectors), 3 * after.free_blocks()) << "step " << step;
        if (step % 25 == 0) {
            // Without this wrapper a failure inside the helper would not stop the sequence.
            ASSERT_NO_FATAL_FAILURE(expect_all_extract(unit, live, step));
        }
    }
    expect_all_extract(unit, live, steps);
}

TEST(ImportsAndRemovals, KeepTheFreeCountEqualToTheMapAndEveryFileExtractable)
{
    std::vector<std::uint32_t> seeds = {1, 2, 0x5EED, 0xC0FFEE};
    // The variable replaces the whole list with one seed. Base 0 lets it be decimal, octal or
    // hexadecimal, such as 0x5EED.
    if (const char* chosen = std::getenv("DSKPORT_WRITE_SEED"))
        seeds = {static_cast<std::uint32_t>(std::strtoul(chosen, nullptr, 0))};
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    for (const std::uint32_t seed : seeds) {
        SCOPED_TRACE("seed " + std::to_string(seed) + "; repeat with: DSKPORT_WRITE_SEED=" + std::to_string(seed) +
                     " " + self + " --gtest_filter=ImportsAndRemovals.*");
        run_sequence(seed, 250);
        if (HasFatalFailure()) return;
    }
}

// Many imports into the root through one opened volume, as a copy of many
// files makes them: the directory grows past the blocks that the opening held
// for it (two on a blank disk, room for 47 files), block by block.
TEST(ImportsThroughOneOpenedVolume, GrowTheRootDirectoryPastTheBlocksOfItsOpening)
{
    // With slot 0 this makes 61 entries of 64 bytes, 3904 in all; two blocks hold 3072, so a third
    // is needed.
    constexpr int files = 60;
    dskport::memory_drive unit = dskport::memory_floppy(qltest::ql_image().bytes());
    std::ostringstream out;
    std::ostringstream err;
    const dskport::console con{out, err};
    dskport::volume vol(unit, 0, con);
    dskport::open_volume(vol);
    for (int i = 1; i <= files; ++i) {
        const bytes data = qltest::xorshift_bytes(static_cast<std::uint32_t>(i), 100);
        dskport::memory_source source(data);
        try {
            dskport::import_data(vol, "f" + std::to_string(i), source,
                                 dskport::host_layout{.info = {}, .data_offset = 0, .data_length = data.size()}, 0);
        } catch (const dskport::failure& f) {
            FAIL() << "import " << i << ": " << f.message;
        }
    }
    // The volume is still open here, so the imports themselves must have brought the directory and
    // its length to the drive.
    const auto after = qltest::ql_image::from_bytes(unit.image());
    EXPECT_EQ(after.directory_length(), (files + 1) * 64u);
    for (int i = 1; i <= files; ++i)
        EXPECT_EQ(after.file_data(i), qltest::xorshift_bytes(static_cast<std::uint32_t>(i), 100)) << i;
    EXPECT_EQ(err.str(), "");
}

} // namespace

namespace {

// Lends a memory drive to a run, and cuts the host file short at the run's
// first write: a host file that another program shortens during the import.
class shrinking_host final : public dskport::drive {
public:
    shrinking_host(dskport::memory_drive& d, std::filesystem::path host, std::uintmax_t to)
        : d_(d), host_(std::move(host)), to_(to)
    {}
    std::uint8_t reset() override { return d_.reset(); }
    const dskport::backing_layout& layout() const override { return d_.layout(); }
    std::uint8_t read_sector(dskport::sector_index w, std::span<std::uint8_t, dskport::sector_bytes> into) override
    {
        return d_.read_sector(w, into);
    }
    std::uint8_t write_sector(dskport::sector_index w,
                              std::span<const std::uint8_t, dskport::sector_bytes> from) override
    {
        // The cut comes before the write is passed on, and cut_ limits it to once per object.
        // Reads leave the host file alone, so whatever the run does before its first write sees
        // the full length.
        if (!cut_) std::filesystem::resize_file(host_, to_);
        cut_ = true;
        return d_.write_sector(w, from);
    }

private:
    dskport::memory_drive& d_;
    std::filesystem::path host_;
    std::uintmax_t to_;
    bool cut_ = false;
};

} // namespace

TEST(ShrinkingHostFile, IsAReadErrorAndTheDiskListsWhatItListedBefore)
{
    const in_scratch_directory scratch;
    qltest::ql_image image;
    image.add_file("a", qltest::xorshift_bytes(3, 100));
    // Larger than what the host's stream reads ahead.
    for (const std::uintmax_t to : {std::uintmax_t{0}, std::uintmax_t{20000}, std::uintmax_t{99999}}) {
        // The round before left the file shortened, so it is written again at full length; the
        // disk and the wrapper are new each round too. Even the last size, one byte short, must be
        // reported.
        qltest::write_file("h", qltest::xorshift_bytes(9, 100000));
        dskport::memory_drive disk = dskport::memory_floppy(image.bytes());
        shrinking_host unit(disk, "h", to);
        std::ostringstream out;
        std::ostringstream err;
        const dskport::console con{out, err};
        const int code = dskport::run_guarded(con, dskport::dskport_exit_code, [&] {
            dskport::execute(import_of("h"), unit, con);
            return dskport::dskport_done;
        });
        EXPECT_EQ(out.str(), "") << to;
        EXPECT_EQ(err.str(), "Cannot read h\n") << to;
        EXPECT_EQ(code, 1) << to;
        const qltest::ql_image after = qltest::ql_image::from_bytes(disk.image());
        // Only the first 1536 bytes and the directory are compared, because a write has already
        // reached the disk by the time the host file falls short, and other blocks may differ.
        EXPECT_EQ(after.header_bytes(0, 1536), image.header_bytes(0, 1536)) << to;
        EXPECT_EQ(after.directory(), image.directory()) << to;
    }
}
