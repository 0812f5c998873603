// dskport on real microdrive cartridge images as drive A: the listings, the
// cartridge's own reports, every file by number and by name against its
// manifest, -x, -w and -r read back, the other cartridge containers refused,
// and the programs beside dskport, which do not take a cartridge yet.

#include "e2e/process.hpp"
#include "fixtures/json.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

namespace qltest {
namespace {

namespace fs = std::filesystem;

// Runs dskport on scratch copies of the cartridge fixtures and compares its output, error text and
// exit code with exact expectations. A cartridge_on_a puts one image in its own temporary
// directory, and its run() points drive A at that copy through DSKPORT_A, so a test that changes
// the cartridge leaves the fixture as it was. Runs on one object share the copy, so each sees what
// earlier ones wrote; WriteThenRemove depends on that order. EveryFile takes its expectations from
// the JSON manifest beside each image, while the listing tests hold theirs as text.
fs::path cartridge_fixture(const std::string& name) { return fixtures_dir() / "mdv" / name; }

// A copy of a fixture cartridge in a scratch directory, run as drive A.
class cartridge_on_a {
public:
    // The directory and the file name are both set up before the body runs, so path() can be used
    // in it.
    explicit cartridge_on_a(const std::string& fixture, const std::string& file = "cart.mdv") : file_(file)
    {
        write_file(path(), read_binary(cartridge_fixture(fixture)));
    }

    fs::path path() const { return dir_ / file_; }
    const temp_dir& dir() const { return dir_; }

    // Const covers only the members: a run with -w or -r still changes the image on disk. The
    // working directory is the scratch one, so a bare name such as "notes" is found there, and TZ
    // is fixed so that listed dates do not depend on the host's zone.
    run_result run(const std::vector<std::string>& args) const
    {
        std::vector<std::string> argv{"a:"};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_dskport_with(process_options{.program = "", .cwd = dir_.path()}, argv,
                                {{"DSKPORT_A", path().string()}, {"TZ", "UTC"}});
    }

private:
    temp_dir dir_;
    std::string file_;
};

// sha256_hex is given bytes, while a run's output is a string; a char above 0x7F keeps its bit
// pattern.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// The second line is free/good sectors, the same 40 and 220 that -i reports below.
const std::string games_listing = "Games     \n"
                                  "40/220 sectors.\n\n"
                                  "  1 : main                                                8547\n"
                                  "  2 : boot                                                1252\n"
                                  "  3 : breakout                                            1068\n"
                                  "  4 : tre1                                  Exec          13000\n"
                                  "  5 : variables                                           448\n"
                                  "  6 : gra                                                 875\n"
                                  "  7 : mc                                                  5026\n"
                                  "  8 : gun1                                  Exec          13000\n"
                                  "  9 : treasure                                            45127\n";

TEST(Cartridge, ListingsAndReports)
{
    const cartridge_on_a c("games_cartridge.mdv");
    struct report_case {
        std::vector<std::string> args;
        std::string out;
    };
    // The reports agree with each other: 40 free sectors of 512 bytes are the 20 KB that ends -l,
    // and 220 good and 35 bad sectors make the 255 of the cartridge.
    const std::vector<report_case> cases = {
        {{"-d"}, games_listing},
        {{"-s"}, "main\nboot\nbreakout\ntre1\nvariables\ngra\nmc\ngun1\ntreasure\n"},
        {{"-i"},
         "Medium name      : Games     \n"
         "random number    : $6745\n"
         "free sectors     : 40\n"
         "good sectors     : 220\n"
         "bad sectors      : 35\n"
         "last sector alloc: 60\n"},
        {{"-l"},
         "Games     \n"
         " no.  type         length  dataspace  updated           name\n"
         "   1  data           8547                               main\n"
         "   2  data           1252                               boot\n"
         "   3  data           1068                               breakout\n"
         "   4  program       13000       4096                    tre1\n"
         "   5  data            448                               variables\n"
         "   6  data            875                               gra\n"
         "   7  data           5026                               mc\n"
         "   8  program       13000       4096                    gun1\n"
         "   9  data          45127                               treasure\n"
         "20 KB free (40 of 220 sectors)\n"},
    };
    for (const report_case& rc : cases) {
        const run_result r = c.run(rc.args);
        EXPECT_EQ(r.out, rc.out) << rc.args[0];
        EXPECT_EQ(r.err, "") << rc.args[0];
        EXPECT_EQ(r.code, 0) << rc.args[0];
    }

    // -c before anything is read; -m the sector map, a line a sector.
    const run_result table = c.run({"-c", "-d"});
    EXPECT_EQ(table.out, "");
    EXPECT_EQ(table.err, "A microdrive cartridge has no sector table\n");
    EXPECT_EQ(table.code, 1);
    const run_result map = c.run({"-m", "-s"});
    EXPECT_EQ(map.code, 0);
    // A heading and 255 sector lines make 256; the nine names of -s follow.
    EXPECT_EQ(std::count(map.out.begin(), map.out.end(), '\n'), 256 + 9);
    const std::string first_lines = "sector  map      record   header sum    record sum    data sum\n"
                                    "     0  map      $80/0    ok            ok            ok\n"
                                    "     1  9/4      9/4      ok            ok            ok\n"
                                    "     2  4/20     4/20     ok            ok            ok\n";
    EXPECT_EQ(map.out.substr(0, first_lines.size()), first_lines);
    EXPECT_NE(map.out.find("\n    47  bad      absent\n"), std::string::npos);
    const std::string names = "main\nboot\nbreakout\ntre1\nvariables\ngra\nmc\ngun1\ntreasure\n";
    // The names stand at the very end, so -s printed after the map, in the order the options were
    // given.
    EXPECT_EQ(map.out.substr(map.out.size() - names.size()), names);
}

// The parameter is the image's file name; its manifest has the same name with .json added, as in
// chess.mdv.json.
class EveryFile : public ::testing::TestWithParam<std::string> {};

// Every file of the manifest by its number and by its name, byte for byte.
TEST_P(EveryFile, ByNumberAndByName)
{
    const json_value manifest = parse_json(read_file(cartridge_fixture(GetParam() + ".json")));
    const cartridge_on_a c(GetParam());
    for (const json_value& f : manifest["files"].array()) {
        const std::string number = std::to_string(f["number"].integer());
        SCOPED_TRACE(GetParam() + " file " + number);
        // File 2 of chess.mdv, for example, is asked for as "-n2" and then as "BOOT"; both must
        // give the same bytes.
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"-n" + number}, std::vector<std::string>{f["name"].text()}}) {
            const run_result r = c.run(args);
            EXPECT_EQ(r.code, 0) << r.err;
            EXPECT_EQ(r.out.size(), static_cast<std::size_t>(f["extracted_bytes"].integer()));
            EXPECT_EQ(sha256_hex(bytes_of(r.out)), f["sha256"].text());
        }
    }
}

// GoogleTest allows only letters, digits and underscores in a parameter's name, so each is cut at
// its first dot: chess.mdv becomes chess. The part before the dot must stay unique.
INSTANTIATE_TEST_SUITE_P(Cartridges, EveryFile,
                         ::testing::Values("chess.mdv", "games_cartridge.mdv", "m68k24.mdv", "qldrive.mdv",
                                           "rockfall.mdv", "space_invaders_pd_.mdv", "carttest2.mdv", "fmt.mdv"),
                         [](const auto& p) { return p.param.substr(0, p.param.find('.')); });

TEST(Cartridge, ExecutableHeaderComesFromBlockZero)
{
    const cartridge_on_a c("chess.mdv");
    const run_result plain = c.run({"-n1"});
    const run_result with = c.run({"-n1", "-x"});
    ASSERT_EQ(with.code, 0);
    // 18 bytes of text and 12 more make the 30-byte header. The length 12 is given because the
    // bytes begin with a NUL, which would otherwise end the string at once. Type 1 is followed by
    // the dataspace, high byte first: 00 00 24 00 is 9216.
    const std::string header =
        std::string("]!QDOS File Header") + std::string("\0\x0F\0\x01\0\0\x24\0\0\0\x08\x01", 12);
    EXPECT_EQ(with.out, header + plain.out);
}

TEST(Cartridge, WriteThenRemove)
{
    const cartridge_on_a c("chess.mdv");
    std::string text;
    for (int k = 0; k < 400; ++k) text += "line " + std::to_string(k) + " of the notes\n";
    // Written beside the cartridge, in the directory where run() starts dskport, so -w finds it by
    // its bare name.
    write_file(c.dir() / "notes", text);
    // The date must be set before -w, since -l is expected to show it. The data alone would fit 17
    // sectors of 512 bytes (8704), but with the 64-byte file header it is 8754 bytes and needs 18.
    set_modification_time(c.dir() / "notes", 1700000000); // 2023-11-14 22:13:20 UTC: 8690 bytes, 18 sectors

    const run_result w = c.run({"-w", "notes"});
    EXPECT_EQ(w.out, "");
    EXPECT_EQ(w.err, "");
    EXPECT_EQ(w.code, 0);
    // The container has a fixed size, 255 sectors of 686 bytes, so adding a file must not lengthen
    // it.
    EXPECT_EQ(fs::file_size(c.path()), 174930U);
    // 120 sectors were free before; the 18 of notes leave 102.
    EXPECT_EQ(c.run({"-d"}).out, "CHESS     \n"
                                 "102/255 sectors.\n\n"
                                 "  1 : chess                                 Exec          67360\n"
                                 "  2 : BOOT                                                58\n"
                                 "  3 : notes                                               " +
                                     std::to_string(text.size()) + "\n");
    EXPECT_NE(c.run({"-l"}).out.find("   3  data           " + std::to_string(text.size()) +
                                     "             2023-11-14 22:13  notes\n"),
              std::string::npos);
    EXPECT_EQ(c.run({"-n3"}).out, text);
    EXPECT_EQ(c.run({"notes"}).out, text);

    const run_result r = c.run({"-r3"});
    EXPECT_EQ(r.out, "\n fff18\n");
    EXPECT_EQ(r.code, 0);
    // The 18 sectors are free again, 102 + 18 = 120, and the two older files keep their numbers.
    EXPECT_EQ(c.run({"-d"}).out, "CHESS     \n"
                                 "120/255 sectors.\n\n"
                                 "  1 : chess                                 Exec          67360\n"
                                 "  2 : BOOT                                                58\n");
    // Number 3 now names nothing, so a second removal must fail instead of taking another file.
    const run_result again = c.run({"-r3"});
    EXPECT_EQ(again.err, "File to delete unknow");
    EXPECT_EQ(again.code, 1);
}

TEST(Cartridge, AReadingRunDoesNotWrite)
{
    const cartridge_on_a c("chess.mdv");
    // Without write permission, an open for writing fails for an ordinary user. Root is not held
    // back by the mode, so the comparison of bytes below is needed as well.
    fs::permissions(c.path(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    EXPECT_EQ(c.run({"-d"}).code, 0);
    EXPECT_EQ(read_binary(c.path()), read_binary(cartridge_fixture("chess.mdv")));
}

TEST(Cartridge, OtherContainersAndOtherPrograms)
{
    const temp_dir dir;
    // Zeros are enough, because the expected refusal names the image by its size of 160140 bytes.
    write_file(dir / "game.mpd", std::vector<std::uint8_t>(160140, 0));
    const run_result mpd = run_dskport({"a:", "-d"}, {{"DSKPORT_A", (dir / "game.mpd").string()}});
    // Only the first line is compared. With no newline, npos + 1 wraps to 0 and the empty string
    // fails the comparison.
    EXPECT_EQ(mpd.err.substr(0, mpd.err.find('\n') + 1),
              "Drive A: cannot open " + (dir / "game.mpd").string() +
                  ": it is 160140 bytes, the size of a MicroPicoDrive cartridge image (.mpd), which is not read "
                  "here; the programs take a cartridge in the 174930-byte .mdv container\n");
    EXPECT_EQ(mpd.code, 1);

    // dskport-check takes a cartridge now: cartridge_check_test.
    const cartridge_on_a c("chess.mdv");
    // dskport-check gets the image's path as an argument, not through DSKPORT_A.
    EXPECT_EQ(run_dskport_check({c.path().string()}).code, 0);
}

} // namespace
} // namespace qltest
