// The repair's own count is not taken on trust: the disk as written is checked
// again in the same run, and only a disk on which that finds nothing ends with
// 1. A drive that answers a write without keeping it (as a failing cache can)
// leaves the problem in place: -f then says what is left and ends with 4.

#include "check/check_on_drive.hpp"
#include "drive/lent_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/numbered_files.hpp"
#include "fixtures/ql_image.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace dskport {
namespace {

// Takes every write, keeping none of those to the header's sector.
class forgetful_drive final : public lent_drive {
public:
    using lent_drive::lent_drive;
    std::uint8_t write_sector(sector_index s, std::span<const std::uint8_t, sector_bytes> from) override
    {
        if (s == 0) return status_ok;
        return lent_.write_sector(s, from);
    }
};

const std::string count_line = "the header counts 1000 free sectors, the map 1425 (475 free blocks)\n";

qltest::ql_image wrong_free_count()
{
    qltest::ql_image image = qltest::with_files(3);
    image.set_word(qltest::hdr::free_sectors, 1000);
    return image;
}

TEST(SecondCheck, FindsWhatTheRepairDidNotKeep)
{
    memory_drive unit = memory_floppy(wrong_free_count().bytes());
    forgetful_drive forgetful(unit);
    const outcome repaired = check_on_drive(forgetful, true);
    EXPECT_EQ(repaired.out, count_line + "repaired: the free sector count is now 1425\nleft: " + count_line);
    EXPECT_EQ(repaired.err, "");
    EXPECT_EQ(repaired.code, check_problems_left);
}

TEST(SecondCheck, ARepairThatTheDiskKeptEndsWithOne)
{
    memory_drive unit = memory_floppy(wrong_free_count().bytes());
    const outcome repaired = check_on_drive(unit, true);
    EXPECT_EQ(repaired.out, count_line + "repaired: the free sector count is now 1425\n");
    EXPECT_EQ(repaired.err, "");
    EXPECT_EQ(repaired.code, check_repaired);
    EXPECT_EQ(check_on_drive(unit, false).code, check_clean);
}

} // namespace
} // namespace dskport
