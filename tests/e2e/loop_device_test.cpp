// A real block device: a copy of the disk written by a QL is attached to a loop
// device, and the real binary lists, extracts, imports and removes through
// /dev/loopN. Every run must print what the same run prints on a plain copy of
// the image, and after detaching, the image behind the device must hold the same
// bytes as the plain copy. Without root or losetup the test says so and skips.

#include "e2e/process.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "fixtures/xorshift.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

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
    // Empty device() when the attachment failed; reason() then says why.
    loop_device(std::string losetup_path, const fs::path& image) : losetup_(std::move(losetup_path))
    {
        // Another program may take the free device between the search and the
        // attachment: try again a few times.
        for (int attempt = 0; attempt < 5 && device_.empty(); ++attempt) {
            const run_result r = losetup(losetup_, {"-f", "--show", image.string()});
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

TEST(LoopDevice, ListsExtractsImportsAndRemovesAsOnAnImageFile)
{
    if (testing_windows_binary()) GTEST_SKIP() << "a Linux loop device is not a drive to a Windows program";
    if (::geteuid() != 0) GTEST_SKIP() << "attaching a loop device needs root; this test runs as uid " << ::geteuid();
    const std::optional<std::string> losetup_path = find_losetup();
    if (!losetup_path) GTEST_SKIP() << "losetup is not installed (util-linux)";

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

} // namespace
} // namespace qltest
