#pragma once
// Whole-program runs on a drive that the test owns: the run borrows it, where it
// would otherwise take it over and destroy it at its end. A memory drive told to
// stop ends the run as a kill would, and the outcome says so.

#include "cli/run.hpp"
#include "drive/drive.hpp"
#include "drive/memory_drive.hpp"

#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

class borrowed_drive final : public drive {
public:
    explicit borrowed_drive(drive& d) : d_(d) {}
    std::uint8_t reset() override { return d_.reset(); }
    std::uint8_t read_sector(physical_address w, std::span<std::uint8_t, sector_bytes> into) override
    {
        return d_.read_sector(w, into);
    }
    std::uint8_t write_sector(physical_address w, std::span<const std::uint8_t, sector_bytes> from) override
    {
        return d_.write_sector(w, from);
    }
    std::uint8_t flush() override { return d_.flush(); }

private:
    drive& d_;
};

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
            run_program(argv, con, [&](std::uint16_t, bool) { return std::make_unique<borrowed_drive>(unit); });
        return {out.str(), err.str(), code};
    } catch (const drive_stopped&) {
        return {out.str(), err.str(), -1, true};
    }
}

} // namespace dskport
