#pragma once
// The host's side of a drive: drive A is the image file or device named by
// DSKPORT_A, drive B by DSKPORT_B, and without them the host's own floppy drive.

#include "console/console.hpp"
#include "drive/drive.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dskport {

// What the caller makes of a backing: how it is laid out, or nothing, and then
// why it cannot be taken (a refusal). Nothing without a refusal is a backing
// that no medium has the size of: "N bytes is not a floppy disk size".
struct backing_verdict {
    std::optional<backing_layout> sectors;
    std::string refusal;
    // A container of records addressed by byte (a cartridge's .mdv), not of
    // sectors: the host layer gives a records_drive on it.
    bool records = false;
};

// How a backing of `bytes` bytes is laid out, asked once its size is known:
// the caller knows the media. `first` holds its first sector (less when the
// backing is shorter), read before any drive exists; it is empty for a
// device, which is asked first without that read, so that a floppy in a
// drive is read only as the run reads it, and again with it only when it has
// a size that takes no layout then. `device` tells which it is.
using backing_lookup =
    std::function<backing_verdict(std::uint64_t bytes, std::span<const std::uint8_t> first, bool device)>;

// The path of drive 0 (A) or 1 (B): the environment's choice, else the default
// device. On Windows it is the UTF-8 form of drive_wide_path, for messages.
std::string drive_path(std::uint16_t number);

#ifdef _WIN32
// The same path as the environment holds it, in UTF-16: a name outside the ANSI
// code page survives only in this form.
std::wstring drive_wide_path(std::uint16_t number);
std::string utf8_of(std::wstring_view wide);
#endif

// Opens the drive's backing, read-only unless `writable`, laid out as
// `backing_of` says. A backing that cannot be used gives a drive that acts as
// an empty one, after a line on standard error.
//
// The drive holds an advisory lock on its backing for the whole run, taken
// before anything is read: shared when the run only reads, so that readers do
// not wait for each other, exclusive when it writes. A backing that another
// program keeps locked for longer than lock_wait_limit ends the run with
// "Drive A: PATH is in use by another program" and exit code 1.
std::unique_ptr<drive> open_host_drive(std::uint16_t number, bool writable, const backing_lookup& backing_of,
                                       const console& con);

// The image file or device at `path`, opened, locked and addressed as
// open_host_drive does (read-only unless `writable`; a backing that can only be
// read gives a drive whose writes answer write-protected). A path that cannot
// be used gives no drive: `in_use` when another program kept it locked for
// longer than lock_wait_limit, else `problem` says why (the system's reason,
// the refusal of `backing_of`, or that no floppy has its size). `writable`
// then tells whether the drive writes: a backing that the host lets the
// program read but not write is opened read-only. A caller that must not wait
// (a second mount of one image should fail at once, not after the limit) asks
// with lock_wait::none.
// A sector that holds Greaseweazle's fill for one it could not read answers a
// read of it with a read error (unread_fill.hpp), whatever the program.
// A backing that `backing_of` takes for records gives a records_drive on it,
// opened and locked alike (container_backing.hpp).
struct host_path {
    std::unique_ptr<drive> unit;
    image_geometry geometry{0, 0}; // the unit's tracks ({0, 0} when its backing has none)
    std::string problem;
    bool in_use = false;
    bool writable = false;
};
enum class lock_wait { up_to_limit, none };
host_path open_host_path(const std::string& path, bool writable, const backing_lookup& backing_of,
                         lock_wait wait = lock_wait::up_to_limit);

// The image file or device at `path` opened to be rescued, as open_host_path
// opens it to be read, but read past the host's cache whatever it is: on Linux
// an image file too is read with O_DIRECT where its file system allows it (it
// goes through the cache where not), on Windows a device is opened with
// FILE_FLAG_NO_BUFFERING. Each read then reaches the medium, a sector that
// cannot be read fails alone, and a retry is a new read of the disk.
host_path open_rescue_source(const std::string& path, const backing_lookup& backing_of);
// Whether a backing is read past the host's cache: a device always where the
// host allows it, an image file only when a rescue reads it.
enum class host_cache { for_devices_only, bypassed };

// How long a run waits for another program to let go of its backing, and how
// often it asks again meanwhile.
inline constexpr int lock_wait_limit_ms = 10000;
inline constexpr int lock_retry_ms = 5;

// A run's drive `number` from what opening its backing `path` gave: a backing
// that stayed locked ends the run with "Drive A: PATH is in use by another
// program" (drive_in_use); one that could not be opened prints "Drive A:
// cannot open PATH: REASON" ("Drive A: DSKPORT_A is not set; cannot open
// /dev/fd0: REASON" for the host's own drive, when the variable is unset or
// empty) and gives a drive that acts as an empty one (reset answers not ready
// and every transfer fails).
std::unique_ptr<drive> drive_for_run(host_path opened, const console& con, std::uint16_t number,
                                     const std::string& path);

// The backing at `path` made ready to take a whole volume laid out as
// `geometry`, for the formatter. A missing path becomes a new image file of
// that size. An existing regular file must have that size, unless `resize`
// allows making it so. A device must already have that size and is never
// resized. The target is locked as a writing run's drive is; one that stays
// locked is refused with "PATH is in use by another program".
struct format_target {
    std::unique_ptr<drive> unit;  // null when the backing cannot take the volume
    std::string problem;          // why not
    bool wrong_size_file = false; // an existing regular file of another size
};
format_target open_format_target(const std::string& path, image_geometry geometry, bool resize);

} // namespace dskport
