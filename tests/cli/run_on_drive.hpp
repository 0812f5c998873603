#pragma once
// Whole-program runs on a drive that the test owns: the run borrows it, where it
// would otherwise take it over and destroy it at its end. A memory drive told to
// stop ends the run as a kill would, and the outcome says so.

#include "cli/run.hpp"
#include "drive/drive.hpp"
#include "drive/lent_drive.hpp"
#include "drive/memory_drive.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

struct outcome {
    std::string out;
    std::string err;
    int code;
    bool stopped = false; // the drive stopped the run: code means nothing then
};

// Runs the program with `args` after its name, on `unit` whichever drive they name.
inline outcome run_on_drive(const std::vector<std::string_view>& args, drive& unit)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    std::vector<std::string_view> argv{"dskport"};
    argv.insert(argv.end(), args.begin(), args.end());
    try {
        const int code =
            run_program(argv, con, [&](std::uint16_t, bool) { return std::make_unique<lent_drive>(unit); });
        return {out.str(), err.str(), code};
    } catch (const drive_stopped&) {
        return {out.str(), err.str(), -1, true};
    }
}

} // namespace dskport
