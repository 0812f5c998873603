// The map index after each kind of change that the import and the removal make
// to the map in memory (a file's blocks taken, a directory block added to the
// root or to a subdirectory, a file's blocks freed): it must equal an index made
// anew from the changed map, or the next question put to it reads a stale map.

#include "drive/memory_drive.hpp"
#include "fileops/host_file.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/import.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/remove.hpp"
#include "floppy/tree.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

bytes data_of(std::size_t size) { return qltest::xorshift_bytes(0x1DE5u, size); }

void import_bytes(volume& vol, const std::string& name, std::size_t size)
{
    const bytes data = data_of(size);
    memory_source source(data);
    import_data(vol, name, source, host_layout{.info = {}, .data_offset = 0, .data_length = size}, 0);
}

// A volume opened from `unit`, and what its operations print.
struct opened_volume {
    explicit opened_volume(memory_drive& unit) : vol(unit, 0, con) { open_volume(vol); }
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    volume vol;
};

// Runs `change` on a volume opened from `unit`.
void run_on(memory_drive& unit, const std::function<void(volume&)>& change)
{
    opened_volume opened(unit);
    change(opened.vol);
    ASSERT_EQ(opened.err.str(), "");
}

struct change_case {
    const char* name;
    std::function<qltest::ql_image()> disk;
    // Runs before the change, each on a volume of its own.
    std::vector<std::function<void(volume&)>> preparations;
    std::function<void(volume&)> change;
    // What the change prints, from the disk before it: that it took the path it is named after.
    std::function<std::string(const qltest::ql_image&)> out;
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

std::string nothing(const qltest::ql_image&) { return ""; }

// The import's notice of the directory block it adds, in the lowest free block.
std::string new_directory_block(const qltest::ql_image& image)
{
    int b = 1;
    while (!qltest::is_free(image.map_entry(b))) ++b;
    return "New Directory Block in block " + std::to_string(b);
}

// The removal's count of the sectors it gave back.
std::function<std::string(const qltest::ql_image&)> gives_back(int sectors)
{
    return [sectors](const qltest::ql_image&) { return "\n fff" + std::to_string(sectors) + "\n"; };
}

qltest::ql_image three_files()
{
    qltest::ql_image image;
    image.add_file("alpha", data_of(3000));
    image.add_file("beta", data_of(100));
    image.add_file("gamma", data_of(5000));
    return image;
}

// 23 files fill the directory's one block: the next import adds its second.
qltest::ql_image full_directory_block()
{
    qltest::ql_image image;
    for (int n = 1; n <= 23; ++n) image.add_file("f" + std::to_string(n), data_of(static_cast<std::size_t>(n)));
    return image;
}

qltest::ql_image level_2() { return qltest::ql_image::load(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"); }

// tools holds 2 slots in its one block; 21 more fill it.
std::vector<std::function<void(volume&)>> fill_tools()
{
    std::vector<std::function<void(volume&)>> imports;
    for (int i = 1; i <= 21; ++i)
        imports.emplace_back([i](volume& vol) { import_bytes(vol, "tools_f" + std::to_string(i), 10); });
    return imports;
}

const change_case change_cases[] = {
    {"ImportIntoTheRoot", three_files, {}, [](volume& vol) { import_bytes(vol, "delta", 4000); }, nothing},
    // The removal's slot and blocks, taken again.
    {"ImportIntoAVacatedSlot",
     three_files,
     {[](volume& vol) { remove_file(vol, 2); }},
     [](volume& vol) { import_bytes(vol, "delta", 6000); },
     nothing},
    {"ImportThatAddsARootDirectoryBlock",
     full_directory_block,
     {},
     [](volume& vol) { import_bytes(vol, "last", 2000); },
     new_directory_block},
    {"ImportIntoASubdirectory", level_2, {}, [](volume& vol) { import_bytes(vol, "games_new_bas", 2000); }, nothing},
    {"ImportThatAddsASubdirectoryBlock", level_2, fill_tools(),
     [](volume& vol) { import_bytes(vol, "tools_last", 3000); }, new_directory_block},
    // alpha's 2 blocks, games_chess_exe's 2.
    {"RemovalOfARootFile", three_files, {}, [](volume& vol) { remove_file(vol, 1); }, gives_back(6)},
    {"RemovalOfAFileInASubdirectory", level_2, {}, [](volume& vol) { remove_file(vol, 2061); }, gives_back(6)},
};

class MapIndexInStep : public testing::TestWithParam<change_case> {};

TEST_P(MapIndexInStep, AfterTheChangeTheIndexIsOneMadeAnew)
{
    const change_case& c = GetParam();
    memory_drive unit = memory_floppy(c.disk().bytes());
    for (const auto& preparation : c.preparations) ASSERT_NO_FATAL_FAILURE(run_on(unit, preparation));

    const std::string expected_out = c.out(qltest::ql_image::from_bytes(unit.image()));
    opened_volume opened(unit);
    volume& vol = opened.vol;
    const map_buffer before = vol.map;
    // Made before the change, so that the change has to keep it in step.
    (void)vol.index();
    c.change(vol);
    ASSERT_EQ(opened.out.str(), expected_out);
    ASSERT_EQ(opened.err.str(), "");
    ASSERT_FALSE(vol.map == before) << "the change left the map as it was";
    EXPECT_TRUE(vol.index() == map_index(vol.map, vol.geometry.sectors_per_block));
}

INSTANTIATE_TEST_SUITE_P(Changes, MapIndexInStep, testing::ValuesIn(change_cases),
                         [](const testing::TestParamInfo<change_case>& p) { return std::string(p.param.name); });

} // namespace
} // namespace dskport
