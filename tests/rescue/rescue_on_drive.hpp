#pragma once
// A rescue of a disk held in memory: the failing source is a memory drive
// (bad, weak and vanishing sectors as its faults ask), the image another (with
// faults of its own), the mapfile a string, the clock a counter that the reads
// move on (a read takes `per_read`, and nothing else takes any time). Every read of the source is recorded, and every
// save of the mapfile is checked against the image written so far: a sector that a saved mapfile calls read must be in
// the image, flushed, with the source's bytes. A run may be killed just after a read, before the rescue sees what it
// gave: the mapfile is then the one saved last, as a kill or a power cut leaves it.

#include "cli/exit_codes.hpp"
#include "cli/run_on_drive.hpp"
#include "cli/runner.hpp"
#include "drive/lent_drive.hpp"
#include "drive/memory_drive.hpp"
#include "fileops/mapfile.hpp"
#include "floppy/layouts.hpp"
#include "rescue/rescue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dskport {

// One read command that the rescue gave the source.
struct read_call {
    std::size_t first; // sector index in the image
    int count;
    std::uint8_t status;
    bool operator==(const read_call&) const = default;
};

class recording_source final : public lent_drive {
public:
    recording_source(drive& lent, std::function<void()> on_read) : lent_drive(lent), on_read_(std::move(on_read)) {}
    std::uint8_t read_run(sector_index first, std::uint32_t count, std::span<std::uint8_t> into) override
    {
        const std::uint8_t status = lent_.read_run(first, count, into);
        calls.push_back({first, static_cast<int>(count), status});
        on_read_();
        if (kill_after && calls.size() == *kill_after) throw drive_stopped{};
        return status;
    }
    std::vector<read_call> calls;
    std::optional<std::size_t> kill_after;

private:
    std::function<void()> on_read_;
};

class memory_mapfile final : public mapfile_store {
public:
    std::optional<std::string> load() override { return text; }
    void save(std::string_view t, durability) override
    {
        text = std::string(t);
        ++saves;
        if (on_save) on_save(*text);
    }
    std::optional<std::string> text;
    int saves = 0;
    std::function<void(const std::string&)> on_save;
};

inline rescue_options with_retries(unsigned retries, bool all = false)
{
    rescue_options opts;
    opts.retries = retries;
    opts.all = all;
    return opts;
}

// The source, the image and the mapfile of one disk, kept across runs so that
// a second run goes on from the first, on the same failing disk.
class rescue_bench {
public:
    explicit rescue_bench(std::vector<std::uint8_t> disk, memory_faults faults = {}, memory_faults image_faults = {})
        : geometry_(geometry_for_size(disk.size()).value()), original_(disk),
          source_(std::move(disk), layout_of_tracks(geometry_), std::move(faults)),
          image_(std::vector<std::uint8_t>(original_.size(), 0), layout_of_tracks(geometry_), std::move(image_faults))
    {
        map.on_save = [this](const std::string& text) { check_saved(text); };
    }

    // A run of dskport-rescue with these options (SOURCE, IMAGE and MAPFILE
    // named as below), stopped after `stop_after` reads when given (Ctrl-C),
    // or killed just after read number `kill_after` (outcome.stopped).
    outcome run(rescue_options opts = {}, std::optional<std::size_t> stop_after = std::nullopt,
                std::optional<std::size_t> kill_after = std::nullopt)
    {
        opts.source = "floppy";
        opts.image = "disk.img";
        opts.mapfile = "disk.map";
        recording_source source(source_, [this] { clock_ += per_read; });
        source.kill_after = kill_after;
        std::ostringstream out;
        std::ostringstream err;
        const console con{.out = out, .err = err, .err_is_terminal = shown == work_shown::status};
        const std::size_t before = calls.size();
        rescue_target target{.source = source,
                             .image = image_,
                             .geometry = geometry_,
                             .image_bytes_before = image_bytes_before,
                             .map = map,
                             .stop_asked = [&] { return stop_after && source.calls.size() >= *stop_after; },
                             .now = [&] { return std::chrono::steady_clock::time_point{} + clock_; },
                             .time_of_day = {},
                             .shown = shown};
        outcome o{{}, {}, -1, true};
        try {
            const int code = run_guarded(con, rescue_exit_code, [&] { return rescue_disk(opts, target, con); });
            o = {out.str(), err.str(), code};
        } catch (const drive_stopped&) {}
        calls.insert(calls.end(), source.calls.begin(), source.calls.end());
        last_run_reads = calls.size() - before;
        image_bytes_before = original_.size();
        return o;
    }

    // How often the source gave sector s back, over every run.
    std::size_t times_read(std::size_t s) const
    {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [&](const read_call& c) {
            return c.status == status_ok && s >= c.first && s < c.first + static_cast<std::size_t>(c.count);
        }));
    }

    const image_geometry& geometry() const { return geometry_; }
    const std::vector<std::uint8_t>& original() const { return original_; }
    memory_drive& source() { return source_; }
    memory_drive& image() { return image_; }

    // What the last saved mapfile says of each sector.
    std::vector<block_status> statuses() const
    {
        const mapfile_reading read = read_mapfile(map.text.value_or(""));
        EXPECT_TRUE(read.map) << read.problem;
        return read.map ? sector_statuses(*read.map, geometry_.sectors()) : std::vector<block_status>{};
    }

    // The source's sector s, as it is on the disk.
    std::span<const std::uint8_t> sector_of_source(std::size_t s) const
    {
        return std::span(original_).subspan(s * sector_bytes, sector_bytes);
    }
    std::span<const std::uint8_t> sector_of_image(std::size_t s) const
    {
        return std::span(image_.image()).subspan(s * sector_bytes, sector_bytes);
    }

    memory_mapfile map;
    std::vector<read_call> calls; // every read of every run
    std::size_t last_run_reads = 0;
    std::uint64_t image_bytes_before = 0;
    // How far the clock moves on with each read.
    std::chrono::milliseconds per_read{1};
    // What standard error is: a terminal shows the status, a file the lines
    // of the passes.
    work_shown shown = work_shown::counts_only;

private:
    void check_saved(const std::string& text)
    {
        const mapfile_reading read = read_mapfile(text);
        ASSERT_TRUE(read.map) << read.problem << "\n" << text;
        const std::vector<block_status> s = sector_statuses(*read.map, geometry_.sectors());
        EXPECT_GE(image_.flushes(), static_cast<std::uint64_t>(map.saves)) << "a save without the image flushed first";
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (s[i] != block_status::finished) continue;
            ASSERT_TRUE(std::ranges::equal(sector_of_image(i), sector_of_source(i)))
                << "saved mapfile calls sector " << i << " read before the image holds it";
        }
    }

    image_geometry geometry_;
    std::vector<std::uint8_t> original_;
    memory_drive source_;
    memory_drive image_;
    std::chrono::milliseconds clock_{0};
};

} // namespace dskport
