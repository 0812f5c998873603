// A copy of a folder onto a disk, killed after each of its sector writes in
// turn: the files' data goes to the disk as it is copied, into blocks that the
// disk lists as free, and nothing else before the one flush that follows it;
// then the directories and the map. Each stopped copy leaves a disk that
// dskport-check finds clean or mends, every file that was there before reads
// back, and each copied file is there whole or not at all.

#include "check/check_on_drive.hpp"
#include "cli/exit_codes.hpp"
#include "cli/run_on_drive.hpp"
#include "console/failure.hpp"
#include "copy/copy_run.hpp"
#include "drive/memory_drive.hpp"
#include "drive/sector_watching_drive.hpp"
#include "fixtures/numbered_files.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

struct copied {
    outcome result;
    // 'w' a write to a block free before the copy, 'd' one to a block of the
    // root directory (its slots past the directory's end, which nothing points
    // at yet, go with the data), 'W' any other, 'f' a flush.
    std::string log;
    std::vector<int> written; // the linear sector of each write, in order
};

// Notes each write, by whether its sector lay in a block that the map listed
// as free before the copy or in a root directory block (`before`, by linear
// sector), and each flush.
struct sectors_before {
    std::set<int> free;
    std::set<int> directory;
};

class noting_drive final : public sector_watching_drive {
public:
    noting_drive(drive& real, const sectors_before& before, copied& notes)
        : sector_watching_drive(real), before_(before), notes_(notes)
    {}
    std::uint8_t write_sector(sector_index where, std::span<const std::uint8_t, sector_bytes> from) override
    {
        const int linear = static_cast<int>(where);
        notes_.log += before_.free.contains(linear) ? 'w' : before_.directory.contains(linear) ? 'd' : 'W';
        notes_.written.push_back(linear);
        return lent_.write_sector(where, from);
    }
    std::uint8_t flush() override
    {
        notes_.log += 'f';
        return lent_.flush();
    }

private:
    const sectors_before& before_;
    copied& notes_;
};

// A stop asked for after `stop_after` files and folders (Ctrl-C); none when 0.
copied copy_onto(memory_drive& unit, const sectors_before& before, const std::string& folder, bool overwrite = false,
                 int stop_after = 0)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    copy_options opts;
    opts.overwrite = overwrite;
    opts.sources = {folder};
    opts.destination = "a:";
    int asked = 0;
    bool begun = false;
    opts.stop = {.begin = [&] { begun = true; },
                 .asked =
                     [&] {
                         EXPECT_TRUE(begun);
                         return stop_after > 0 && ++asked >= stop_after;
                     }};
    copied c;
    try {
        const int code = run_copy(
            opts, con, [&](const copy_endpoint&, bool) { return std::make_unique<noting_drive>(unit, before, c); });
        c.result = {out.str(), err.str(), code};
    } catch (const failure& f) {
        // What stops the whole copy, as the program prints and answers it.
        c.result = {out.str(), err.str() + f.message, copy_exit_code(f.kind)};
    } catch (const drive_stopped&) {
        c.result = {out.str(), err.str(), -1, true};
    }
    return c;
}

// Where each logical sector of a 720K disk lies, by its linear sector, as the
// sector table of its header puts it.
std::map<int, int> linear_of_logical(const qltest::ql_image& image)
{
    memory_drive unit = memory_floppy(image.bytes());
    const outcome table = run_on_drive({"a:", "-c"}, unit);
    // Each line of the table: logical sector, track, side, sector, linear.
    std::istringstream lines(table.out);
    std::map<int, int> linear_of;
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        int logical = 0, track = 0, side = 0, sector = 0, linear = 0;
        if (fields >> logical >> track >> side >> sector >> linear) linear_of[logical] = linear;
    }
    return linear_of;
}

// The linear sectors of the blocks that the map lists as free, and of those
// of the root directory.
sectors_before sectors_of(const qltest::ql_image& image)
{
    const std::map<int, int> linear_of = linear_of_logical(image);
    sectors_before sectors;
    for (int b = 0; b < 480; ++b) {
        const qltest::block_owner owner = image.map_entry(b);
        std::set<int>* into = qltest::is_free(owner) ? &sectors.free : owner.file == 0 ? &sectors.directory : nullptr;
        if (into != nullptr)
            for (int k = 0; k < 3; ++k) into->insert(linear_of.at(3 * b + k));
    }
    return sectors;
}

std::string whole_file(const bytes& image, const std::string& name)
{
    memory_drive reader = memory_floppy(image);
    const outcome o = run_on_drive({"a:", name}, reader);
    return o.code == 0 ? o.out : "(" + std::to_string(o.code) + ")";
}

// Three files and a folder with a file in it, to copy onto a disk of three
// files; by the whole QL names that they get there.
const std::map<std::string, bytes> copied_files = {
    {"a_dat", qltest::xorshift_bytes(1, 3000)},
    {"b_dat", qltest::xorshift_bytes(2, 20000)}, // over more than one cylinder
    {"sub_c_dat", qltest::xorshift_bytes(3, 5000)},
};

std::string folder_to_copy(const qltest::temp_dir& dir)
{
    std::filesystem::create_directories(dir / "in" / "sub");
    qltest::write_file(dir / "in" / "a_dat", copied_files.at("a_dat"));
    qltest::write_file(dir / "in" / "b_dat", copied_files.at("b_dat"));
    qltest::write_file(dir / "in" / "sub" / "c_dat", copied_files.at("sub_c_dat"));
    return (dir / "in").string() + "/";
}

void expect_files_before(const bytes& image)
{
    for (int n = 1; n <= 3; ++n) {
        const bytes data = qltest::numbered_file_data(n);
        EXPECT_EQ(whole_file(image, "f" + std::to_string(n)), std::string(data.begin(), data.end()));
    }
}

TEST(InterruptedCopy, LeavesTheDiskAsOneStoppedImportDoes)
{
    const qltest::ql_image before = qltest::with_files(3);
    const sectors_before sectors = sectors_of(before);
    const qltest::temp_dir dir;
    const std::string folder = folder_to_copy(dir);

    memory_drive whole = memory_floppy(before.bytes());
    const copied run = copy_onto(whole, sectors, folder);
    ASSERT_EQ(run.result.code, 0) << run.result.err;
    EXPECT_EQ(run.result.err, "");
    // The data, into blocks free before, then one flush, then the rest.
    const std::size_t first_flush = run.log.find('f');
    ASSERT_NE(first_flush, std::string::npos) << run.log;
    EXPECT_EQ(run.log.substr(0, first_flush).find('W'), std::string::npos) << run.log;
    EXPECT_EQ(run.log.back(), 'f') << run.log;
    EXPECT_EQ(std::count(run.log.begin(), run.log.end(), 'f'), 2) << run.log;
    for (const auto& [name, data] : copied_files)
        EXPECT_EQ(whole_file(whole.image(), name), std::string(data.begin(), data.end())) << name;

    const std::uint64_t writes = whole.writes();
    for (std::uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(writes) + " writes");
        memory_faults faults;
        faults.stop_after_writes = k;
        memory_drive unit = memory_floppy(before.bytes(), faults);
        ASSERT_TRUE(copy_onto(unit, sectors, folder).result.stopped);

        memory_drive checked = memory_floppy(unit.image());
        const outcome found = check_on_drive(checked, false);
        EXPECT_EQ(found.out, "");
        EXPECT_EQ(found.code, check_clean);
        expect_files_before(unit.image());
        for (const auto& [name, data] : copied_files) {
            const std::string there = whole_file(unit.image(), name);
            if (there == "(2)") continue; // not there
            EXPECT_EQ(there, std::string(data.begin(), data.end())) << name;
        }
    }
}

// Ctrl-C after a file: the copy writes back the files that it copied, as a
// whole copy writes its files (the data, one flush, the directories and the
// map), says what it copied, and a stop after any write of that write-back
// leaves a disk that dskport-check finds clean. The folder's items are a_dat,
// b_dat, sub and sub/c_dat.
TEST(InterruptedCopy, AStopAfterAFileWritesBackWhatWasCopied)
{
    const qltest::ql_image before = qltest::with_files(3);
    const sectors_before sectors = sectors_of(before);
    const qltest::temp_dir dir;
    const std::string folder = folder_to_copy(dir);
    struct stop_case {
        int after;
        std::vector<std::string> there;
        std::string err;
    };
    const stop_case cases[] = {
        {1, {"a_dat"}, "dskport-copy: interrupted: 1 file copied, 2 not copied\n"},
        {3, {"a_dat", "b_dat"}, "dskport-copy: interrupted: 2 files copied, 1 not copied\n"},
        // After the last: nothing was left, and the copy is whole.
        {4, {"a_dat", "b_dat", "sub_c_dat"}, ""},
    };
    for (const stop_case& c : cases) {
        SCOPED_TRACE("stopped after " + std::to_string(c.after));
        memory_drive whole = memory_floppy(before.bytes());
        const copied run = copy_onto(whole, sectors, folder, false, c.after);
        EXPECT_EQ(run.result.out, "");
        EXPECT_EQ(run.result.err, c.err);
        EXPECT_EQ(run.result.code, c.err.empty() ? copy_all_done : copy_some_not_copied);
        const std::size_t first_flush = run.log.find('f');
        ASSERT_NE(first_flush, std::string::npos) << run.log;
        EXPECT_EQ(run.log.substr(0, first_flush).find('W'), std::string::npos) << run.log;
        EXPECT_EQ(std::count(run.log.begin(), run.log.end(), 'f'), 2) << run.log;
        for (const auto& [name, data] : copied_files) {
            const bool wanted = std::find(c.there.begin(), c.there.end(), name) != c.there.end();
            EXPECT_EQ(whole_file(whole.image(), name), wanted ? std::string(data.begin(), data.end()) : "(2)") << name;
        }
        memory_drive checked = memory_floppy(whole.image());
        EXPECT_EQ(check_on_drive(checked, false).out, "");

        for (std::uint64_t k = 0; k < whole.writes(); ++k) {
            SCOPED_TRACE("killed after " + std::to_string(k) + " writes");
            memory_faults faults;
            faults.stop_after_writes = k;
            memory_drive unit = memory_floppy(before.bytes(), faults);
            ASSERT_TRUE(copy_onto(unit, sectors, folder, false, c.after).result.stopped);
            memory_drive again = memory_floppy(unit.image());
            const outcome found = check_on_drive(again, false);
            EXPECT_EQ(found.out, "");
            EXPECT_EQ(found.code, check_clean);
            expect_files_before(unit.image());
            for (const auto& [name, data] : copied_files) {
                const std::string there = whole_file(unit.image(), name);
                if (there == "(2)") continue;
                EXPECT_NE(std::find(c.there.begin(), c.there.end(), name), c.there.end()) << name;
                EXPECT_EQ(there, std::string(data.begin(), data.end())) << name;
            }
        }
    }
}

// A data write that the drive refuses ends the copy before the directories
// and the map are written, naming the sector's block, whichever file's it was:
// the disk is as it was, but for blocks that it lists as free.
TEST(InterruptedCopy, AFailedDataWriteEndsTheCopyWithItsBlock)
{
    const qltest::ql_image before = qltest::with_files(3);
    const sectors_before sectors = sectors_of(before);
    std::map<int, int> block_of_linear;
    for (const auto& [logical, linear] : linear_of_logical(before)) block_of_linear[linear] = logical / 3;
    const qltest::temp_dir dir;
    const std::string folder = folder_to_copy(dir);
    memory_drive whole = memory_floppy(before.bytes());
    const copied run = copy_onto(whole, sectors, folder);
    ASSERT_EQ(run.result.code, 0) << run.result.err;
    const std::size_t data_writes = run.log.find('f');

    for (std::size_t k = 1; k <= data_writes; ++k) {
        SCOPED_TRACE("write " + std::to_string(k) + " fails");
        memory_faults faults;
        faults.fail_write = k;
        memory_drive unit = memory_floppy(before.bytes(), faults);
        const copied failed = copy_onto(unit, sectors, folder);
        EXPECT_EQ(failed.result.out, "");
        EXPECT_EQ(failed.result.err, "dskport-copy: a:: Disk write error in block " +
                                         std::to_string(block_of_linear.at(run.written[k - 1])) + "\n");
        EXPECT_EQ(failed.result.code, copy_exit_code(failure_kind::unwritable_block));
        EXPECT_EQ(failed.log.find('f'), std::string::npos) << failed.log;
        EXPECT_EQ(failed.log.find('W'), std::string::npos) << failed.log;
        const qltest::ql_image after = qltest::ql_image::from_bytes(unit.image());
        EXPECT_EQ(after.header_bytes(0, 1536), before.header_bytes(0, 1536));
        EXPECT_EQ(after.directory(), before.directory());
        expect_files_before(unit.image());
    }
}

// -o of many files: the new files go onto the disk as one copy writes them,
// then the files they replace are removed in one write-back: as many flushes
// for ten files as for one.
TEST(InterruptedCopy, ReplacingManyFilesTakesTheFlushesOfReplacingOne)
{
    const qltest::ql_image before = qltest::with_files(12);
    const sectors_before sectors = sectors_of(before);
    const auto data_of = [](int n) { return qltest::xorshift_bytes(static_cast<std::uint32_t>(n) + 50, 700); };
    const auto replacing = [&](int count) {
        const qltest::temp_dir dir;
        std::filesystem::create_directories(dir / "new");
        for (int n = 1; n <= count; ++n) qltest::write_file(dir / "new" / ("f" + std::to_string(n)), data_of(n));
        memory_drive unit = memory_floppy(before.bytes());
        const copied run = copy_onto(unit, sectors, (dir / "new").string() + "/", true);
        EXPECT_EQ(run.result.code, 0) << run.result.err;
        for (int n = 1; n <= count; ++n) {
            const bytes data = data_of(n);
            EXPECT_EQ(whole_file(unit.image(), "f" + std::to_string(n)), std::string(data.begin(), data.end()));
        }
        memory_drive checked = memory_floppy(unit.image());
        EXPECT_EQ(check_on_drive(checked, false).out, "");
        return std::count(run.log.begin(), run.log.end(), 'f');
    };
    EXPECT_EQ(replacing(10), replacing(1));
}

// A disk that takes no write says so once, at the end, and is as it was.
TEST(InterruptedCopy, AWriteProtectedDiskIsNamedOnce)
{
    const qltest::ql_image before = qltest::with_files(3);
    const qltest::temp_dir dir;
    memory_faults faults;
    faults.write_protected = true;
    memory_drive unit = memory_floppy(before.bytes(), faults);
    const copied run = copy_onto(unit, sectors_of(before), folder_to_copy(dir));
    EXPECT_EQ(run.result.out, "");
    EXPECT_EQ(run.result.err, "dskport-copy: a:: Disk is write-protected\n");
    EXPECT_EQ(run.result.code, copy_exit_code(failure_kind::write_protected));
    EXPECT_EQ(run.log.find('f'), std::string::npos) << run.log;
    EXPECT_TRUE(unit.image() == before.bytes());
}

} // namespace
} // namespace dskport
