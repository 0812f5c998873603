// Failed transfers, one at a time. Each operation first runs cleanly on the
// disk written by a QL, with every transfer recorded; then it runs once more for
// every k with the k-th transfer failing. A failed run prints what the clean run
// had printed up to that transfer, then the drive layer's message naming the
// block, and ends with code 1; afterwards every file but the one being written or
// removed still extracts to its bytes. The statuses of the opening's first two
// reads keep their own handling, as do a changed disk and a drive that is not
// ready.

#include "cli/run.hpp"
#include "drive/lent_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

struct run_result {
    std::string out;
    std::string err;
    int code = -1;
};

// One transfer of a clean run: what it was, and how much standard output the run
// had written before it.
struct transfer {
    bool is_write;
    dskport::physical_address where;
    std::size_t out_before;
};

// Hands the run a drive that the test keeps, recording each transfer when asked.
class borrowed_drive final : public dskport::lent_drive {
public:
    borrowed_drive(dskport::drive& d, std::vector<transfer>* log, const std::ostringstream& out)
        : lent_drive(d), log_(log), out_(out)
    {}
    std::uint8_t read_sector(dskport::sector_index s, std::span<std::uint8_t, dskport::sector_bytes> into) override
    {
        note(false, s);
        return lent_.read_sector(s, into);
    }
    std::uint8_t write_sector(dskport::sector_index s,
                              std::span<const std::uint8_t, dskport::sector_bytes> from) override
    {
        note(true, s);
        return lent_.write_sector(s, from);
    }

private:
    void note(bool is_write, dskport::sector_index s)
    {
        if (log_ != nullptr) log_->push_back(transfer{is_write, layout().tracks->address_of(s), out_.view().size()});
    }
    std::vector<transfer>* log_;
    const std::ostringstream& out_;
};

run_result run_on(dskport::memory_drive& unit, const std::vector<std::string>& args,
                  std::vector<transfer>* log = nullptr)
{
    std::ostringstream out;
    std::ostringstream err;
    const dskport::console con{.out = out, .err = err};
    std::vector<std::string_view> argv{"dskport"};
    argv.insert(argv.end(), args.begin(), args.end());
    const int code = dskport::run_program(
        argv, con, [&](std::uint16_t, bool) { return std::make_unique<borrowed_drive>(unit, log, out); });
    return {out.str(), err.str(), code};
}

const bytes& sample_image()
{
    static const bytes image = qltest::read_binary(qltest::fixtures_dir() / "qlos" / "sample.img");
    return image;
}

// The logical sector at a physical place, by the test kit's own reading of
// the sector interleave.
int logical_of(const qltest::geometry& g, dskport::physical_address where)
{
    const qltest::physical_sector wanted{.cylinder = where.cylinder, .head = where.head, .index = where.sector - 1};
    for (int s = 0; s < g.total_sectors(); ++s)
        if (qltest::logical_to_physical(g, s) == wanted) return s;
    ADD_FAILURE() << "no logical sector at cylinder " << where.cylinder << " head " << where.head << " sector "
                  << where.sector;
    return -1;
}

// The allocation block that holds a physical sector.
int block_of(const qltest::geometry& g, dskport::physical_address where)
{
    const int s = logical_of(g, where);
    return s < 0 ? -1 : s / g.sectors_per_block;
}

// The live files of the disk: number and data, by the test kit's reading.
std::map<int, bytes> live_files(const bytes& image)
{
    const qltest::ql_image img = qltest::ql_image::from_bytes(image);
    std::map<int, bytes> files;
    const auto slots = static_cast<int>(img.directory_length() / qltest::entry_size);
    for (int n = 1; n < slots; ++n) {
        const qltest::file_entry e = img.dir_entry(n);
        if (e.length != 0 && !e.name.empty()) files[n] = img.file_data(n);
    }
    return files;
}

// Every live file of the original disk but `spared` extracts from `image` to its bytes.
void expect_files_intact(const bytes& image, int spared, const std::string& when)
{
    for (const auto& [n, data] : live_files(sample_image())) {
        if (n == spared) continue;
        dskport::memory_drive fresh = dskport::memory_floppy(image);
        const run_result r = run_on(fresh, {"a:", "-n" + std::to_string(n)});
        const std::string want(data.begin(), data.end());
        EXPECT_TRUE(r.code == 0 && r.err.empty() && r.out == want)
            << when << ": file " << n << " extracts with code " << r.code << ", " << r.out.size() << " of "
            << want.size() << " bytes, stderr \"" << r.err << "\"";
    }
}

struct operation {
    const char* name;
    std::vector<std::string> args;
    bool writes;
    int changed_file; // the file written or removed, or 0
};

void PrintTo(const operation& op, std::ostream* os) { *os << op.name; }

// The import's host file lies in the run's working directory, since a path on
// the command line must not begin with "/"; its name is the process's own, as
// each test of this file runs in a process of its own.
constexpr std::size_t host_file_bytes = 5000; // 4 blocks

class host_file {
public:
    host_file() : name_("fault_import_" + std::to_string(::getpid()) + ".bin")
    {
        qltest::write_file(name_, qltest::xorshift_bytes(qltest::qlos_seed, host_file_bytes));
    }
    ~host_file() { fs::remove(name_); }
    host_file(const host_file&) = delete;
    host_file& operator=(const host_file&) = delete;
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// With 45 files and five deleted slots, the import takes the first empty slot.
int first_empty_slot()
{
    const qltest::ql_image img = qltest::ql_image::from_bytes(sample_image());
    int n = 1;
    while (!img.dir_entry(n).name.empty()) ++n;
    return n;
}

// A sector of the root directory that cannot be read ends no run but one
// that needs what it holds (8 slots: sector k of the root's block p holds
// slots 8 × (3p + k) on): the run goes on with the entries of the root's
// other sectors, as on a disk whose lost sector holds no entry, and says
// that the sector could not be read where the entries are needed. Whether
// the read at `where` was one, and the run as such a run goes.
bool root_read(const qltest::geometry& g, dskport::physical_address where, const operation& op, const run_result& got,
               const run_result& clean)
{
    const std::vector<int> root = qltest::ql_image::from_bytes(sample_image()).blocks_of(qltest::file_directory);
    const int logical = logical_of(g, where);
    const auto at = std::find(root.begin(), root.end(), logical / g.sectors_per_block);
    if (at == root.end()) return false;
    const int block = *at;
    const auto position = static_cast<int>(at - root.begin());
    const int k = logical % g.sectors_per_block;
    const int first_slot = 8 * (position * g.sectors_per_block + k);
    const std::string read_error = "Disk read error in block " + std::to_string(block) + "\n";
    const std::string op_name = op.name;
    if (op_name == "opening") {
        EXPECT_EQ(got.out, clean.out);
        EXPECT_EQ(got.err, "");
        EXPECT_EQ(got.code, 0);
    } else if (op_name == "listing") {
        bytes blanked = sample_image();
        const std::size_t at_byte = qltest::image_offset(g, qltest::logical_to_physical(g, logical));
        std::fill_n(blanked.begin() + static_cast<std::ptrdiff_t>(at_byte), 512, std::uint8_t{0});
        dskport::memory_drive without = dskport::memory_floppy(blanked);
        EXPECT_EQ(got.out, run_on(without, op.args).out);
        EXPECT_EQ(got.err, read_error);
        EXPECT_EQ(got.code, 1);
    } else if (op_name == "extraction") {
        const bool lost = 11 >= first_slot && 11 < first_slot + 8;
        EXPECT_EQ(got.out, lost ? "" : clean.out);
        EXPECT_EQ(got.err, lost ? read_error : "");
        EXPECT_EQ(got.code, lost ? 1 : 0);
    } else {
        EXPECT_EQ(got.out, "");
        EXPECT_EQ(got.err, "Cannot write to this disk: the directory: sector " + std::to_string(k) + " of its block " +
                               std::to_string(position) + " cannot be read\n");
        EXPECT_EQ(got.code, 1);
    }
    return true;
}

class FailedTransfer : public ::testing::TestWithParam<operation> {};

TEST_P(FailedTransfer, EndsWithTheBlockAndKeepsOtherFiles)
{
    operation op = GetParam();
    const host_file host;
    for (std::string& arg : op.args)
        if (arg == "HOST") arg = host.name();
    const qltest::geometry g = qltest::read_geometry(sample_image());
    const int changed = op.changed_file == -1 ? first_empty_slot() : op.changed_file;

    std::vector<transfer> log;
    dskport::memory_drive clean = dskport::memory_floppy(sample_image());
    const run_result want = run_on(clean, op.args, &log);
    ASSERT_EQ(want.err, "");
    ASSERT_GT(log.size(), 2u);
    ASSERT_EQ(clean.reads() + clean.writes(), log.size());
    // When the header's read fails, the opening checks what the probe read left.
    const std::size_t probe = qltest::image_offset(g, {.cylinder = 10, .head = 0, .index = 0});
    ASSERT_FALSE(sample_image()[probe] == 'Q' && sample_image()[probe + 1] == 'L');

    for (std::size_t k = 1; k <= log.size(); ++k) {
        SCOPED_TRACE("transfer " + std::to_string(k) + " of " + std::to_string(log.size()) + " fails");
        dskport::memory_drive unit = dskport::memory_floppy(sample_image(), dskport::memory_faults{.fail_transfer = k});
        const run_result got = run_on(unit, op.args);
        const transfer& t = log[k - 1];
        if (k == 1) {
            // The probe read at cylinder 10 only looks for a changed disk.
            EXPECT_EQ(got.out, want.out);
            EXPECT_EQ(got.err, want.err);
            EXPECT_EQ(got.code, want.code);
            EXPECT_TRUE(unit.image() == clean.image());
            continue;
        }
        if (!t.is_write && root_read(g, t.where, op, got, want)) {
            EXPECT_TRUE(unit.image() == sample_image()) << "a run changed a disk whose directory it could not read";
            continue;
        }
        const std::string message =
            k == 2 ? "\nNot a QL disk !!!\n\n"
                   : std::string(t.is_write ? "Disk write error in block " : "Disk read error in block ") +
                         std::to_string(block_of(g, t.where)) + "\n";
        EXPECT_EQ(got.err, message);
        EXPECT_EQ(got.out, want.out.substr(0, t.out_before));
        EXPECT_EQ(got.code, 1);
        if (!op.writes)
            EXPECT_TRUE(unit.image() == sample_image()) << "a reading run changed the disk";
        else
            expect_files_intact(unit.image(), changed, op.name);
    }
}

INSTANTIATE_TEST_SUITE_P(Operations, FailedTransfer,
                         ::testing::Values(operation{"opening", {"a:", "-i"}, false, 0},
                                           operation{"listing", {"a:", "-d"}, false, 0},
                                           operation{"extraction", {"a:", "-n11"}, false, 0},
                                           operation{"import", {"a:", "-w", "HOST"}, true, -1},
                                           operation{"removal", {"a:", "-r10"}, true, 10}),
                         [](const ::testing::TestParamInfo<operation>& p) { return std::string(p.param.name); });

// The opening's own statuses: a changed disk is read again at cylinder 0, a
// drive that is not ready is reported and the run goes on.
struct opening_case {
    const char* name;
    dskport::memory_faults faults;
    bool empty_drive;
    const char* err;
    int code;
    bool lists;
};

void PrintTo(const opening_case& c, std::ostream* os) { *os << c.name; }

class OpeningStatus : public ::testing::TestWithParam<opening_case> {};

TEST_P(OpeningStatus, TakesItsPath)
{
    const opening_case c = GetParam();
    dskport::memory_drive clean = dskport::memory_floppy(sample_image());
    const run_result listing = run_on(clean, {"a:", "-d"});

    dskport::memory_drive unit = dskport::memory_floppy(c.empty_drive ? bytes{} : sample_image(), c.faults);
    const run_result got = run_on(unit, {"a:", "-d"});
    EXPECT_EQ(got.out, c.lists ? listing.out : "");
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.code, c.code);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpeningStatus,
    ::testing::Values(
        opening_case{"disk_changed", {.disk_changed_on_first_read = true}, false, "", 0, true},
        opening_case{"not_ready", {.not_ready_on_reset = true}, false, "Disk not ready (continuing...)\n", 0, true},
        opening_case{"changed_and_not_ready",
                     {.disk_changed_on_first_read = true, .not_ready_on_reset = true},
                     false,
                     "Disk not ready (continuing...)\n",
                     0,
                     true},
        opening_case{"no_disk",
                     {.not_ready_on_reset = true},
                     true,
                     "Disk not ready (continuing...)\n\nNot a QL disk !!!\n\n",
                     1,
                     false}),
    [](const ::testing::TestParamInfo<opening_case>& p) { return std::string(p.param.name); });

} // namespace
