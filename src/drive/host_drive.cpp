#include "drive/host_drive.hpp"

#include "console/failure.hpp"

#include <cstdlib>

namespace dskport {
namespace {

// What the BIOS reports for a drive with no disk in it.
class empty_drive final : public drive {
public:
    std::uint8_t reset() override { return status_not_ready; }
    const backing_layout& layout() const override { return layout_; }
    std::uint8_t read_sector(sector_index, std::span<std::uint8_t, sector_bytes>) override { return status_not_ready; }
    std::uint8_t write_sector(sector_index, std::span<const std::uint8_t, sector_bytes>) override
    {
        return status_not_ready;
    }
    // Its runs too: no sector to run over answers not ready, as every transfer does.
    std::uint8_t read_run(sector_index, std::uint32_t, std::span<std::uint8_t>) override { return status_not_ready; }
    std::uint8_t write_run(sector_index, std::uint32_t, std::span<const std::uint8_t>) override
    {
        return status_not_ready;
    }

private:
    backing_layout layout_{};
};

const char* drive_variable(std::uint16_t number) { return number == 0 ? "DSKPORT_A" : "DSKPORT_B"; }

// The variable names the drive's backing: it is set and not empty.
bool drive_chosen(std::uint16_t number)
{
#ifdef _WIN32
    const wchar_t* chosen = _wgetenv(number == 0 ? L"DSKPORT_A" : L"DSKPORT_B");
    return chosen != nullptr && *chosen != L'\0';
#else
    const char* chosen = std::getenv(drive_variable(number));
    return chosen != nullptr && *chosen != '\0';
#endif
}

} // namespace

std::string drive_path(std::uint16_t number)
{
#ifdef _WIN32
    return utf8_of(drive_wide_path(number));
#else
    if (drive_chosen(number)) return std::getenv(drive_variable(number));
    return number == 0 ? "/dev/fd0" : "/dev/fd1";
#endif
}

std::unique_ptr<drive> drive_for_run(host_path opened, const console& con, std::uint16_t number,
                                     const std::string& path)
{
    const char letter = number == 0 ? 'A' : 'B';
    if (opened.in_use)
        fail(failure_kind::drive_in_use, "Drive %c: %s is in use by another program\n", letter, path.c_str());
    if (!opened.unit) {
        // The host's own drive is what a user who has not heard of the variable gets: say so.
        const std::string unset = drive_chosen(number) ? "" : std::string(drive_variable(number)) + " is not set; ";
        print(con.err, "Drive %c: %scannot open %s: %s\n", letter, unset.c_str(), path.c_str(), opened.problem.c_str());
        return std::make_unique<empty_drive>();
    }
    return std::move(opened.unit);
}

} // namespace dskport
