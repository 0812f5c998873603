// Two programs on one image. Every run locks the image for its whole length,
// shared when it only reads and exclusive when it writes, so that two imports
// cannot interleave their read-modify-write of the map and the directory; a
// run that cannot get its lock in 10 seconds gives up before it reads or
// writes anything.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace qltest {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;
using std::chrono::steady_clock;
using environment = std::map<std::string, std::string>;

environment drive_a(const fs::path& image) { return {{"DSKPORT_A", image.string()}}; }

double seconds_since(steady_clock::time_point start)
{
    return std::chrono::duration<double>(steady_clock::now() - start).count();
}

// This test process holding the image's lock, as another run of the program
// or any other program that locks it would. The program on Linux locks the
// whole file with flock(2). The Windows program locks one byte at offset 2^62
// with LockFileEx, which Wine keeps as a POSIX record lock on that byte.
class held_lock {
public:
    held_lock(const fs::path& path, bool exclusive) : fd_(::open(path.c_str(), O_RDWR | O_CLOEXEC))
    {
        bool locked = false;
        if (fd_ >= 0 && testing_windows_binary()) {
            struct flock range {};
            range.l_type = exclusive ? F_WRLCK : F_RDLCK;
            range.l_whence = SEEK_SET;
            range.l_start = off_t{1} << 62;
            range.l_len = 1;
            locked = ::fcntl(fd_, F_SETLK, &range) == 0;
        } else if (fd_ >= 0) {
            locked = ::flock(fd_, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0;
        }
        if (!locked) {
            throw std::runtime_error("cannot lock " + path.string());
        }
    }
    ~held_lock() { release(); }
    held_lock(const held_lock&) = delete;
    held_lock& operator=(const held_lock&) = delete;
    void release()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
};

// Two streams of runs started together, each importing its own files one run
// after another into the same image: without the lock one run's map and
// directory overwrite the other's and files are lost. 2 × 12 files grow the
// directory into a second block on the way.
TEST(Lock, TwoImportersLoseNoFile)
{
    constexpr int per_importer = 12;
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    const ql_image fresh;
    fresh.save(image);
    std::vector<std::vector<std::string>> names(2);
    std::map<std::string, bytes> contents;
    for (int who = 0; who < 2; ++who) {
        for (int i = 0; i < per_importer; ++i) {
            const std::string name = std::string(1, static_cast<char>('a' + who)) + std::to_string(i);
            // 1 to 3 blocks, so that the two importers' blocks interleave in the map.
            const bytes data =
                xorshift_bytes(static_cast<std::uint32_t>(who * 100 + i + 1), static_cast<std::size_t>(200 + 397 * i));
            write_file(dir / name, data);
            names[static_cast<std::size_t>(who)].push_back(name);
            contents[name] = data;
        }
    }

    // What each run printed, when it printed anything: only the run that added the
    // directory's second block has something to say.
    const auto import_all = [&](const std::vector<std::string>& mine) {
        std::vector<std::string> said;
        for (const std::string& name : mine) {
            const run_result r = run_dskport_in(dir.path(), {"a:", "-w", name}, drive_a(image));
            if (r.code != 0 || !r.out.empty() || !r.err.empty()) {
                said.push_back("code " + std::to_string(r.code) + " out '" + r.out + "' err '" + r.err + "'");
            }
        }
        return said;
    };
    auto first = std::async(std::launch::async, import_all, names[0]);
    auto second = std::async(std::launch::async, import_all, names[1]);
    std::vector<std::string> said = first.get();
    const std::vector<std::string> also = second.get();
    said.insert(said.end(), also.begin(), also.end());

    const run_result listed = run_dskport({"a:", "-s"}, drive_a(image));
    EXPECT_EQ(listed.code, 0);
    std::multiset<std::string> seen;
    for (std::size_t start = 0, end; (end = listed.out.find('\n', start)) != std::string::npos; start = end + 1) {
        seen.insert(listed.out.substr(start, end - start));
    }
    std::multiset<std::string> expected;
    for (const auto& [name, data] : contents) {
        expected.insert(name);
    }
    EXPECT_EQ(seen, expected);
    for (const auto& [name, data] : contents) {
        const run_result r = run_dskport({"a:", name}, drive_a(image));
        EXPECT_TRUE(r.out == std::string(data.begin(), data.end())) << name;
        EXPECT_EQ(r.code, 0) << name;
    }
    const ql_image after = ql_image::load(image);
    EXPECT_EQ(after.word(hdr::free_sectors), 3 * after.free_blocks());
    EXPECT_EQ(after.directory_length(), 64U * (1 + 2 * per_importer));
    const std::vector<int> dir_blocks = after.blocks_of(file_directory);
    ASSERT_EQ(dir_blocks.size(), 2U);
    EXPECT_EQ(said, std::vector<std::string>{"code 0 out 'New Directory Block in block " +
                                             std::to_string(dir_blocks[1]) + "' err ''"});
}

// A reader that finds a writer at work waits for it and then reads what the
// writer left. The test process is the writer here: it holds the image locked
// while it changes it.
TEST(Lock, ReaderWaitsForTheWriterAndSeesItsWork)
{
    const temp_dir dir;
    const fs::path image = dir / "disk.img";
    ql_image disk;
    disk.add_file("before", to_bytes("old\n"));
    disk.save(image);

    held_lock writer(image, true);
    auto reader = std::async(std::launch::async, [&] { return run_dskport({"a:", "-s", "later"}, drive_a(image)); });
    EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
    disk.add_file("later", to_bytes("written while the reader waited\n"));
    disk.save(image);
    writer.release();

    const run_result r = reader.get();
    EXPECT_EQ(r.out, "before\nlater\nwritten while the reader waited\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
}

struct waiting_case {
    const char* what;
    bool held_exclusive;           // by another writer, else by another reader
    std::vector<std::string> args; // empty: dskport-format on the image
    std::string out;
    std::string err; // "@" stands for the image's path
    int code;
    bool waits; // for the whole limit
};

std::string at_path(std::string text, const fs::path& path)
{
    for (std::size_t at; (at = text.find('@')) != std::string::npos;) {
        text.replace(at, 1, path.string());
    }
    return text;
}

// Runs that find the image locked: a reader goes on beside another reader; a
// writer beside a reader, and anything beside a writer, waits 10 seconds and
// gives up, leaving the image as it was. The runs of one table go at once.
TEST(Lock, RunThatCannotGetTheLockGivesUpAndLeavesTheImageAlone)
{
    const std::string in_use = "Drive A: @ is in use by another program\n";
    const std::vector<waiting_case> cases = {
        {"reader beside a reader", false, {"a:", "-s"}, "keep\n", "", 0, false},
        {"remover beside a reader", false, {"a:", "-r1"}, "", in_use, 1, true},
        {"reader beside a writer", true, {"a:", "-d"}, "", in_use, 1, true},
        {"importer beside a writer", true, {"a:", "-w", "host"}, "", in_use, 1, true},
        {"formatter beside a writer", true, {}, "", "dskport-format: @ is in use by another program\n", 1, true},
    };
    struct running {
        const waiting_case* c;
        temp_dir dir;
        bytes before;
        std::unique_ptr<held_lock> lock;
        steady_clock::time_point start;
        std::future<run_result> result;
    };
    std::vector<running> runs(cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        running& run = runs[i];
        run.c = &cases[i];
        const fs::path image = run.dir / "disk.img";
        ql_image disk;
        disk.add_file("keep", to_bytes("kept\n"));
        disk.save(image);
        write_file(run.dir / "host", std::string_view("a host file\n"));
        run.before = disk.bytes();
        run.lock = std::make_unique<held_lock>(image, cases[i].held_exclusive);
        run.start = steady_clock::now();
        const std::vector<std::string> args = cases[i].args;
        const fs::path cwd = run.dir.path();
        run.result = std::async(std::launch::async, [args, image, cwd] {
            return args.empty() ? run_dskport_format({image.string()}) : run_dskport_in(cwd, args, drive_a(image));
        });
    }
    for (running& run : runs) {
        const waiting_case& c = *run.c;
        const fs::path image = run.dir / "disk.img";
        const run_result r = run.result.get();
        const double waited = seconds_since(run.start);
        EXPECT_EQ(r.out, c.out) << c.what;
        EXPECT_EQ(r.err, at_path(c.err, image)) << c.what;
        EXPECT_EQ(r.code, c.code) << c.what;
        if (c.waits) {
            EXPECT_GE(waited, 9.9) << c.what;
        } else {
            EXPECT_LT(waited, 5.0) << c.what;
        }
        EXPECT_TRUE(read_binary(image) == run.before) << c.what;
    }
}

} // namespace
} // namespace qltest
