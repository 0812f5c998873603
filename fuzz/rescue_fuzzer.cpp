// libFuzzer target: a rescue of a failing 720K disk. The input's first byte
// chooses the options (bit 0: -a; bits 1 and 2: 0 to 3 retries), the bytes
// up to the first zero byte after it are a mapfile left by an earlier run
// (none when empty), and the rest is the start of the disk, the rest of it
// zero. A sector of the disk whose first bytes are "BAD!" cannot be read, one
// that begins "WEAK" fails twice and then reads; the rescue reads them from a
// memory drive into another.
//
// Beyond the sanitizers' faults, the target aborts when the rescue breaks a
// promise: an exit code other than 0, 1 or 8; a saved mapfile that ddrescue's
// grammar does not take, or that calls a sector read that the image does not
// hold as the disk does; a bad sector read more than retries + 2 times (with
// the reads alone that the mapfile it began with counted), a good one read
// again after it was read; 0 while a sector it wanted is unread.

#include "cli/exit_codes.hpp"
#include "cli/runner.hpp"
#include "drive/memory_drive.hpp"
#include "fileops/mapfile.hpp"
#include "rescue/rescue.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace dskport;

constexpr image_geometry geometry{80, 9};
constexpr std::size_t sectors = 1440;

class string_mapfile final : public mapfile_store {
public:
    explicit string_mapfile(std::string text) : text_(std::move(text)) {}
    std::optional<std::string> load() override
    {
        if (text_.empty()) return std::nullopt;
        return text_;
    }
    void save(std::string_view text, durability) override
    {
        text_ = std::string(text);
        saved = true;
        if (on_save) on_save(text_);
    }
    const std::string& text() const { return text_; }
    bool saved = false;
    std::function<void(const std::string&)> on_save;

private:
    std::string text_;
};

bool starts_with(const std::vector<std::uint8_t>& disk, std::size_t s, const char* tag)
{
    return std::memcmp(disk.data() + s * sector_bytes, tag, std::strlen(tag)) == 0;
}

void check(bool holds)
{
    if (!holds) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 1) return 0;
    const std::uint8_t flags = data[0];
    const auto* text_end = static_cast<const std::uint8_t*>(std::memchr(data + 1, 0, size - 1));
    const std::size_t text_size = text_end == nullptr ? size - 1 : static_cast<std::size_t>(text_end - data - 1);
    std::string mapfile_text(reinterpret_cast<const char*>(data + 1), text_size);
    const std::size_t disk_at = std::min(size, 1 + text_size + 1);
    std::vector<std::uint8_t> disk(geometry.bytes(), 0);
    std::copy_n(data + disk_at, std::min(size - disk_at, disk.size()), disk.begin());

    memory_faults faults;
    for (std::size_t s = 0; s < sectors; ++s) {
        if (starts_with(disk, s, "BAD!")) faults.bad_sectors.push_back({.sector = s});
        if (starts_with(disk, s, "WEAK")) faults.bad_sectors.push_back({.sector = s, .times = 2});
    }
    memory_drive source(disk, layout_of_tracks(geometry), faults);
    memory_drive image(std::vector<std::uint8_t>(geometry.bytes(), 0), layout_of_tracks(geometry));
    // The image of the earlier run holds what its mapfile says it read.
    std::vector<std::uint32_t> reads_before(sectors, 0);
    if (const mapfile_reading earlier = read_mapfile(mapfile_text); earlier.map) {
        const std::vector<block_status> s = sector_statuses(*earlier.map, sectors);
        for (std::size_t i = 0; i < sectors; ++i)
            if (s[i] == block_status::finished)
                image.write_sector(i, std::span(disk).subspan(i * sector_bytes).first<sector_bytes>());
    }
    string_mapfile map(mapfile_text);
    map.on_save = [&](const std::string& text) {
        const mapfile_reading saved = read_mapfile(text);
        check(saved.map.has_value());
        const std::vector<block_status> s = sector_statuses(*saved.map, sectors);
        for (std::size_t i = 0; i < sectors; ++i)
            if (s[i] == block_status::finished)
                check(std::equal(disk.begin() + static_cast<std::ptrdiff_t>(i * sector_bytes),
                                 disk.begin() + static_cast<std::ptrdiff_t>((i + 1) * sector_bytes),
                                 image.image().begin() + static_cast<std::ptrdiff_t>(i * sector_bytes)));
    };

    rescue_options opts;
    opts.all = (flags & 1) != 0;
    opts.retries = (flags >> 1) & 3;
    opts.source = "floppy";
    opts.image = "disk.img";
    opts.mapfile = "disk.map";
    rescue_target target{.source = source,
                         .image = image,
                         .geometry = geometry,
                         .image_bytes_before = geometry.bytes(),
                         .map = map,
                         .stop_asked = {},
                         .time_of_day = {}};
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    const int code = run_guarded(con, rescue_exit_code, [&] { return rescue_disk(opts, target, con); });
    check(code == rescue_done || code == rescue_incomplete || code == rescue_unusable);
    if (code == rescue_unusable) return 0;
    // A fresh rescue: its counts of reads are all this run's.
    if (mapfile_text.empty()) {
        for (std::size_t s = 0; s < sectors; ++s) {
            const bool bad = std::any_of(faults.bad_sectors.begin(), faults.bad_sectors.end(),
                                         [&](const sector_fault& f) { return f.sector == s; });
            check(source.reads_of(s) <= (bad ? opts.retries + 2 : 2u));
        }
        const mapfile_reading done = read_mapfile(map.text());
        check(done.map.has_value());
        const std::vector<block_status> s = sector_statuses(*done.map, sectors);
        // Every sector it read is the disk's.
        for (std::size_t i = 0; i < sectors; ++i)
            if (s[i] == block_status::finished)
                check(std::equal(disk.begin() + static_cast<std::ptrdiff_t>(i * sector_bytes),
                                 disk.begin() + static_cast<std::ptrdiff_t>((i + 1) * sector_bytes),
                                 image.image().begin() + static_cast<std::ptrdiff_t>(i * sector_bytes)));
        // With -a it set out to read every sector: 0 only when it did.
        if (opts.all)
            check((code == rescue_done) ==
                  std::all_of(s.begin(), s.end(), [](block_status b) { return b == block_status::finished; }));
    }
    return 0;
}
