// Opening by content: a unit whose backing has tracks holds a floppy, opened
// with the floppy's own first reads; one without tracks is told by its first
// sector alone, and one that no medium takes ends the run as a floppy that is
// no QL disk ends it.

#include "cli/run_on_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dskport {
namespace {

TEST(OpenMedium, AUnitWithoutTracksThatNoMediumTakesIsNoQlDisk)
{
    const std::string not_ready = "Disk not ready (continuing...)\n";
    const std::string not_ql = "\nNot a QL disk !!!\n\n";
    struct unit_case {
        const char* name;
        std::vector<std::uint8_t> image;
        bool not_ready;
    };
    // A floppy's volume at sector 0 is a floppy's only on a floppy's tracks.
    const std::vector<std::uint8_t> floppy = qltest::ql_image().bytes();
    const std::vector<std::uint8_t> zeros(floppy.size(), 0);
    for (const unit_case& c : {
             unit_case{"a floppy's volume", floppy, false},
             unit_case{"a floppy's volume, not ready", floppy, true},
             unit_case{"zeros", zeros, false},
             unit_case{"zeros, not ready", zeros, true},
         }) {
        SCOPED_TRACE(c.name);
        const memory_faults faults{.not_ready_on_reset = c.not_ready};
        memory_drive trackless(c.image, {.sectors = c.image.size() / sector_bytes, .tracks = std::nullopt}, faults);
        const outcome r = run_on_drive({"a:", "-d"}, trackless);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, (c.not_ready ? not_ready : "") + not_ql);
        EXPECT_EQ(r.code, 1);
        // Its first sector alone is read: no floppy's probe of cylinder 10.
        EXPECT_EQ(trackless.reads(), 1U);
        EXPECT_EQ(trackless.reads_of(0), 1U);
        EXPECT_EQ(trackless.writes(), 0U);

        // What a floppy of zeros gives, byte for byte.
        memory_drive blank_floppy = memory_floppy(zeros, faults);
        const outcome on_tracks = run_on_drive({"a:", "-d"}, blank_floppy);
        EXPECT_EQ(r.out, on_tracks.out);
        EXPECT_EQ(r.err, on_tracks.err);
        EXPECT_EQ(r.code, on_tracks.code);
    }
}

// A first sector that begins QLWA: a container, which answers -c after that
// one read, and lists.
TEST(OpenMedium, AUnitWithoutTracksBeginningQlwaIsAContainer)
{
    const std::vector<std::uint8_t> image = qltest::read_binary(qltest::fixtures_dir() / "qxlwin/small/small.win");
    const backing_layout layout{.sectors = image.size() / sector_bytes, .tracks = std::nullopt};
    memory_drive asked_for_a_table(image, layout);
    const outcome table = run_on_drive({"a:", "-c", "-d"}, asked_for_a_table);
    EXPECT_EQ(table.out, "");
    EXPECT_EQ(table.err, "A QXL.WIN container has no sector table\n");
    EXPECT_EQ(table.code, 1);
    EXPECT_EQ(asked_for_a_table.reads(), 1U);

    memory_drive listed(image, layout);
    const outcome names = run_on_drive({"a:", "-s"}, listed);
    EXPECT_EQ(names.err, "");
    EXPECT_EQ(names.out, "readme_txt\nsize_0_bin\nsize_1_bin\nsize_1984_bin\nsize_1985_bin\nsize_4032_bin\n"
                         "size_10000_bin\nprog_exe\ndocs\ndocs_a_txt\ndocs_b_txt\ndocs_after_delete_txt\n"
                         "size_65536_bin\n");
    EXPECT_EQ(listed.writes(), 0U);
}

} // namespace
} // namespace dskport
