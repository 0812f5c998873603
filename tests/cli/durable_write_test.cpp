// A run that writes ends by pushing what it wrote to the medium (fsync, or
// FlushFileBuffers on Windows), after its last write and before it reports
// success; a flush that fails is a write error naming the last block written.

#include "cli/run.hpp"
#include "cli/run_on_drive.hpp"
#include "disk/format_volume.hpp"
#include "disk/volume.hpp"
#include "drive/memory_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {
namespace {

// Lends a memory drive to a run and notes its writes ('w') and flushes ('f') in
// order; the flush answers `flush_status`.
class recording_drive final : public drive {
public:
    recording_drive(memory_drive& d, std::uint8_t flush_status) : d_(d), flush_status_(flush_status) {}
    std::uint8_t reset() override { return d_.reset(); }
    std::uint8_t read_sector(physical_address w, std::span<std::uint8_t, sector_bytes> into) override
    {
        return d_.read_sector(w, into);
    }
    std::uint8_t write_sector(physical_address w, std::span<const std::uint8_t, sector_bytes> from) override
    {
        log_ += 'w';
        return d_.write_sector(w, from);
    }
    std::uint8_t flush() override
    {
        log_ += 'f';
        return flush_status_ == status_ok ? d_.flush() : flush_status_;
    }
    const std::string& log() const { return log_; }

private:
    memory_drive& d_;
    std::uint8_t flush_status_;
    std::string log_;
};

// The host file that the import reads is named relative to the working directory.
class in_directory {
public:
    explicit in_directory(const std::filesystem::path& dir) : old_(std::filesystem::current_path())
    {
        std::filesystem::current_path(dir);
    }
    ~in_directory() { std::filesystem::current_path(old_); }
    in_directory(const in_directory&) = delete;
    in_directory& operator=(const in_directory&) = delete;

private:
    std::filesystem::path old_;
};

outcome run_format(drive& unit)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    try {
        volume vol(unit, 0, con);
        build_empty_volume(vol, double_density_layout(80), "FLUSHED", 0x1234);
        write_empty_volume(vol);
    } catch (const run_ended& end) {
        return {out.str(), err.str(), end.code};
    }
    return {out.str(), err.str(), 0};
}

struct durable_case {
    const char* what;
    std::function<outcome(drive&)> run;
    std::string out;          // what the run prints before its flush
    std::string failed_flush; // its message when the flush fails
};

TEST(DurableWrite, EveryWritingRunFlushesLastAndAFailedFlushIsAWriteError)
{
    qltest::ql_image disk;
    disk.add_file("old", qltest::to_bytes("an old file\n"));
    const qltest::temp_dir dir;
    qltest::write_file(dir / "host", std::string_view("a host file\n"));
    const in_directory here(dir.path());

    // The volume's map and directory are written last: block 0, then the
    // directory's block 1. The formatter's last block is 479.
    const std::vector<durable_case> cases = {
        {"removal",
         [](drive& d) {
             return run_on_drive({"a:", "-r1"}, d);
         },
         "\n fff3\n", "Disk write error in block 1\n"},
        {"import",
         [](drive& d) {
             return run_on_drive({"a:", "-w", "host"}, d);
         },
         "", "Disk write error in block 1\n"},
        {"format", run_format, "", "Disk write error in block 479\n"},
    };
    for (const durable_case& c : cases) {
        for (const std::uint8_t flush_status : {status_ok, status_failure}) {
            memory_drive image(disk.bytes());
            recording_drive unit(image, flush_status);
            const outcome o = c.run(unit);
            const bool fails = flush_status != status_ok;
            EXPECT_EQ(o.out, c.out) << c.what;
            EXPECT_EQ(o.err, fails ? c.failed_flush : "") << c.what;
            EXPECT_EQ(o.code, fails ? 1 : 0) << c.what;
            // Writes, then exactly one flush at the end.
            const std::string& log = unit.log();
            EXPECT_GT(log.size(), 1u) << c.what;
            EXPECT_EQ(log.find('f'), log.size() - 1) << c.what << ": " << log;
        }
    }
    // A run that only reads has nothing to flush.
    memory_drive image(disk.bytes());
    recording_drive unit(image, status_failure);
    const outcome o = run_on_drive({"a:", "-d", "old"}, unit);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(unit.log(), "");
}

} // namespace
} // namespace dskport
