// The QL's own operating system reads back disks that dskport changed: SMSQ/E,
// in an emulator (shared/qlemu beside the repository), lists every directory
// and copies every file to the host. Each file must be where SMSQ/E looks for
// it, with the length, type, dataspace and bytes that dskport wrote, and a
// removed one must be gone. Skips, saying why, where the emulator is absent.

#include "check/check_on_drive.hpp"
#include "cli/run_on_drive.hpp"
#include "e2e/write_disk.hpp"
#include "fixtures/xorshift.hpp"
#include "floppy/memory_floppy.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace qltest {
namespace {

namespace fs = std::filesystem;

fs::path readback_script()
{
    return fixtures_dir().parent_path().parent_path().parent_path() / "shared" / "qlemu" / "readback.sh";
}

bool on_path(const std::string& program)
{
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

std::string why_not_available()
{
    if (testing_windows_binary()) return "the QL emulator runs the Linux program's disks only";
    if (!fs::exists(readback_script()))
        return readback_script().string() + " is not there (no shared/ beside the repository)";
    if (!on_path("java") || !on_path("Xvfb")) return "the QL emulator needs java and Xvfb (openjdk-17-jre, xvfb)";
    return {};
}

struct expected_file {
    std::string name;
    bytes data;
    int type;
    int dataspace;
};

// Lets SMSQ/E read the image; checks its status lines and copies.
void read_back(const fs::path& image, const std::vector<expected_file>& present, const std::vector<std::string>& gone)
{
    const temp_dir out;
    const run_result r = run_process({"/bin/bash", readback_script().string(), image.string(), (out / "rb").string()},
                                     child_environment({{"WORK", (out / "work").string()}}),
                                     process_options{.program = "", .cwd = {}, .timeout = std::chrono::seconds(240)});
    ASSERT_EQ(r.code, 0) << r.out << r.err;
    const std::string status = read_file(out / "rb" / "status.txt");
    for (const expected_file& f : present) {
        const std::string line = "OK " + std::to_string(f.data.size()) + " " + std::to_string(f.type) + " " +
                                 std::to_string(f.dataspace) + " " + f.name + "\n";
        EXPECT_NE(status.find(line), std::string::npos) << "no line " << line << "in\n" << status;
        EXPECT_EQ(read_binary(out / "rb" / "files" / f.name), f.data) << f.name;
    }
    std::istringstream lines(status);
    for (std::string line; std::getline(lines, line);)
        for (const std::string& name : gone) EXPECT_NE(line.substr(line.rfind(' ') + 1), name) << status;
}

bytes with_emulator_header(std::uint8_t type, std::uint32_t dataspace, const bytes& data)
{
    const std::string tag = "]!QDOS File Header";
    bytes h(tag.begin(), tag.end());
    h.insert(h.end(),
             {0, 15, 0, type, static_cast<std::uint8_t>(dataspace >> 24), static_cast<std::uint8_t>(dataspace >> 16),
              static_cast<std::uint8_t>(dataspace >> 8), static_cast<std::uint8_t>(dataspace), 0, 0, 0, 0});
    h.insert(h.end(), data.begin(), data.end());
    return h;
}

TEST(QlReadsBack, ImportsAndRemovalsInSubdirectories)
{
    if (const std::string why = why_not_available(); !why.empty()) GTEST_SKIP() << why;
    write_disk disk(ql_image::load(fixtures_dir() / "qlos-l2" / "sample-l2.img"));
    const bytes plain = xorshift_bytes(7, 5000), small = xorshift_bytes(8, 90), nested = xorshift_bytes(9, 1600);
    const bytes program = read_binary(fixtures_dir() / "qlos-l2" / "files" / "games_arcade_pacman_exe");
    disk.host_file("games_new_txt", plain);
    disk.host_file("GAMES_ARCADE_more_dat", nested);
    disk.host_file("tools_prog_exe", with_emulator_header(1, 2048, program));
    disk.host_file("docs_z_txt", small);
    disk.host_file("root_txt", small);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"a:", "-w", "games_new_txt"},
             {"a:", "-w", "GAMES_ARCADE_more_dat"},
             {"a:", "-w", "tools_prog_exe"},
             {"a:", "-r2097"}, // docs_a_txt
             {"a:", "-w", "docs_z_txt"},
             {"a:", "-r5"}, // notes_txt
             {"a:", "-w", "root_txt"},
         }) {
        const run_result r = disk.run(args);
        ASSERT_EQ(r.code, 0) << args.back() << ": " << r.out << r.err;
    }
    const fs::path fixture_files = fixtures_dir() / "qlos-l2" / "files";
    read_back(disk.path(),
              {{"games_new_txt", plain, 0, 0},
               // SMSQ/E names a file by its directory's own name and the rest of its name.
               {"games_arcade_more_dat", nested, 0, 0},
               {"tools_prog_exe", program, 1, 2048},
               {"docs_z_txt", small, 0, 0},
               {"root_txt", small, 0, 0},
               {"games_chess_exe", read_binary(fixture_files / "games_chess_exe"), 1, 8192},
               {"docs_c_txt", read_binary(fixture_files / "docs_c_txt"), 0, 0},
               {"many_f26", read_binary(fixture_files / "many_f26"), 0, 0}},
              {"docs_a_txt", "notes_txt"});
}

TEST(QlReadsBack, ImportsAndRemovalsOnTheQlWrittenDisk)
{
    if (const std::string why = why_not_available(); !why.empty()) GTEST_SKIP() << why;
    write_disk disk(ql_image::load(fixtures_dir() / "qlos" / "sample.img"));
    bytes trailed = xorshift_bytes(10, 3000);
    trailed.insert(trailed.end(), {'X', 'T', 'c', 'c', 0, 0, 0x40, 0});
    disk.host_file("cross_exe", trailed);
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"a:", "-r14"}, {"a:", "-w", "cross_exe"}}) {
        const run_result r = disk.run(args);
        ASSERT_EQ(r.code, 0) << r.out << r.err;
    }
    read_back(disk.path(), {{"cross_exe", trailed, 1, 16384}}, {"n01_txt"});
}

// docs on the level-2 disk, full after 20 more files, takes a new block with
// the next import. That import stopped before its end, and docs as an older
// order of the writes left it (its length covering a block that the map did
// not give it yet): each healed by dskport-check -f, SMSQ/E reads every
// directory and every file of docs.
TEST(QlReadsBack, ASubdirectoryHealedAfterItsGrowthWasStopped)
{
    if (const std::string why = why_not_available(); !why.empty()) GTEST_SKIP() << why;
    write_disk disk(ql_image::load(fixtures_dir() / "qlos-l2" / "sample-l2.img"));
    const bytes small = xorshift_bytes(11, 100);
    for (int i = 11; i <= 30; ++i) {
        const std::string name = "docs_x" + std::to_string(i);
        disk.host_file(name, small);
        ASSERT_EQ(disk.run({"a:", "-w", name}).code, 0) << name;
    }
    disk.host_file("docs_grow", xorshift_bytes(12, 4000));
    const bytes full = read_binary(disk.path());

    std::vector<bytes> stopped;
    {
        const in_directory here(disk.dir());
        dskport::memory_drive whole = dskport::memory_floppy(full);
        ASSERT_EQ(dskport::run_on_drive({"a:", "-w", "docs_grow"}, whole).code, 0);
        // Stopped after the map was written and before docs's length grew,
        // and before the map was written.
        for (const std::uint64_t left : {1u, 2u}) {
            dskport::memory_drive unit = dskport::memory_floppy(full, {.stop_after_writes = whole.writes() - left});
            ASSERT_TRUE(dskport::run_on_drive({"a:", "-w", "docs_grow"}, unit).stopped);
            stopped.push_back(unit.image());
        }
    }
    ql_image older = ql_image::from_bytes(full);
    older.set_dir_bytes(3 * entry_size, bytes{0, 0, 0x06, 0x40});
    stopped.push_back(older.bytes());

    const fs::path files = fixtures_dir() / "qlos-l2" / "files";
    for (const bytes& image : stopped) {
        dskport::memory_drive unit = dskport::memory_floppy(image);
        const dskport::outcome healed = dskport::check_on_drive(unit, true);
        ASSERT_TRUE(healed.code == dskport::check_clean || healed.code == dskport::check_repaired) << healed.out;
        const temp_dir work;
        write_file(work / "healed.img", unit.image());
        read_back(work / "healed.img",
                  {{"docs_a_txt", read_binary(files / "docs_a_txt"), 0, 0},
                   {"docs_c_txt", read_binary(files / "docs_c_txt"), 0, 0},
                   {"docs_x11", small, 0, 0},
                   {"docs_x30", small, 0, 0},
                   {"many_f26", read_binary(files / "many_f26"), 0, 0}},
                  {});
    }
}

// A disk copied into a folder and back onto a blank disk by dskport-copy: every
// file where SMSQ/E looks for it, with its type and dataspace.
TEST(QlReadsBack, TheLevel2DiskCopiedToAFolderAndBack)
{
    if (const std::string why = why_not_available(); !why.empty()) GTEST_SKIP() << why;
    if (dskport_copy_binary().empty()) GTEST_SKIP() << "dskport-copy was not built (libzip-dev)";
    const temp_dir work;
    const fs::path original = fixtures_dir() / "qlos-l2" / "sample-l2.img";
    const fs::path copy = work / "copy.img";
    ASSERT_EQ(run_dskport_format({copy.string()}).code, 0);
    const run_result out = run_dskport_copy(work.path(), {"a:", "folder/"}, {{"DSKPORT_A", original.string()}});
    ASSERT_EQ(out.code, 0) << out.err;
    const run_result back = run_dskport_copy(work.path(), {"folder/", "b:"}, {{"DSKPORT_B", copy.string()}});
    ASSERT_EQ(back.code, 0) << back.err;
    const fs::path files = fixtures_dir() / "qlos-l2" / "files";
    std::vector<expected_file> present;
    for (const auto& f : fs::directory_iterator(files)) {
        const std::string name = f.path().filename().string();
        const int dataspace = name == "games_chess_exe" ? 8192 : name == "games_arcade_pacman_exe" ? 4096 : 0;
        present.push_back({name, read_binary(f.path()), dataspace != 0 ? 1 : 0, dataspace});
    }
    read_back(copy, present, {});
}

} // namespace
} // namespace qltest
