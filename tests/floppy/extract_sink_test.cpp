// Extraction into a byte sink: every file of the disks that a QL wrote gives
// into memory the very bytes of its manifest, and standard output gets the
// same bytes; an extraction that meets a block missing from the map stops
// there, with what it had taken before kept in the sink.

#include "drive/memory_drive.hpp"
#include "fileops/host_file.hpp"
#include "fixtures/json.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/read_data.hpp"
#include "floppy/root_directory.hpp"
#include "floppy/tree.hpp"
#include "floppy/volume.hpp"
#include "qlfs/bytes.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

struct fixture_case {
    const char* name;
    const char* image;    // from the fixtures' folder
    const char* manifest; // beside it
    const char* sha_key;  // the manifest's name for the hash of a file's data
};

void PrintTo(const fixture_case& c, std::ostream* os) { *os << c.name; }

// A volume opened on a memory drive, as every run opens it.
struct opened {
    explicit opened(bytes image, memory_faults faults = {}) : unit(memory_floppy(std::move(image), faults))
    {
        open_volume(vol);
    }
    std::ostringstream out;
    std::ostringstream err;
    console con{.out = out, .err = err};
    memory_drive unit;
    volume vol{unit, 0, con};
};

bytes extracted(opened& disk, std::int32_t n, bool with_header = false)
{
    memory_sink sink;
    extract_file(disk.vol, n, sink, with_header);
    return sink.take();
}

class EveryFile : public testing::TestWithParam<fixture_case> {};

TEST_P(EveryFile, ExtractsIntoMemoryAsTheManifestSays)
{
    const fixture_case& c = GetParam();
    opened disk(qltest::read_binary(qltest::fixtures_dir() / c.image));
    const qltest::json_value manifest = qltest::parse_json(
        qltest::read_file(qltest::fixtures_dir() / std::filesystem::path(c.image).parent_path() / c.manifest));
    std::size_t files = 0;
    for (const qltest::json_value& f : manifest["files"].array()) {
        if (f["type"].integer() == format::type_directory) continue;
        const auto n = static_cast<std::int32_t>(f["file_number"].integer());
        EXPECT_EQ(qltest::sha256_hex(extracted(disk, n)), f[c.sha_key].text()) << f["name"].text();
        ++files;
    }
    EXPECT_GT(files, 0u);
    // Memory is not standard output: nothing printed while extracting there.
    EXPECT_EQ(disk.out.str(), "");
    EXPECT_EQ(disk.err.str(), "");
}

TEST_P(EveryFile, StandardOutputGetsTheBytesThatMemoryGets)
{
    const fixture_case& c = GetParam();
    opened disk(qltest::read_binary(qltest::fixtures_dir() / c.image));
    for (const tree_entry& e : disk.vol.tree.entries) {
        for (const bool with_header : {false, true}) {
            const bytes in_memory = extracted(disk, e.number, with_header);
            disk.out.str("");
            output_sink to(disk.con);
            extract_file(disk.vol, e.number, to, with_header);
            EXPECT_EQ(disk.out.str(), std::string(in_memory.begin(), in_memory.end())) << e.number;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Fixtures, EveryFile,
                         testing::Values(fixture_case{"Qlos", "qlos/sample.img", "manifest.json", "data_sha256"},
                                         fixture_case{"HighDensity", "qlos-hd/sample-hd.img", "manifest.json",
                                                      "data_sha256"},
                                         fixture_case{"LevelTwo", "qlos-l2/sample-l2.img", "manifest.json", "sha256"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ExtractToMemory, HeaderComesFirstForAnExecutable)
{
    opened disk(qltest::read_binary(qltest::fixtures_dir() / "qlos" / "sample.img"));
    const std::int32_t prog = 45; // prog_exe, type 1
    const bytes data = extracted(disk, prog);
    const bytes with_header = extracted(disk, prog, true);
    const auto entry = locate_entry(disk.vol, prog);
    ASSERT_TRUE(entry);
    bytes expected = emulator_header_for(entry_info(entry_of(disk.vol.tree, *entry)));
    ASSERT_FALSE(expected.empty());
    expected.insert(expected.end(), data.begin(), data.end());
    EXPECT_EQ(with_header, expected);
}

TEST(ExtractToMemory, StopsAtTheBlockTheMapLacksWithTheBlocksBefore)
{
    qltest::ql_image image;
    const bytes data = qltest::xorshift_bytes(7, 4000); // blocks 0 to 2 of the file
    const int n = image.add_file("three_blocks", data);
    const std::vector<int> blocks = image.blocks_of(n);
    ASSERT_EQ(blocks.size(), 3u);
    image.set_map_bytes(blocks[1], 0xFD, 0xF0, 0x00);
    opened disk(image.bytes());
    memory_sink sink;
    std::optional<failure> ended;
    try {
        extract_file(disk.vol, n, sink);
    } catch (const failure& f) {
        ended = f;
    }
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->kind, failure_kind::damaged_file);
    EXPECT_EQ(ended->block, 1u);
    EXPECT_EQ(ended->stream, message_stream::standard_error);
    EXPECT_EQ(ended->message, "\n\nBlock #1 of file #" + std::to_string(n) + " not found\n\n");
    // The first block's data, and nothing after it.
    EXPECT_EQ(sink.bytes(), bytes(data.begin(), data.begin() + 1536 - 64));
    EXPECT_EQ(disk.err.str(), "");
}

} // namespace
} // namespace dskport
