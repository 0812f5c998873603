// A run that writes pushes what it wrote to the medium (fsync, or
// FlushFileBuffers on Windows): an import after its data blocks and before the
// map or directory names them, and every writing run again at its end. A flush
// that fails is a write error naming the first data block, or the last block
// written.

#include "cli/exit_codes.hpp"
#include "cli/run.hpp"
#include "cli/run_on_drive.hpp"
#include "cli/runner.hpp"
#include "drive/memory_drive.hpp"
#include "drive/sector_watching_drive.hpp"
#include "fixtures/ql_image.hpp"
#include "fixtures/test_files.hpp"
#include "floppy/format_volume.hpp"
#include "floppy/memory_floppy.hpp"
#include "floppy/volume.hpp"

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
class recording_drive final : public sector_watching_drive {
public:
    recording_drive(memory_drive& d, std::uint8_t flush_status) : sector_watching_drive(d), flush_status_(flush_status)
    {}
    std::uint8_t write_sector(sector_index w, std::span<const std::uint8_t, sector_bytes> from) override
    {
        log_ += 'w';
        return lent_.write_sector(w, from);
    }
    std::uint8_t flush() override
    {
        log_ += 'f';
        return flush_status_ == status_ok ? lent_.flush() : flush_status_;
    }
    const std::string& log() const { return log_; }

private:
    std::uint8_t flush_status_;
    std::string log_;
};

outcome run_format(drive& unit)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    const int code = run_guarded(con, format_exit_code, [&] {
        volume vol(unit, 0, con);
        build_empty_volume(vol, *find_layout(double_density_id, 80), "FLUSHED", 0x1234);
        write_empty_volume(vol);
        return format_done;
    });
    return {out.str(), err.str(), code};
}

struct durable_case {
    const char* what;
    std::function<outcome(drive&)> run;
    std::string out;          // what the run prints when it succeeds
    std::string failed_flush; // its message when the flush fails
    std::string log;          // its writes ('w') and flushes ('f'), in order
};

TEST(DurableWrite, DataIsFlushedBeforeTheMapAndDirectoryAndAgainAtTheEnd)
{
    qltest::ql_image disk;
    disk.add_file("old", qltest::to_bytes("an old file\n"));
    const qltest::temp_dir dir;
    qltest::write_file(dir / "host", std::string_view("a host file\n"));
    const qltest::in_directory here(dir.path());

    // An import writes its data block (block 3) and its entry past the
    // directory's end (block 1), flushes, writes the header's sector (the map
    // entry and the new end), and flushes. A removal clears the entry (block 1),
    // flushes, frees the block in the header's sector, and flushes. The
    // formatter's last block is 479.
    const std::vector<durable_case> cases = {
        {"removal",
         [](drive& d) {
             return run_on_drive({"a:", "-r1"}, d);
         },
         "\n fff3\n", "Disk write error in block 1\n", "wfwf"},
        {"import",
         [](drive& d) {
             return run_on_drive({"a:", "-w", "host"}, d);
         },
         "", "Disk write error in block 3\n", "wwwwfwf"},
        {"format", run_format, "", "Disk write error in block 479\n", std::string(1440, 'w') + "f"},
    };
    for (const durable_case& c : cases) {
        for (const std::uint8_t flush_status : {status_ok, status_failure}) {
            memory_drive image = memory_floppy(disk.bytes());
            recording_drive unit(image, flush_status);
            const outcome o = c.run(unit);
            const bool fails = flush_status != status_ok;
            EXPECT_EQ(o.out, fails ? "" : c.out) << c.what;
            EXPECT_EQ(o.err, fails ? c.failed_flush : "") << c.what;
            EXPECT_EQ(o.code, fails ? 1 : 0) << c.what;
            // A failed first flush stops the run before the map or directory
            // names anything that it wrote.
            const std::string expected_log = fails ? c.log.substr(0, c.log.find('f') + 1) : c.log;
            EXPECT_EQ(unit.log(), expected_log) << c.what;
            if (fails && std::string(c.what) == "import") {
                // Only the data block changed: the disk lists what it listed before.
                const qltest::ql_image after = qltest::ql_image::from_bytes(image.image());
                EXPECT_EQ(after.header_bytes(0, 1536), disk.header_bytes(0, 1536));
                EXPECT_EQ(after.directory(), disk.directory());
            }
        }
    }
    // A run that only reads has nothing to flush.
    memory_drive image = memory_floppy(disk.bytes());
    recording_drive unit(image, status_failure);
    const outcome o = run_on_drive({"a:", "-d", "old"}, unit);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(unit.log(), "");
}

} // namespace
} // namespace dskport
