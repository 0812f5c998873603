#pragma once
// What each program answers to the failure that ends its run, each in one
// place: dskport and dskport-format with their own exit codes, dskport-check
// with fsck's, dskport-mount, dskport-copy and dskport-rescue with their own.
// (The calls of the mounted file system are answered with errno values:
// mounted_volume's errno_of.)

#include "console/failure.hpp"

namespace dskport {

// dskport: 2 only when no file has the name asked for.
inline constexpr int dskport_done = 0;
inline constexpr int dskport_failed = 1;
inline constexpr int dskport_file_not_found = 2;
int dskport_exit_code(failure_kind kind);

inline constexpr int format_done = 0;
inline constexpr int format_failed = 1;
int format_exit_code(failure_kind kind);

// dskport-check: check_usage for a command line that it cannot take,
// check_failed for anything else that ends the check (check/check.hpp).
int check_exit_code(failure_kind kind);

inline constexpr int mount_failed = 1;
int mount_exit_code(failure_kind kind);

// dskport-copy: 1 when something was not copied (copy_run.hpp), 2 for a usage error.
inline constexpr int copy_failed = 1;
inline constexpr int copy_usage = 2;
int copy_exit_code(failure_kind kind);

// dskport-rescue: 16 for a usage error, 8 for a source, image or mapfile that
// cannot be used (rescue/rescue.hpp).
int rescue_exit_code(failure_kind kind);

} // namespace dskport
