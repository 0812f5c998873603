// dskport on QXL.WIN containers that SMSQ/E wrote, as drive A: the listings,
// the container's own reports, every file by number and by name against its
// manifest, -x, -w and -r, damaged containers, and the programs beside it,
// which do not take a container yet.

#include "e2e/process.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"
#include "qxlwin/qxlwin_fixtures.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>

namespace qltest {
namespace {

namespace fs = std::filesystem;

// A copy of a fixture container in a scratch directory, run as drive A.
class container_on_a {
public:
    // dir_ is built before this body runs, so path() already names a place in the scratch
    // directory when the image is written there.
    explicit container_on_a(std::span<const std::uint8_t> image) { write_file(path(), image); }
    // Delegates to the constructor above, so the fixture's bytes are copied out to a file of this
    // object's own and commands that change the container act on that copy alone.
    explicit container_on_a(const std::string& fixture) : container_on_a(load_win_fixture(fixture).image) {}

    // The same name in each scratch directory; run() hands it to dskport, and tests read it again
    // to compare the bytes after a command.
    fs::path path() const { return dir_ / "QXL.WIN"; }
    const temp_dir& dir() const { return dir_; }

    // Runs dskport with "a:" put before the arguments. The working directory is the scratch one,
    // so a host file written into dir() can be given to -w by its bare name. TZ is fixed at UTC
    // because -l prints local times, which would otherwise vary with the machine.
    run_result run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{"a:"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_dskport_with(process_options{.program = "", .cwd = dir_.path()}, argv,
                                {{"DSKPORT_A", path().string()}, {"TZ", "UTC"}});
    }

private:
    temp_dir dir_;
};

// The iterators cannot convert to a byte, so these braces select the range constructor and not a
// two-element list.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// What -d prints for the unchanged small container. The number before each name is the file's
// first group, which -n and -r take. A group is 4 sectors, or 2048 bytes, and a chain also holds
// 64 bytes besides the data: 1984 bytes fill one group exactly, while 1985 need two, so
// size_1985_bin starts at 10 and the next file at 12. Other tests cut this text at its " 7 :", "
// 20 :", " 21 :" and " 24 :" marks, so keep the column widths.
const std::string small_listing = "SMALL               \n"
                                  "3876/4096 sectors.\n\n"
                                  "  3 : readme_txt                                          300\n"
                                  "  7 : size_0_bin                                          0\n"
                                  "  8 : size_1_bin                                          1\n"
                                  "  9 : size_1984_bin                                       1984\n"
                                  " 10 : size_1985_bin                                       1985\n"
                                  " 12 : size_4032_bin                                       4032\n"
                                  " 14 : size_10000_bin                                      10000\n"
                                  " 19 : prog_exe                              Exec          700\n"
                                  " 20 : docs                                  ->            192\n"
                                  " 21 : docs_a_txt                                          1200\n"
                                  " 22 : docs_b_txt                                          2500\n"
                                  "  4 : docs_after_delete_txt                               100\n"
                                  " 24 : size_65536_bin                                      65536\n";

// The same files in the same order as -d gives them. Only the program shows a dataspace, and docs
// shows no date. The last line counts two sectors to a KB: 3876 free sectors make 1938 KB. The
// import test inserts before "   7  data" and replaces everything from "1938 KB" on.
const std::string small_long_listing = "SMALL               \n"
                                       " no.  type         length  dataspace  updated           name\n"
                                       "   3  data            300             2027-01-03 02:15  readme_txt\n"
                                       "   7  data              0             2027-01-03 02:15  size_0_bin\n"
                                       "   8  data              1             2027-01-03 02:15  size_1_bin\n"
                                       "   9  data           1984             2027-01-03 02:15  size_1984_bin\n"
                                       "  10  data           1985             2027-01-03 02:15  size_1985_bin\n"
                                       "  12  data           4032             2027-01-03 02:15  size_4032_bin\n"
                                       "  14  data          10000             2027-01-03 02:15  size_10000_bin\n"
                                       "  19  program         700       4096  2027-01-03 02:15  prog_exe\n"
                                       "  20  directory       192                               docs\n"
                                       "  21  data           1200             2027-01-03 02:15  docs_a_txt\n"
                                       "  22  data           2500             2027-01-03 02:15  docs_b_txt\n"
                                       "   4  data            100             2027-01-03 02:15  docs_after_delete_txt\n"
                                       "  24  data          65536             2027-01-03 02:15  size_65536_bin\n"
                                       "1938 KB free (3876 of 4096 sectors)\n";

// What -m prints: a key, a tab, then the groups of that chain in order. The free groups agree with
// the listings: 5-6 and 57-1023 are 2 + 967 = 969 groups, and 969 times 4 is 3876 sectors. The
// leading newline matters to with_lines, which looks for a newline before each key.
const std::string small_map = "\nchain\tgroups\n\n"
                              "map\t0-1\nroot\t2\n3 readme_txt\t3\n7 size_0_bin\t7\n8 size_1_bin\t8\n"
                              "9 size_1984_bin\t9\n10 size_1985_bin\t10-11\n12 size_4032_bin\t12-13\n"
                              "14 size_10000_bin\t14-18\n19 prog_exe\t19\n20 docs\t20\n21 docs_a_txt\t21\n"
                              "22 docs_b_txt\t22-23\n4 docs_after_delete_txt\t4\n24 size_65536_bin\t24-56\n"
                              "free\t5-6 57-1023\nlost\tnone\n";

// The text with each line that begins as a line of `lines` does replaced by it.
std::string with_lines(std::string text, const std::vector<std::string>& lines)
{
    // Replacements are applied one after another to the same text, so each search sees the result
    // of the ones before it.
    for (const std::string& line : lines) {
        // The key runs up to and including the tab, so "lost\t17-18\n" replaces whatever line
        // starts with "lost\t", whatever groups that line held.
        const std::string start = line.substr(0, line.find('\t') + 1);
        // The leading newline ties the match to the start of a line, and the 1 added steps over
        // it. Each key must occur in the text: a failed find gives npos, which plus 1 wraps to 0,
        // and the first line would be replaced instead.
        const std::size_t at = text.find("\n" + start) + 1;
        // The old line is removed together with its newline, so each replacement has to end with
        // one of its own.
        text.replace(at, text.find('\n', at) + 1 - at, line);
    }
    return text;
}

// One dskport run and exactly what it must print on each stream. Both streams are compared whole,
// so an empty string means that nothing may be printed there.
struct report_case {
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int code;
};

TEST(ContainerReports, OfTheSmallContainerByteForByte)
{
    const container_on_a win("small");
    // These figures tie in with the listing and the map: 969 free groups of 4 sectors are the 3876
    // free sectors of -d, and the 5 map sectors need two groups, which -m shows as 0-1.
    const std::string info = "Medium name      : SMALL\n"
                             "update count     : 1798942527\n"
                             "sectors per group: 4\n"
                             "groups           : 1024\n"
                             "free groups      : 969\n"
                             "map sectors      : 5\n"
                             "root directory   : group 2, 768 bytes\n";
    // The entries of docs come straight after docs itself, before size_65536_bin, in the order
    // that the two longer listings use.
    const std::string names = "readme_txt\nsize_0_bin\nsize_1_bin\nsize_1984_bin\nsize_1985_bin\nsize_4032_bin\n"
                              "size_10000_bin\nprog_exe\ndocs\ndocs_a_txt\ndocs_b_txt\ndocs_after_delete_txt\n"
                              "size_65536_bin\n";
    const std::string no_table = "A QXL.WIN container has no sector table\n";
    // With several reports asked for at once, the map comes first, then the information, then the
    // listing. A -c among them fails the whole run before anything is printed. File numbers are 16
    // bits wide, so -1 is reported as 65535; 5 is a free group and begins no file. An unknown name
    // exits with 2, an unknown number with 1.
    for (const report_case& c : std::vector<report_case>{
             {{"-d"}, small_listing, "", 0},
             {{"-s"}, names, "", 0},
             {{"-l"}, small_long_listing, "", 0},
             {{"-i"}, info, "", 0},
             {{"-m"}, small_map, "", 0},
             {{"-m", "-i", "-d"}, small_map + info + small_listing, "", 0},
             {{"-c"}, "", no_table, 1},
             {{"-c", "-m", "-d"}, "", no_table, 1},
             {{"-n5"}, "", "File #5 is not in the directory\n", 1},
             {{"-n-1"}, "", "File #65535 is not in the directory\n", 1},
             {{"temp_txt"}, "", "file not found\n", 2}, // deleted by SMSQ/E
         }) {
        std::string args;
        for (const std::string& a : c.args) args += a + " ";
        SCOPED_TRACE(args);
        const run_result r = win.run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.code, c.code);
    }
    // All the runs above shared one container, so a single hash at the end shows that none of the
    // reports, failed ones included, changed a byte of it.
    EXPECT_EQ(sha256_hex(read_binary(win.path())), load_win_fixture("small").manifest["container_sha256"].text());
}

// The parameter is the name of a container fixture, passed to load_win_fixture.
class EveryFileOnA : public testing::TestWithParam<std::string> {};

TEST_P(EveryFileOnA, ByNumberAndByNameAsTheManifestSays)
{
    // Under Wine the tree's 40 files, 3 MB among them, take minutes through
    // the test's pipes; the small container's files cover the Windows build.
    if (testing_windows_binary() && GetParam() == "tree") GTEST_SKIP() << "too slow under Wine; the small one runs";
    const win_fixture& f = load_win_fixture(GetParam());
    const container_on_a win(f.image);
    for (const manifest_file& m : f.files) {
        SCOPED_TRACE(m.name);
        // The first group recorded in the manifest serves as the file number.
        const run_result by_number = win.run({"-n" + std::to_string(m.first_group)});
        // Stops here on failure, because the output of a failed run would only add a misleading
        // hash mismatch.
        ASSERT_EQ(by_number.code, 0) << by_number.err;
        EXPECT_EQ(by_number.err, "");
        EXPECT_EQ(sha256_hex(bytes_of(by_number.out)), m.sha256);
        // On Windows an argument reaches the program through the code page,
        // which keeps ASCII alone byte for byte.
        if (testing_windows_binary() &&
            !std::all_of(m.name.begin(), m.name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            continue;
        // The output by number has already matched the manifest's hash, so comparing the two
        // outputs is enough to check the bytes read by name as well.
        const run_result by_name = win.run({m.name});
        ASSERT_EQ(by_name.code, 0) << by_name.err;
        EXPECT_EQ(by_name.out, by_number.out);
    }
}

INSTANTIATE_TEST_SUITE_P(Containers, EveryFileOnA, testing::Values("small", "tree"));

// -x: the header from the directory entry, whatever the file's first 64
// bytes hold; plain data has none.
TEST(ContainerExtraction, HeaderFromTheEntry)
{
    const container_on_a win("small");
    // File 19 is prog_exe, whose type is 1 and whose dataspace is 4096 in the long listing.
    const run_result program = win.run({"-x", "-n19"});
    ASSERT_EQ(program.code, 0) << program.err;
    // Thirty bytes: the 18 characters of the tag, then 12 binary ones. Among these are the type,
    // 1, and the dataspace as four bytes with the highest first: 0, 0, 0x10, 0 is 0x1000, or 4096.
    std::vector<std::uint8_t> header = {']', '!', 'Q', 'D', 'O', 'S', ' ', 'F', 'i', 'l',  'e', ' ', 'H', 'e', 'a',
                                        'd', 'e', 'r', 0,   15,  0,   1,   0,   0,   0x10, 0,   0,   0,   0,   0};
    // Needed before the second substr below, which throws if its start lies past the end of the
    // output.
    ASSERT_GE(program.out.size(), header.size());
    EXPECT_EQ(bytes_of(program.out.substr(0, header.size())), header);
    // After the header comes the file's own data; the hash covers only that part.
    EXPECT_EQ(sha256_hex(bytes_of(program.out.substr(header.size()))),
              "1b9d776b6177eaf3b24dbbcf2fe05f8e86d9b6c613b3f9cff818453ca843188f");
    // The hash is taken over the whole output, so a header put before a data file would make it
    // fail.
    const run_result data = win.run({"-x", "readme_txt"});
    EXPECT_EQ(sha256_hex(bytes_of(data.out)), "fc086f01ed314db45f05effd0f45f917886658136b66d1a73c8c3b11d15a06b1");
}

// -w into the root and into a subdirectory, read back by dskport and listed
// where the QL looks for them; -r then gives their sectors back.
TEST(ContainerChanges, ImportThenRemove)
{
    const container_on_a win("small");
    // 3000 bytes and the chain's 64 others need two groups, while the 100 bytes of docs_file fit
    // in one. The group numbers and free counts expected below follow from these sizes.
    const std::vector<std::uint8_t> root_file = xorshift_bytes(3, 3000);
    const std::vector<std::uint8_t> docs_file = xorshift_bytes(4, 100);
    write_file(win.dir() / "new_bin", root_file);
    write_file(win.dir() / "docs_new_txt", docs_file);
    set_modification_time(win.dir() / "new_bin", 1'700'000'000);
    set_modification_time(win.dir() / "docs_new_txt", 1'700'000'000);
    // The order of the imports matters: new_bin takes the gap at groups 5 and 6, which leaves 57
    // as the first free group for docs_new_txt.
    for (const std::string name : {"new_bin", "docs_new_txt"}) {
        const run_result w = win.run({"-w", name});
        EXPECT_EQ(w.code, 0) << w.err;
        EXPECT_EQ(w.out + w.err, "");
    }
    EXPECT_EQ(bytes_of(win.run({"new_bin"}).out), root_file);
    EXPECT_EQ(bytes_of(win.run({"-n57"}).out), docs_file); // after new_bin's two groups, 5 and 6
    const run_result listed = win.run({"-d"});
    // new_bin in the slot that SMSQ/E's deletion left, docs_new_txt at docs' end.
    EXPECT_EQ(listed.out, "SMALL               \n"
                          "3864/4096 sectors.\n\n"
                          "  3 : readme_txt                                          300\n"
                          "  5 : new_bin                                             3000\n" +
                              small_listing.substr(small_listing.find("  7 :"),
                                                   small_listing.find(" 20 :") - small_listing.find("  7 :")) +
                              " 20 : docs                                  ->            256\n"
                              " 21 : docs_a_txt                                          1200\n"
                              " 22 : docs_b_txt                                          2500\n"
                              "  4 : docs_after_delete_txt                               100\n"
                              " 57 : docs_new_txt                                        100\n"
                              " 24 : size_65536_bin                                      65536\n");

    const run_result removed = win.run({"-r5"});
    EXPECT_EQ(removed.out, "\n fff8\n");
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(win.run({"-r57"}).out, "\n fff4\n");
    const std::string docs_grown = " 20 : docs                                  ->            256\n";
    // Starts from the listing before the imports, because the free count is back at 3876 and both
    // files are gone; only the length of docs differs.
    std::string listing_after = small_listing;
    // The new line is exactly as long as the one it replaces, since 192 and 256 have three digits
    // each, so its own size can serve as the length to cut.
    listing_after.replace(listing_after.find(" 20 :"), docs_grown.size(), docs_grown); // directories never shrink
    EXPECT_EQ(win.run({"-d"}).out, listing_after);
    // No file begins at group 5 any longer, so removing the same number twice is an error and not
    // a silent success.
    const run_result again = win.run({"-r5"});
    EXPECT_EQ(again.err, "File to delete unknow");
    EXPECT_EQ(again.code, 1);
}

// -w of what the host file says it is: its emulator header's type and
// dataspace, no data at all (the file still owns a group); a name that the
// directory holds already is refused, as a QL refuses it.
TEST(ContainerChanges, ImportsByWhatTheHostFileIs)
{
    // The same layout as the header that -x writes, with type 1 and the dataspace bytes 0, 0,
    // 0x20, 0, which are 0x2000, or 8192.
    const std::vector<std::uint8_t> header = {']', '!', 'Q', 'D', 'O',  'S', ' ', 'F', 'i', 'l',
                                              'e', ' ', 'H', 'e', 'a',  'd', 'e', 'r', 0,   15,
                                              0,   1,   0,   0,   0x20, 0,   0,   0,   0,   0};
    std::vector<std::uint8_t> program = header;
    const std::vector<std::uint8_t> code = xorshift_bytes(8, 100);
    program.insert(program.end(), code.begin(), code.end());
    // A host file, and what the container must show after its import: the new line of -l, the data
    // read back and the new last line.
    struct import_case {
        std::string name;
        std::vector<std::uint8_t> host;
        std::string line; // in the long listing, after readme_txt: the vacant slot 2
        std::vector<std::uint8_t> data;
        std::string free_line;
    };
    // The header is taken off on import: the program is listed with 100 bytes, not 130, and reads
    // back as the code alone. Either file takes one group, so 3876 less 4 leaves 3872 sectors, or
    // 1936 KB, even for the one with no data.
    for (const import_case& c : std::vector<import_case>{
             {"hdr_exe", program, "   5  program         100       8192  2023-11-14 22:13  hdr_exe\n", code,
              "1936 KB free (3872 of 4096 sectors)\n"},
             {"empty_bin",
              {},
              "   5  data              0             2023-11-14 22:13  empty_bin\n",
              {},
              "1936 KB free (3872 of 4096 sectors)\n"},
         }) {
        SCOPED_TRACE(c.name);
        // A new container for each case, so that both files get group 5 and the same slot.
        const container_on_a win("small");
        write_file(win.dir() / c.name, c.host);
        // This time is 22:13:20 UTC on 14 November 2023; the listing shows it to the minute.
        set_modification_time(win.dir() / c.name, 1'700'000'000);
        const run_result w = win.run({"-w", c.name});
        EXPECT_EQ(w.out + w.err, "");
        EXPECT_EQ(w.code, 0);
        // The expected text is the old listing with the new line put before size_0_bin and
        // everything from the free count on replaced.
        std::string expected = small_long_listing;
        expected.insert(expected.find("   7  data"), c.line);
        expected.replace(expected.find("1938 KB"), std::string::npos, c.free_line);
        EXPECT_EQ(win.run({"-l"}).out, expected);
        EXPECT_EQ(bytes_of(win.run({c.name}).out), c.data);
    }
    const container_on_a win("small");
    // Differs from the name in the container only in case, which is enough to count as the same
    // name. The message gives the name as the directory holds it.
    write_file(win.dir() / "README_TXT", bytes_of("again"));
    const run_result taken = win.run({"-w", "README_TXT"});
    EXPECT_EQ(taken.err, "readme_txt exists\n");
    EXPECT_EQ(taken.code, 1);
    // A refused import must leave the container as it was, byte for byte.
    EXPECT_EQ(sha256_hex(read_binary(win.path())), load_win_fixture("small").manifest["container_sha256"].text());
}

// SMSQ/E, in an emulator, finds what -w wrote where it looks for the names,
// with their bytes.
TEST(ContainerChanges, SmsqeReadsBackAnImport)
{
    if (const std::string why = why_smsqe_is_not_available(); !why.empty()) GTEST_SKIP() << why;
    const container_on_a win("small");
    // 7000 bytes and 64 more need four groups, more than the two in the gap at 5-6, so the file
    // cannot lie in that gap alone.
    const std::vector<std::uint8_t> root_file = xorshift_bytes(5, 7000);
    const std::vector<std::uint8_t> docs_file = xorshift_bytes(6, 10);
    write_file(win.dir() / "new_bin", root_file);
    write_file(win.dir() / "docs_new_txt", docs_file);
    ASSERT_EQ(win.run({"-w", "new_bin"}).code, 0);
    ASSERT_EQ(win.run({"-w", "docs_new_txt"}).code, 0);
    const smsqe_reading read = read_with_smsqe(win.path());
    EXPECT_EQ(read.not_ok, std::vector<std::string>{});
    EXPECT_EQ(read.files.size(), load_win_fixture("small").files.size() + 2);
    // Checked first because at() throws for a name that is not there.
    ASSERT_TRUE(read.files.contains("new_bin") && read.files.contains("docs_new_txt"));
    EXPECT_EQ(read.files.at("new_bin").data, root_file);
    EXPECT_EQ(read.files.at("docs_new_txt").data, docs_file);
}

// Damaged containers: what can be listed is, what cannot be read fails with a
// message and exit 1, and nothing is written.
TEST(DamagedContainers, FailCleanly)
{
    const win_fixture& f = load_win_fixture("small");
    // Returns a copy of the fixture with one 16-bit word changed, high byte first as the container
    // stores it. In the calls below, 0x40 + 2 * n is the map's entry for group n, holding the
    // group that follows it, and 0x32 holds the first group of the free list.
    auto with_word = [&](std::size_t at, std::uint16_t v) {
        std::vector<std::uint8_t> image = f.image;
        image[at] = static_cast<std::uint8_t>(v >> 8);
        image[at + 1] = static_cast<std::uint8_t>(v);
        return image;
    };
    // One kind of damage and what it does to each command. extract_err belongs to -n14 and
    // listing_err to -d; an empty extract_err also means that the extraction must succeed.
    struct damaged {
        std::string what;
        std::vector<std::uint8_t> image;
        std::string extract_err;
        std::string listing_err;
        std::vector<std::string> map_lines; // of small_map, as -m prints them here
    };
    // Cut after 15 groups, the file lacks sector 15 * 4 = 60, where size_10000_bin goes on. In the
    // loop, group 16 leads back to 14, so the chain yields 14, 15 and 16, and group 3, counted
    // from 0, is missing; 17-18 belong to nothing and are lost. With 60000 after group 14, the
    // chain ends after one group and 15-18 are lost. A bad free list harms no file, so extraction
    // still works.
    for (const damaged& d : std::vector<damaged>{
             {"cut short",
              {f.image.begin(), f.image.begin() + 15 * 2048},
              "Disk read error in sector 60\n",
              "Disk read error in group 20\n",
              {"lost\t4 21-23\n"}},
             {"a loop",
              with_word(0x40 + 2 * 16, 14),
              "File group 3 is missing from the map\n",
              "",
              {"14 size_10000_bin\t14-16, then 14 again\n", "lost\t17-18\n"}},
             {"free list past the end",
              with_word(0x32, 5000),
              "",
              "",
              {"free\tnone, then 5000, past the groups\n", "lost\t5-6 57-1023\n"}},
             {"a chain past the end",
              with_word(0x40 + 2 * 14, 60000),
              "File group 1 is missing from the map\n",
              "",
              {"14 size_10000_bin\t14, then 60000, past the groups\n", "lost\t15-18\n"}},
         }) {
        SCOPED_TRACE(d.what);
        const container_on_a win(d.image);
        write_file(win.dir() / "new_txt", bytes_of("new"));
        // docs, in group 20, lies past the end of the one cut short: it lists
        // without its entries, and the listing ends saying so.
        const run_result listed = win.run({"-d"});
        std::string listing = small_listing;
        // Takes out the lines of files 21, 22 and 4, the three entries of docs; the line of docs
        // itself stays, as its entry is in the root.
        if (!d.listing_err.empty()) listing.erase(listing.find(" 21 :"), listing.find(" 24 :") - listing.find(" 21 :"));
        // The free count in the second line is expected unchanged even where the free list is
        // broken, so it must not come from following that list.
        EXPECT_EQ(listed.out, listing);
        EXPECT_EQ(listed.err, d.listing_err);
        const run_result m = win.run({"-m"});
        // The damaged chains are replaced first; then, if docs cannot be read, the chains of its
        // three files go, and their groups appear as lost through map_lines.
        std::string map = with_lines(small_map, d.map_lines);
        if (!d.listing_err.empty())
            map.erase(map.find("21 docs_a_txt"), map.find("24 size") - map.find("21 docs_a_txt"));
        EXPECT_EQ(m.out, map);
        EXPECT_EQ(m.code, 0);
        // File 14 is size_10000_bin, whose five groups are the ones that three of the four cases
        // damage.
        const run_result x = win.run({"-n14"});
        EXPECT_EQ(x.err, d.extract_err);
        EXPECT_EQ(x.code, d.extract_err.empty() ? 0 : 1);
        const run_result w = win.run({"-w", "new_txt"});
        EXPECT_EQ(w.code, 1);
        // Only the start is compared, since the reason after the colon is left open. rfind with
        // position 0 can match nowhere but at the beginning.
        EXPECT_EQ(w.err.rfind("Cannot write to this disk: ", 0), 0U) << w.err;
        // readme_txt in group 3 is itself intact in all four cases; the removal is refused because
        // of the damage elsewhere in the container.
        EXPECT_EQ(win.run({"-r3"}).code, 1);
        // Compared with the damaged image, not the fixture: after the reports and the refused -w
        // and -r, the file must hold exactly the bytes it started with.
        EXPECT_EQ(read_binary(win.path()), d.image);
    }
}

// The programs beside dskport take a container (dskport-check, dskport-copy
// and dskport-mount: container_check_test, copy_media_test, mount_media_test);
// dskport-format refuses to lose it.
TEST(OtherPrograms, RefuseAContainerAsBefore)
{
    const container_on_a win("small");
    // dskport-format tells the container by its content, and keeps its files.
    const run_result format = run_dskport_format({win.path().string()});
    // The 13 files are the lines of small_listing, with the directory docs counted as one of them.
    EXPECT_EQ(format.err, "dskport-format: " + win.path().string() +
                              " holds the QL volume SMALL with 13 files; use -f to format it anyway\n");
    // The refusal has to come before the first write, so the hash must still be the manifest's.
    EXPECT_EQ(sha256_hex(read_binary(win.path())), load_win_fixture("small").manifest["container_sha256"].text());
}

} // namespace
} // namespace qltest
