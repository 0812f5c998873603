// dskport-rescue on a real block device with bad sectors: nbdkit serves a
// copy of a disk that a QL wrote, its ddrescue filter failing the sectors that
// a mapfile marks bad with EIO (an sh plugin beneath it gives weak sectors,
// which fail twice and then read, bad sectors that fail slowly, and slow
// reads); nbdfuse makes that a file, and losetup --direct-io a /dev/loopN on
// which exactly those sectors fail.
// nbdkit's log filter records every request, so that the reads of each
// sector are counted. On it: the report names exactly the damaged files and
// bytes, every other file comes out of the rescued image whole, a bad sector
// is read RETRIES + 2 times, a weak one is recovered, a rescue stopped with
// Ctrl-C and run again reads no sector that it had read, one killed 20 times
// keeps its bounds and ends as one never killed, GNU ddrescue agrees on every
// sector that both tried, and ddrescuelog takes the mapfile.
//
// It needs root, /dev/fuse, a loop device and nbdkit, nbdfuse (Debian's
// libnbd-bin), losetup, fusermount3, ddrescue and ddrescuelog (gddrescue);
// without them it says what is missing and skips.

#include "e2e/process.hpp"
#include "fileops/mapfile.hpp"
#include "fixtures/json.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/sha256.hpp"
#include "fixtures/test_files.hpp"
#include "report/lost_entry_lines.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <csignal>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qltest {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

std::optional<std::string> find_tool(const std::string& name)
{
    for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/" + name;
        if (::access(path.c_str(), X_OK) == 0) return path;
    }
    return std::nullopt;
}

// Why the rig cannot be set up here, or nothing when it can.
std::optional<std::string> rig_missing()
{
    if (testing_windows_binary()) return "the device rig is Linux's; the program under test is a Windows one";
    if (::geteuid() != 0) return "losetup and FUSE mounts need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no /dev/fuse";
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) return "no loop devices (/dev/loop-control)";
    for (const char* tool : {"nbdkit", "nbdfuse", "losetup", "fusermount3", "ddrescue", "ddrescuelog", "timeout"})
        if (!find_tool(tool)) return std::string("no ") + tool + " (.ci/run installs nbdkit, libnbd-bin and gddrescue)";
    return std::nullopt;
}

run_result tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = std::chrono::seconds(60))
{
    process_options options;
    options.timeout = timeout;
    return run_process(argv, child_environment({}), options);
}

// A sector of the disk, by the image's order, from a block and a sector of it.
std::size_t sector_of(const geometry& g, int block, int k)
{
    return linear_sector(g, logical_to_physical(g, block * g.sectors_per_block + k));
}

// The served sectors' faults. Weak and slow come from the sh plugin beneath
// the ddrescue filter, which fails the bad ones at once.
struct faults {
    std::vector<std::size_t> bad = {};
    std::vector<std::size_t> weak = {};
    double delay_seconds = 0; // each read that the plugin serves
    // A read of one sector alone, when it takes other than delay_seconds.
    std::optional<double> alone_delay_seconds = std::nullopt;
    // Bad sectors that fail as slowly as a drive that tries them again and
    // again: a read of one alone fails after slow_bad_seconds, a read of a
    // track that holds one at once.
    std::vector<std::size_t> slow_bad = {};
    double slow_bad_seconds = 0;
};

// nbdkit, nbdfuse and a loop device over a copy of `image`, all taken down
// when it goes, whatever happened meanwhile.
class bad_floppy {
public:
    bad_floppy(const bytes& image, const faults& f) : size_(image.size())
    {
        write_file(dir_ / "disk.img", image);
        write_file(dir_ / "bad.map", bad_mapfile(f.bad));
        write_file(dir_ / "serve.sh", serving_script(f));
        set_delays(f);
        fs::permissions(dir_ / "serve.sh", fs::perms::owner_all);
        fs::create_directory(dir_ / "fuse");
        const run_result served =
            tool({*find_tool("nbdkit"), "-U", (dir_ / "sock").string(), "--pidfile", (dir_ / "nbdkit.pid").string(),
                  "--filter=log", "--filter=ddrescue", "sh", (dir_ / "serve.sh").string(),
                  "ddrescue-mapfile=" + (dir_ / "bad.map").string(), "logfile=" + log().string()});
        if (served.code != 0) {
            problem_ = "nbdkit failed: " + served.err;
            return;
        }
        if (!wait_for(dir_ / "sock")) {
            problem_ = "nbdkit made no socket";
            return;
        }
        // nbdfuse serves in the foreground until it is unmounted: started
        // apart, its pid noted.
        const run_result fused =
            tool({"/bin/sh", "-c", "\"$0\" \"$1\" --unix \"$2\" >/dev/null 2>&1 </dev/null & echo $!",
                  *find_tool("nbdfuse"), (dir_ / "fuse").string(), (dir_ / "sock").string()});
        nbdfuse_pid_ = std::atoi(fused.out.c_str());
        fused_ = true;
        if (!wait_for(dir_ / "fuse" / "nbd")) {
            problem_ = "nbdfuse made no file";
            return;
        }
        const run_result loop =
            tool({*find_tool("losetup"), "-r", "--direct-io=on", "-f", "--show", (dir_ / "fuse" / "nbd").string()});
        if (loop.code != 0 || loop.out.size() < 2) {
            problem_ = "losetup failed: " + loop.err;
            return;
        }
        device_ = loop.out.substr(0, loop.out.size() - 1);
    }

    ~bad_floppy()
    {
        if (!device_.empty()) tool({*find_tool("losetup"), "-d", device_});
        if (fused_) {
            for (int attempt = 0; attempt < 50; ++attempt) {
                if (tool({*find_tool("fusermount3"), "-u", (dir_ / "fuse").string()}).code == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        if (nbdfuse_pid_ > 0) ::kill(nbdfuse_pid_, SIGTERM);
        const std::string pid = fs::exists(dir_ / "nbdkit.pid") ? read_file(dir_ / "nbdkit.pid") : "";
        if (const int n = std::atoi(pid.c_str()); n > 0) ::kill(n, SIGTERM);
    }
    bad_floppy(const bad_floppy&) = delete;
    bad_floppy& operator=(const bad_floppy&) = delete;

    // The delays of `f`, from the next request on.
    void set_delays(const faults& f) const
    {
        write_file(delays_file(), std::to_string(f.delay_seconds) + " " +
                                      std::to_string(f.alone_delay_seconds.value_or(f.delay_seconds)) + " " +
                                      std::to_string(f.slow_bad_seconds) + "\n");
    }

    const std::string& problem() const { return problem_; }
    const std::string& device() const { return device_; }
    fs::path dir() const { return dir_.path(); }

    // How often each sector was asked for in requests since the log had
    // `from` bytes, in requests of it alone, and how often it came back.
    struct counts {
        std::map<std::size_t, int> asked;
        std::map<std::size_t, int> alone;
        std::map<std::size_t, int> read;
    };
    std::size_t log_size() const { return fs::exists(log()) ? fs::file_size(log()) : 0; }
    counts reads_since(std::size_t from) const
    {
        const std::string text = read_file(log()).substr(from);
        counts c;
        std::map<std::string, std::pair<std::size_t, std::size_t>> open; // connection and id: first and end sector
        std::istringstream lines(text);
        for (std::string line; std::getline(lines, line);) {
            const std::size_t read_at = line.find(" Read id=");
            const std::size_t done_at = line.find(" ...Read id=");
            const std::size_t conn = line.find("connection=");
            if (conn == std::string::npos) continue;
            const std::string who = line.substr(conn, line.find(' ', conn) - conn);
            if (done_at != std::string::npos) {
                const std::string id = who + word_after(line, "id=");
                if (line.find("return=0") != std::string::npos && open.contains(id))
                    for (std::size_t s = open[id].first; s < open[id].second; ++s) ++c.read[s];
                open.erase(id);
            } else if (read_at != std::string::npos) {
                const std::size_t offset = std::stoull(word_after(line, "offset="), nullptr, 16);
                const std::size_t count = std::stoull(word_after(line, "count="), nullptr, 16);
                const std::size_t first = offset / 512;
                const std::size_t end = (offset + count + 511) / 512;
                for (std::size_t s = first; s < end; ++s) ++c.asked[s];
                if (count == 512) ++c.alone[first];
                open[who + word_after(line, "id=")] = {first, end};
            }
        }
        return c;
    }

private:
    static std::string word_after(const std::string& line, const std::string& key)
    {
        const std::size_t at = line.find(key);
        if (at == std::string::npos) return {};
        const std::size_t start = at + key.size();
        return line.substr(start, line.find(' ', start) - start);
    }

    fs::path log() const { return dir_ / "requests.log"; }

    std::string bad_mapfile(std::vector<std::size_t> bad) const
    {
        std::sort(bad.begin(), bad.end());
        std::string text = "0 + 1\n";
        std::size_t at = 0;
        for (const std::size_t s : bad) {
            if (s * 512 > at) text += std::to_string(at) + " " + std::to_string(s * 512 - at) + " +\n";
            text += std::to_string(s * 512) + " 512 -\n";
            at = s * 512 + 512;
        }
        if (at < size_) text += std::to_string(at) + " " + std::to_string(size_ - at) + " +\n";
        return text;
    }

    // Serves disk.img; a weak sector fails the first two requests that hold
    // it, its count kept in nbdkit's scratch folder. The delays are read at
    // each request from the file that set_delays writes.
    std::string serving_script(const faults& f) const
    {
        std::string weak;
        for (const std::size_t s : f.weak) weak += std::to_string(s) + " ";
        std::string slow_bad;
        for (const std::size_t s : f.slow_bad) slow_bad += std::to_string(s) + " ";
        return "#!/bin/sh\n"
               "image='" +
               (dir_ / "disk.img").string() +
               "'\n"
               "case \"$1\" in\n"
               "  get_size) stat -c %s \"$image\" ;;\n"
               "  can_write) exit 3 ;;\n"
               "  thread_model) echo serialize_all_requests ;;\n"
               "  pread)\n"
               "    read -r delay alone slow < '" +
               delays_file().string() +
               "'\n"
               "    first=$(($4 / 512)); last=$((($4 + $3 - 1) / 512))\n"
               "    for s in " +
               slow_bad +
               "; do\n"
               "      if [ \"$s\" -ge $first ] && [ \"$s\" -le $last ]; then\n"
               "        if [ \"$3\" -eq 512 ]; then sleep $slow; fi\n"
               "        echo EIO >&2; exit 1\n"
               "      fi\n"
               "    done\n"
               "    if [ \"$3\" -eq 512 ]; then sleep $alone; else sleep $delay; fi\n"
               "    for s in " +
               weak +
               "; do\n"
               "      if [ \"$s\" -ge $first ] && [ \"$s\" -le $last ]; then\n"
               "        n=$(cat \"$tmpdir/weak.$s\" 2>/dev/null || echo 0)\n"
               "        if [ \"$n\" -lt 2 ]; then echo $((n + 1)) > \"$tmpdir/weak.$s\"; echo EIO >&2; exit 1; fi\n"
               "      fi\n"
               "    done\n"
               "    dd if=\"$image\" bs=512 skip=$first count=$(($3 / 512)) status=none ;;\n"
               "  *) exit 2 ;;\n"
               "esac\n";
    }

    fs::path delays_file() const { return dir_ / "delays"; }

    static bool wait_for(const fs::path& path)
    {
        for (int attempt = 0; attempt < 200; ++attempt) {
            std::error_code ec;
            if (fs::exists(path, ec)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    std::size_t size_;
    temp_dir dir_;
    std::string problem_;
    std::string device_;
    bool fused_ = false;
    int nbdfuse_pid_ = 0;
};

#define SKIP_WITHOUT_RIG()                                                                                             \
    do {                                                                                                               \
        if (const auto missing = rig_missing()) GTEST_SKIP() << *missing;                                              \
    } while (false)

#define ASSERT_RIG(rig) ASSERT_EQ((rig).problem(), "") << "the rig could not be set up"

std::vector<dskport::block_status> statuses_of(const fs::path& mapfile, std::size_t sectors)
{
    const dskport::mapfile_reading read = dskport::read_mapfile(read_file(mapfile));
    EXPECT_TRUE(read.map) << read.problem;
    return read.map ? dskport::sector_statuses(*read.map, sectors) : std::vector<dskport::block_status>{};
}

// A fixture that a QL wrote, the faults put on it, and what the rescue must
// then say.
struct rig_case {
    const char* name;
    const char* fixture; // folder of tests/fixtures
    const char* image;
    std::vector<std::pair<int, int>> bad; // disk block, sector
    // Sectors of free blocks, by image order, and how often each must be
    // asked for: once with a track that holds used blocks, never on a track
    // of free blocks alone.
    std::vector<std::pair<std::size_t, int>> bad_free;
    std::string report;
    // Whole names of the files that the report names, or whose entries it
    // says are unknown: none of the others may lose a byte.
    std::vector<std::string> damaged;
};

void PrintTo(const rig_case& c, std::ostream* os) { *os << c.name; }

// Every file of the manifest that is not among the damaged comes out of the
// rescued image with its bytes.
void expect_sound_files_whole(const rig_case& c, const fs::path& rescued)
{
    const json_value manifest = parse_json(read_file(fixtures_dir() / c.fixture / "manifest.json"));
    int checked = 0;
    for (const json_value& f : manifest["files"].array()) {
        const std::string name = f["name"].text();
        const std::string hash = f.has("data_sha256") ? f["data_sha256"].text()
                                 : f.has("sha256")    ? f["sha256"].text()
                                                      : "";
        if (hash.empty() || std::find(c.damaged.begin(), c.damaged.end(), name) != c.damaged.end()) continue;
        const run_result file = run_dskport({"a:", name}, {{"DSKPORT_A", rescued.string()}});
        EXPECT_EQ(file.code, 0) << name << ": " << file.err;
        EXPECT_EQ(sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(file.out.data()), file.out.size())), hash)
            << name;
        ++checked;
    }
    EXPECT_GT(checked, 3);
}

std::vector<rig_case> rig_cases()
{
    // qlos: the root's second block (disk block 2) holds entries 24 to 45
    // (n11_txt to prog_exe), 8 a sector: its sector 1 those of n19_txt (32)
    // to n26_txt (39), 33 and 38 deleted. size_40000_bin (11) has block 24 and
    // size_100000_bin (12) block 100; block 4 is free, its sector 0 (the
    // image's sector 2) on the first track; sector 1000 lies on a track of
    // free blocks only.
    std::vector<std::string> qlos_damaged = {"n19_txt", "n21_txt", "n22_txt", "n23_txt", "n24_txt", "n26_txt"};
    qlos_damaged.insert(qlos_damaged.end(), {"size_40000_bin", "size_100000_bin"});
    return {
        {"QlosRootDirectoryFileDataFreeSpace",
         "qlos",
         "sample.img",
         {{2, 1}, {24, 1}, {100, 2}},
         {{2, 1}, {1000, 0}},
         "directory 0 block 1 (disk block 2) sector 1 unreadable, entries 32-39 unknown\n"
         "file 11 bytes 1984-2495 unreadable: size_40000_bin\n"
         "file 12 bytes 77760-78271 unreadable: size_100000_bin\n" +
             kept_as_lost({32, 34, 35, 36, 37, 39}),
         qlos_damaged},
        // qlos-l2: games (block 11) holds its three entries in its sector 0,
        // and nothing in its sector 1, whose loss costs nothing; docs_a_txt
        // (2097) is block 49; block 4 is free.
        {"Level2SubdirectoryFileDataFreeSpace",
         "qlos-l2",
         "sample-l2.img",
         {{11, 1}, {49, 0}},
         {{2, 1}},
         "file 2097 bytes 0-125 unreadable: docs_a_txt\n",
         {"docs_a_txt"}},
    };
}

class RescueRig : public testing::TestWithParam<rig_case> {};

TEST_P(RescueRig, ReportNamesTheDamageAndEveryOtherFileComesOutWhole)
{
    SKIP_WITHOUT_RIG();
    const rig_case& c = GetParam();
    const bytes image = read_binary(fixtures_dir() / c.fixture / c.image);
    const geometry g = read_geometry(image);
    faults f;
    for (const auto& [block, k] : c.bad) f.bad.push_back(sector_of(g, block, k));
    for (const auto& [sector, asked] : c.bad_free) f.bad.push_back(sector);
    bad_floppy rig(image, f);
    ASSERT_RIG(rig);
    const temp_dir out;
    const std::size_t from = rig.log_size();
    const run_result r = run_dskport_rescue(out.path(), {rig.device(), "rescued.img", "rescued.map"});
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(r.code, 1) << r.err;
    expect_sound_files_whole(c, out / "rescued.img");

    // Each bad sector of a used block: with its track once, alone four times.
    const bad_floppy::counts reads = rig.reads_since(from);
    for (const auto& [block, k] : c.bad)
        EXPECT_EQ(reads.asked.at(sector_of(g, block, k)), 5) << "block " << block << " sector " << k;
    // No sector that came back was read again; a free one is not read alone.
    for (const auto& [sector, n] : reads.read) EXPECT_EQ(n, 1) << "sector " << sector;
    for (const auto& [sector, asked] : c.bad_free)
        EXPECT_EQ(reads.asked.contains(sector) ? reads.asked.at(sector) : 0, asked) << "sector " << sector;

    // ddrescuelog takes the mapfile, and reads in it the bad sectors that the
    // rescue found.
    const run_result listed =
        tool({*find_tool("ddrescuelog"), "-b512", "--list-blocks=-", (out / "rescued.map").string()});
    EXPECT_EQ(listed.code, 0) << listed.err;
    std::string expected_bad;
    std::vector<std::size_t> used_bad;
    for (const auto& [block, k] : c.bad) used_bad.push_back(sector_of(g, block, k));
    std::sort(used_bad.begin(), used_bad.end());
    for (const std::size_t s : used_bad) expected_bad += std::to_string(s) + "\n";
    EXPECT_EQ(listed.out, expected_bad);

    // GNU ddrescue, on the same device: where both tried a sector to the end
    // (read it, or found it bad alone), they agree, to the byte.
    const run_result dd = tool({*find_tool("ddrescue"), "-d", "-c18", "-r3", rig.device(), (out / "dd.img").string(),
                                (out / "dd.map").string()},
                               std::chrono::seconds(120));
    ASSERT_EQ(dd.code, 0) << dd.err;
    const std::size_t sectors = image.size() / 512;
    const auto ours = statuses_of(out / "rescued.map", sectors);
    const auto theirs = statuses_of(out / "dd.map", sectors);
    const bytes ours_image = read_binary(out / "rescued.img");
    const bytes theirs_image = read_binary(out / "dd.img");
    auto settled = [](dskport::block_status s) {
        return s == dskport::block_status::finished || s == dskport::block_status::bad_sector;
    };
    std::size_t both = 0;
    std::size_t ours_settled = 0;
    for (std::size_t s = 0; s < sectors; ++s) {
        if (settled(ours[s])) ++ours_settled;
        if (!settled(ours[s]) || !settled(theirs[s])) continue;
        ++both;
        EXPECT_EQ(ours[s], theirs[s]) << "sector " << s;
        if (ours[s] == dskport::block_status::finished) {
            const auto at = static_cast<std::ptrdiff_t>(s * 512);
            EXPECT_TRUE(std::equal(ours_image.begin() + at, ours_image.begin() + at + 512, theirs_image.begin() + at))
                << "sector " << s;
        }
    }
    // ddrescue, which reads every sector, settled each that the rescue did.
    EXPECT_EQ(both, ours_settled);
    EXPECT_GT(both, 200u);
}

INSTANTIATE_TEST_SUITE_P(QlWrittenDisks, RescueRig, testing::ValuesIn(rig_cases()));

// A file of a fixture's manifest: its whole name, number, type, where a
// folder copy or the mount puts it, and its data.
struct manifest_file {
    std::string name;
    int number = 0;
    int type = 0;
    std::string path;   // "many/f08", "readme_txt"
    std::string folder; // "many", "" in the root
    std::uint64_t data_length = 0;
    std::string data_sha256;
};

std::vector<manifest_file> manifest_files(const std::string& fixture)
{
    const json_value manifest = parse_json(read_file(fixtures_dir() / fixture / "manifest.json"));
    std::map<std::string, std::string> path_of; // a directory's whole name: its path
    std::vector<manifest_file> files;
    for (const json_value& f : manifest["files"].array()) {
        manifest_file m;
        m.name = f["name"].text();
        m.number = static_cast<int>(f["file_number"].integer());
        m.type = static_cast<int>(f["type"].integer());
        const std::string in = f.has("in_directory") ? f["in_directory"].text() : "";
        m.folder = in.empty() ? "" : path_of.at(in);
        m.path = in.empty() ? m.name : m.folder + "/" + m.name.substr(in.size() + 1);
        if (m.type == 255) path_of[m.name] = m.path;
        const auto length = f.has("length_field") ? f["length_field"].integer() : f["length"].integer();
        m.data_length = static_cast<std::uint64_t>(length) - 64;
        m.data_sha256 = f.has("data_sha256") ? f["data_sha256"].text() : f.has("sha256") ? f["sha256"].text() : "";
        files.push_back(std::move(m));
    }
    return files;
}

std::string sha256_of(std::string_view data)
{
    return sha256_hex(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()));
}

// The lines of a listing but those of the named entries.
std::string without_entries(const std::string& listing, const std::vector<std::string>& names)
{
    std::string kept;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        const bool named = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
            return line.find(" : " + n + " ") != std::string::npos;
        });
        if (!named) kept += line + "\n";
    }
    return kept;
}

// One sector of a directory block that cannot be read, its two others read.
struct sector_case {
    const char* name;
    const char* fixture;
    const char* image;
    int block;             // the directory block, whose sector 1 is bad
    std::string folder;    // the directory's folder in a copy or a mount, "" for the root
    std::string label;     // the directory as dskport-copy names it
    std::vector<int> lost; // the numbers of the files whose entries lie in that sector
    std::string report;
    std::string check_line;
};

void PrintTo(const sector_case& c, std::ostream* os) { *os << c.name; }

class RescueRigDirectorySector : public testing::TestWithParam<sector_case> {};

// On the device itself, every program gives the entries of the block's other
// sectors and names the block where those of the bad one are needed; the
// rescue's report names the entries of that sector alone and, by number,
// the files that they named; dskport-check -m says so, ends with what to do
// next and with 4; and the check of the image without the mapfile keeps each
// of those files as lost_N, as the report says, with its data.
TEST_P(RescueRigDirectorySector, GivesTheEntriesOfTheOtherSectorsAndNamesTheLostFiles)
{
    SKIP_WITHOUT_RIG();
    const sector_case& c = GetParam();
    const fs::path fixture = fixtures_dir() / c.fixture / c.image;
    const bytes image = read_binary(fixture);
    const geometry g = read_geometry(image);
    bad_floppy rig(image, {.bad = {sector_of(g, c.block, 1)}});
    ASSERT_RIG(rig);
    const std::vector<manifest_file> files = manifest_files(c.fixture);
    auto is_lost = [&](const manifest_file& f) {
        return std::find(c.lost.begin(), c.lost.end(), f.number) != c.lost.end();
    };
    std::vector<std::string> lost_names;
    for (const manifest_file& f : files)
        if (is_lost(f)) lost_names.push_back(f.name);
    ASSERT_EQ(lost_names.size(), c.lost.size());
    const std::string read_error = "Disk read error in block " + std::to_string(c.block) + "\n";
    const std::map<std::string, std::string> on_device{{"DSKPORT_A", rig.device()}};

    // The listing: every entry but the lost ones, then the block.
    const run_result healthy = run_dskport({"a:", "-d"}, {{"DSKPORT_A", fixture.string()}});
    ASSERT_EQ(healthy.code, 0) << healthy.err;
    const run_result listed = run_dskport({"a:", "-d"}, on_device);
    EXPECT_EQ(listed.out, without_entries(healthy.out, lost_names));
    EXPECT_EQ(listed.err, read_error);
    EXPECT_EQ(listed.code, 1);

    // A copy into a folder: every other file, and the block in place of the lost ones.
    const temp_dir out;
    const run_result copied = run_dskport_copy(out.path(), {"a:", "copy/"}, on_device);
    EXPECT_EQ(copied.out, "");
    EXPECT_EQ(copied.err, "dskport-copy: " + c.label + ": " + read_error.substr(0, read_error.size() - 1) +
                              "\ndskport-copy: 1 file not copied\n");
    EXPECT_EQ(copied.code, 1);
    for (const manifest_file& f : files) {
        const fs::path host = out / "copy" / f.path;
        EXPECT_EQ(fs::exists(host), !is_lost(f)) << f.path;
        if (!is_lost(f) && f.type == 0 && !f.data_sha256.empty()) {
            EXPECT_EQ(sha256_of(read_file(host)), f.data_sha256) << f.path;
        }
    }

    // The mount's folder: the entries of the other sectors in slot order, then EIO.
    if (!std::string(DSKPORT_MOUNT_BINARY).empty()) {
        const temp_dir mount_point;
        const run_result mounted =
            tool({DSKPORT_MOUNT_BINARY, "-r", rig.device(), mount_point.path().string()}, std::chrono::seconds(30));
        ASSERT_EQ(mounted.code, 0) << mounted.err;
        std::vector<std::string> expected;
        for (const manifest_file& f : files)
            if (f.folder == c.folder && !is_lost(f)) expected.push_back(fs::path(f.path).filename().string());
        std::vector<std::string> names_read;
        DIR* const folder = ::opendir((mount_point / c.folder).c_str());
        int error = folder == nullptr ? errno : 0;
        for (const dirent* e = nullptr; folder != nullptr;) {
            errno = 0;
            e = ::readdir(folder);
            if (e == nullptr) {
                error = errno;
                break;
            }
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") names_read.emplace_back(e->d_name);
        }
        if (folder != nullptr) ::closedir(folder);
        EXPECT_EQ(names_read, expected);
        EXPECT_EQ(error, EIO);
        for (int attempt = 0; attempt < 50; ++attempt) {
            if (tool({*find_tool("fusermount3"), "-u", mount_point.path().string()}).code == 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The rescue's report, and the check of what it made with its mapfile.
    const run_result r = run_dskport_rescue(out.path(), {rig.device(), "rescued.img", "rescued.map"});
    EXPECT_EQ(r.out, c.report);
    EXPECT_EQ(r.code, 1) << r.err;
    const std::string rescued = (out / "rescued.img").string();
    const std::string map = (out / "rescued.map").string();
    const run_result checked = run_dskport_check({"-m", map, rescued});
    EXPECT_EQ(checked.out, c.report + c.check_line + "next: dskport-rescue -r RETRIES SOURCE " + rescued + " " + map +
                               " (RETRIES more than before) to try the unread sectors again, or dskport-check -f " +
                               rescued + " to give them up and keep the files whose entries were lost as lost_N\n");
    EXPECT_EQ(checked.err, "");
    EXPECT_EQ(checked.code, 4);

    // As the report says: the check of the image keeps each as lost_N, its
    // data first, and every other file stays whole.
    const run_result kept = run_dskport_check({"-f", rescued});
    EXPECT_EQ(kept.code, 1) << kept.out << kept.err;
    for (const manifest_file& f : files) {
        const run_result back =
            run_dskport({"a:", is_lost(f) ? "lost_" + std::to_string(f.number) : f.name}, {{"DSKPORT_A", rescued}});
        EXPECT_EQ(back.code, 0) << f.name << ": " << back.err;
        if (f.type == 255 || f.data_sha256.empty()) continue;
        EXPECT_EQ(sha256_of(std::string_view(back.out).substr(0, f.data_length)), f.data_sha256) << f.name;
        if (!is_lost(f)) {
            EXPECT_EQ(back.out.size(), f.data_length) << f.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    QlWrittenDisks, RescueRigDirectorySector,
    testing::Values(
        // The root's second block, disk block 2: its sector 1 holds slots 32
        // to 39, n19_txt to n26_txt, of which 33 and 38 were deleted.
        sector_case{"RootDirectory",
                    "qlos",
                    "sample.img",
                    2,
                    "",
                    "a:",
                    {32, 34, 35, 36, 37, 39},
                    "directory 0 block 1 (disk block 2) sector 1 unreadable, entries 32-39 unknown\n" +
                        kept_as_lost({32, 34, 35, 36, 37, 39}),
                    "the directory: sector 1 of its block 1 (disk block 2) cannot be read\n"},
        // many's block 0, disk block 52: its sector 1 holds many_f08 to many_f15.
        sector_case{"Subdirectory",
                    "qlos-l2",
                    "sample-l2.img",
                    52,
                    "many",
                    "a:many",
                    {2108, 2109, 2110, 2111, 2112, 2113, 2114, 2115},
                    "directory 6 block 0 (disk block 52) sector 1 unreadable, entries 8-15 unknown: many\n" +
                        kept_as_lost({2108, 2109, 2110, 2111, 2112, 2113, 2114, 2115}),
                    "directory many: sector 1 of its block 0 (disk block 52) cannot be read\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// The high-density disk: a track is 18 sectors, the map two blocks.
TEST(RescueRigHighDensity, BadSectorInAFileOfA144Disk)
{
    SKIP_WITHOUT_RIG();
    const bytes image = read_binary(fixtures_dir() / "qlos-hd" / "sample-hd.img");
    const geometry g = read_geometry(image);
    const json_value manifest = parse_json(read_file(fixtures_dir() / "qlos-hd" / "manifest.json"));
    // size_100000_bin: its sixth block's second sector.
    int number = 0;
    int block = 0;
    for (const json_value& f : manifest["files"].array())
        if (f["name"].text() == "size_100000_bin") {
            number = static_cast<int>(f["file_number"].integer());
            block = static_cast<int>(f["blocks"].array()[5].integer());
        }
    ASSERT_GT(block, 0);
    bad_floppy rig(image, {.bad = {sector_of(g, block, 1)}});
    ASSERT_RIG(rig);
    const temp_dir out;
    const run_result r = run_dskport_rescue(out.path(), {"-r", "1", rig.device(), "rescued.img", "rescued.map"});
    const std::size_t first = 5 * g.block_bytes() + 512 - 64;
    EXPECT_EQ(r.out, "file " + std::to_string(number) + " bytes " + std::to_string(first) + "-" +
                         std::to_string(first + 511) + " unreadable: size_100000_bin\n");
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_EQ(read_binary(out / "rescued.img").size(), image.size());
    rig_case hd{"", "qlos-hd", "", {}, {}, "", {"size_100000_bin"}};
    expect_sound_files_whole(hd, out / "rescued.img");
}

// A weak sector fails with its track, fails alone, and reads at the first
// retry: nothing is lost.
TEST(RescueRigWeak, WeakSectorIsRecovered)
{
    SKIP_WITHOUT_RIG();
    const bytes image = read_binary(fixtures_dir() / "qlos" / "sample.img");
    const geometry g = read_geometry(image);
    const std::size_t weak = sector_of(g, 20, 0);
    bad_floppy rig(image, {.weak = {weak}});
    ASSERT_RIG(rig);
    const temp_dir out;
    const std::size_t from = rig.log_size();
    const run_result r = run_dskport_rescue(out.path(), {rig.device(), "rescued.img", "rescued.map"});
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(rig.reads_since(from).asked.at(weak), 3);
    const bytes rescued = read_binary(out / "rescued.img");
    const auto at = static_cast<std::ptrdiff_t>(weak * 512);
    EXPECT_TRUE(std::equal(rescued.begin() + at, rescued.begin() + at + 512, image.begin() + at));
    expect_sound_files_whole({"", "qlos", "", {}, {}, "", {}}, out / "rescued.img");
}

// Ctrl-C in the middle of a slow rescue: it saves and stops (1); the same
// command goes on and reads no sector that came back the first time.
TEST(RescueRigStop, StoppedRescueGoesOnWithoutReadingASectorTwice)
{
    SKIP_WITHOUT_RIG();
    const bytes image = read_binary(fixtures_dir() / "qlos" / "sample.img");
    const geometry g = read_geometry(image);
    const std::size_t bad = sector_of(g, 24, 1);
    bad_floppy rig(image, {.bad = {bad}, .delay_seconds = 0.04});
    ASSERT_RIG(rig);
    const temp_dir out;
    const std::size_t from = rig.log_size();
    std::vector<std::string> stopped_run{*find_tool("timeout"),   "-s",         "INT",         "--preserve-status", "1",
                                         dskport_rescue_binary(), rig.device(), "rescued.img", "rescued.map"};
    process_options options;
    options.cwd = out.path();
    const run_result stopped = run_process(stopped_run, child_environment({}), options);
    EXPECT_EQ(stopped.out, "");
    EXPECT_EQ(stopped.err, "dskport-rescue: stopped; the mapfile is saved: run the same command again to go on\n");
    EXPECT_EQ(stopped.code, 1);
    const auto part = statuses_of(out / "rescued.map", image.size() / 512);
    EXPECT_GT(std::count(part.begin(), part.end(), dskport::block_status::finished), 9);
    EXPECT_GT(std::count(part.begin(), part.end(), dskport::block_status::non_tried), 500);

    const run_result rest = run_dskport_rescue(out.path(), {rig.device(), "rescued.img", "rescued.map"});
    EXPECT_EQ(rest.out, "file 11 bytes 1984-2495 unreadable: size_40000_bin\n");
    EXPECT_EQ(rest.code, 1);
    const bad_floppy::counts reads = rig.reads_since(from);
    for (const auto& [sector, n] : reads.read) EXPECT_EQ(n, 1) << "sector " << sector;
    EXPECT_LE(reads.asked.at(bad), 5);
    expect_sound_files_whole({"", "qlos", "", {}, {}, "", {"size_40000_bin"}}, out / "rescued.img");
}

// Whether the mapfile is missing, or marks a sector never tried: a track may
// then still be read whole.
bool tracks_left(const fs::path& mapfile, std::size_t sectors)
{
    if (!fs::exists(mapfile)) return true;
    const auto s = statuses_of(mapfile, sectors);
    return std::find(s.begin(), s.end(), dskport::block_status::non_tried) != s.end();
}

// The reads alone of `slow` sectors that the rescue whose mapfile this is has
// still to make: RETRIES + 1 of each in all, less those that the mapfile
// counts, none of one that was read.
int reads_alone_left(const fs::path& mapfile, std::size_t sectors, std::span<const std::size_t> slow, int retries)
{
    const int each = retries + 1;
    if (!fs::exists(mapfile)) return static_cast<int>(slow.size()) * each;
    const dskport::mapfile_reading read = dskport::read_mapfile(read_file(mapfile));
    EXPECT_TRUE(read.map) << read.problem;
    if (!read.map) return 0;
    const auto statuses = dskport::sector_statuses(*read.map, sectors);
    int left = 0;
    for (const std::size_t s : slow) {
        if (s < statuses.size() && statuses[s] == dskport::block_status::finished) continue;
        int made = 0;
        for (const dskport::reads_alone& c : read.map->counts)
            if (c.pos == std::uint64_t{s} * 512) made = static_cast<int>(c.reads);
        left += std::max(each - made, 0);
    }
    return left;
}

// A power cut at any moment: killed (SIGKILL) at random times, 20 times
// over, and each time run again, the rescue (-r 8) reads no sector alone more
// than RETRIES + 1 times, no bad sector more than RETRIES + 2 times in all
// (one more only where a kill lost the read of its track), gives no good
// sector back more than twice, and ends with the image, the mapfile and the
// report of a rescue that was never killed. While tracks are left to read, a
// run lives past its first save after it began (3 s), as a run must for the
// tracks that it read again not to be lost again; once none is left, a run
// may be killed at any moment, for each read alone is saved before and after
// it is made. The kill times come from a seed that the test prints, and
// DSKPORT_KILL_SEED gives it again. Until the last kill a track reads in a
// quarter of a second and a bad sector fails alone in 1.2 seconds (the
// good ones alone read at once), so that the kills fall in the reads of whole
// tracks and in those of bad sectors alone; then every read is quick. A kill
// takes effect only once the read in flight ends (the rescue waits for the
// device unkillably), so a run killed at L ms has made up to L / 1200 + 1 of
// the slow reads alone: once no track is left, each run lives short enough
// that a slow read is left for every kill after it and for the last run, or
// the rescue would end before its last kill (one seed in fifty drew lives
// long enough for that), or the last run find nothing left to try, which the
// unkilled run does not say.
TEST(RescueRigKill, KilledAtRandomTimesItKeepsEveryBoundAndEndsAsAnUnkilledRescue)
{
    SKIP_WITHOUT_RIG();
    const bytes image = read_binary(fixtures_dir() / "qlos" / "sample.img");
    const geometry g = read_geometry(image);
    const std::size_t sectors = image.size() / 512;
    // The root's second block (a directory's, read alone at once), a sector
    // of size_40000_bin and one of size_100000_bin, free sector 1000 (read
    // with -a), and a weak one of block 20.
    const faults f{.bad = {sector_of(g, 2, 1)},
                   .weak = {sector_of(g, 20, 0)},
                   .slow_bad = {sector_of(g, 24, 1), sector_of(g, 100, 2), 1000}};
    bad_floppy reference(image, f);
    bad_floppy rig(image, f);
    ASSERT_RIG(reference);
    ASSERT_RIG(rig);
    constexpr int retries = 8;
    auto args = [](const bad_floppy& r) {
        return std::vector<std::string>{"-r", std::to_string(retries), "-a", r.device(), "rescued.img", "rescued.map"};
    };
    // The rescue that is never killed, on a rig of its own, while the other
    // is killed.
    const temp_dir unkilled;
    std::future<run_result> whole =
        std::async(std::launch::async, [&] { return run_dskport_rescue(unkilled.path(), args(reference)); });

    const char* given = std::getenv("DSKPORT_KILL_SEED");
    const std::uint32_t seed =
        given != nullptr ? static_cast<std::uint32_t>(std::strtoul(given, nullptr, 10)) : std::random_device{}();
    std::printf("kill times from DSKPORT_KILL_SEED=%u\n", seed);
    std::fflush(stdout);
    SCOPED_TRACE("DSKPORT_KILL_SEED=" + std::to_string(seed));
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> past_a_save_ms(3900, 4500);
    constexpr int any_moment_ms = 2500;
    constexpr int slow_alone_ms = 1200;

    rig.set_delays({.delay_seconds = 0.25, .alone_delay_seconds = 0, .slow_bad_seconds = slow_alone_ms / 1000.0});
    const temp_dir out;
    const std::size_t from = rig.log_size();
    constexpr int kills = 20;
    int while_tracks_left = 0;
    for (int kill = 1; kill <= kills; ++kill) {
        const bool tracks = tracks_left(out / "rescued.map", sectors);
        while_tracks_left += tracks ? 1 : 0;
        int life = 0;
        if (tracks) {
            life = past_a_save_ms(random);
        } else {
            // This kill, each after it and the last run need a slow read to
            // fall in: the run may make the rest but one for each, which
            // leaves as many for the next. The first run without tracks finds
            // at least 23 of the 27 left (the last run with tracks makes at
            // most 4 of them), for at most 19 kills and the last run.
            const int kills_left = kills - kill + 1;
            const int spare = reads_alone_left(out / "rescued.map", sectors, f.slow_bad, retries) - kills_left;
            ASSERT_GE(spare, 1) << "too few slow reads alone left for kill " << kill;
            life = std::uniform_int_distribution<int>(0, std::min(any_moment_ms, slow_alone_ms * spare - 100))(random);
        }
        const run_result killed = run_dskport_rescue(out.path(), args(rig), std::chrono::milliseconds(life));
        ASSERT_TRUE(killed.timed_out) << "the rescue ended before kill " << kill << ": " << killed.err;
    }
    std::printf("%d kills while tracks were left, %d after\n", while_tracks_left, kills - while_tracks_left);
    rig.set_delays({});
    const run_result last = run_dskport_rescue(out.path(), args(rig));
    const run_result reference_run = whole.get();
    ASSERT_EQ(reference_run.code, 1) << reference_run.err;
    EXPECT_EQ(last.out, reference_run.out);
    EXPECT_EQ(last.err, reference_run.err);
    EXPECT_EQ(last.code, reference_run.code);
    EXPECT_EQ(read_binary(out / "rescued.img"), read_binary(unkilled / "rescued.img"));
    EXPECT_EQ(statuses_of(out / "rescued.map", sectors), statuses_of(unkilled / "rescued.map", sectors));

    const bad_floppy::counts reads = rig.reads_since(from);
    auto count = [](const std::map<std::size_t, int>& m, std::size_t s) { return m.contains(s) ? m.at(s) : 0; };
    std::vector<std::size_t> failing = f.bad;
    failing.insert(failing.end(), f.weak.begin(), f.weak.end());
    failing.insert(failing.end(), f.slow_bad.begin(), f.slow_bad.end());
    for (const std::size_t s : failing) {
        const int alone = count(reads.alone, s);
        const int with_track = count(reads.asked, s) - alone;
        EXPECT_LE(alone, retries + 1) << "sector " << s;
        EXPECT_LE(with_track, 2) << "sector " << s;
        if (with_track > 1) std::printf("a kill lost the read of the track of sector %zu\n", s);
        EXPECT_LE(count(reads.asked, s), retries + 2 + (with_track - 1)) << "sector " << s;
    }
    for (const auto& [sector, n] : reads.read) EXPECT_LE(n, 2) << "sector " << sector;
}

} // namespace
} // namespace qltest
