// The container behind the seam, opened on a memory drive over the
// containers that SMSQ/E wrote: its tree as the shared listing takes it, its
// reports, every file by entry and by number against its manifest, -w and -r,
// and damaged containers that fail cleanly.

#include "qxlwin/qxlwin_fixtures.hpp"

#include "console/failure.hpp"
#include "drive/memory_drive.hpp"
#include "fileops/host_file.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/names.hpp"
#include "qxlwin/win_medium.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace qltest {
namespace {

namespace q = dskport::qxlwin;

dskport::memory_drive drive_of(std::vector<std::uint8_t> image, dskport::memory_faults faults = {})
{
    const auto sectors = image.size() / dskport::sector_bytes;
    return {std::move(image), dskport::backing_layout{.sectors = sectors, .tracks = std::nullopt}, std::move(faults)};
}

// The failure that `f` ends with.
template <typename F>
dskport::failure failure_of(F&& f)
{
    try {
        f();
    } catch (const dskport::failure& caught) {
        return caught;
    }
    ADD_FAILURE() << "no failure";
    return {};
}

std::unique_ptr<dskport::medium> open_on(dskport::memory_drive& unit, const dskport::console& con,
                                         dskport::opening_asks asks = {})
{
    return q::open_win_medium(unit, 0, con, asks);
}

struct console_of {
    std::ostringstream out, err;
    dskport::console con{.out = out, .err = err};
};

class EveryFile : public testing::TestWithParam<std::string> {};

// Every file of the manifest is in the tree under its whole name, numbered by
// its first group, and reads back by entry and by number with its sha256;
// -x's header carries the entry's type and dataspace.
TEST_P(EveryFile, ByNameAndByNumberAsTheManifestSays)
{
    const win_fixture& f = load_win_fixture(GetParam());
    dskport::memory_drive unit = drive_of(f.image);
    console_of c;
    const auto m = open_on(unit, c.con);
    std::size_t files = 0;
    for (const dskport::tree_entry& e : m->tree().entries)
        if (dskport::entry_type(dskport::entry_of(m->tree(), e)) != dskport::format::type_directory) ++files;
    EXPECT_EQ(files, f.files.size());
    for (const manifest_file& mf : f.files) {
        SCOPED_TRACE(mf.name);
        const std::optional<dskport::tree_entry> e = dskport::find_by_whole_name(m->tree(), mf.name);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->number, mf.first_group);
        dskport::memory_sink by_name, by_number, with_header;
        m->extract_entry(*e, by_name, false);
        m->extract_number(e->number, by_number, false);
        m->extract_number(e->number, with_header, true);
        EXPECT_EQ(sha256_hex(by_name.bytes()), mf.sha256);
        EXPECT_EQ(by_number.bytes(), by_name.bytes());
        dskport::ql_file_info info;
        info.type = static_cast<std::uint8_t>(mf.type);
        dskport::put_be32(info.type_info, mf.dataspace);
        std::vector<std::uint8_t> expected = dskport::emulator_header_for(info);
        expected.insert(expected.end(), by_name.bytes().begin(), by_name.bytes().end());
        EXPECT_EQ(with_header.bytes(), expected);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, EveryFile, testing::Values("small", "tree"));

TEST(Reports, TheSmallContainersHeadingInformationAndGroupMap)
{
    const win_fixture& f = load_win_fixture("small");
    dskport::memory_drive unit = drive_of(f.image);
    console_of c;
    const auto m = open_on(unit, c.con, {.sector_table = false, .map = true});
    EXPECT_EQ(c.out.str(), "\nchain\tgroups\n\n"
                           "map\t0-1\n"
                           "root\t2\n"
                           "3 readme_txt\t3\n"
                           "7 size_0_bin\t7\n"
                           "8 size_1_bin\t8\n"
                           "9 size_1984_bin\t9\n"
                           "10 size_1985_bin\t10-11\n"
                           "12 size_4032_bin\t12-13\n"
                           "14 size_10000_bin\t14-18\n"
                           "19 prog_exe\t19\n"
                           "20 docs\t20\n"
                           "21 docs_a_txt\t21\n"
                           "22 docs_b_txt\t22-23\n"
                           "4 docs_after_delete_txt\t4\n"
                           "24 size_65536_bin\t24-56\n"
                           "free\t5-6 57-1023\n"
                           "lost\tnone\n");
    c.out.str("");
    m->print_info();
    EXPECT_EQ(c.out.str(), "Medium name      : SMALL\n"
                           "update count     : 1798942527\n"
                           "sectors per group: 4\n"
                           "groups           : 1024\n"
                           "free groups      : 969\n"
                           "map sectors      : 5\n"
                           "root directory   : group 2, 768 bytes\n");
    const dskport::medium_summary s = m->summary();
    EXPECT_EQ(text_of(s.label), "SMALL               ");
    EXPECT_EQ(s.free_sectors, 3876U); // as SMSQ/E's DIR says: 3876/4096 sectors
    EXPECT_EQ(s.good_sectors, 4096U);
    EXPECT_EQ(s.listed_free, 3876);
    EXPECT_EQ(s.listed_good, 4096);
}

// -c is answered before the drive is read at all.
TEST(Opening, NoSectorTableBeforeAnyRead)
{
    dskport::memory_drive unit = drive_of(load_win_fixture("small").image);
    console_of c;
    const dskport::failure f = failure_of([&] { (void)open_on(unit, c.con, {.sector_table = true, .map = true}); });
    EXPECT_EQ(f.kind, dskport::failure_kind::refused);
    EXPECT_EQ(f.message, "A QXL.WIN container has no sector table\n");
    EXPECT_EQ(unit.reads(), 0U);
    EXPECT_EQ(c.out.str(), "");
}

TEST(Numbers, UnknownOnesFailAsOnAFloppy)
{
    dskport::memory_drive unit = drive_of(load_win_fixture("small").image);
    console_of c;
    const auto m = open_on(unit, c.con);
    for (const std::int32_t n : {5, 1023, 2, -1}) { // free, free at the end, the root's, 65535
        SCOPED_TRACE(n);
        dskport::memory_sink to;
        const dskport::failure f = failure_of([&] { m->extract_number(n, to, false); });
        EXPECT_EQ(f.kind, dskport::failure_kind::unknown_number);
        EXPECT_EQ(f.message, "File #" + std::to_string(static_cast<std::uint16_t>(n)) + " is not in the directory\n");
        const dskport::failure r = failure_of([&] { m->remove_number(n); });
        EXPECT_EQ(r.kind, dskport::failure_kind::unknown_number);
        EXPECT_EQ(r.message, "File to delete unknow");
    }
    EXPECT_EQ(unit.writes(), 0U);
}

// -w puts the host file where the QL looks for its name, -r takes a file out
// and says how many sectors it gave back; the container opened again holds
// just that, and its check finds nothing.
TEST(Changes, ImportIntoASubdirectoryThenRemoval)
{
    const win_fixture& f = load_win_fixture("small");
    dskport::memory_drive unit = drive_of(f.image);
    const temp_dir dir;
    const std::vector<std::uint8_t> data = xorshift_bytes(7, 5000);
    write_file(dir / "docs_new_bin", data);
    {
        const in_directory here(dir.path());
        console_of c;
        auto m = open_on(unit, c.con);
        m->import_host_file("docs_new_bin");
        EXPECT_EQ(c.out.str(), "");
        const std::optional<dskport::tree_entry> e = dskport::find_by_whole_name(m->tree(), "docs_new_bin");
        ASSERT_TRUE(e);
        EXPECT_EQ(e->number, 5); // the free list's head
        EXPECT_NE(e->directory, dskport::root_directory);
    }
    console_of c;
    auto m = open_on(unit, c.con);
    const std::optional<dskport::tree_entry> e = dskport::find_by_whole_name(m->tree(), "docs_new_bin");
    ASSERT_TRUE(e);
    dskport::memory_sink back;
    m->extract_entry(*e, back, false);
    EXPECT_EQ(back.bytes(), data);

    m->remove_number(e->number);
    EXPECT_EQ(c.out.str(), "\n fff12\n"); // three groups of four sectors
    EXPECT_FALSE(dskport::find_by_whole_name(m->tree(), "docs_new_bin"));
    m = open_on(unit, c.con);
    EXPECT_FALSE(dskport::find_by_whole_name(m->tree(), "docs_new_bin"));
    EXPECT_EQ(m->summary().free_sectors, 3876U);
    q::memory_sectors device(unit.image());
    EXPECT_EQ(findings_of(q::open_container(device)), "");
}

TEST(Changes, RefusalsLeaveTheContainerAlone)
{
    const win_fixture& f = load_win_fixture("small");
    dskport::memory_drive unit = drive_of(f.image);
    const temp_dir dir;
    write_file(dir / "big_bin", std::vector<std::uint8_t>(969 * 2048, 1)); // a group short
    write_file(dir / (std::string(37, 'n')), std::vector<std::uint8_t>(3, 1));
    const in_directory here(dir.path());
    console_of c;
    const auto m = open_on(unit, c.con);
    struct refusal {
        std::string name;
        dskport::failure_kind kind;
        std::string message;
    };
    for (const refusal& r : std::vector<refusal>{
             {"missing_bin", dskport::failure_kind::host_path_unusable, "File missing_bin not open"},
             {"big_bin", dskport::failure_kind::no_room, "File big_bin too large"},
             {std::string(37, 'n'), dskport::failure_kind::refused,
              "Cannot write to this disk: name longer than 36 characters\n"},
         }) {
        SCOPED_TRACE(r.name);
        const dskport::failure got = failure_of([&] { m->import_host_file(r.name); });
        EXPECT_EQ(got.kind, r.kind);
        EXPECT_EQ(got.message, r.message);
    }
    const dskport::failure full = failure_of([&] { m->remove_number(20); }); // docs, which holds files
    EXPECT_EQ(full.kind, dskport::failure_kind::directory_not_empty);
    EXPECT_EQ(full.message, "Directory docs is not empty\n");
    EXPECT_EQ(unit.writes(), 0U);
}

// A directory that outgrows its group takes the free list's head, and says
// so as the floppy's import says it of a block.
TEST(Changes, ADirectoryGrowsByAGroup)
{
    dskport::memory_drive unit = drive_of(load_win_fixture("small").image);
    const temp_dir dir;
    const in_directory here(dir.path());
    console_of c;
    auto m = open_on(unit, c.con);
    // docs holds 3 of the 31 slots of its group of 2048 bytes.
    for (int k = 0; k < 28; ++k) {
        const std::string name = "docs_f" + std::to_string(k);
        write_file(dir / name, std::vector<std::uint8_t>(1, 'x'));
        m->import_host_file(name);
    }
    EXPECT_EQ(c.out.str(), "");
    write_file(dir / "docs_last", std::vector<std::uint8_t>(1, 'x'));
    m->import_host_file("docs_last");
    // The 28 files took groups 5, 6 and 57 to 82: the directory's new group
    // comes first, then the file's.
    EXPECT_EQ(c.out.str(), "New Directory Group in group 83");
    m = open_on(unit, c.con);
    const std::optional<dskport::tree_entry> last = dskport::find_by_whole_name(m->tree(), "docs_last");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->number, 84);
    q::memory_sectors device(unit.image());
    EXPECT_EQ(findings_of(q::open_container(device)), "");
}

// A directory sector that cannot be read: the tree goes on without its
// entries, a number that may lie there and a removal fail as on a floppy, and
// a write-protected container refuses a write as it reaches the drive.
TEST(Faults, UnreadDirectoryAndWriteProtection)
{
    const std::vector<std::uint8_t>& image = load_win_fixture("small").image;
    dskport::memory_drive unit = drive_of(image, {.bad_sectors = {{.sector = 80}}}); // docs, group 20
    console_of c;
    const auto m = open_on(unit, c.con);
    EXPECT_FALSE(dskport::find_by_whole_name(m->tree(), "docs_a_txt"));
    EXPECT_TRUE(dskport::find_by_whole_name(m->tree(), "readme_txt"));
    const dskport::failure listing = failure_of([&] { m->fail_at_unread_directories(); });
    EXPECT_EQ(listing.kind, dskport::failure_kind::unreadable_block);
    EXPECT_EQ(listing.message, "Disk read error in group 20\n");
    dskport::memory_sink to;
    EXPECT_EQ(failure_of([&] { m->extract_number(21, to, false); }).message, "Disk read error in group 20\n");
    const dskport::failure removal = failure_of([&] { m->remove_number(3); });
    EXPECT_EQ(removal.kind, dskport::failure_kind::refused);
    EXPECT_EQ(removal.message.rfind("Cannot write to this disk: ", 0), 0U) << removal.message;
    EXPECT_EQ(unit.writes(), 0U);

    dskport::memory_drive locked = drive_of(image, {.write_protected = true});
    const auto w = open_on(locked, c.con);
    const dskport::failure protection = failure_of([&] { w->remove_number(3); });
    EXPECT_EQ(protection.kind, dskport::failure_kind::write_protected);
    EXPECT_EQ(locked.image(), image);
}

// Damaged containers: each read ends with a failure, never past a buffer, and
// a write is refused before anything is written.
TEST(Damaged, FailCleanly)
{
    const win_fixture& f = load_win_fixture("small");
    auto word = [](std::vector<std::uint8_t>& image, std::size_t at, std::uint16_t v) {
        dskport::put_be16(std::span(image).subspan(at), v);
    };
    auto map_word = [&](std::vector<std::uint8_t>& image, std::uint16_t g, std::uint16_t v) {
        word(image, 0x40 + 2 * std::size_t{g}, v);
    };
    struct damaged {
        std::string what;
        std::vector<std::uint8_t> image;
    };
    std::vector<damaged> cases;
    // Cut after size_10000_bin's first group: its later groups, and every
    // group after, are past the end of the file.
    cases.push_back({"cut short", {f.image.begin(), f.image.begin() + 15 * 2048}});
    cases.push_back({"a loop", f.image});
    map_word(cases.back().image, 16, 14); // size_10000_bin: 14 15 16 14 ...
    cases.push_back({"free list past the end", f.image});
    word(cases.back().image, 0x32, 5000); // first free group
    cases.push_back({"a chain past the end", f.image});
    map_word(cases.back().image, 14, 60000);
    for (damaged& d : cases) {
        SCOPED_TRACE(d.what);
        dskport::memory_drive unit = drive_of(d.image);
        const temp_dir dir;
        write_file(dir / "new_txt", std::vector<std::uint8_t>(10, 'x'));
        const in_directory here(dir.path());
        console_of c;
        const auto m = open_on(unit, c.con, {.sector_table = false, .map = true});
        ASSERT_FALSE(c.out.str().empty());
        dskport::memory_sink to;
        if (d.what != "free list past the end") {
            const dskport::failure got = failure_of([&] { m->extract_number(14, to, false); });
            EXPECT_TRUE(got.kind == dskport::failure_kind::damaged_file ||
                        got.kind == dskport::failure_kind::unreadable_block)
                << got.message;
        }
        const dskport::failure w = failure_of([&] { m->import_host_file("new_txt"); });
        EXPECT_EQ(w.kind, dskport::failure_kind::refused) << w.message;
        EXPECT_EQ(w.message.rfind("Cannot write to this disk: ", 0), 0U) << w.message;
        EXPECT_EQ(failure_of([&] { m->remove_number(3); }).kind, dskport::failure_kind::refused);
        EXPECT_EQ(unit.writes(), 0U);
    }
}

} // namespace
} // namespace qltest
