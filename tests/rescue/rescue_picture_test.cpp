// The picture that dskport-rescue draws with --picture, at a stop and at the
// end: the picture of what the mapfile that it saved says, the same that
// dskport-check -m draws of the image and that mapfile.

#include "rescue/rescue_on_drive.hpp"

#include "fileops/damage_picture.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace dskport {
namespace {

TEST(RescuePicture, AtAStopAndAtTheEndItShowsWhatTheMapfileSays)
{
    qltest::ql_image image;
    const int file = image.add_file("data_bin", qltest::xorshift_bytes(7, 4000));
    const qltest::geometry& g = image.geom();
    const int block = image.blocks_of(file).at(1);
    const memory_faults faults{
        .bad_sectors = {{.sector = qltest::linear_sector(g, qltest::logical_to_physical(g, block * 3 + 1))}}};
    rescue_bench bench(image.bytes(), faults);
    const qltest::temp_dir dir;
    rescue_options opts;
    opts.picture = (dir / "disk.svg").string();
    const std::string cell_not_tried = "class=\"not-tried\"><title>";
    const std::string cell_bad = "class=\"bad\"><title>";

    const outcome stopped = bench.run(opts, 2);
    EXPECT_EQ(stopped.code, rescue_incomplete);
    const std::string at_stop = qltest::read_file(dir / "disk.svg");
    EXPECT_EQ(at_stop, rescued_image_picture(bench.image(), bench.geometry(), bench.statuses()));
    EXPECT_NE(at_stop.find(cell_not_tried), std::string::npos);

    const outcome finished = bench.run(opts);
    EXPECT_EQ(finished.code, rescue_incomplete);
    const std::string at_end = qltest::read_file(dir / "disk.svg");
    EXPECT_EQ(at_end, rescued_image_picture(bench.image(), bench.geometry(), bench.statuses()));
    EXPECT_EQ(at_end.find(cell_not_tried), std::string::npos);
    EXPECT_NE(at_end.find(cell_bad), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir / "disk.svg.new"));
}

} // namespace
} // namespace dskport
