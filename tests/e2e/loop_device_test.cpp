// A real block device: a copy of the disk written by a QL is attached to a loop
// device, and the real binary lists, extracts, imports and removes through
// /dev/loopN. Every run must print what the same run prints on a plain copy of
// the image, and after detaching, the image behind the device must hold the same
// bytes as the plain copy. A device is read past its page cache: what the cache
// still holds of a changed medium is not used, one unreadable sector (a FUSE
// file behind the device) fails alone, and a device of larger sectors, which
// allows no such reads, is used through the cache. Without root or losetup (or
// /dev/fuse, for the unreadable sector) a test says so and skips.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace qltest {
namespace {

namespace fs = std::filesystem;
using bytes = std::vector<std::uint8_t>;

std::optional<std::string> find_losetup()
{
    for (const char* path : {"/usr/sbin/losetup", "/sbin/losetup", "/usr/bin/losetup", "/bin/losetup"})
        if (::access(path, X_OK) == 0) return path;
    return std::nullopt;
}

run_result losetup(const std::string& program, std::vector<std::string> args)
{
    args.insert(args.begin(), program);
    return run_process(args, child_environment({}));
}

// A loop device attached to an image file, detached when it goes away.
class loop_device {
public:
    // Empty device() when the attachment failed; reason() then says why. The
    // device has logical sectors of `sector_size` bytes.
    loop_device(std::string losetup_path, const fs::path& image, int sector_size = 512)
        : losetup_(std::move(losetup_path))
    {
        std::vector<std::string> args{"-f", "--show", image.string()};
        if (sector_size != 512) args.insert(args.begin(), {"-b", std::to_string(sector_size)});
        // Another program may take the free device between the search and the
        // attachment: try again a few times.
        for (int attempt = 0; attempt < 5 && device_.empty(); ++attempt) {
            const run_result r = losetup(losetup_, args);
            if (r.code == 0 && r.out.size() > 1 && r.out.back() == '\n') {
                device_ = r.out.substr(0, r.out.size() - 1);
            } else {
                reason_ = "losetup -f --show failed with code " + std::to_string(r.code) + ": " + r.err;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
    }
    ~loop_device() { detach(); }
    loop_device(const loop_device&) = delete;
    loop_device& operator=(const loop_device&) = delete;

    const std::string& device() const { return device_; }
    const std::string& reason() const { return reason_; }

    // True when the device was detached (or never attached).
    bool detach()
    {
        if (device_.empty()) return true;
        const run_result r = losetup(losetup_, {"-d", device_});
        if (r.code != 0) return false;
        device_.clear();
        return true;
    }

private:
    std::string losetup_;
    std::string device_;
    std::string reason_;
};

std::string text(const bytes& b) { return {b.begin(), b.end()}; }

// One image file, disk.img, in a file system of its own that this process
// serves through /dev/fuse, every transfer passed on as it was asked for
// (FOPEN_DIRECT_IO): a read that touches the sector at `bad_sector` (from 0)
// fails with EIO, as a medium's unreadable sector does. A loop device over
// that file then has exactly one unreadable sector.
class fuse_image {
public:
    fuse_image(const fs::path& mountpoint, bytes image, std::uint64_t bad_sector)
        : mountpoint_(mountpoint), image_(std::move(image)), bad_sector_(bad_sector)
    {
        fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) {
            reason_ = std::string("cannot open /dev/fuse: ") + std::strerror(errno);
            return;
        }
        const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("dskport-test", mountpoint.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            reason_ = std::string("cannot mount a FUSE file system: ") + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
            return;
        }
        server_ = std::thread([this] { serve(); });
    }
    ~fuse_image()
    {
        if (fd_ < 0) return;
        ::umount2(mountpoint_.c_str(), MNT_DETACH);
        stop_ = true;
        server_.join();
        ::close(fd_);
    }
    fuse_image(const fuse_image&) = delete;
    fuse_image& operator=(const fuse_image&) = delete;

    bool mounted() const { return fd_ >= 0; }
    const std::string& reason() const { return reason_; }
    fs::path file() const { return mountpoint_ / "disk.img"; }

private:
    static constexpr std::uint64_t root = FUSE_ROOT_ID;
    static constexpr std::uint64_t image_node = 2;

    void serve()
    {
        std::vector<char> request(1 << 20 | 4096);
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t got = ::read(fd_, request.data(), request.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            if (got < static_cast<ssize_t>(sizeof(fuse_in_header))) return; // unmounted
            fuse_in_header in{};
            std::memcpy(&in, request.data(), sizeof in);
            answer(in, request.data() + sizeof in, static_cast<std::size_t>(got) - sizeof in);
        }
    }

    template <typename T>
    static T argument(const char* body)
    {
        T value{};
        std::memcpy(&value, body, sizeof value);
        return value;
    }

    void reply(const fuse_in_header& in, int error, const void* body = nullptr, std::size_t size = 0)
    {
        fuse_out_header out{};
        out.len = static_cast<std::uint32_t>(sizeof out + size);
        out.error = -error;
        out.unique = in.unique;
        iovec parts[2] = {{&out, sizeof out}, {const_cast<void*>(body), size}};
        [[maybe_unused]] const ssize_t sent = ::writev(fd_, parts, size != 0 ? 2 : 1);
    }

    template <typename T>
    void reply_with(const fuse_in_header& in, const T& body)
    {
        reply(in, 0, &body, sizeof body);
    }

    fuse_attr attributes(std::uint64_t node) const
    {
        fuse_attr a{};
        a.ino = node;
        a.mode = node == root ? S_IFDIR | 0755 : S_IFREG | 0644;
        a.nlink = node == root ? 2 : 1;
        a.size = node == root ? 0 : image_.size();
        a.blocks = (a.size + 511) / 512;
        a.blksize = 512;
        return a;
    }

    void answer(const fuse_in_header& in, const char* body, std::size_t body_size)
    {
        switch (in.opcode) {
        case FUSE_INIT: {
            const auto init = argument<fuse_init_in>(body);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = FUSE_KERNEL_MINOR_VERSION;
            out.max_readahead = init.max_readahead;
            out.max_write = 1 << 20;
            return reply_with(in, out);
        }
        case FUSE_LOOKUP:
            if (in.nodeid != root || std::string_view(body, std::strlen(body)) != "disk.img") return reply(in, ENOENT);
            {
                fuse_entry_out out{};
                out.nodeid = image_node;
                out.attr = attributes(image_node);
                return reply_with(in, out);
            }
        case FUSE_GETATTR:
        case FUSE_SETATTR: {
            fuse_attr_out out{};
            out.attr = attributes(in.nodeid);
            return reply_with(in, out);
        }
        case FUSE_OPEN: {
            fuse_open_out out{};
            out.fh = 1;
            out.open_flags = FOPEN_DIRECT_IO;
            return reply_with(in, out);
        }
        case FUSE_READ: {
            const auto read = argument<fuse_read_in>(body);
            const std::uint64_t end = std::min<std::uint64_t>(read.offset + read.size, image_.size());
            if (read.offset >= end) return reply(in, 0);
            if (read.offset < (bad_sector_ + 1) * sector_size && end > bad_sector_ * sector_size) return reply(in, EIO);
            return reply(in, 0, image_.data() + read.offset, end - read.offset);
        }
        case FUSE_WRITE: {
            const auto write = argument<fuse_write_in>(body);
            if (sizeof write + write.size > body_size || write.offset + write.size > image_.size())
                return reply(in, EIO);
            std::memcpy(image_.data() + write.offset, body + sizeof write, write.size);
            fuse_write_out out{};
            out.size = write.size;
            return reply_with(in, out);
        }
        case FUSE_FLUSH:
        case FUSE_RELEASE:
        case FUSE_FSYNC: return reply(in, 0);
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT: return; // answered by nothing
        default: return reply(in, ENOSYS);
        }
    }

    fs::path mountpoint_;
    bytes image_;
    std::uint64_t bad_sector_;
    int fd_ = -1;
    std::string reason_;
    std::atomic<bool> stop_ = false;
    std::thread server_;
};

// Why a loop device test cannot run here, or nothing when it can.
std::optional<std::string> why_no_loop_device()
{
    if (testing_windows_binary()) return "a Linux loop device is not a drive to a Windows program";
    if (::geteuid() != 0)
        return "attaching a loop device needs root; this test runs as uid " + std::to_string(::geteuid());
    if (!find_losetup()) return "losetup is not installed (util-linux)";
    return std::nullopt;
}

// Every byte of a device, read through its page cache. The cache lasts while
// the stream stays open: the device's last close empties it.
bytes read_through_cache(std::ifstream& in)
{
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Writes the whole image into an existing file in place: a loop device keeps
// the size its file had when it was attached.
void overwrite(const fs::path& file, const bytes& image)
{
    std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    ASSERT_TRUE(out) << "cannot rewrite " << file;
}

TEST(LoopDevice, ListsExtractsImportsAndRemovesAsOnAnImageFile)
{
    if (const auto why = why_no_loop_device()) GTEST_SKIP() << *why;
    const std::optional<std::string> losetup_path = find_losetup();

    const temp_dir dir;
    const fs::path sample = fixtures_dir() / "qlos" / "sample.img";
    const fs::path behind_device = dir / "device.img";
    const fs::path plain = dir / "plain.img";
    fs::copy_file(sample, behind_device);
    fs::copy_file(sample, plain);
    const bytes host_data = xorshift_bytes(qlos_seed, 5000);
    write_file(dir / "host.bin", host_data);

    loop_device loop(*losetup_path, behind_device);
    if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached: " << loop.reason();

    const ql_image original = ql_image::load(sample);
    struct step {
        std::vector<std::string> args;
        std::string out; // expected standard output, when the step fixes it
        bool check_out;
    };
    const std::vector<step> steps = {
        {{"a:", "-d"}, "", false},
        {{"a:", "-n11"}, text(original.file_data(11)), true},
        {{"a:", "-w", "host.bin"}, "", false},
        {{"a:", "host.bin"}, text(host_data), true},
        {{"a:", "-r10"}, "", false},
        {{"a:", "-d", "-m"}, "", false},
    };
    for (const step& s : steps) {
        std::string line;
        for (const std::string& a : s.args) line += " " + a;
        SCOPED_TRACE("dskport" + line);
        const run_result on_device = run_dskport_in(dir.path(), s.args, {{"DSKPORT_A", loop.device()}});
        const run_result on_file = run_dskport_in(dir.path(), s.args, {{"DSKPORT_A", plain.string()}});
        EXPECT_EQ(on_device.out, on_file.out);
        EXPECT_EQ(on_device.err, on_file.err);
        EXPECT_EQ(on_device.code, on_file.code);
        if (s.check_out) {
            EXPECT_EQ(on_device.out, s.out);
        }
    }

    ASSERT_TRUE(loop.detach()) << "losetup -d " << loop.device() << " failed";
    const bytes device_image = read_binary(behind_device);
    const bytes plain_image = read_binary(plain);
    EXPECT_TRUE(device_image == plain_image) << "the image behind the loop device differs from the plain copy";
    EXPECT_FALSE(device_image == read_binary(sample)) << "the import and the removal changed nothing";
}

// The device's page cache is filled with the disk as it was, then the file
// behind the device changes underneath it: a run that read through the cache
// would extract the old bytes; one that reads past it gets what the medium holds.
TEST(LoopDevice, ReadsGoPastThePageCache)
{
    if (const auto why = why_no_loop_device()) GTEST_SKIP() << *why;
    const temp_dir dir;
    const fs::path sample = fixtures_dir() / "qlos" / "sample.img";
    const fs::path behind_device = dir / "device.img";
    fs::copy_file(sample, behind_device);
    loop_device loop(*find_losetup(), behind_device);
    if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached: " << loop.reason();

    ql_image changed = ql_image::load(sample);
    const bytes before = changed.file_data(11);
    std::ifstream cached(loop.device(), std::ios::binary);
    ASSERT_TRUE(read_through_cache(cached) == changed.bytes());
    for (const int block : changed.blocks_of(11)) {
        bytes data = changed.read_block(block);
        for (std::uint8_t& b : data) b = static_cast<std::uint8_t>(~b);
        changed.write_block(block, data);
    }
    const bytes after = changed.file_data(11);
    ASSERT_FALSE(after == before);
    // The whole file's blocks changed, its header with them: the listing reads
    // the directory, which stays as it was.
    overwrite(behind_device, changed.bytes());

    const run_result r = run_dskport({"a:", "-n11"}, {{"DSKPORT_A", loop.device()}});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.code, 0);
    EXPECT_TRUE(r.out == text(after)) << (r.out == text(before) ? "the old bytes, from the page cache" : "other bytes");
}

// A device whose own sectors are larger than a disk's cannot move one sector
// past the page cache: the drive goes through the cache there, and the run reads
// and writes as on any other device.
TEST(LoopDevice, ADeviceOfLargerSectorsGoesThroughTheCache)
{
    if (const auto why = why_no_loop_device()) GTEST_SKIP() << *why;
    const temp_dir dir;
    const fs::path sample = fixtures_dir() / "qlos" / "sample.img";
    const fs::path behind_device = dir / "device.img";
    fs::copy_file(sample, behind_device);
    const bytes host_data = xorshift_bytes(qlos_seed, 5000);
    write_file(dir / "host.bin", host_data);
    loop_device loop(*find_losetup(), behind_device, 4096);
    if (loop.device().empty())
        GTEST_SKIP() << "no loop device of 4096-byte sectors could be attached: " << loop.reason();

    const ql_image original = ql_image::load(sample);
    struct step {
        std::vector<std::string> args;
        std::string out;
    };
    for (const step& s : std::vector<step>{
             {{"a:", "-n11"}, text(original.file_data(11))},
             {{"a:", "-w", "host.bin"}, ""},
             {{"a:", "host.bin"}, text(host_data)},
         }) {
        const run_result r = run_dskport_in(dir.path(), s.args, {{"DSKPORT_A", loop.device()}});
        EXPECT_TRUE(r.out == s.out) << s.args[1];
        EXPECT_EQ(r.err, "") << s.args[1];
        EXPECT_EQ(r.code, 0) << s.args[1];
    }
}

// One sector of the medium cannot be read. Through the page cache it would take
// the other sectors of its page (4096 bytes, read together) with it; past the
// cache only the file that owns it fails, with the block transfer's message,
// and the files whose sectors share its page extract whole.
TEST(LoopDevice, OneBadSectorFailsAlone)
{
    if (const auto why = why_no_loop_device()) GTEST_SKIP() << *why;
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse: the unreadable sector comes from a FUSE file behind the loop device";

    ql_image disk;
    std::vector<bytes> data;
    for (int f = 1; f <= 40; ++f) {
        data.push_back(xorshift_bytes(qlos_seed + static_cast<std::uint32_t>(f), 1000)); // one block each
        ASSERT_EQ(disk.add_file("f" + std::to_string(f), data.back()), f);
    }
    const geometry& g = disk.geom();
    constexpr std::size_t sectors_per_page = 4096 / sector_size;
    const auto page_of = [&](int block, int k) {
        return linear_sector(g, logical_to_physical(g, block * g.sectors_per_block + k)) / sectors_per_page;
    };
    const auto shares_page = [&](int block, std::size_t page) {
        for (int k = 0; k < g.sectors_per_block; ++k)
            if (page_of(block, k) == page) return true;
        return false;
    };
    constexpr int bad_file = 20;
    const int bad_block = disk.blocks_of(bad_file).at(0);
    const std::size_t bad_sector = linear_sector(g, logical_to_physical(g, bad_block * g.sectors_per_block + 1));
    const std::size_t bad_page = bad_sector / sectors_per_page;
    ASSERT_FALSE(shares_page(0, bad_page) || shares_page(1, bad_page)) << "the map or the directory";
    std::vector<int> neighbours;
    for (int f = 1; f <= 40; ++f)
        if (f != bad_file && shares_page(disk.blocks_of(f).at(0), bad_page)) neighbours.push_back(f);
    ASSERT_FALSE(neighbours.empty());

    const temp_dir dir;
    fs::create_directory(dir / "medium");
    fuse_image medium(dir / "medium", disk.bytes(), bad_sector);
    if (!medium.mounted()) GTEST_SKIP() << medium.reason();
    loop_device loop(*find_losetup(), medium.file());
    if (loop.device().empty()) GTEST_SKIP() << "no loop device could be attached: " << loop.reason();
    const std::map<std::string, std::string> env{{"DSKPORT_A", loop.device()}};

    for (const int f : neighbours) {
        const run_result r = run_dskport({"a:", "-n" + std::to_string(f)}, env);
        EXPECT_TRUE(r.out == text(data[static_cast<std::size_t>(f - 1)])) << "file " << f;
        EXPECT_EQ(r.err, "") << "file " << f;
        EXPECT_EQ(r.code, 0) << "file " << f;
    }
    const run_result r = run_dskport({"a:", "-n" + std::to_string(bad_file)}, env);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Disk read error in block " + std::to_string(bad_block) + "\n");
    EXPECT_EQ(r.code, 1);
}

} // namespace
} // namespace qltest
