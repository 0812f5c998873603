// The mounted volume on the media beside the floppy, in memory: a QXL.WIN
// container on a drive without tracks, a cartridge on a records drive. It
// serves them read-only whatever it is asked, and a unit that cannot be read
// answers as a floppy's does: EIO for the file, a folder that says it is
// incomplete.

#include "drive/container_backing.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/sha256.hpp"
#include "mdv/cartridges.hpp"
#include "mount/mounted_volume.hpp"
#include "qxlwin/qxlwin_fixtures.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

memory_drive container_drive(const bytes& image, memory_faults faults = {})
{
    return memory_drive(image, {.sectors = image.size() / sector_bytes, .tracks = std::nullopt}, std::move(faults));
}

records_drive cartridge_drive(bytes image)
{
    return records_drive(std::make_unique<mdv::memory_container>(std::move(image)));
}

struct quiet_console {
    std::ostringstream out;
    std::ostringstream err;
    console con{.out = out, .err = err};
};

// Every change a mount makes, each on a path that the medium holds.
struct change_case {
    const char* what;
    std::function<int(mounted_volume&)> make;
};

std::vector<change_case> every_change(const std::string& file, const std::string& folder)
{
    const bytes data{1, 2, 3};
    ql_file_info program;
    program.type = 1;
    return {
        {"store a new file", [=](mounted_volume& v) { return v.store("/new_txt", data, std::nullopt, 0); }},
        {"store over a file", [=](mounted_volume& v) { return v.store(file, data, std::nullopt, 0); }},
        {"set_info", [=](mounted_volume& v) { return v.set_info(file, program); }},
        {"set_update_date", [=](mounted_volume& v) { return v.set_update_date(file, 1); }},
        {"remove", [=](mounted_volume& v) { return v.remove(file); }},
        {"make_directory", [=](mounted_volume& v) { return v.make_directory("/new"); }},
        {"remove_directory", [=](mounted_volume& v) { return v.remove_directory(folder); }},
        {"rename", [=](mounted_volume& v) { return v.rename(file, "/moved"); }},
    };
}

TEST(MountedMedium, EveryChangeIsReadOnlyThoughTheMountWasAskedToWrite)
{
    const bytes win = qltest::load_win_fixture("small").image;
    const bytes cart = mdvtest::fixture_image("chess.mdv");
    memory_drive on_win = container_drive(win);
    records_drive on_cart = cartridge_drive(cart);
    struct medium_case {
        const char* name;
        drive& unit;
        std::string file;
        std::string folder; // a folder, or a file where the medium has none
    };
    for (const medium_case& m : {medium_case{"container", on_win, "/readme_txt", "/docs"},
                                 medium_case{"cartridge", on_cart, "/BOOT", "/chess"}}) {
        quiet_console q;
        mounted_volume v(m.unit, true, q.con);
        EXPECT_FALSE(v.writable()) << m.name;
        for (const change_case& c : every_change(m.file, m.folder))
            EXPECT_EQ(c.make(v), -EROFS) << m.name << ": " << c.what;
        mount_node node;
        EXPECT_EQ(v.lookup("/new_txt", node), -ENOENT) << m.name;
        EXPECT_EQ(v.lookup(m.file, node), 0) << m.name;
        EXPECT_EQ(q.out.str(), "") << m.name;
        EXPECT_EQ(q.err.str(), "") << m.name;
    }
    EXPECT_EQ(on_win.image(), win);
    EXPECT_EQ(dynamic_cast<const mdv::memory_container&>(*records_in(on_cart)).bytes(), cart);
}

// The directory docs is group 20, sector 80: the folder lists nothing, says
// it is incomplete, and a name looked for in it may be in that sector.
TEST(MountedMedium, ContainerFolderWithAnUnreadableSector)
{
    const bytes win = qltest::load_win_fixture("small").image;
    memory_drive unit =
        container_drive(win, memory_faults{.bad_sectors = {sector_fault{.sector = 80, .times = sector_fault::always}}});
    quiet_console q;
    const mounted_volume v(unit, false, q.con);
    mount_node node;
    ASSERT_EQ(v.lookup("/docs", node), 0);
    EXPECT_TRUE(node.is_directory);
    std::vector<mount_listing_entry> listed{{}};
    EXPECT_EQ(v.list("/docs", listed), 0);
    EXPECT_TRUE(listed.empty());
    EXPECT_TRUE(v.folder_incomplete("/docs"));
    EXPECT_FALSE(v.folder_incomplete("/"));
    EXPECT_EQ(v.lookup("/docs/a_txt", node), -EIO);
    EXPECT_EQ(v.lookup("/no_such_txt", node), -ENOENT);
    bytes data;
    ASSERT_EQ(v.read("/readme_txt", data), 0);
    EXPECT_EQ(data.size(), 300U);
}

// Block 1 of chess lies in sector 3: its data fails its checksum.
TEST(MountedMedium, CartridgeSectorFailingItsChecksumFailsTheRead)
{
    bytes cart = mdvtest::fixture_image("chess.mdv");
    mdvtest::record_in(cart, mdvtest::position_of(cart, 3))[mdv::format::data + 100] ^= 0x01;
    records_drive unit = cartridge_drive(cart);
    quiet_console q;
    const mounted_volume v(unit, false, q.con);
    mount_node node;
    ASSERT_EQ(v.lookup("/chess", node), 0);
    EXPECT_EQ(node.size, 67360U);
    EXPECT_EQ(node.info.type, 1);
    bytes data;
    EXPECT_EQ(v.read("/chess", data), -EIO);
    EXPECT_EQ(q.err.str(), "Disk read error in block 1\n");
    ASSERT_EQ(v.read("/BOOT", data), 0);
    EXPECT_EQ(qltest::sha256_hex(data), "f0815dfd7070887eb4636427fa169a2ff4edc37d47310f46a59367d26de24556");
    EXPECT_EQ(v.free_bytes(), 120U * 512);
    EXPECT_EQ(v.block_bytes(), 512U);
}

} // namespace
} // namespace dskport
