// A copy of two files onto a container, stopped after each of its sector
// writes in turn: each file's plan goes to the container in the safe order
// before the next file is read, so every stop leaves a container that one
// dskport-check -f heals, after which it is clean, and each file whose plan
// was whole before the stop is there whole; the other is whole or not there.

#include "check/check_on_drive.hpp"
#include "console/failure.hpp"
#include "copy/copy_run.hpp"
#include "drive/memory_drive.hpp"
#include "drive/sector_watching_drive.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "qxlwin/qxlwin_fixtures.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint64_t sectors = 2048; // 1 MiB: groups of 4 sectors

memory_drive container_drive(bytes image, memory_faults faults = {})
{
    return {std::move(image), backing_layout{.sectors = sectors, .tracks = std::nullopt}, std::move(faults)};
}

// The copy of `sources` into the container's root; false when a stop ended it.
bool copy_onto(memory_drive& unit, const std::vector<std::string>& sources)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    copy_options opts;
    opts.sources = sources;
    opts.destination = "a:";
    opts.stop = {.begin = [] {}, .asked = [] { return false; }};
    try {
        const int code = run_copy(
            opts, con, [&](const copy_endpoint&, bool) { return std::make_unique<sector_watching_drive>(unit); });
        EXPECT_EQ(code, copy_all_done) << err.str();
        EXPECT_EQ(err.str(), "");
        return true;
    } catch (const drive_stopped&) {
        return false;
    }
}

// dskport-check on the container, as its program takes a backing without tracks.
outcome check_container_on(drive& unit, bool repair)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    const int code = run_guarded(con, check_exit_code, [&] { return check_container_disk(unit, repair, con); });
    return {out.str(), err.str(), code};
}

std::map<std::string, qltest::read_file_result> files_of(const bytes& image)
{
    qxlwin::memory_sectors device(image);
    return qltest::read_every_file(qxlwin::open_container(device));
}

TEST(CopyToContainerStopped, AfterEveryWriteIsHealedByOneCheck)
{
    const bytes blank = qltest::formatted_container(sectors)->image();
    const qltest::temp_dir dir;
    const std::map<std::string, bytes> copied{
        {"a_dat", qltest::xorshift_bytes(1, 3000)}, // two groups
        {"b_dat", qltest::xorshift_bytes(2, 9000)}, // five
    };
    for (const auto& [name, data] : copied) qltest::write_file(dir / name, data);
    const std::vector<std::string> sources{(dir / "a_dat").string(), (dir / "b_dat").string()};

    // The writes that the first file takes alone: after them it is whole.
    memory_drive first = container_drive(blank);
    ASSERT_TRUE(copy_onto(first, {sources.front()}));
    const std::uint64_t first_writes = first.writes();
    memory_drive whole = container_drive(blank);
    ASSERT_TRUE(copy_onto(whole, sources));
    const std::uint64_t writes = whole.writes();
    ASSERT_GT(writes, first_writes);
    {
        std::map<std::string, qltest::read_file_result> expected;
        for (const auto& [name, data] : copied) expected[name] = {.data = data, .type = 0, .dataspace = 0};
        EXPECT_EQ(files_of(whole.image()), expected);
    }

    for (std::uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE("stopped after " + std::to_string(k) + " of " + std::to_string(writes) + " writes");
        memory_faults faults;
        faults.stop_after_writes = k;
        memory_drive unit = container_drive(blank, faults);
        ASSERT_FALSE(copy_onto(unit, sources));

        memory_drive healed = container_drive(unit.image());
        const outcome repair = check_container_on(healed, true);
        EXPECT_TRUE(repair.code == check_clean || repair.code == check_repaired) << repair.out << repair.err;
        memory_drive again = container_drive(healed.image());
        const outcome second = check_container_on(again, false);
        EXPECT_EQ(second.out, "");
        EXPECT_EQ(second.code, check_clean);

        const std::map<std::string, qltest::read_file_result> now = files_of(healed.image());
        for (const auto& [name, data] : copied) {
            const auto found = now.find(name);
            if (found == now.end()) {
                EXPECT_FALSE(name == "a_dat" && k >= first_writes) << name << " is lost";
            } else {
                EXPECT_EQ(found->second.data, data) << name;
            }
        }
        for (const auto& [name, file] : now) EXPECT_TRUE(copied.contains(name) || name.starts_with("lost_")) << name;
    }
}

} // namespace
} // namespace dskport
