// Standard output that cannot be written: a full disk (/dev/full), no
// descriptor at all, a pipe whose reader has gone. The run says so once on
// standard error and ends with code 1, and an import whose output failed has
// not touched the disk. With SIGPIPE at its default a Linux program ends of
// the signal, as Unix tools do; Windows has no such signal, and its program
// reports the closed pipe like any other failure.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;

// More than the 64 KB that standard output gathers before it writes.
const std::vector<std::uint8_t> big = xorshift_bytes(0x0E770u, 100000);
const std::vector<std::uint8_t> small = xorshift_bytes(0x0E771u, 3000);

// Files 1 and 2, and with `full` as many more as fill the directory's first
// block to its end, so that the next import adds a directory block and says so
// on standard output before it writes anything.
ql_image disk(bool full)
{
    ql_image image;
    image.add_file("big", big);
    image.add_file("small", small);
    const int slots = static_cast<int>(image.geom().block_bytes() / entry_size);
    for (int slot = 3; full && slot < slots; ++slot) image.add_file("f" + std::to_string(slot), to_bytes("x"));
    return image;
}

int first_free_block(const ql_image& image)
{
    int b = 1;
    while (!is_free(image.map_entry(b))) ++b;
    return b;
}

const std::string no_space = "Cannot write to standard output: No space left on device\n";
const std::string no_descriptor = "Cannot write to standard output: Bad file descriptor\n";
const std::string broken_pipe = "Cannot write to standard output: Broken pipe\n";

enum class expect_disk { unchanged, holds_import };

struct output_case {
    std::string name;
    bool formatter; // dskport-format, "@" standing for a new image's path
    std::vector<std::string> args;
    bool full_directory;
    output_to out;
    bool ignore_sigpipe;
    std::string err;
    int code;
    expect_disk disk = expect_disk::unchanged;
};

void PrintTo(const output_case& c, std::ostream* os) { *os << c.name; }

std::vector<output_case> output_cases()
{
    const std::string not_found = "file not found\n";
    std::vector<output_case> cases = {
        {"ListingToAFullDisk", false, {"a:", "-d"}, false, output_to::dev_full, false, no_space, 1},
        {"ExtractionToAFullDisk", false, {"a:", "-n1"}, false, output_to::dev_full, false, no_space, 1},
        {"ExtractionByNameToAFullDisk", false, {"a:", "big"}, false, output_to::dev_full, false, no_space, 1},
        // The listing goes out before the message: its failure ends the run with code 1, not 2.
        {"ListingThenAMissingName",
         false,
         {"a:", "-s", "none"},
         false,
         output_to::dev_full,
         false,
         not_found + no_space,
         1},
        {"ImportGrowingTheDirectoryToAFullDisk",
         false,
         {"a:", "-w", "host"},
         true,
         output_to::dev_full,
         false,
         no_space,
         1},
        {"LongListingToAFullDisk", false, {"a:", "-l"}, false, output_to::dev_full, false, no_space, 1},
        {"HelpToAFullDisk", false, {"--help"}, false, output_to::dev_full, false, no_space, 1},
        {"VersionWithoutDescriptor", false, {"--version"}, false, output_to::closed, false, no_descriptor, 1},
        {"RunPrintingNothingToAFullDisk", false, {"a:"}, false, output_to::dev_full, false, "", 0},
        {"ListingWithoutDescriptor", false, {"a:", "-d"}, false, output_to::closed, false, no_descriptor, 1},
        {"ExtractionWithoutDescriptor", false, {"a:", "-n1"}, false, output_to::closed, false, no_descriptor, 1},
        {"ImportGrowingTheDirectoryWithoutDescriptor",
         false,
         {"a:", "-w", "host"},
         true,
         output_to::closed,
         false,
         no_descriptor,
         1},
        // The disk image must not take the free descriptor 1 and the output with it.
        {"ImportPrintingNothingWithoutDescriptor",
         false,
         {"a:", "-w", "host"},
         false,
         output_to::closed,
         false,
         "",
         0,
         expect_disk::holds_import},
        {"ListingToAGoneReader", false, {"a:", "-d"}, false, output_to::gone_reader, true, broken_pipe, 1},
        {"ExtractionToAGoneReader", false, {"a:", "-n1"}, false, output_to::gone_reader, true, broken_pipe, 1},
        {"ImportGrowingTheDirectoryToAGoneReader",
         false,
         {"a:", "-w", "host"},
         true,
         output_to::gone_reader,
         true,
         broken_pipe,
         1},
        {"FormatReportToAFullDisk", true, {"@"}, false, output_to::dev_full, false, no_space, 1},
        {"FormatHelpToAFullDisk", true, {"-h"}, false, output_to::dev_full, false, no_space, 1},
        {"FormatHelpWithoutDescriptor", true, {"-h"}, false, output_to::closed, false, no_descriptor, 1},
        {"FormatHelpToAGoneReader", true, {"-h"}, false, output_to::gone_reader, true, broken_pipe, 1},
        {"FormatVersionToAFullDisk", true, {"--version"}, false, output_to::dev_full, false, no_space, 1},
    };
    // SIGPIPE at its default ends a Linux program; the Windows program meets
    // the closed pipe as a failed write.
    const bool windows = testing_windows_binary();
    const std::string by_signal = windows ? broken_pipe : "";
    const int signal_code = windows ? 1 : 128 + SIGPIPE;
    cases.push_back({"ExtractionToAGoneReaderEndsBySignal",
                     false,
                     {"a:", "-n1"},
                     false,
                     output_to::gone_reader,
                     false,
                     by_signal,
                     signal_code});
    cases.push_back({"ImportGrowingTheDirectoryToAGoneReaderEndsBySignal",
                     false,
                     {"a:", "-w", "host"},
                     true,
                     output_to::gone_reader,
                     false,
                     by_signal,
                     signal_code});
    return cases;
}

class OutputError : public testing::TestWithParam<output_case> {};

TEST_P(OutputError, IsReportedOnceAndEndsTheRun)
{
    const output_case& c = GetParam();
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    const ql_image before = disk(c.full_directory);
    before.save(image);
    write_file(dir / "host", small);

    std::vector<std::string> args;
    for (const std::string& a : c.args) args.push_back(a == "@" ? (dir / "new.img").string() : a);
    process_options options;
    options.cwd = dir.path();
    options.out = c.out;
    options.ignore_sigpipe = c.ignore_sigpipe;
    const run_result r = c.formatter ? run_dskport_format_with(options, args)
                                     : run_dskport_with(options, args, {{"DSKPORT_A", image.string()}});

    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.code, c.code);
    if (c.disk == expect_disk::unchanged) {
        EXPECT_EQ(read_binary(image), before.bytes());
    } else {
        const ql_image after = ql_image::load(image);
        EXPECT_EQ(after.bytes().size(), before.bytes().size());
        EXPECT_EQ(after.dir_entry(3).name, "host");
        EXPECT_EQ(after.file_data(3), small);
    }
}

INSTANTIATE_TEST_SUITE_P(Runs, OutputError, testing::ValuesIn(output_cases()),
                         [](const auto& param_info) { return param_info.param.name; });

// The import case above stops before its first write because its output
// failed; through a pipe that is read, the same run goes on and adds the block.
TEST(OutputError, ImportGrowingTheDirectoryPrintsItsBlockWhenOutputWorks)
{
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    const ql_image before = disk(true);
    before.save(image);
    write_file(dir / "host", small);
    const run_result r = run_dskport_in(dir.path(), {"a:", "-w", "host"}, {{"DSKPORT_A", image.string()}});
    EXPECT_EQ(r.out, "New Directory Block in block " + std::to_string(first_free_block(before)));
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

} // namespace
} // namespace qltest
