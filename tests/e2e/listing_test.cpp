// The block map listing (-m), the conversion table (-c) and the long listing
// (-l), byte for byte, as
// the program prints them for the disks that QL systems wrote (listings/ holds
// the bytes), and where a read fails while they are printed: the table stands
// whole before a block 0 that cannot be read, and the map listing stops before
// the line of the first directory block that cannot be read.

#include "cli/run.hpp"
#include "drive/lent_drive.hpp"
#include "drive/memory_drive.hpp"
#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;

fs::path listing(const std::string& name) { return fs::path(DSKPORT_LISTINGS) / name; }

// Where two texts first differ, by line, for a failure message that a listing
// of thousands of lines does not bury.
std::string first_difference(const std::string& got, const std::string& want)
{
    std::size_t at = 0;
    int line = 1;
    while (at < got.size() && at < want.size() && got[at] == want[at]) {
        if (got[at] == '\n') ++line;
        ++at;
    }
    const auto line_at = [](const std::string& text, std::size_t from) {
        const std::size_t begin = from == 0 ? 0 : text.rfind('\n', from - 1) + 1; // npos + 1 is 0
        return text.substr(begin, text.find('\n', begin) - begin);
    };
    return "line " + std::to_string(line) + ": got \"" + line_at(got, at) + "\", want \"" + line_at(want, at) + "\" (" +
           std::to_string(got.size()) + " bytes, want " + std::to_string(want.size()) + ")";
}

void expect_output(const std::string& got, const std::string& want)
{
    EXPECT_TRUE(got == want) << first_difference(got, want);
}

// ---- the QL-written disks, through the real binary --------------------------

struct fixture_case {
    const char* name;
    const char* image;                 // under tests/fixtures
    std::vector<std::string> options;  // after a:
    std::vector<const char*> listings; // whose bytes, one after the other, are the output
};

void PrintTo(const fixture_case& c, std::ostream* os) { *os << c.name; }

class FixtureListing : public ::testing::TestWithParam<fixture_case> {};

TEST_P(FixtureListing, PrintsThePinnedBytes)
{
    const fixture_case& c = GetParam();
    std::vector<std::string> args{"a:"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const qltest::run_result r =
        qltest::run_dskport(args, {{"DSKPORT_A", (qltest::fixtures_dir() / c.image).string()}});
    std::string want;
    for (const char* name : c.listings) want += qltest::read_file(listing(name));
    expect_output(r.out, want);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Disks, FixtureListing,
    ::testing::Values(fixture_case{"DoubleDensityMap", "qlos/sample.img", {"-m"}, {"qlos.m.txt"}},
                      fixture_case{"DoubleDensityTable", "qlos/sample.img", {"-c"}, {"qlos.c.txt"}},
                      fixture_case{"HighDensityMap", "qlos-hd/sample-hd.img", {"-m"}, {"qlos-hd.m.txt"}},
                      fixture_case{"HighDensityTable", "qlos-hd/sample-hd.img", {"-c"}, {"qlos-hd.c.txt"}},
                      fixture_case{"LevelTwoMap", "qlos-l2/sample-l2.img", {"-m"}, {"qlos-l2.m.txt"}},
                      fixture_case{"LevelTwoTable", "qlos-l2/sample-l2.img", {"-c"}, {"qlos-l2.c.txt"}},
                      fixture_case{"DoubleDensityLong", "qlos/sample.img", {"-l"}, {"qlos.l.txt"}},
                      fixture_case{"HighDensityLong", "qlos-hd/sample-hd.img", {"-l"}, {"qlos-hd.l.txt"}},
                      fixture_case{"LevelTwoLong", "qlos-l2/sample-l2.img", {"-l"}, {"qlos-l2.l.txt"}},
                      // Whatever their order, the table comes first.
                      fixture_case{"HighDensityMapAndTable",
                                   "qlos-hd/sample-hd.img",
                                   {"-m", "-c"},
                                   {"qlos-hd.c.txt", "qlos-hd.m.txt"}}),
    [](const ::testing::TestParamInfo<fixture_case>& p) { return std::string(p.param.name); });

// ---- a sector that cannot be read, in a run on a drive in memory ------------

// Passes every call on, but a read of some physical sectors fails.
class unreadable_sector final : public dskport::lent_drive {
public:
    unreadable_sector(dskport::drive& d, const std::vector<dskport::physical_address>& bad) : lent_drive(d)
    {
        for (const dskport::physical_address& b : bad) bad_.push_back(*d.layout().tracks->index_of(b));
    }
    std::uint8_t read_sector(dskport::sector_index s, std::span<std::uint8_t, dskport::sector_bytes> into) override
    {
        for (const dskport::sector_index b : bad_)
            if (s == b) return dskport::status_failure;
        return lent_.read_sector(s, into);
    }

private:
    std::vector<dskport::sector_index> bad_;
};

// A directory block whose sectors all fail: one whose other sectors read
// ends no run (level2_test).
constexpr int every_sector = -1;

struct fault_case {
    const char* name;
    const char* image;
    std::vector<std::string> options;
    int block;  // whose sector `sector` cannot be read
    int sector; // within the block, or every_sector
    std::vector<const char*> listings;
    std::string map_lines; // after the listings
};

void PrintTo(const fault_case& c, std::ostream* os) { *os << c.name; }

class UnreadableBlock : public ::testing::TestWithParam<fault_case> {};

TEST_P(UnreadableBlock, PrintsUpToTheFailure)
{
    const fault_case& c = GetParam();
    const std::vector<std::uint8_t> image = qltest::read_binary(qltest::fixtures_dir() / c.image);
    const qltest::geometry g = qltest::read_geometry(image);
    std::vector<dskport::physical_address> bad;
    for (int k = 0; k < g.sectors_per_block; ++k) {
        if (c.sector != every_sector && k != c.sector) continue;
        const qltest::physical_sector p = qltest::logical_to_physical(g, c.block * g.sectors_per_block + k);
        bad.push_back({.head = p.head, .cylinder = p.cylinder, .sector = p.bios_sector()});
    }
    dskport::memory_drive unit = dskport::memory_floppy(image);

    std::ostringstream out;
    std::ostringstream err;
    const dskport::console con{.out = out, .err = err};
    std::vector<std::string_view> argv{"dskport", "a:"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    const int code = dskport::run_program(
        argv, con, [&](std::uint16_t, bool) { return std::make_unique<unreadable_sector>(unit, bad); });

    std::string want;
    for (const char* name : c.listings) want += qltest::read_file(listing(name));
    expect_output(out.str(), want + c.map_lines);
    EXPECT_EQ(err.str(), "Disk read error in block " + std::to_string(c.block) + "\n");
    EXPECT_EQ(code, 1);
}

const std::string map_heading = "\nblock\tfile\tpos\n\n";

INSTANTIATE_TEST_SUITE_P(Faults, UnreadableBlock,
                         ::testing::Values(
                             // The header's own sector is read straight at the opening too: the
                             // second sector of block 0 fails only its read through the table.
                             fault_case{"TableThenBlockZero", "qlos/sample.img", {"-c"}, 0, 1, {"qlos.c.txt"}, ""},
                             fault_case{"MapThenBlockZero", "qlos/sample.img", {"-m"}, 0, 1, {}, ""},
                             fault_case{"SecondDirectoryBlock",
                                        "qlos/sample.img",
                                        {"-m"},
                                        2,
                                        every_sector,
                                        {},
                                        map_heading + "0\t3968\t0\tmap\n1\t0\t0\tdirectory 0\n"},
                             fault_case{"FirstDirectoryBlock",
                                        "qlos-l2/sample-l2.img",
                                        {"-m"},
                                        1,
                                        every_sector,
                                        {},
                                        map_heading + "0\t3968\t0\tmap\n"},
                             fault_case{"HighDensityTableAndMap",
                                        "qlos-hd/sample-hd.img",
                                        {"-m", "-c"},
                                        3,
                                        every_sector,
                                        {"qlos-hd.c.txt"},
                                        map_heading + "0\t3968\t0\tmap\n1\t3968\t1\tmap\n2\t0\t0\tdirectory 0\n"}),
                         [](const ::testing::TestParamInfo<fault_case>& p) { return std::string(p.param.name); });

} // namespace
