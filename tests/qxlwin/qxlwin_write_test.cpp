// Writes on copies of the containers that SMSQ/E wrote, and on containers
// made in memory: each change read back by the model, checked clean, every
// file as the change leaves it; the system's ways (the lowest free group
// first, the free list kept in ascending order, the first vacant slot, a
// zero-length file owning a group, version and update count one more); and
// each change stopped after every sector write and with the writes of each
// step in other orders, every such container healed by the repair's
// primitives with no file lost that the change did not touch.

#include "qxlwin/qxlwin_fixtures.hpp"

#include "console/failure.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/xorshift.hpp"
#include "qlfs/fields.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/write.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>

namespace qltest {
namespace {

namespace q = dskport::qxlwin;
using files = std::map<std::string, read_file_result>;

q::entry_ref at_name(const q::container& c, const std::string& name)
{
    const auto at = q::find_by_name(c, name);
    if (!at) throw std::runtime_error("no entry " + name);
    return *at;
}

dskport::ql_file_info program(std::uint32_t dataspace)
{
    dskport::ql_file_info info;
    info.type = 1;
    dskport::put_be32(info.type_info, dataspace);
    return info;
}

// Every entry of the tree, by its whole name, with its directory's name.
std::map<std::string, std::pair<std::string, std::vector<std::uint8_t>>> entries_of(const q::container& c)
{
    std::map<std::string, std::pair<std::string, std::vector<std::uint8_t>>> entries;
    for (const q::tree_entry& t : q::tree(c)) {
        const auto& d = c.directories[t.at.directory];
        const auto e = q::entry_bytes(c, t.at);
        entries[name_of(c, t.at)] = {d.entry ? name_of(c, *d.entry) : "", {e.begin(), e.end()}};
    }
    return entries;
}

struct change_case {
    std::string name;
    std::string fixture; // small, tree, or empty for a container of 4096 sectors made in memory
    std::function<void(q::container&, q::memory_sectors&)> before;
    std::function<q::write_plan(q::container&)> change;
    std::function<void(files&)> expected;
    bool moves = false;    // an entry shows in its new place before its old slot is cleared
    bool in_place = false; // a file's data is written over where it lies, as the system writes it
};

void PrintTo(const change_case& c, std::ostream* os) { *os << c.name; }

const std::vector<std::uint8_t> plain = xorshift_bytes(1, 5000);
const std::vector<std::uint8_t> many_groups = xorshift_bytes(2, 1'000'000);
const std::vector<std::uint8_t> tail = xorshift_bytes(3, 3000);

void make_files(q::container& c, q::memory_sectors& device, const std::vector<std::string>& names)
{
    for (const std::string& name : names)
        c = apply_and_reopen(
            q::create_file(c, name, xorshift_bytes(static_cast<std::uint32_t>(name.size()), 100), {}, 7), device);
}

std::vector<change_case> change_cases()
{
    return {
        {"ImportIntoTheRoot", "small", nullptr,
         [](q::container& c) { return q::create_file(c, "new_txt", plain, {}, 1000); },
         [](files& f) { f["new_txt"] = {.data = plain}; }},
        {"ImportAProgramIntoASubdirectoryTwoDeep", "tree", nullptr,
         [](q::container& c) { return q::create_file(c, "PROGS_TOOLS_new_exe", plain, program(4096), 1000); },
         [](files& f) { f["PROGS_TOOLS_new_exe"] = {.data = plain, .type = 1, .dataspace = 4096}; }},
        {"ImportAnEmptyFile", "small", nullptr,
         [](q::container& c) { return q::create_file(c, "docs_empty", {}, {}, 1000); },
         [](files& f) { f["docs_empty"] = {}; }},
        {"ImportAFileOfManyGroups", "small", nullptr,
         [](q::container& c) { return q::create_file(c, "big_bin", many_groups, {}, 1000); },
         [](files& f) { f["big_bin"] = {.data = many_groups}; }},
        {"Removal", "small", nullptr, [](q::container& c) { return q::remove_entry(c, at_name(c, "size_10000_bin")); },
         [](files& f) { f.erase("size_10000_bin"); }},
        {"RemovalInASubdirectory", "tree", nullptr,
         [](q::container& c) { return q::remove_entry(c, at_name(c, "progs_tools_zip_exe")); },
         [](files& f) { f.erase("progs_tools_zip_exe"); }},
        {"MakeDirectoryMovesItsEntries", "small", nullptr, [](q::container& c) { return q::make_directory(c, "size"); },
         [](files&) {}, true},
        {"MakeDirectoryOfManyEntries", "",
         [](q::container& c, q::memory_sectors& d) {
             std::vector<std::string> names;
             for (int k = 0; k < 40; ++k) names.push_back("m_" + std::to_string(k));
             make_files(c, d, names);
         },
         [](q::container& c) { return q::make_directory(c, "m"); }, [](files&) {}, true},
        {"RemoveAnEmptyDirectory", "tree", nullptr,
         [](q::container& c) { return q::remove_entry(c, at_name(c, "emptydir")); }, [](files&) {}},
        {"RenameInPlace", "small", nullptr,
         [](q::container& c) { return q::rename_entry(c, at_name(c, "readme_txt"), "read_me_txt"); },
         [](files& f) {
             f["read_me_txt"] = f["readme_txt"];
             f.erase("readme_txt");
         }},
        {"RenameAcrossDirectories", "tree", nullptr,
         [](q::container& c) { return q::rename_entry(c, at_name(c, "docs_faq_txt"), "progs_tools_faq_txt"); },
         [](files& f) {
             f["progs_tools_faq_txt"] = f["docs_faq_txt"];
             f.erase("docs_faq_txt");
         },
         true},
        {"RenameOverAFile", "small", nullptr,
         [](q::container& c) {
             return q::rename_entry(c, at_name(c, "size_1_bin"), "size_0_bin", at_name(c, "size_0_bin"));
         },
         [](files& f) {
             f["size_0_bin"] = f["size_1_bin"];
             f.erase("size_1_bin");
         }},
        {"RenameIntoAnotherDirectoryOverAFile", "small", nullptr,
         [](q::container& c) {
             return q::rename_entry(c, at_name(c, "readme_txt"), "docs_a_txt", at_name(c, "docs_a_txt"));
         },
         [](files& f) {
             f["docs_a_txt"] = f["readme_txt"];
             f.erase("readme_txt");
         },
         true},
        {"ChangeAnEntrysTypeAndDataspace", "small", nullptr,
         [](q::container& c) {
             return q::change_entry(c, at_name(c, "readme_txt"), [](std::span<std::uint8_t> e) {
                 e[5] = 1;
                 dskport::put_be32(e.subspan(6), 2048);
             });
         },
         [](files& f) {
             f["readme_txt"].type = 1;
             f["readme_txt"].dataspace = 2048;
         }},
        {"ADirectoryGrowsPastAGroup", "",
         [](q::container& c, q::memory_sectors& d) {
             c = apply_and_reopen(q::make_directory(c, "d"), d);
             std::vector<std::string> names;
             for (int k = 0; k < 31; ++k) names.push_back("d_" + std::to_string(k)); // 31 slots and the header: a group
             make_files(c, d, names);
         },
         [](q::container& c) { return q::create_file(c, "d_last", plain, {}, 1000); },
         [](files& f) { f["d_last"] = {.data = plain}; }},
        {"TheRootGrowsPastAGroup", "",
         [](q::container& c, q::memory_sectors& d) {
             std::vector<std::string> names;
             for (int k = 0; k < 31; ++k) names.push_back("r" + std::to_string(k));
             make_files(c, d, names);
         },
         [](q::container& c) { return q::create_file(c, "last", plain, {}, 1000); },
         [](files& f) { f["last"] = {.data = plain}; }},
        {"AFileGrows", "small", nullptr,
         [](q::container& c) {
             const auto at = at_name(c, "size_1985_bin");
             return q::write_file(c, at, 1985, tail, 2000);
         },
         [](files& f) {
             auto& d = f["size_1985_bin"].data;
             d.insert(d.end(), tail.begin(), tail.end());
         },
         false, true},
        {"AFileIsWrittenInside", "small", nullptr,
         [](q::container& c) { return q::write_file(c, at_name(c, "size_10000_bin"), 2000, tail, 2000); },
         [](files& f) {
             auto& d = f["size_10000_bin"].data;
             std::copy(tail.begin(), tail.end(), d.begin() + 2000);
         },
         false, true},
        {"AFileIsTruncated", "small", nullptr,
         [](q::container& c) { return q::resize_file(c, at_name(c, "size_65536_bin"), 3000, 2000); },
         [](files& f) { f["size_65536_bin"].data.resize(3000); }},
        {"AFileGrowsWithZeros", "small", nullptr,
         [](q::container& c) { return q::resize_file(c, at_name(c, "size_1_bin"), 6000, 2000); },
         [](files& f) { f["size_1_bin"].data.resize(6000, 0); }},
    };
}

struct prepared {
    std::unique_ptr<q::memory_sectors> device;
    q::container c;
    files before;
};

prepared prepare(const change_case& cc)
{
    prepared p;
    if (cc.fixture.empty())
        p.device = formatted_container(4096);
    else
        p.device = std::make_unique<q::memory_sectors>(load_win_fixture(cc.fixture).image);
    p.c = q::open_container(*p.device);
    if (cc.before) cc.before(p.c, *p.device);
    p.before = read_every_file(p.c);
    return p;
}

class Change : public ::testing::TestWithParam<change_case> {};

TEST_P(Change, ReadsBackCleanWithEveryFileAsItLeavesIt)
{
    prepared p = prepare(GetParam());
    files expected = p.before;
    GetParam().expected(expected);
    const q::write_plan plan = GetParam().change(p.c);
    const q::container c = apply_and_reopen(plan, *p.device);
    EXPECT_EQ(findings_of(c), "");
    EXPECT_EQ(read_every_file(c), expected);
    // The container in memory is the one that the medium now holds.
    EXPECT_EQ(entries_of(p.c), entries_of(c));
    const q::chain free = q::follow_chain(c, c.head.first_free);
    EXPECT_TRUE(std::is_sorted(free.groups.begin(), free.groups.end()));
    EXPECT_EQ(c.head.update_count, p.c.head.update_count);
    EXPECT_EQ(c.map, p.c.map);
}

INSTANTIATE_TEST_SUITE_P(OnCopies, Change, ::testing::ValuesIn(change_cases()),
                         [](const auto& p) { return p.param.name; });

// The container after a stop, or after the writes of one step in another
// order: healed by the free list rebuilt and each lost chain kept, then clean,
// every file that the change left alone whole, and the others as they were
// or as the change makes them (or kept as lost_N).
//
// What is lost may only be groups that the change takes from the free list or
// gives back to it: never free space that it leaves alone.
struct change_outcome {
    files before;
    files after;
    std::set<std::uint16_t> moved_groups; // free before the change and not after, or the other way round
};

std::set<std::uint16_t> free_set(const q::container& c)
{
    const q::chain free = q::follow_chain(c, c.head.first_free);
    return {free.groups.begin(), free.groups.end()};
}

void expect_heals(std::vector<std::uint8_t> image, std::uint64_t sectors, const change_case& cc,
                  const change_outcome& outcome, const std::string& where)
{
    SCOPED_TRACE(where);
    const files& before = outcome.before;
    const files& after = outcome.after;
    q::memory_sectors device(std::move(image), sectors);
    q::container c = q::open_container(device);
    const q::check_result found = q::check_container(c);
    for (const auto& lost : found.lost_chains)
        for (const std::uint16_t g : lost) EXPECT_TRUE(outcome.moved_groups.contains(g)) << "lost free group " << g;
    for (const q::finding& f : found.findings) {
        const bool healable = f.kind == q::finding_kind::lost_chain || f.kind == q::finding_kind::free_count_wrong ||
                              (cc.moves && f.kind == q::finding_kind::id_twice);
        EXPECT_TRUE(healable) << q::describe(c, f);
    }
    c = apply_and_reopen(q::rebuild_free_list(c), device);
    c = apply_and_reopen(q::keep_lost_chains(c, found.lost_chains, lost_names(found)), device);
    for (const q::finding& f : q::check_container(c).findings)
        EXPECT_TRUE(cc.moves && f.kind == q::finding_kind::id_twice) << q::describe(c, f);
    const files now = read_every_file(c);
    for (const auto& [name, file] : before) {
        if (after.contains(name) && after.at(name) == file) {
            ASSERT_TRUE(now.contains(name)) << name;
            EXPECT_EQ(now.at(name), file) << name;
        }
    }
    for (const auto& [name, file] : now) {
        // A stop in the middle of a write over a file's data leaves some of it new.
        if (name.starts_with("lost_") || (cc.in_place && before.contains(name) && before.at(name) != after.at(name)))
            continue;
        const bool was = before.contains(name) && before.at(name) == file;
        const bool will_be = after.contains(name) && after.at(name) == file;
        EXPECT_TRUE(was || will_be) << name;
    }
}

class Stopped : public ::testing::TestWithParam<change_case> {};

TEST_P(Stopped, AfterEveryWriteAndInEveryOrderWithinAStepHeals)
{
    const change_case& cc = GetParam();
    prepared p = prepare(cc);
    const std::vector<std::uint8_t> start = p.device->image();
    const std::uint64_t sectors = p.device->sector_count();
    change_outcome outcome{.before = p.before, .after = p.before, .moved_groups = {}};
    const std::set<std::uint16_t> free_before = free_set(p.c);
    const q::write_plan plan = cc.change(p.c);
    cc.expected(outcome.after);
    const std::set<std::uint16_t> free_after = free_set(p.c);
    std::set_symmetric_difference(free_before.begin(), free_before.end(), free_after.begin(), free_after.end(),
                                  std::inserter(outcome.moved_groups, outcome.moved_groups.end()));

    // Stopped after each sector write (a data step of many runs at its ends and middle).
    std::uint64_t total = 0;
    std::vector<std::uint64_t> stops;
    for (const q::write_step& step : plan.steps) {
        std::uint64_t in_step = 0;
        for (const q::sector_write& w : step.writes) in_step += w.bytes.size() / 512;
        for (std::uint64_t k = 0; k < in_step; ++k)
            if (in_step <= 16 || k == 0 || k == in_step / 2 || k + 1 == in_step) stops.push_back(total + k);
        total += in_step;
    }
    for (const std::uint64_t stop : stops) {
        q::memory_sectors device(start, sectors);
        device.stop_after = stop;
        EXPECT_THROW(q::apply(plan, device), dskport::drive_stopped);
        expect_heals(device.image(), sectors, cc, outcome, "stopped after " + std::to_string(stop) + " writes");
    }

    // Each step's writes, some of them and in another order, on all of the steps before it.
    std::vector<std::uint8_t> base = start;
    auto write_into = [&](std::vector<std::uint8_t>& image, const q::sector_write& w) {
        std::copy(w.bytes.begin(), w.bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(w.first * 512));
    };
    for (std::size_t s = 0; s < plan.steps.size(); ++s) {
        const auto& writes = plan.steps[s].writes;
        const std::size_t n = std::min<std::size_t>(writes.size(), 10);
        for (std::uint32_t subset = 1; subset + 1 < (1U << n); ++subset) {
            std::vector<std::uint8_t> image = base;
            for (std::size_t k = n; k-- > 0;) // the last first
                if (subset & (1U << k)) write_into(image, writes[k]);
            expect_heals(std::move(image), sectors, cc, outcome,
                         "step " + std::to_string(s) + ", writes " + std::to_string(subset));
        }
        for (const q::sector_write& w : writes) write_into(base, w);
    }
    expect_heals(base, sectors, cc, outcome, "every step");
}

// The stops on the 10 MiB container would copy it for each; its changes are
// stopped on the others.
std::vector<change_case> stoppable()
{
    std::vector<change_case> cases;
    for (const change_case& c : change_cases())
        if (c.fixture != "tree") cases.push_back(c);
    return cases;
}

INSTANTIATE_TEST_SUITE_P(OnCopies, Stopped, ::testing::ValuesIn(stoppable()),
                         [](const auto& p) { return p.param.name; });

TEST(AsTheSystemWrites, NewGroupsFromTheHeadOfTheFreeListFreedOnesBackInOrder)
{
    q::memory_sectors device(load_win_fixture("small").image);
    q::container c = q::open_container(device); // free: 5, 6, 57 ...
    c = apply_and_reopen(q::create_file(c, "three_bin", xorshift_bytes(4, 5000), {}, 0), device);
    const auto three = q::entry_bytes(c, at_name(c, "three_bin"));
    EXPECT_EQ(q::follow_chain(c, q::file_id(three)).groups, (std::vector<std::uint16_t>{5, 6, 57}));
    EXPECT_EQ(c.head.first_free, 58);
    EXPECT_EQ(c.head.free_groups, 966);
    c = apply_and_reopen(q::remove_entry(c, at_name(c, "size_4032_bin")), device); // groups 12, 13
    c = apply_and_reopen(q::remove_entry(c, at_name(c, "readme_txt")), device);    // group 3
    EXPECT_EQ(q::follow_chain(c, c.head.first_free, 4).groups, (std::vector<std::uint16_t>{3, 12, 13, 58}));
    EXPECT_EQ(c.head.free_groups, 969);
    // A zero-length file owns the lowest free group.
    c = apply_and_reopen(q::create_file(c, "empty", {}, {}, 0), device);
    EXPECT_EQ(q::file_id(q::entry_bytes(c, at_name(c, "empty"))), 3);
    EXPECT_EQ(dskport::entry_length(q::entry_bytes(c, at_name(c, "empty"))), 64U);
}

TEST(AsTheSystemWrites, TheFirstVacantSlotThenTheEndAndDirectoriesNeverShrink)
{
    q::memory_sectors device(load_win_fixture("small").image);
    q::container c = q::open_container(device); // the root's slot 2 is vacant; 11 slots
    c = apply_and_reopen(q::create_file(c, "a", {}, {}, 0), device);
    EXPECT_EQ(at_name(c, "a").slot, 2U);
    EXPECT_EQ(c.head.root_length, 768U);
    c = apply_and_reopen(q::create_file(c, "b", {}, {}, 0), device);
    EXPECT_EQ(at_name(c, "b").slot, 12U);
    EXPECT_EQ(c.head.root_length, 832U);
    c = apply_and_reopen(q::remove_entry(c, at_name(c, "b")), device);
    EXPECT_EQ(c.head.root_length, 832U);
    // The removed entry keeps all but its first 16 bytes, as the system leaves it.
    const auto gone = q::entry_bytes(c, {.directory = 0, .slot = 12});
    EXPECT_EQ(dskport::entry_name_length(gone), 0);
    EXPECT_EQ(gone[0x10], 'b');
}

TEST(AsTheSystemWrites, TheGroupsThatANewFileTakes)
{
    auto device = formatted_container(4096);
    q::container c = q::open_container(*device);
    EXPECT_EQ(q::groups_for_new_file(c, "a", 0), 1U);
    EXPECT_EQ(q::groups_for_new_file(c, "a", 1984), 1U);
    EXPECT_EQ(q::groups_for_new_file(c, "a", 1985), 2U);
    for (int k = 0; k < 31; ++k) q::apply(q::create_file(c, "r" + std::to_string(k), {}, {}, 0), *device);
    EXPECT_EQ(q::groups_for_new_file(c, "a", 0), 2U); // the root's 32nd slot is in a new group
    const std::uint16_t free = c.head.free_groups;
    q::apply(q::create_file(c, "a", {}, {}, 0), *device);
    EXPECT_EQ(c.head.free_groups, free - 2);
}

TEST(AsTheSystemWrites, EachGroupsOwner)
{
    q::memory_sectors device(load_win_fixture("small").image);
    const q::container c = q::open_container(device);
    const std::vector<q::chain_owner> owners = q::group_owners(c);
    ASSERT_EQ(owners.size(), 1024U);
    EXPECT_EQ(owners[1].kind, q::owner_kind::map);
    EXPECT_EQ(owners[2].kind, q::owner_kind::root);
    EXPECT_EQ(owners[3], (q::chain_owner{.kind = q::owner_kind::entry, .entry = at_name(c, "readme_txt")}));
    EXPECT_EQ(owners[15], (q::chain_owner{.kind = q::owner_kind::entry, .entry = at_name(c, "size_10000_bin")}));
    EXPECT_EQ(owners[20], (q::chain_owner{.kind = q::owner_kind::entry, .entry = at_name(c, "docs")}));
    EXPECT_EQ(owners[6].kind, q::owner_kind::free_list);
    EXPECT_EQ(owners[1023].kind, q::owner_kind::free_list);
}

TEST(AsTheSystemWrites, VersionDateAndUpdateCount)
{
    q::memory_sectors device(load_win_fixture("small").image);
    q::container c = q::open_container(device);
    const std::uint32_t count = c.head.update_count;
    c = apply_and_reopen(q::create_file(c, "v_txt", plain, {}, 1111), device);
    auto e = q::entry_bytes(c, at_name(c, "v_txt"));
    EXPECT_EQ(q::entry_version(e), 1);
    EXPECT_EQ(dskport::get_be32(e.subspan(0x34)), 1111U);
    EXPECT_EQ(c.head.update_count, count + 1);
    // Written over in its own groups: the map stays, the count grows all the same.
    c = apply_and_reopen(q::write_file(c, at_name(c, "v_txt"), 0, tail, 2222), device);
    e = q::entry_bytes(c, at_name(c, "v_txt"));
    EXPECT_EQ(q::entry_version(e), 2);
    EXPECT_EQ(dskport::get_be32(e.subspan(0x34)), 2222U);
    EXPECT_EQ(c.head.update_count, count + 2);
    c = apply_and_reopen(q::write_file(c, at_name(c, "v_txt"), 5000, tail, 3333), device); // into a fourth group
    EXPECT_EQ(q::entry_version(q::entry_bytes(c, at_name(c, "v_txt"))), 3);
    EXPECT_EQ(c.head.update_count, count + 3);
    c = apply_and_reopen(q::rename_entry(c, at_name(c, "v_txt"), "w_txt"), device);
    EXPECT_EQ(c.head.update_count, count + 4);
    // MAKE_DIR's directory: type 255, dated 0.
    c = apply_and_reopen(q::make_directory(c, "docs_sub"), device);
    e = q::entry_bytes(c, at_name(c, "docs_sub"));
    EXPECT_EQ(dskport::entry_type(e), 255);
    EXPECT_EQ(dskport::get_be32(e.subspan(0x34)), 0U);
}

// Data first, then the map with sector 0 in every step that writes it, the
// entry last; a flush after each step.
TEST(AsTheSystemWrites, TheStepsOfAnImport)
{
    q::memory_sectors device(load_win_fixture("small").image);
    q::container c = q::open_container(device);
    const q::write_plan plan = q::create_file(c, "new_txt", plain, {}, 0);
    std::vector<std::vector<std::uint64_t>> firsts;
    for (const q::write_step& s : plan.steps) {
        firsts.emplace_back();
        for (const q::sector_write& w : s.writes) firsts.back().push_back(w.first);
    }
    // Groups 5, 6, 57 (their sectors 20, 24, 228); the head moved (sector 0);
    // 57 ends the chain (its word in sector 0 too); the entry in the root's
    // vacant slot 2 (group 2, sector 8).
    EXPECT_EQ(firsts, (std::vector<std::vector<std::uint64_t>>{{20, 24, 228}, {0}, {0}, {8}}));
    q::apply(plan, device);
    EXPECT_EQ(device.flushes, 4U);
}

TEST(Refusals, BeforeAnythingIsWritten)
{
    q::memory_sectors device(load_win_fixture("small").image);
    q::container c = q::open_container(device);
    const std::vector<std::uint8_t> image = device.image();
    auto refused = [&](const std::function<q::write_plan()>& change, dskport::failure_kind kind) {
        const std::vector<std::uint8_t> map = c.map;
        try {
            (void)change();
            ADD_FAILURE() << "not refused";
        } catch (const dskport::failure& f) {
            EXPECT_EQ(f.kind, kind) << f.message;
        }
        EXPECT_EQ(c.map, map);
    };
    refused([&] { return q::create_file(c, "README_TXT", plain, {}, 0); }, dskport::failure_kind::refused);
    refused([&] { return q::create_file(c, std::string(37, 'x'), plain, {}, 0); }, dskport::failure_kind::refused);
    refused([&] { return q::create_file(c, "huge", std::vector<std::uint8_t>(970 * 2048), {}, 0); },
            dskport::failure_kind::no_room);
    refused([&] { return q::remove_entry(c, at_name(c, "docs")); }, dskport::failure_kind::directory_not_empty);
    refused([&] { return q::make_directory(c, "docs"); }, dskport::failure_kind::refused);
    refused([&] { return q::rename_entry(c, at_name(c, "docs"), "papers"); }, dskport::failure_kind::refused);
    refused([&] { return q::rename_entry(c, at_name(c, "readme_txt"), "docs_a_txt"); }, dskport::failure_kind::refused);
    refused([&] { return q::write_file(c, at_name(c, "docs"), 0, plain, 0); }, dskport::failure_kind::refused);
    refused([&] { return q::rename_entry(c, at_name(c, "readme_txt"), "prog_exe", at_name(c, "size_1_bin")); },
            dskport::failure_kind::refused);
    refused([&] { return q::rename_entry(c, at_name(c, "readme_txt"), "docs", at_name(c, "docs")); },
            dskport::failure_kind::directory_not_empty);
    refused(
        [&] { return q::change_entry(c, at_name(c, "readme_txt"), [](std::span<std::uint8_t> e) { e[0x11] = 'X'; }); },
        dskport::failure_kind::refused);
    EXPECT_EQ(device.image(), image);

    // A damaged container refuses every change.
    std::vector<std::uint8_t> broken = image;
    dskport::put_be16(std::span(broken).subspan(0x2C), 1);
    q::memory_sectors damaged(broken);
    q::container d = q::open_container(damaged);
    try {
        (void)q::create_file(d, "x", plain, {}, 0);
        ADD_FAILURE() << "written";
    } catch (const dskport::failure& f) {
        EXPECT_EQ(f.message,
                  "Cannot write to this container: the header counts 1 free groups, the free list holds 969\n");
    }
}

} // namespace
} // namespace qltest
