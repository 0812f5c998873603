#pragma once
// The run order: open the disk, load the directory, then the actions that the
// options ask for, always in the same order.

#include "cli/options.hpp"
#include "console/console.hpp"
#include "drive/drive.hpp"

#include <functional>
#include <memory>
#include <span>
#include <string_view>

namespace dskport {

// Runs the actions of `opts` on the disk in `unit`. Returns normally when the run
// order ends; a fatal condition throws a failure.
void execute(const run_options& opts, drive& unit, const console& con);

// Gives the drive for a drive number, opened for writing when asked.
using drive_opener = std::function<std::unique_ptr<drive>(std::uint16_t number, bool writable)>;

// The whole program: parse, open the drive, run. Returns the exit code
// (dskport_exit_code for a failure).
int run_program(std::span<const std::string_view> args, const console& con, const drive_opener& open);

} // namespace dskport
