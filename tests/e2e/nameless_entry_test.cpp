// Entries deleted as a QL with one common disk interface leaves them: the name
// length cleared, the length field kept. Neither listing shows them; extraction
// and removal by number treat them as before.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qltest {
namespace {

using bytes = std::vector<std::uint8_t>;

class NamelessEntry : public ::testing::Test {
protected:
    void SetUp() override
    {
        ql_image img;
        img.add_file("one", to_bytes("first file\n"));
        img.add_file("two", data_);
        img.add_file("three", to_bytes("third file\n"), 1);
        const std::array<std::uint8_t, 2> no_name{0, 0};
        img.set_dir_bytes(2 * entry_size + 14, no_name); // entry 2 keeps its length 2064
        img.save(image());
    }

    std::filesystem::path image() const { return dir_ / "disk.img"; }
    run_result run(const std::string& option) const
    {
        return run_dskport({"a:", option}, {{"DSKPORT_A", image().string()}});
    }

    const bytes data_ = xorshift_bytes(11, 2000); // two blocks
    temp_dir dir_;
};

// Names padded to 38 columns, then the type column and the data length.
const std::string listed_entries =
    "  1 : one" + std::string(35 + 10, ' ') + "    11\n" + "  3 : three" + std::string(33, ' ') + "Exec          11\n";

TEST_F(NamelessEntry, ListedInNeitherForm)
{
    struct row {
        const char* option;
        std::string out;
    };
    const row rows[] = {
        {"-d", "TESTDISK  \n1422/1440 sectors.\n\n" + listed_entries},
        {"-s", "one\nthree\n"},
    };
    for (const row& r : rows) {
        const run_result got = run(r.option);
        EXPECT_EQ(got.out, r.out) << r.option;
        EXPECT_EQ(got.err, "") << r.option;
        EXPECT_EQ(got.code, 0) << r.option;
    }
}

TEST_F(NamelessEntry, ExtractionAndRemovalByNumberAreUnchanged)
{
    const run_result extracted = run("-n2");
    EXPECT_EQ(extracted.out, std::string(data_.begin(), data_.end()));
    EXPECT_EQ(extracted.err, "");
    EXPECT_EQ(extracted.code, 0);

    const run_result removed = run("-r2");
    EXPECT_EQ(removed.out, "\n fff6\n");
    EXPECT_EQ(removed.err, "");
    EXPECT_EQ(removed.code, 0);

    const ql_image after = ql_image::load(image());
    EXPECT_EQ(after.dir_entry(2).length, 0U);
    EXPECT_EQ(after.map_entry(3), (block_owner{file_unused, 0}));
    EXPECT_EQ(after.map_entry(4), (block_owner{file_unused, 0}));
    EXPECT_EQ(after.free_blocks() * 3, after.word(hdr::free_sectors));
    EXPECT_EQ(run("-d").out, "TESTDISK  \n1428/1440 sectors.\n\n" + listed_entries);
}

// The slot's number still owns the old file's blocks: an import there would mix
// them with the new file's, so it takes the next free slot instead.
TEST_F(NamelessEntry, ImportPassesOverASlotWhoseNumberOwnsBlocks)
{
    write_file(dir_ / "new", std::string_view("new file\n"));
    const run_result imported = run_dskport_in(dir_.path(), {"a:", "-w", "new"}, {{"DSKPORT_A", image().string()}});
    EXPECT_EQ(imported.out, "");
    EXPECT_EQ(imported.err, "");
    EXPECT_EQ(imported.code, 0);

    const ql_image after = ql_image::load(image());
    EXPECT_EQ(after.dir_entry(2).length, 2064U);
    EXPECT_EQ(after.dir_entry(4).name, "new");
    EXPECT_EQ(run("-n4").out, "new file\n");
    EXPECT_EQ(run("-n2").out, std::string(data_.begin(), data_.end()));
}

} // namespace
} // namespace qltest
