// A container backing on a host file: opened, locked and sized by the host
// layer as an image is, read whole, written in place within its size, and
// read-only for a run that does not write.

#include "drive/container_backing.hpp"
#include "drive/host_drive.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

backing_verdict records_of_any_size(std::uint64_t, std::span<const std::uint8_t>, bool)
{
    return {.sectors = std::nullopt, .refusal = {}, .records = true};
}

bytes pattern(std::size_t size)
{
    bytes b(size);
    for (std::size_t k = 0; k < size; ++k) b[k] = static_cast<std::uint8_t>(k * 13 + k / 686);
    return b;
}

TEST(HostContainer, ReadWholeWrittenInPlaceWithinItsSize)
{
    const qltest::temp_dir dir;
    const std::string path = (dir / "cart.mdv").string();
    bytes image = pattern(174930);
    qltest::write_file(path, image);
    {
        host_path opened = open_host_path(path, true, records_of_any_size);
        ASSERT_NE(opened.unit, nullptr) << opened.problem;
        container_backing* records = records_in(*opened.unit);
        ASSERT_NE(records, nullptr);
        EXPECT_TRUE(opened.writable);
        // No sectors: a program that reads sectors finds none.
        EXPECT_EQ(opened.unit->layout().sectors, 0U);
        std::array<std::uint8_t, sector_bytes> sector{};
        EXPECT_EQ(opened.unit->read_sector(0, sector), status_sector_not_found);
        bytes read;
        ASSERT_EQ(records->read_all(read), status_ok);
        EXPECT_EQ(read, image);
        const bytes record(686, 0x5A);
        EXPECT_EQ(records->write_at(686 * 3, record), status_ok);
        // Nothing past its end, where it would grow.
        EXPECT_EQ(records->write_at(174930 - 685, record), status_sector_not_found);
        EXPECT_EQ(records->write_at(174931, bytes(1)), status_sector_not_found);
        EXPECT_EQ(opened.unit->flush(), status_ok);
        std::copy(record.begin(), record.end(), image.begin() + 686 * 3);
        ASSERT_EQ(records->read_all(read), status_ok);
        EXPECT_EQ(read, image);
    }
    EXPECT_EQ(qltest::read_binary(path), image);
}

TEST(HostContainer, ARunThatDoesNotWriteOpensItReadOnly)
{
    const qltest::temp_dir dir;
    const std::string path = (dir / "cart.mdv").string();
    const bytes image = pattern(174930);
    qltest::write_file(path, image);
    host_path opened = open_host_path(path, false, records_of_any_size);
    ASSERT_NE(opened.unit, nullptr) << opened.problem;
    EXPECT_FALSE(opened.writable);
    EXPECT_EQ(records_in(*opened.unit)->write_at(0, bytes(686, 0)), status_write_protected);
    EXPECT_EQ(opened.unit->flush(), status_ok);
    EXPECT_EQ(qltest::read_binary(path), image);
}

// Locked as an image is: a writer holds it alone, readers together; the lock
// goes with the backing.
TEST(HostContainer, LockedAsAnImage)
{
    const qltest::temp_dir dir;
    const std::string path = (dir / "cart.mdv").string();
    qltest::write_file(path, pattern(174930));
    struct lock_case {
        bool first_writes;
        bool second_writes;
        bool second_in_use;
    };
    for (const lock_case& c :
         {lock_case{true, false, true}, lock_case{false, true, true}, lock_case{false, false, false}}) {
        const std::string what = std::to_string(c.first_writes) + std::to_string(c.second_writes);
        const host_path first = open_host_path(path, c.first_writes, records_of_any_size, lock_wait::none);
        ASSERT_NE(first.unit, nullptr) << what;
        const host_path second = open_host_path(path, c.second_writes, records_of_any_size, lock_wait::none);
        EXPECT_EQ(second.in_use, c.second_in_use) << what;
        EXPECT_EQ(second.unit == nullptr, c.second_in_use) << what;
    }
    const host_path after = open_host_path(path, true, records_of_any_size, lock_wait::none);
    EXPECT_NE(after.unit, nullptr);
}

} // namespace
} // namespace dskport
