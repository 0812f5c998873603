#pragma once
// dskport-rescue: a failing QL floppy copied to an image file in the order
// that saves the most (the header and the map, the directories, then the
// files one by one, free space last and only when asked), a track at a time
// and then the sectors of a track that failed one by one, with a mapfile in
// GNU ddrescue's format that lets a stopped rescue go on; at the end, what was
// lost, file by file.

#include "console/console.hpp"
#include "drive/drive.hpp"
#include "fileops/mapfile.hpp"
#include "rescue/status.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace dskport {

// The most that -r takes.
inline constexpr unsigned most_retries = 255;

struct rescue_options {
    unsigned retries = 3; // more reads alone of a bad sector, after its first
    bool all = false;     // the sectors that hold nothing too
    // As named on the command line: in messages and in the mapfile's heading.
    std::string source;
    std::string image;
    std::string mapfile;
    // --picture: the SVG file that the picture of the disk is drawn into at
    // the end (fileops/damage_picture.hpp); none when empty.
    std::string picture;
};

// Where a rescue keeps its mapfile.
class mapfile_store {
public:
    mapfile_store() = default;
    virtual ~mapfile_store() = default;
    mapfile_store(const mapfile_store&) = delete;
    mapfile_store& operator=(const mapfile_store&) = delete;

    // The text it holds, or nothing when there is no mapfile yet. Fails
    // (failure_kind::host_path_unusable) when it cannot be read.
    virtual std::optional<std::string> load() = 0;
    // How sure a save must be to outlast the host: `flushed`, on the medium,
    // under its name, when save returns, or `as_it_was`, for the first
    // mapfile of a rescue that had none (or an empty one), which says no more
    // than none at all: a crash may lose it, or leave it empty, without harm.
    enum class durability { flushed, as_it_was };
    // Replaces the mapfile with `text`, whole: a stop in the middle leaves the
    // old one or the new one. Fails as load does.
    virtual void save(std::string_view text, durability how) = 0;
};

// What a rescue works on, given by its caller.
struct rescue_target {
    drive& source;           // the failing disk
    drive& image;            // the image file being written, of the source's size
    image_geometry geometry; // of both, from the source's size
    // How many bytes the image held before this run (0 for one made now): a
    // mapfile that names a read sector past them belongs to another image.
    std::uint64_t image_bytes_before = 0;
    mapfile_store& map;
    // Asked after every read of the source: true to stop (Ctrl-C).
    std::function<bool()> stop_asked;
    // The clock that paces the saves and the status, and the time of day for
    // the mapfile's heading.
    std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
    std::function<std::string()> time_of_day;
    // What the rescue shows of its work as it goes, on standard error: the
    // status needs a console whose standard error is a terminal.
    work_shown shown = work_shown::counts_only;
};

// The status on a terminal is drawn again at most this often.
inline constexpr std::chrono::milliseconds status_interval{250};

// At least this often the image is flushed and the mapfile saved; besides,
// before and after each read of a single sector, and after each read that
// failed.
inline constexpr std::chrono::seconds save_interval{3};

// Exit codes: every sector it set out to read was read; some could not be
// (or the run was stopped before); the source, the image or the mapfile could
// not be used (a failure: rescue_exit_code); the command line.
inline constexpr int rescue_done = 0;
inline constexpr int rescue_incomplete = 1;
inline constexpr int rescue_unusable = 8;
inline constexpr int rescue_usage = 16;

// The mapfile that a rescue with these options goes on from, loaded from
// `map` and judged against a source laid out as `geometry` and an image that
// holds `image_bytes` (0 when there is none yet): a mapfile that belongs to
// no rescue of that disk into that image ends the run with a failure
// (host_path_unusable). rescue_disk reads it so; its caller reads it first
// too, before it opens the image, which may grow it, so that a mapfile of
// another disk leaves the image as it was.
disk_mapfile earlier_mapfile(const rescue_options& opts, mapfile_store& map, image_geometry geometry,
                             std::uint64_t image_bytes);

// The whole rescue: the damage report on standard output, the counts and the
// messages on standard error, and its work shown there as `target.shown`
// says. Returns rescue_done or rescue_incomplete; a source, image or mapfile
// that cannot be used ends it with a failure, after the mapfile is saved.
int rescue_disk(const rescue_options& opts, rescue_target& target, const console& con);

} // namespace dskport
