// The model that dskport-mount serves, on QL-written disks in a memory drive:
// the tree as host paths, the bytes of every file, and every change checked
// three ways: what the model shows, what dskport's own listing and extraction
// read, and what dskport-check finds.

#include "check/check_on_drive.hpp"
#include "cli/run_on_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fileops/host_file.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/import.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/tree.hpp"
#include "mount/mounted_volume.hpp"
#include "qlfs/fields.hpp"
#include "qlfs/names.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

using bytes = std::vector<std::uint8_t>;

// One row of the expected tree. `path` is the host's spelling with slashes, `whole_name` the name
// as the QL keeps it, each folder's name joined on with an underscore: `/games/arcade/big_bin` is
// `games_arcade_big_bin`. Type 255 marks a directory and type 1 an executable, the only rows with
// a dataspace other than 0.
struct l2_node {
    std::string path;
    std::string whole_name;
    int number;
    std::uint64_t size;
    int type;
    std::uint32_t dataspace;
};

// From tests/fixtures/qlos-l2/manifest.json, depth first in slot order.
const std::vector<l2_node> l2_tree = {
    {"/readme_txt", "readme_txt", 1, 252, 0, 0},
    {"/games", "games", 2, 0, 255, 0},
    {"/games/tetris_bas", "games_tetris_bas", 2060, 831, 0, 0},
    {"/games/chess_exe", "games_chess_exe", 2061, 3000, 1, 8192},
    {"/games/arcade", "games_arcade", 2063, 0, 255, 0},
    {"/games/arcade/scores_dat", "games_arcade_scores_dat", 2064, 100, 0, 0},
    {"/games/arcade/pacman_exe", "games_arcade_pacman_exe", 2065, 5000, 1, 4096},
    {"/games/arcade/big_bin", "games_arcade_big_bin", 2069, 40000, 0, 0},
    {"/docs", "docs", 3, 0, 255, 0},
    {"/docs/a_txt", "docs_a_txt", 2097, 126, 0, 0},
    {"/docs/d_txt", "docs_d_txt", 2128, 63, 0, 0},
    {"/docs/c_txt", "docs_c_txt", 2099, 126, 0, 0},
    {"/tools", "tools", 4, 0, 255, 0},
    {"/tools/edit_txt", "tools_edit_txt", 2055, 201, 0, 0},
    {"/tools/copy_bin", "tools_copy_bin", 2056, 2000, 0, 0},
    {"/notes_txt", "notes_txt", 5, 186, 0, 0},
    {"/many", "many", 6, 0, 255, 0},
    {"/many/f01", "many_f01", 2101, 60, 0, 0},
    {"/many/f02", "many_f02", 2102, 70, 0, 0},
    {"/many/f03", "many_f03", 2103, 80, 0, 0},
    {"/many/f04", "many_f04", 2104, 90, 0, 0},
    {"/many/f05", "many_f05", 2105, 100, 0, 0},
    {"/many/f06", "many_f06", 2106, 110, 0, 0},
    {"/many/f07", "many_f07", 2107, 120, 0, 0},
    {"/many/f08", "many_f08", 2108, 130, 0, 0},
    {"/many/f09", "many_f09", 2109, 140, 0, 0},
    {"/many/f10", "many_f10", 2110, 150, 0, 0},
    {"/many/f11", "many_f11", 2111, 160, 0, 0},
    {"/many/f12", "many_f12", 2112, 170, 0, 0},
    {"/many/f13", "many_f13", 2113, 180, 0, 0},
    {"/many/f14", "many_f14", 2114, 190, 0, 0},
    {"/many/f15", "many_f15", 2115, 200, 0, 0},
    {"/many/f16", "many_f16", 2116, 210, 0, 0},
    {"/many/f17", "many_f17", 2117, 220, 0, 0},
    {"/many/f18", "many_f18", 2118, 230, 0, 0},
    {"/many/f19", "many_f19", 2119, 240, 0, 0},
    {"/many/f20", "many_f20", 2120, 250, 0, 0},
    {"/many/f21", "many_f21", 2121, 260, 0, 0},
    {"/many/f22", "many_f22", 2122, 270, 0, 0},
    {"/many/f23", "many_f23", 2123, 280, 0, 0},
    {"/many/f24", "many_f24", 2125, 290, 0, 0},
    {"/many/f25", "many_f25", 2126, 300, 0, 0},
    {"/many/f26", "many_f26", 2127, 310, 0, 0},
};

// Read from the fixture at each call, so a test may damage its copy without touching what another
// test starts from.
bytes l2_image() { return qltest::read_binary(qltest::fixtures_dir() / "qlos-l2" / "sample-l2.img"); }
bytes qlos_image() { return qltest::read_binary(qltest::fixtures_dir() / "qlos" / "sample.img"); }
bytes blank_image() { return qltest::read_binary(qltest::fixtures_dir() / "qlos" / "blank.img"); }
bytes l2_source(const std::string& whole_name)
{
    return qltest::read_binary(qltest::fixtures_dir() / "qlos-l2" / "files" / whole_name);
}
// The same size and seed give the same bytes, so a test can store `data_of(2000, 2)` and later
// compare against a second call. The arguments stand the other way round in `xorshift_bytes`.
bytes data_of(std::size_t size, std::uint32_t seed = 0x40D7u) { return qltest::xorshift_bytes(seed, size); }

// The dataspace is the first four bytes of the type information, high byte first; `executable`
// writes it to the same place.
std::uint32_t dataspace_of(const ql_file_info& info) { return get_be32(info.type_info); }

ql_file_info executable(std::uint32_t dataspace)
{
    ql_file_info info;
    info.type = 1;
    put_be32(info.type_info, dataspace);
    return info;
}

// A disk in memory and the model on it; what the model's operations print on
// standard error is kept.
struct mount {
    // Members are built in the order declared below: the two streams, then the console that refers
    // to them, then the drive, then the model that is given drive and console. Another order would
    // hand the console or the model objects that do not exist yet.
    explicit mount(bytes image, bool writable = true, memory_faults faults = {})
        : unit(memory_floppy(std::move(image), faults)), model(unit, writable, con)
    {}
    std::ostringstream out;
    std::ostringstream err;
    console con{.out = out, .err = err};
    memory_drive unit;
    mounted_volume model;
};

struct walked {
    std::string path;
    std::string whole_name;
    mount_node node;
};

// Every node under `path`, depth first in the order that list gives.
void walk(const mounted_volume& model, const std::string& path, const std::string& prefix, std::vector<walked>& into)
{
    std::vector<mount_listing_entry> entries;
    ASSERT_EQ(model.list(path, entries), 0) << path;
    for (const mount_listing_entry& e : entries) {
        // The root's own slash is dropped, or the child of `/` would become `//games`.
        const std::string child = (path == "/" ? "" : path) + "/" + e.host_name;
        // The whole name is built from the QL's spelling, not the host's: `a%2Fb` in `/docs` gives
        // `docs_a/b`, which is what dskport lists.
        const std::optional<std::string> own = unescape_host_name(e.host_name);
        ASSERT_TRUE(own) << e.host_name;
        // Stored before the folder is entered, which puts a parent ahead of its children, as in
        // `l2_tree`.
        into.push_back(walked{.path = child, .whole_name = prefix + *own, .node = e.node});
        // Each level adds its own name and an underscore, so the prefix grows from nothing to
        // `games_` and then `games_arcade_`.
        if (e.node.is_directory) walk(model, child, prefix + *own + "_", into);
    }
}

std::vector<walked> tree_of(const mounted_volume& model)
{
    std::vector<walked> all;
    walk(model, "/", "", all);
    return all;
}

bytes read_of(const mounted_volume& model, std::string_view path)
{
    bytes data;
    // The function returns a value, so the check is an EXPECT: ASSERT needs a function that
    // returns nothing. After a failed read the caller still gets whatever `data` holds.
    EXPECT_EQ(model.read(path, data), 0) << path;
    return data;
}

// What dskport itself and dskport-check make of the disk agree with the model:
// the short listing has the model's whole names in its order, every file
// extracts by number to the bytes that the model reads, and the check is clean.
void expect_agreement(mount& m)
{
    const std::vector<walked> tree = tree_of(m.model);
    std::string names;
    for (const walked& w : tree) names += w.whole_name + "\n";
    const outcome listing = run_on_drive({"a:", "-s"}, m.unit);
    EXPECT_EQ(listing.out, names);
    EXPECT_EQ(listing.code, 0) << listing.err;
    for (const walked& w : tree) {
        if (w.node.is_directory) continue;
        const std::string n = "-n" + std::to_string(w.node.number);
        const outcome extracted = run_on_drive({"a:", n}, m.unit);
        const bytes read = read_of(m.model, w.path);
        EXPECT_EQ(extracted.out, std::string(read.begin(), read.end())) << w.path;
        EXPECT_EQ(read.size(), w.node.size) << w.path;
    }
    // `false` asks for the check alone; the interruption tests pass `true` to have the disk
    // healed.
    const outcome check = check_on_drive(m.unit, false);
    EXPECT_EQ(check.code, check_clean) << check.out << check.err;
}

TEST(HostNames, EveryQlNameSurvivesTheRoundTrip)
{
    // `%` introduces an escape, so a QL name that itself contains `%2F` has to become `%252F` or
    // it would come back as a slash. The names `.` and `..` are escaped because a host gives them
    // a meaning of their own, while `...` and `.profile` pass unchanged. The name with a zero byte
    // is built with its length, as the literal alone would end at that byte.
    const struct {
        std::string ql;
        std::string host;
    } cases[] = {
        {"readme_txt", "readme_txt"},
        {"a/b", "a%2Fb"},
        {std::string("a\0b", 3), "a%00b"},
        {"100%", "100%25"},
        {"%2F", "%252F"},
        {"/", "%2F"},
        {".", "%2E"},
        {"..", "%2E%2E"},
        {"...", "..."},
        {".profile", ".profile"},
        {"\xff\x80 x", "\xff\x80 x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(escape_host_name(c.ql), c.host);
        EXPECT_EQ(unescape_host_name(c.host), c.ql);
    }
}

TEST(HostNames, OnlyTheSpellingThatEscapingGivesIsTaken)
{
    // Each QL name has one host spelling and no second one. `%41` would be another way to write
    // `A` and `%2f` another `%2F`, so both are refused; `%2E` is taken where the whole name is one
    // dot or two, which rules out `a%2Eb` and `%2E.`. A bare slash or zero byte cannot occur in an
    // escaped name.
    const std::vector<std::string> hosts = {
        "%", "%2", "a%", "%zz", "%G0", "%2f", "%41", "a%2Eb", "%2E.", "a/b", std::string("a\0b", 3)};
    for (const std::string& host : hosts) {
        SCOPED_TRACE(host);
        EXPECT_EQ(unescape_host_name(host), std::nullopt);
    }
}

TEST(QlTime, UnixTimeOfUndoesTheImportsDate)
{
    // The last value lies 400 days after the start of 1961, where the QL's clock begins:
    // -283996800 + 34560000 = -249436800, a date before 1970 and so negative in Unix time.
    for (const std::int64_t t : {std::int64_t{0}, std::int64_t{86399}, std::int64_t{1000000000},
                                 std::int64_t{1700000000}, std::int64_t{-283996800 + 3600 * 24 * 400}}) {
        SCOPED_TRACE(t);
        EXPECT_EQ(unix_time_of(ql_time_of(t)), t);
    }
}

// The QL compares names with the letters A to Z folded to a to z, and nothing
// else: the characters beside the letters (@ [ ` {) stay as they are.
TEST(QlNames, CaseIsFoldedForTheLettersAlone)
{
    struct pair_case {
        std::string_view a;
        std::string_view b;
        bool same;
    };
    // `@` and the backquote, `[` and `{`, and 0xC1 and 0xE1 each differ by 0x20, just as `A` and
    // `a` do. A fold that sets that bit without looking at the range would take them for equal.
    for (const pair_case& c : {pair_case{"Z", "z", true}, pair_case{"z", "Z", true}, pair_case{"A", "a", true},
                               pair_case{"a", "A", true}, pair_case{"M", "m", true}, pair_case{"@", "`", false},
                               pair_case{"`", "@", false}, pair_case{"[", "{", false}, pair_case{"{", "[", false},
                               pair_case{"_", "_", true}, pair_case{"1", "1", true}, pair_case{"\xC1", "\xE1", false},
                               pair_case{"GAMES_Zap", "games_zAP", true}, pair_case{"games", "games_", false}}) {
        SCOPED_TRACE(std::string(c.a) + " / " + std::string(c.b));
        const std::vector<std::uint8_t> a(c.a.begin(), c.a.end());
        EXPECT_EQ(same_name_but_case(a, c.b), c.same);
    }
}

// mktime answers -1 for an error and for the last second of 1969 (UTC) alike:
// in Berlin, an hour ahead then, that second is 00:59:59 local time.
TEST(QlTime, TheSecondBefore1970IsNoError)
{
    // `getenv` points into the environment, which `setenv` changes, so the old value is copied
    // before the zone is set.
    const char* const old_tz = std::getenv("TZ");
    const std::optional<std::string> kept = old_tz == nullptr ? std::nullopt : std::optional<std::string>(old_tz);
    ASSERT_EQ(::setenv("TZ", "Europe/Berlin", 1), 0);
    ::tzset();
    // -1 is the second in question; -2 and 0 are its neighbours, and -3600 is midnight local time,
    // where 1970 begins in Berlin.
    for (const std::int64_t t : {std::int64_t{-1}, std::int64_t{-2}, std::int64_t{0}, std::int64_t{-3600}}) {
        SCOPED_TRACE(t);
        // An EXPECT, so that a failure still reaches the restoring of TZ below.
        EXPECT_EQ(unix_time_of(ql_time_of(t)), t);
    }
    // An unset TZ is not the same as an empty one, so it is unset again rather than set to
    // nothing. Later tests in the same process would otherwise run in Berlin time.
    if (kept)
        ::setenv("TZ", kept->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

TEST(MountedTree, LevelTwoDiskShowsItsManifest)
{
    mount m(l2_image(), false);
    const std::vector<walked> tree = tree_of(m.model);
    // The loop indexes both lists by the same `i`, so equal lengths have to be certain first.
    ASSERT_EQ(tree.size(), l2_tree.size());
    for (std::size_t i = 0; i < tree.size(); ++i) {
        const l2_node& want = l2_tree[i];
        const walked& got = tree[i];
        SCOPED_TRACE(want.path);
        EXPECT_EQ(got.path, want.path);
        EXPECT_EQ(got.whole_name, want.whole_name);
        EXPECT_EQ(got.node.number, want.number);
        EXPECT_EQ(got.node.is_directory, want.type == 255);
        EXPECT_EQ(got.node.size, want.size);
        EXPECT_EQ(got.node.info.type, want.type);
        EXPECT_EQ(dataspace_of(got.node.info), want.dataspace);
        mount_node looked;
        ASSERT_EQ(m.model.lookup(want.path, looked), 0);
        EXPECT_EQ(looked.number, got.node.number);
        EXPECT_EQ(looked.update_date, got.node.update_date);
        EXPECT_EQ(looked.info, got.node.info);
        if (want.type != 255) {
            EXPECT_EQ(read_of(m.model, want.path), l2_source(want.whole_name));
        }
    }
    mount_node root;
    ASSERT_EQ(m.model.lookup("/", root), 0);
    EXPECT_TRUE(root.is_directory);
    EXPECT_EQ(root.number, -1);
    // In sectors of 512 bytes, three to a block: 1209 free sectors are 403 blocks, and the disk's
    // 1440 are 480.
    EXPECT_EQ(m.model.free_bytes(), 1209u * 512);
    EXPECT_EQ(m.model.total_bytes(), 1440u * 512);
    EXPECT_EQ(m.model.block_bytes(), 1536u);
}

TEST(MountedTree, PathsThatNameNothing)
{
    mount m(l2_image(), false);
    // Lookup and read are given separately because they part on folders: a folder is found, but
    // reading it gives -EISDIR. The first component that fails decides the error: `/nothing/x` is
    // -ENOENT because `nothing` is missing, `/readme_txt/x` -ENOTDIR because `readme_txt` is a
    // file. Repeated slashes count as one. A broken escape such as `%` names nothing here, while
    // `store` answers one with -EINVAL.
    const struct {
        std::string path;
        int lookup;
        int read;
    } cases[] = {
        {"/nothing", -ENOENT, -ENOENT},
        {"/games/games_chess_exe", -ENOENT, -ENOENT}, // whole names are not shown inside a folder
        {"/GAMES/chess_exe", -ENOENT, -ENOENT},       // names compare exactly
        {"/readme_txt/x", -ENOTDIR, -ENOTDIR},
        {"/games/chess_exe/x", -ENOTDIR, -ENOTDIR},
        {"/nothing/x", -ENOENT, -ENOENT},
        {"/games", 0, -EISDIR},
        {"/", 0, -EISDIR},
        {"//games//chess_exe", 0, 0},
        {"/games/%", -ENOENT, -ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        mount_node node;
        EXPECT_EQ(m.model.lookup(c.path, node), c.lookup);
        bytes data;
        EXPECT_EQ(m.model.read(c.path, data), c.read);
    }
    std::vector<mount_listing_entry> entries;
    EXPECT_EQ(m.model.list("/readme_txt", entries), -ENOTDIR);
    EXPECT_EQ(m.model.list("/nothing", entries), -ENOENT);
}

// A name length past the 36 bytes of the name field would take in the rest of
// the directory: the mount shows the field.
TEST(MountedTree, DamagedNameLengthShowsTheNameField)
{
    qltest::ql_image damaged = qltest::ql_image::from_bytes(l2_image());
    const bytes length = {0xFF, 0xFF};
    // Slot 0 takes the first 64 bytes, so 64 is the entry of readme_txt; the name's length lies 14
    // bytes into an entry and the name itself at 16.
    damaged.set_dir_bytes(64 + 14, length);
    mount m(damaged.bytes(), false);
    std::vector<mount_listing_entry> root;
    ASSERT_EQ(m.model.list("/", root), 0);
    ASSERT_FALSE(root.empty());
    std::string shown = "readme_txt";
    // The name has 10 characters and the field 36, so 26 zero bytes follow, each shown as `%00`.
    for (int i = 0; i < 26; ++i) shown += "%00";
    EXPECT_EQ(root[0].host_name, shown);
    // `shown` has no leading slash: the model takes such a path from the root too.
    EXPECT_EQ(read_of(m.model, shown), l2_source("readme_txt"));
}

// many_f13 (slot 13 of many, in block 52) with the length 0xFFFFFFF0, more than
// the disk's 480 blocks hold: its size is the most that the disk could hold,
// not 0, so that a read is asked for and fails rather than give no bytes.
TEST(MountedTree, LengthPastTheDiskShowsTheDiskAndDoesNotRead)
{
    qltest::ql_image damaged = qltest::ql_image::from_bytes(l2_image());
    // The length is the first field of an entry, four bytes with the high one first, and an entry
    // is 64 bytes long, so slot 13 begins at byte 832 of the block.
    damaged.write_block(52, bytes{0xFF, 0xFF, 0xFF, 0xF0}, 13 * 64);
    mount m(damaged.bytes(), false);
    mount_node node;
    ASSERT_EQ(m.model.lookup("/many/f13", node), 0);
    // All 480 blocks less one 64-byte header: 737280 - 64 = 737216 bytes.
    EXPECT_EQ(node.size, 480u * 1536 - 64);
    bytes data;
    EXPECT_EQ(m.model.read("/many/f13", data), -EIO);
    EXPECT_EQ(m.err.str(), "Disk read error in block 1\n");
    EXPECT_EQ(read_of(m.model, "/many/f12"), l2_source("many_f12"));
}

// A QL compares names without their case: an entry of `games_arcade` whose
// name begins `GAMES_ARCADE_` is in that folder, under the rest of its name.
TEST(MountedTree, FolderPrefixIsTakenOffWhateverItsCase)
{
    qltest::ql_image disk = qltest::ql_image::from_bytes(l2_image());
    const int block = disk.blocks_of(2063).at(0); // games_arcade's entries, scores_dat the first
    bytes entries = disk.read_block(block);
    const std::string old_name = "games_arcade_scores_dat";
    // Makes sure that the entry in slot 1 is the expected one before it is changed: its name
    // starts at 64 + 16 and has 23 characters.
    ASSERT_EQ(std::string(entries.begin() + 64 + 16, entries.begin() + 64 + 16 + 23), old_name);
    const auto entry = qltest::make_entry(64 + 100, 0, "GAMES_ARCADE_hiscore");
    // Copies the two length bytes and the whole 36-byte field, so nothing of the longer old name
    // is left behind the 20 new characters. The entry's other fields stay, and with them the
    // file's contents.
    std::copy_n(entry.begin() + 14, 2 + 36, entries.begin() + 64 + 14); // its name length and name
    disk.write_block(block, entries);
    mount m(disk.bytes(), false);
    EXPECT_EQ(read_of(m.model, "/games/arcade/hiscore"), l2_source(old_name));
    std::vector<mount_listing_entry> arcade;
    ASSERT_EQ(m.model.list("/games/arcade", arcade), 0);
    ASSERT_FALSE(arcade.empty());
    EXPECT_EQ(arcade[0].host_name, "hiscore");
    EXPECT_EQ(run_on_drive({"a:", "GAMES_ARCADE_hiscore"}, m.unit).out, as_text(l2_source(old_name)));
}

// The level-2 disk with the entries that dskport -w stores as they are typed:
// notes_txt again, NOTES_TXT, notes_txt_3 in the root, DOCS_a_txt in docs.
bytes l2_with_names_the_ql_takes_for_one()
{
    memory_drive unit = memory_floppy(l2_image());
    std::ostringstream out, err;
    const console con{.out = out, .err = err};
    std::uint32_t seed = 1;
    for (const std::string name : {"notes_txt", "NOTES_TXT", "notes_txt_3", "DOCS_a_txt"}) {
        volume vol(unit, 0, con);
        open_volume(vol);
        const bytes data = data_of(100, seed++);
        memory_source source(data);
        import_data(vol, name, source, host_layout{.info = {}, .data_offset = 0, .data_length = data.size()}, 0);
    }
    return unit.image();
}

// Entries of one folder whose names the QL takes for one (the later ones it
// cannot reach) are shown apart: each later one as its own name and "_2", or
// the next number that the QL takes for no other name of the folder. Each
// reads as itself; a new name that the QL takes for one of the folder's, or
// for one shown apart, is refused; a file stored under a name shown apart
// takes that name, which the disk then holds, the others keeping theirs.
TEST(MountedTree, NamesTheQlTakesForOneAreShownApart)
{
    mount m(l2_with_names_the_ql_takes_for_one());
    const auto names_in = [&](std::string_view folder) {
        std::vector<mount_listing_entry> entries;
        EXPECT_EQ(m.model.list(folder, entries), 0);
        std::vector<std::string> names;
        for (const mount_listing_entry& e : entries) names.push_back(e.host_name);
        return names;
    };
    const std::vector<std::string> root = {"readme_txt", "games",       "docs",        "tools",      "notes_txt",
                                           "many",       "notes_txt_2", "NOTES_TXT_4", "notes_txt_3"};
    EXPECT_EQ(names_in("/"), root);
    EXPECT_EQ(names_in("/docs"), (std::vector<std::string>{"a_txt", "d_txt", "c_txt", "a_txt_2"}));
    EXPECT_EQ(read_of(m.model, "/notes_txt"), l2_source("notes_txt"));
    EXPECT_EQ(read_of(m.model, "/notes_txt_2"), data_of(100, 1));
    EXPECT_EQ(read_of(m.model, "/NOTES_TXT_4"), data_of(100, 2));
    EXPECT_EQ(read_of(m.model, "/notes_txt_3"), data_of(100, 3));
    EXPECT_EQ(read_of(m.model, "/docs/a_txt"), l2_source("docs_a_txt"));
    EXPECT_EQ(read_of(m.model, "/docs/a_txt_2"), data_of(100, 4));
    EXPECT_EQ(m.model.store("/Notes_txt", data_of(10), std::nullopt, 0), -EEXIST);
    EXPECT_EQ(m.model.store("/docs/A_TXT", data_of(10), std::nullopt, 0), -EEXIST);
    // Nor a name that one is shown apart by, so that the names shown stay.
    EXPECT_EQ(m.model.store("/notes_txt_4", data_of(10), std::nullopt, 0), -EEXIST);
    EXPECT_EQ(m.model.rename("/readme_txt", "/Notes_Txt_2"), -EEXIST);

    ASSERT_EQ(m.model.store("/notes_txt_2", data_of(200), std::nullopt, 0), 0) << m.err.str();
    ASSERT_EQ(m.model.rename("/docs/a_txt_2", "/docs/b_txt"), 0) << m.err.str();
    EXPECT_EQ(read_of(m.model, "/notes_txt_2"), data_of(200));
    EXPECT_EQ(read_of(m.model, "/NOTES_TXT_4"), data_of(100, 2));
    EXPECT_EQ(run_on_drive({"a:", "notes_txt_2"}, m.unit).out, as_text(data_of(200)));
    EXPECT_EQ(run_on_drive({"a:", "docs_b_txt"}, m.unit).out, as_text(data_of(100, 4)));
    EXPECT_EQ(names_in("/docs"), (std::vector<std::string>{"a_txt", "d_txt", "c_txt", "b_txt"}));
}

TEST(MountedTree, QlWrittenDiskReadsAsDskportExtracts)
{
    mount m(qlos_image(), false);
    const std::vector<walked> tree = tree_of(m.model);
    ASSERT_EQ(tree.size(), 40u);
    EXPECT_EQ(tree[tree.size() - 2].path, "/a_file_name_of_exactly_36_characters");
    EXPECT_EQ(tree.back().path, "/prog_exe");
    EXPECT_EQ(tree.back().node.info, executable(4096));
    expect_agreement(m);
}

// ---- changes ------------------------------------------------------------

constexpr std::uint32_t a_date = 0x6A5B4C3Du;

// Google Test builds a new fixture for each test, so each starts from an unchanged, writable
// level-2 disk and an empty `err`.
class MountedChanges : public testing::Test {
protected:
    mount m{l2_image()};

    // Without `info` the model has to find the type itself, from the data or from the file
    // replaced. The ASSERT ends only this helper, so a test goes on after a failed store.
    void store_ok(std::string_view path, const bytes& data, const std::optional<ql_file_info>& info = std::nullopt,
                  std::uint32_t date = a_date)
    {
        ASSERT_EQ(m.model.store(path, data, info, date), 0) << path << ": " << m.err.str();
    }
    mount_node node_at(std::string_view path)
    {
        mount_node node;
        EXPECT_EQ(m.model.lookup(path, node), 0) << path;
        return node;
    }
    // The disk's file block 0, as the image holds it.
    bytes block_0_of(int number)
    {
        // Parsed from the raw image at each call, so it shows what has really reached the disk and
        // not what the model remembers. The block begins with the 64 bytes of the file's header,
        // then the data.
        const qltest::ql_image image = qltest::ql_image::from_bytes(m.unit.image());
        return image.read_block(image.blocks_of(number).at(0));
    }
};

TEST_F(MountedChanges, NewFilesLandInTheFolderTheirPathNames)
{
    // The sizes run from an empty file over 1535 bytes, which with the 64-byte header need a
    // second block, to 5000 bytes in 4 blocks. The last path has a slash inside a name: in `docs`
    // the file is `docs_a/b`.
    const struct {
        std::string path;
        std::string whole_name;
        std::size_t size;
    } cases[] = {
        {"/new_bin", "new_bin", 0},
        {"/games/new_bin", "games_new_bin", 1},
        {"/games/arcade/new_bin", "games_arcade_new_bin", 1535},
        {"/many/f27", "many_f27", 5000},
        {"/docs/a%2Fb", std::string("docs_a/b"), 1600},
    };
    std::uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const bytes data = data_of(c.size, seed++);
        store_ok(c.path, data, std::nullopt, a_date + seed);
        const mount_node node = node_at(c.path);
        EXPECT_EQ(node.size, c.size);
        EXPECT_EQ(node.update_date, a_date + seed);
        EXPECT_EQ(node.info, ql_file_info{});
        EXPECT_EQ(read_of(m.model, c.path), data);
        EXPECT_EQ(run_on_drive({"a:", c.whole_name}, m.unit).out, std::string(data.begin(), data.end()));
    }
    expect_agreement(m);
}

TEST_F(MountedChanges, HeaderOrTrailerOrInfoGiveTheType)
{
    const bytes payload = data_of(700);
    bytes with_header = emulator_header_for(executable(0x2800));
    with_header.insert(with_header.end(), payload.begin(), payload.end());
    bytes with_trailer = payload;
    // The trailer ends with the dataspace, high byte first: 0x00003000. Unlike the header it stays
    // part of the stored file.
    const bytes trailer = {'X', 'T', 'c', 'c', 0, 0, 0x30, 0};
    with_trailer.insert(with_trailer.end(), trailer.begin(), trailer.end());
    // Where the type comes from: given info wins and leaves even a header in the data; then a
    // header or trailer decides; then the type of the file replaced. `/given_exe` gets 0x100
    // although its data carries 0x2800, and `chess_exe` keeps its 8192 because the plain payload
    // names no type.
    const struct {
        std::string path;
        bytes data;
        std::optional<ql_file_info> info;
        bytes stored;
        ql_file_info type;
    } cases[] = {
        {"/header_exe", with_header, std::nullopt, payload, executable(0x2800)},
        {"/games/trailer_exe", with_trailer, std::nullopt, with_trailer, executable(0x3000)},
        // Given info is taken as it is, and the data whole.
        {"/given_exe", with_header, executable(0x100), with_header, executable(0x100)},
        // A replacement keeps the replaced file's type.
        {"/games/chess_exe", payload, std::nullopt, payload, executable(8192)},
        // Unless the new data says otherwise.
        {"/games/arcade/pacman_exe", with_header, std::nullopt, payload, executable(0x2800)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        store_ok(c.path, c.data, c.info);
        EXPECT_EQ(read_of(m.model, c.path), c.stored);
        EXPECT_EQ(node_at(c.path).info, c.type);
    }
    // dskport makes no directory from a copied directory's header.
    ql_file_info directory;
    directory.type = 255;
    const bytes image = m.unit.image();
    EXPECT_EQ(m.model.store("/dir", emulator_header_for(directory), std::nullopt, 0), -EINVAL);
    EXPECT_EQ(m.err.str(), "Cannot store dir: its header makes it a directory\n");
    EXPECT_TRUE(m.unit.image() == image);
    expect_agreement(m);
}

TEST_F(MountedChanges, ReplacementTakesANewEntryAndFreesTheOld)
{
    const mount_node before = node_at("/games/chess_exe");
    std::vector<mount_listing_entry> games_before;
    ASSERT_EQ(m.model.list("/games", games_before), 0);
    // With the 64-byte header 9000 bytes need 6 blocks, and the spare one makes 7; the old 3000
    // bytes held 2. That is 15 sectors fewer, so 1194 of the 1209 stay free.
    const bytes data = data_of(9000);
    store_ok("/games/chess_exe", data);
    const mount_node after = node_at("/games/chess_exe");
    // Another number, because the new file is written beside the old one, which goes only
    // afterwards; a stop in between leaves one of them to be found.
    EXPECT_NE(after.number, before.number);
    EXPECT_EQ(after.size, 9000u);
    EXPECT_EQ(read_of(m.model, "/games/chess_exe"), data);
    std::vector<mount_listing_entry> games_after;
    ASSERT_EQ(m.model.list("/games", games_after), 0);
    EXPECT_EQ(games_after.size(), games_before.size());
    // The old file's 2 blocks are back, the new one's 7 taken (the import's spare
    // block with them).
    EXPECT_EQ(m.model.free_bytes(), (1209u - 3 * (7 - 2)) * 512);
    expect_agreement(m);
}

TEST_F(MountedChanges, RefusalsLeaveTheDiskAsItWas)
{
    const bytes image = m.unit.image();
    const bytes small = data_of(10);
    // 36 characters fill the name field, and the prefix counts too: `games_` is 6, so with the 31
    // left by `substr(5)` the whole name has 37. For `docs_` it is 5 + 32.
    const std::string name_36(36, 'n');
    // The calls are kept as functions, so they run inside the loop below. All the free bytes, 1209
    // * 512, are already too many for one file, because its 64-byte header needs room as well.
    // `/games_x` is refused because that whole name would be looked for in the folder `games`,
    // where the stored file would not be. Moves between folders and renames of a folder give
    // -EXDEV, for which a host's mv falls back to copying.
    const struct {
        std::string what;
        std::function<int()> call;
        int error;
    } cases[] = {
        {"too big", [&] { return m.model.store("/big_bin", data_of(1209 * 512), std::nullopt, 0); }, -ENOSPC},
        {"too big replacement", [&] { return m.model.store("/readme_txt", data_of(1209 * 512), std::nullopt, 0); },
         -ENOSPC},
        {"37 bytes", [&] { return m.model.store("/" + name_36 + "x", small, std::nullopt, 0); }, -ENAMETOOLONG},
        {"37 bytes whole", [&] { return m.model.store("/games/" + name_36.substr(5), small, std::nullopt, 0); },
         -ENAMETOOLONG},
        {"37 bytes directory", [&] { return m.model.make_directory("/docs/" + name_36.substr(4)); }, -ENAMETOOLONG},
        {"case clash", [&] { return m.model.store("/README_TXT", small, std::nullopt, 0); }, -EEXIST},
        {"case clash in a folder", [&] { return m.model.store("/games/Chess_exe", small, std::nullopt, 0); }, -EEXIST},
        {"case clash with a folder", [&] { return m.model.store("/Games", small, std::nullopt, 0); }, -EEXIST},
        {"looked for in games", [&] { return m.model.store("/games_x", small, std::nullopt, 0); }, -EEXIST},
        {"looked for in arcade", [&] { return m.model.store("/games/arcade_x", small, std::nullopt, 0); }, -EEXIST},
        {"directory there", [&] { return m.model.make_directory("/games"); }, -EEXIST},
        {"directory case clash", [&] { return m.model.make_directory("/DOCS"); }, -EEXIST},
        {"the root", [&] { return m.model.make_directory("/"); }, -EEXIST},
        {"store a folder", [&] { return m.model.store("/games", small, std::nullopt, 0); }, -EISDIR},
        {"store the root", [&] { return m.model.store("/", small, std::nullopt, 0); }, -EISDIR},
        {"store in nothing", [&] { return m.model.store("/nothing/x", small, std::nullopt, 0); }, -ENOENT},
        {"store in a file", [&] { return m.model.store("/readme_txt/x", small, std::nullopt, 0); }, -ENOTDIR},
        {"broken escape", [&] { return m.model.store("/a%2", small, std::nullopt, 0); }, -EINVAL},
        {"directory type", [&] { return m.model.store("/d", small, ql_file_info{.type = 255}, 0); }, -EINVAL},
        {"remove a folder", [&] { return m.model.remove("/games"); }, -EISDIR},
        {"remove nothing", [&] { return m.model.remove("/nothing"); }, -ENOENT},
        {"rmdir a file", [&] { return m.model.remove_directory("/readme_txt"); }, -ENOTDIR},
        {"rmdir full", [&] { return m.model.remove_directory("/docs"); }, -ENOTEMPTY},
        {"rmdir nothing", [&] { return m.model.remove_directory("/nothing"); }, -ENOENT},
        {"rename across", [&] { return m.model.rename("/docs/a_txt", "/games/a_txt"); }, -EXDEV},
        {"rename up", [&] { return m.model.rename("/docs/a_txt", "/a_txt"); }, -EXDEV},
        {"rename a folder", [&] { return m.model.rename("/games", "/games2"); }, -EXDEV},
        {"rename onto a folder", [&] { return m.model.rename("/readme_txt", "/games"); }, -EISDIR},
        {"rename case clash", [&] { return m.model.rename("/docs/a_txt", "/docs/C_TXT"); }, -EEXIST},
        {"rename into games' names", [&] { return m.model.rename("/readme_txt", "/games_readme"); }, -EEXIST},
        {"rename too long", [&] { return m.model.rename("/docs/a_txt", "/docs/" + name_36); }, -ENAMETOOLONG},
        {"rename nothing", [&] { return m.model.rename("/docs/x_txt", "/docs/y_txt"); }, -ENOENT},
        {"info of a folder", [&] { return m.model.set_info("/games", executable(1)); }, -EISDIR},
        {"info of directory type", [&] { return m.model.set_info("/readme_txt", ql_file_info{.type = 255}); }, -EINVAL},
        {"info of nothing", [&] { return m.model.set_info("/nothing", executable(1)); }, -ENOENT},
        {"date of nothing", [&] { return m.model.set_update_date("/nothing", 1); }, -ENOENT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), c.error);
        EXPECT_TRUE(m.unit.image() == image);
    }
    // None of these refusals prints a message; the errno is the whole answer.
    EXPECT_EQ(m.err.str(), "");
}

TEST(MountedRefusals, FullBlankDiskTakesNoByteMore)
{
    mount m(blank_image());
    const std::uint64_t free = m.model.free_bytes();
    // Each import keeps a spare block's worth for the length rounding: find the
    // largest file that fits, then one byte more must not.
    std::uint64_t fits = 0;
    // Downwards in steps of a sector; the first size that fits is the largest of them and ends the
    // loop. Each try needs a new blank disk, so that no earlier try has taken room.
    for (std::uint64_t size = free; size > 0 && fits == 0; size -= 512) {
        mount probe(blank_image());
        if (probe.model.store("/probe", data_of(static_cast<std::size_t>(size)), std::nullopt, 0) == 0) fits = size;
    }
    ASSERT_GT(fits, 0u);
    std::uint64_t size = fits;
    // The coarse pass only brackets the limit, so the size now grows a byte at a time until one
    // more is refused. After the loop `size` fits and `size + 1` does not.
    while (true) {
        mount probe(blank_image());
        if (probe.model.store("/probe", data_of(static_cast<std::size_t>(size + 1)), std::nullopt, 0) != 0) break;
        ++size;
    }
    const bytes image = m.unit.image();
    EXPECT_EQ(m.model.store("/full", data_of(static_cast<std::size_t>(size + 1)), std::nullopt, 0), -ENOSPC);
    EXPECT_TRUE(m.unit.image() == image);
    ASSERT_EQ(m.model.store("/full", data_of(static_cast<std::size_t>(size)), std::nullopt, 0), 0) << m.err.str();
    // Even an empty file needs a block for its header.
    EXPECT_EQ(m.model.store("/one_more", bytes{}, std::nullopt, 0), -ENOSPC);
    expect_agreement(m);
}

TEST(MountedRefusals, ReadOnlyMountAndWriteProtectedDisk)
{
    // Read-only by the model's own flag: the changes are refused before the drive is asked, which
    // the count of 0 writes shows.
    mount read_only(l2_image(), false);
    const bytes data = data_of(100);
    EXPECT_EQ(read_only.model.store("/x", data, std::nullopt, 0), -EROFS);
    EXPECT_EQ(read_only.model.store("/readme_txt", data, std::nullopt, 0), -EROFS);
    EXPECT_EQ(read_only.model.remove("/readme_txt"), -EROFS);
    EXPECT_EQ(read_only.model.make_directory("/d"), -EROFS);
    EXPECT_EQ(read_only.model.remove_directory("/tools"), -EROFS);
    EXPECT_EQ(read_only.model.rename("/readme_txt", "/r"), -EROFS);
    EXPECT_EQ(read_only.model.set_info("/readme_txt", executable(1)), -EROFS);
    EXPECT_EQ(read_only.model.set_update_date("/readme_txt", 1), -EROFS);
    EXPECT_EQ(read_only.unit.writes(), 0u);

    // Writable for the model, but the drive refuses. The errno is the same as above; the
    // difference is the message, one for each of the two calls.
    mount protected_disk(l2_image(), true, memory_faults{.write_protected = true});
    EXPECT_EQ(protected_disk.model.store("/x", data, std::nullopt, 0), -EROFS);
    EXPECT_EQ(protected_disk.model.remove("/readme_txt"), -EROFS);
    EXPECT_TRUE(protected_disk.unit.image() == l2_image());
    EXPECT_EQ(protected_disk.err.str(), "Disk is write-protected\nDisk is write-protected\n");
    // The model still shows the disk as it is.
    EXPECT_EQ(read_of(protected_disk.model, "/readme_txt"), l2_source("readme_txt"));
}

TEST(MountedRefusals, DiskThatDskportWillNotWriteGivesEioWithTheReason)
{
    // The second block of directory `many` taken out of the map.
    qltest::ql_image damaged = qltest::ql_image::from_bytes(l2_image());
    damaged.set_map_bytes(76, 0xFD, 0xF0, 0x00);
    mount m(damaged.bytes());
    const bytes image = m.unit.image();
    // None of the six changes touches the folder `many`, yet each is refused, because the whole
    // disk is closed to writing.
    EXPECT_EQ(m.model.store("/x", data_of(10), std::nullopt, 0), -EIO);
    EXPECT_EQ(m.model.make_directory("/d"), -EIO);
    EXPECT_EQ(m.model.remove("/readme_txt"), -EIO);
    EXPECT_EQ(m.model.rename("/readme_txt", "/r"), -EIO);
    EXPECT_EQ(m.model.set_info("/readme_txt", executable(1)), -EIO);
    EXPECT_EQ(m.model.set_update_date("/readme_txt", 1), -EIO);
    EXPECT_TRUE(m.unit.image() == image);
    std::string reasons;
    // Six calls above, six messages; a call added there has to be counted here.
    for (int i = 0; i < 6; ++i)
        reasons += "Cannot write to this disk: directory many: its block 1 is missing from the map\n";
    EXPECT_EQ(m.err.str(), reasons);
    // Reading goes on.
    EXPECT_EQ(read_of(m.model, "/games/chess_exe"), l2_source("games_chess_exe"));
}

// Byte 0x39 of the header from 0x88 to 0xF8: entry 17 of the sector table names
// a sector past the track, and a write through it would land on another. The
// root directory, in logical sectors 3 to 5, still reads.
TEST(MountedRefusals, DamagedSectorTableGivesEioWithTheReason)
{
    bytes image = l2_image();
    // The table starts at 0x28, so entry 17 lies at 0x39. The top bit of an entry gives the side
    // and the rest the sector: 0x88 is sector 8 of side 1, 0xF8 sector 120, and a track has
    // sectors 0 to 8 only.
    image[0x39] = 0xF8;
    mount m(image);
    EXPECT_EQ(m.model.store("/x", data_of(10), std::nullopt, 0), -EIO);
    EXPECT_EQ(m.model.remove("/readme_txt"), -EIO);
    EXPECT_EQ(m.model.set_update_date("/readme_txt", 1), -EIO);
    EXPECT_TRUE(m.unit.image() == image);
    std::string reasons;
    for (int i = 0; i < 3; ++i)
        reasons += "Cannot write to this disk: the sector table is damaged: entry 17 (0xF8) names sector 120 of "
                   "side 1, past the 9 sectors of a track\n";
    EXPECT_EQ(m.err.str(), reasons);
}

TEST_F(MountedChanges, RemovalGivesTheFileUp)
{
    for (const std::string path : {"/games/tetris_bas", "/readme_txt", "/many/f13", "/games/arcade/big_bin"}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(m.model.remove(path), 0) << m.err.str();
        mount_node node;
        EXPECT_EQ(m.model.lookup(path, node), -ENOENT);
    }
    EXPECT_EQ(tree_of(m.model).size(), l2_tree.size() - 4);
    expect_agreement(m);
}

TEST_F(MountedChanges, DirectoriesAreMadeFilledEmptiedAndRemoved)
{
    ASSERT_EQ(m.model.make_directory("/box"), 0) << m.err.str();
    ASSERT_EQ(m.model.make_directory("/games/box"), 0) << m.err.str();
    for (const std::string path : {"/box", "/games/box"}) {
        SCOPED_TRACE(path);
        const mount_node node = node_at(path);
        EXPECT_TRUE(node.is_directory);
        EXPECT_EQ(node.info.type, 255);
        std::vector<mount_listing_entry> entries;
        EXPECT_EQ(m.model.list(path, entries), 0);
        EXPECT_TRUE(entries.empty());
    }
    // As MAKE_DIR leaves it: 64 bytes long, its one block's first 64 bytes zero.
    const mount_node box = node_at("/box");
    EXPECT_EQ(block_0_of(box.number), bytes(1536, 0));
    expect_agreement(m);

    ASSERT_EQ(m.model.make_directory("/box/inner"), 0) << m.err.str();
    store_ok("/box/a_txt", data_of(100, 1));
    store_ok("/box/inner/b_txt", data_of(2000, 2));
    store_ok("/games/box/c_txt", data_of(3000, 3));
    EXPECT_EQ(read_of(m.model, "/box/inner/b_txt"), data_of(2000, 2));
    EXPECT_EQ(run_on_drive({"a:", "box_inner_b_txt"}, m.unit).out, as_text(data_of(2000, 2)));
    EXPECT_EQ(run_on_drive({"a:", "games_box_c_txt"}, m.unit).out, as_text(data_of(3000, 3)));
    expect_agreement(m);

    // `box` holds a file and a folder, `inner` a file: neither may go while anything is left, or
    // its contents would have no folder to be found in.
    EXPECT_EQ(m.model.remove_directory("/box"), -ENOTEMPTY);
    EXPECT_EQ(m.model.remove_directory("/box/inner"), -ENOTEMPTY);
    ASSERT_EQ(m.model.remove("/box/inner/b_txt"), 0);
    ASSERT_EQ(m.model.remove_directory("/box/inner"), 0) << m.err.str();
    EXPECT_EQ(m.model.remove_directory("/box"), -ENOTEMPTY);
    ASSERT_EQ(m.model.remove("/box/a_txt"), 0);
    ASSERT_EQ(m.model.remove_directory("/box"), 0) << m.err.str();
    // The QL's own empty directory, and one emptied here.
    ASSERT_EQ(m.model.remove("/tools/edit_txt"), 0);
    ASSERT_EQ(m.model.remove("/tools/copy_bin"), 0);
    ASSERT_EQ(m.model.remove_directory("/tools"), 0) << m.err.str();
    mount_node gone;
    EXPECT_EQ(m.model.lookup("/box", gone), -ENOENT);
    EXPECT_EQ(m.model.lookup("/tools", gone), -ENOENT);
    expect_agreement(m);
}

TEST_F(MountedChanges, RenameWithinAFolder)
{
    const mount_node tetris = node_at("/games/tetris_bas");
    ASSERT_EQ(m.model.rename("/games/tetris_bas", "/games/tetris2_bas"), 0) << m.err.str();
    mount_node gone;
    EXPECT_EQ(m.model.lookup("/games/tetris_bas", gone), -ENOENT);
    // The number is unchanged: a rename edits the entry in place and copies no data.
    EXPECT_EQ(node_at("/games/tetris2_bas").number, tetris.number);
    EXPECT_EQ(read_of(m.model, "/games/tetris2_bas"), l2_source("games_tetris_bas"));
    EXPECT_EQ(run_on_drive({"a:", "games_tetris2_bas"}, m.unit).out, as_text(l2_source("games_tetris_bas")));

    // Onto another file: that one goes.
    const mount_node a = node_at("/docs/a_txt");
    // The moved file keeps its number, which shows which of the two entries survived. `docs` goes
    // from three entries to two.
    ASSERT_EQ(m.model.rename("/docs/a_txt", "/docs/c_txt"), 0) << m.err.str();
    EXPECT_EQ(node_at("/docs/c_txt").number, a.number);
    EXPECT_EQ(read_of(m.model, "/docs/c_txt"), l2_source("docs_a_txt"));
    std::vector<mount_listing_entry> docs;
    ASSERT_EQ(m.model.list("/docs", docs), 0);
    EXPECT_EQ(docs.size(), 2u);

    // Letters in another case, and to itself.
    ASSERT_EQ(m.model.rename("/readme_txt", "/README_txt"), 0);
    // A file's own old name does not count as a clash, whether it changes only in case or not at
    // all.
    ASSERT_EQ(m.model.rename("/README_txt", "/README_txt"), 0);
    EXPECT_EQ(read_of(m.model, "/README_txt"), l2_source("readme_txt"));
    // A name with a '/' in it.
    ASSERT_EQ(m.model.rename("/notes_txt", "/notes%2Ftxt"), 0);
    EXPECT_EQ(run_on_drive({"a:", "notes/txt"}, m.unit).out, as_text(l2_source("notes_txt")));
    expect_agreement(m);
}

// A file with no QL header of its own that a rename puts over another takes
// that one's header, in its entry and its block 0's copy, as sed -i and an
// editor's save need; one with a header keeps it.
TEST_F(MountedChanges, RenameOverAFileTakesItsHeaderUnlessItHasOne)
{
    ql_file_info relocatable;
    relocatable.access = 3;
    relocatable.type = 2;
    relocatable.type_info = {0, 0, 0, 0, 0xAA, 0xBB, 0xCC, 0xDD};
    const struct {
        std::string moved;
        std::optional<ql_file_info> info; // the moved file's, when it has one
        std::string over;
        ql_file_info after;
    } cases[] = {
        {"/games/edited_exe", std::nullopt, "/games/chess_exe", executable(8192)},
        {"/games/arcade/object_rel", relocatable, "/games/arcade/pacman_exe", relocatable},
        {"/plain_txt", std::nullopt, "/readme_txt", ql_file_info{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.moved);
        store_ok(c.moved, data_of(2000), c.info);
        const int number = node_at(c.moved).number;
        ASSERT_EQ(m.model.rename(c.moved, c.over), 0) << m.err.str();
        EXPECT_EQ(node_at(c.over).number, number);
        EXPECT_EQ(node_at(c.over).info, c.after);
        EXPECT_EQ(read_of(m.model, c.over), data_of(2000));
        const bytes block = block_0_of(number);
        EXPECT_EQ(entry_info(std::span(block).first(64)), c.after);
    }
    expect_agreement(m);
}

TEST_F(MountedChanges, InfoAndDateReachEntryAndHeaderCopy)
{
    // Two files written by dskport, one in the root and one in a folder, are set against
    // `chess_exe`, which came from the QL. The first two begin with a copy of their directory
    // entry, and that copy must follow the entry's changes; the third has none to follow.
    store_ok("/ours_bin", data_of(2000));
    store_ok("/games/ours_bin", data_of(2000));
    for (const std::string path : {"/ours_bin", "/games/ours_bin", "/games/chess_exe"}) {
        SCOPED_TRACE(path);
        const mount_node node = node_at(path);
        const bytes block_before = block_0_of(node.number);
        const ql_file_info info = executable(0x12345678);
        ASSERT_EQ(m.model.set_info(path, info), 0) << m.err.str();
        ASSERT_EQ(m.model.set_update_date(path, 0x01020304), 0) << m.err.str();
        const mount_node after = node_at(path);
        EXPECT_EQ(after.info, info);
        EXPECT_EQ(after.update_date, 0x01020304u);
        EXPECT_EQ(read_of(m.model, path), path == "/games/chess_exe" ? l2_source("games_chess_exe") : data_of(2000));
        const bytes block_after = block_0_of(node.number);
        if (path == "/games/chess_exe") {
            // SMSQ/E wrote no copy: the block stays as it was.
            EXPECT_TRUE(block_after == block_before);
        } else {
            bytes expected = block_before;
            // The type is byte 5, its eight bytes of information follow at 6, and the update date
            // lies at 0x34. Everything else, the data after the first 64 bytes included, has to be
            // equal.
            expected[5] = 1;
            std::copy_n(info.type_info.begin(), 8, expected.begin() + 6);
            put_be32(std::span(expected).subspan(0x34), 0x01020304);
            EXPECT_TRUE(block_after == expected);
        }
    }
    // A rename carries the copy's name along.
    const int ours = node_at("/ours_bin").number;
    ASSERT_EQ(m.model.rename("/ours_bin", "/yours_bin"), 0);
    const bytes block = block_0_of(ours);
    // The copy has the layout of an entry: the length at 14, here 9, and the name from 16 on.
    EXPECT_EQ(get_be16(std::span(block).subspan(14)), 9);
    EXPECT_EQ(std::string(block.begin() + 16, block.begin() + 25), "yours_bin");
    // Unlike `set_info`, which refuses a folder, a date may be set on one.
    EXPECT_EQ(m.model.set_update_date("/games", 7), 0);
    EXPECT_EQ(node_at("/games").update_date, 7u);
    expect_agreement(m);
}

// Every change counts as an update of the disk, so that a QL reads it anew; a
// replacement is two: the new file, then the old one's removal. So is a rename
// onto a file, written as one change: the name taken, the old file removed.
TEST_F(MountedChanges, EveryChangeCountsAnUpdate)
{
    // Reads the count from the raw image each time: four bytes at 0x10 of the header, high byte
    // first.
    const auto count = [&] { return get_be32(std::span(m.unit.image()).subspan(0x10)); };
    // The rows run in order on one disk and build on each other: `/a_txt` has to exist before it
    // is replaced, and the removal of `/notes_txt` takes away what the rename just put there.
    const struct {
        std::string what;
        std::function<int()> call;
        std::uint32_t updates;
    } cases[] = {
        {"new file", [&] { return m.model.store("/a_txt", data_of(10), std::nullopt, 0); }, 1},
        {"replacement", [&] { return m.model.store("/a_txt", data_of(20), std::nullopt, 0); }, 2},
        {"info", [&] { return m.model.set_info("/a_txt", executable(5)); }, 1},
        {"date", [&] { return m.model.set_update_date("/a_txt", 5); }, 1},
        {"rename", [&] { return m.model.rename("/a_txt", "/b_txt"); }, 1},
        {"rename onto a file", [&] { return m.model.rename("/b_txt", "/notes_txt"); }, 2},
        {"removal", [&] { return m.model.remove("/notes_txt"); }, 1},
        {"directory", [&] { return m.model.make_directory("/d"); }, 1},
        {"directory removed", [&] { return m.model.remove_directory("/d"); }, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::uint32_t before = count();
        ASSERT_EQ(c.call(), 0) << m.err.str();
        EXPECT_EQ(count(), before + c.updates);
    }
    expect_agreement(m);
}

// A failure inside one of dskport's operations answers with the errno of its
// kind, the drive's own fault deciding it: no write-protection is guessed from
// the drive's answers. Its message goes to standard error, and the model still
// serves the disk as it is.
struct failing_call {
    // Becomes part of the test's name, so it may hold only letters, digits and underscores.
    const char* name;
    bytes (*image)();
    std::function<void(memory_drive&)> fault; // once the model has opened the disk
    std::function<int(mounted_volume&)> call;
    int result;
    std::string err;
};

void PrintTo(const failing_call& c, std::ostream* os) { *os << c.name; }

// Transfers are counted from 1, reads and writes together: after 5 reads and no write the sixth
// transfer fails. Opening the disk has used up some already, so the number has to be worked out
// after that.
void next_transfer_fails(memory_drive& unit) { unit.faults().fail_transfer = unit.reads() + unit.writes() + 1; }
// Counts the writes alone, so the reads that an operation makes first still succeed.
void next_write_fails(memory_drive& unit) { unit.faults().fail_write = unit.writes() + 1; }

// The block that an import into the root writes first: its file's block 0.
int first_free_block(const bytes& image)
{
    // Block 0 is passed over, and the disk must have a free block, as nothing else ends the
    // search.
    const qltest::ql_image disk = qltest::ql_image::from_bytes(image);
    int b = 1;
    while (!qltest::is_free(disk.map_entry(b))) ++b;
    return b;
}

class MountedFailures : public testing::TestWithParam<failing_call> {};

TEST_P(MountedFailures, AnswerWithTheErrnoOfTheirKind)
{
    const failing_call& c = GetParam();
    mount m(c.image());
    // Set after the mount, since opening reads the disk and would meet the fault itself.
    c.fault(m.unit);
    EXPECT_EQ(c.call(m.model), c.result);
    EXPECT_EQ(m.err.str(), c.err);
    m.unit.faults() = {};
    EXPECT_EQ(read_of(m.model, "/readme_txt"), l2_source("readme_txt"));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, MountedFailures,
    testing::Values(failing_call{"WriteProtectedDisk", l2_image,
                                 [](memory_drive& unit) { unit.faults().write_protected = true; },
                                 [](mounted_volume& model) { return model.store("/x", data_of(100), std::nullopt, 0); },
                                 -EROFS, "Disk is write-protected\n"},
                    failing_call{"FullDisk", l2_image, [](memory_drive&) {},
                                 [](mounted_volume& model) {
                                     // One byte more than all the free space, so it cannot fit;
                                     // the drive has no fault here and no message is expected.
                                     return model.store("/x", data_of(static_cast<std::size_t>(model.free_bytes()) + 1),
                                                        std::nullopt, 0);
                                 },
                                 -ENOSPC, ""},
                    // readme_txt lies in block 6 alone.
                    failing_call{"UnreadableBlock", l2_image, next_transfer_fails,
                                 [](mounted_volume& model) {
                                     bytes data;
                                     return model.read("/readme_txt", data);
                                 },
                                 -EIO, "Disk read error in block 6\n"},
                    failing_call{"UnwritableBlockOfAStore", l2_image, next_write_fails,
                                 [](mounted_volume& model) { return model.store("/x", data_of(100), std::nullopt, 0); },
                                 -EIO,
                                 "Disk write error in block " + std::to_string(first_free_block(l2_image())) + "\n"},
                    // A removal clears the entry first: notes_txt's lies in the
                    // root directory's block 1.
                    failing_call{"UnwritableBlockOfARemoval", l2_image, next_write_fails,
                                 [](mounted_volume& model) { return model.remove("/notes_txt"); }, -EIO,
                                 "Disk write error in block 1\n"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A replacement stopped after any of its writes: once dskport-check has healed
// the disk, the name reads as the old file or as the new one.
TEST(MountedInterruptions, ReplacementStoppedAnywhereKeepsOldOrNew)
{
    const bytes old_data = l2_source("games_chess_exe");
    const bytes new_data = data_of(4000);
    std::uint64_t writes = 0;
    {
        // A run to its end first, to learn how many writes the replacement makes; the loop below
        // then stops after each count short of that.
        mount m(l2_image());
        ASSERT_EQ(m.model.store("/games/chess_exe", new_data, std::nullopt, a_date), 0);
        writes = m.unit.successful_writes();
    }
    ASSERT_GT(writes, 10u);
    for (std::uint64_t k = 0; k < writes; ++k) {
        SCOPED_TRACE(k);
        bytes stopped;
        {
            // `k` writes succeed and then the drive stops: with 0 nothing has reached the disk.
            // Only the image outlives the block, as it would when the program is killed.
            mount m(l2_image(), true, memory_faults{.stop_after_writes = k});
            EXPECT_THROW((void)m.model.store("/games/chess_exe", new_data, std::nullopt, a_date), drive_stopped);
            stopped = m.unit.image();
        }
        memory_drive healed = memory_floppy(stopped);
        const outcome repair = check_on_drive(healed, true);
        // Either answer will do: a stop may leave nothing to repair, as one before the first write
        // does.
        EXPECT_TRUE(repair.code == check_clean || repair.code == check_repaired) << repair.out << repair.err;
        EXPECT_EQ(check_on_drive(healed, false).code, check_clean);
        mount after(healed.image());
        const bytes data = read_of(after.model, "/games/chess_exe");
        EXPECT_TRUE(data == old_data || data == new_data);
    }
}

// How many entries of the disk have the whole name `name`, as dskport lists them.
long entries_named(memory_drive& unit, const std::string& name)
{
    const outcome listing = run_on_drive({"a:", "-s"}, unit);
    std::istringstream lines(listing.out);
    long count = 0;
    for (std::string line; std::getline(lines, line);) count += line == name ? 1 : 0;
    return count;
}

// mv stopped after any of its writes. The moved entry takes the name first,
// then the old one is cleared: in one directory sector both at once, in two
// sectors in two steps, between which the disk holds two entries of the name
// (the mount shows the later one apart, and dskport-check finds them). At
// every stop each entry of the name is the old file or the moved one; once
// dskport-check has healed the disk, the name reads as one of them, never gone.
TEST(MountedInterruptions, RenameOverAFileStoppedAnywhereKeepsOldOrNew)
{
    const struct {
        std::string from;
        std::string to;
        std::string whole_from;
        std::string whole_to;
        bool two_sectors;
    } cases[] = {
        {"/readme_txt", "/notes_txt", "readme_txt", "notes_txt", false},
        {"/many/f02", "/many/f10", "many_f02", "many_f10", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.to);
        const bytes moved = l2_source(c.whole_from);
        const bytes replaced = l2_source(c.whole_to);
        std::uint64_t writes = 0;
        {
            mount m(l2_image());
            ASSERT_EQ(m.model.rename(c.from, c.to), 0);
            writes = m.unit.successful_writes();
        }
        long most_named = 0;
        for (std::uint64_t k = 0; k <= writes; ++k) {
            SCOPED_TRACE(k);
            bytes stopped;
            {
                mount m(l2_image(), true, memory_faults{.stop_after_writes = k});
                if (k < writes) {
                    EXPECT_THROW((void)m.model.rename(c.from, c.to), drive_stopped);
                } else {
                    EXPECT_EQ(m.model.rename(c.from, c.to), 0);
                }
                stopped = m.unit.image();
            }
            memory_drive seen = memory_floppy(stopped);
            const long named = entries_named(seen, c.whole_to);
            most_named = std::max(most_named, named);
            {
                mount before(stopped, false);
                for (const std::string& path : {c.to, c.to + "_2"}) {
                    mount_node node;
                    if (path != c.to && before.model.lookup(path, node) != 0) continue;
                    const bytes data = read_of(before.model, path);
                    EXPECT_TRUE(data == replaced || data == moved) << path;
                }
            }

            memory_drive healed = memory_floppy(stopped);
            const outcome repair = check_on_drive(healed, true);
            EXPECT_TRUE(repair.code == check_clean || repair.code == check_repaired) << repair.out << repair.err;
            mount after(healed.image());
            const bytes data = read_of(after.model, c.to);
            EXPECT_TRUE(data == replaced || data == moved);
            mount_node node;
            if (after.model.lookup(c.from, node) == 0) {
                EXPECT_EQ(read_of(after.model, c.from), moved);
            }
        }
        EXPECT_EQ(most_named, c.two_sectors ? 2 : 1);
    }
}

// The sectors of disk block `block` of the level-2 disk, as a failing disk's
// bad sectors.
std::vector<sector_fault> block_unreadable(int block)
{
    const qltest::geometry g = qltest::geometry::double_density();
    std::vector<sector_fault> faults;
    // Block 11 covers the logical sectors 33 to 35. Logical sectors are spread over the disk in
    // another order, so each is turned into its physical place and then into the running number
    // that a fault is given by.
    for (int k = 0; k < g.sectors_per_block; ++k)
        faults.push_back(
            {.sector = qltest::linear_sector(g, qltest::logical_to_physical(g, block * g.sectors_per_block + k))});
    return faults;
}

// A block of games that cannot be read: the model lists and reads every
// other entry, answers a name that it may have held with EIO, and changes
// nothing, writable or not.
TEST(MountedVolume, UnreadableDirectoryBlockGivesTheRestAndEIOForWhatItHeld)
{
    const bytes image = l2_image();
    // Block 11 holds the entries of `games`. The fault is there from the start, so the model has
    // to open the disk in spite of it.
    mount m(image, true, memory_faults{.bad_sectors = block_unreadable(11)});
    std::vector<mount_listing_entry> entries;
    // Still 0: what can be read is given, which here is nothing.
    EXPECT_EQ(m.model.list("/games", entries), 0);
    EXPECT_TRUE(entries.empty());
    std::vector<walked> all;
    walk(m.model, "/", "", all);
    std::vector<std::string> paths;
    for (const walked& w : all) paths.push_back(w.path);
    std::vector<std::string> expected;
    // The slash at the end of the prefix matters: `/games` itself is an entry of the root and
    // stays in the expected list.
    for (const l2_node& n : l2_tree)
        if (!n.path.starts_with("/games/")) expected.push_back(n.path);
    EXPECT_EQ(paths, expected);
    mount_node node;
    // `new_txt` was never on the disk, but the lost block might have held it, so the answer cannot
    // be -ENOENT. In `/docs` and in the root, which read in full, a missing name is still -ENOENT.
    for (const char* path : {"/games/chess_exe", "/games/arcade", "/games/arcade/big_bin", "/games/new_txt"})
        EXPECT_EQ(m.model.lookup(path, node), -EIO) << path;
    EXPECT_EQ(m.model.list("/games/arcade", entries), -EIO);
    EXPECT_EQ(m.model.lookup("/docs/b_txt", node), -ENOENT);
    EXPECT_EQ(m.model.lookup("/nothing", node), -ENOENT);
    bytes data;
    EXPECT_EQ(m.model.read("/games/chess_exe", data), -EIO);
    EXPECT_EQ(read_of(m.model, "/docs/a_txt"), l2_source("docs_a_txt"));
    EXPECT_EQ(read_of(m.model, "/readme_txt"), l2_source("readme_txt"));
    EXPECT_EQ(m.err.str(), "");

    // Neither the folder `docs` nor the root is damaged, yet all three changes are refused with
    // the same reason: a disk whose directories cannot be read in full is not written.
    const std::string refused = "Cannot write to this disk: directory games: its block 0 cannot be read\n";
    EXPECT_EQ(m.model.store("/docs/e_txt", data_of(10), std::nullopt, 0), -EIO);
    EXPECT_EQ(m.model.remove("/readme_txt"), -EIO);
    EXPECT_EQ(m.model.make_directory("/more"), -EIO);
    EXPECT_EQ(m.err.str(), refused + refused + refused);
    EXPECT_EQ(m.unit.image(), image);
}

} // namespace
} // namespace dskport
