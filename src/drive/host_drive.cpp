#include "drive/host_drive.hpp"

#include "console/failure.hpp"

#include <cstdlib>
#include <limits>

namespace dskport {
namespace {

// What the BIOS reports for a drive with no disk in it.
class empty_drive final : public drive {
public:
    std::uint8_t reset() override { return status_not_ready; }
    std::uint8_t read_sector(physical_address, std::span<std::uint8_t, sector_bytes>) override
    {
        return status_not_ready;
    }
    std::uint8_t write_sector(physical_address, std::span<const std::uint8_t, sector_bytes>) override
    {
        return status_not_ready;
    }
};

} // namespace

std::optional<image_geometry> geometry_for_size(std::uint64_t bytes)
{
    constexpr std::uint64_t cylinder_of_9 = sector_bytes * 2 * 9;
    switch (bytes) {
    case 368640: return image_geometry{40, 9};
    case 737280: return image_geometry{80, 9};
    case 1474560: return image_geometry{80, 18};
    case 2949120: return image_geometry{80, 36};
    default: break;
    }
    if (bytes == 0 || bytes % cylinder_of_9 != 0) return std::nullopt;
    // A cylinder count that no int holds would wrap (a sparse file can be that big).
    if (bytes / cylinder_of_9 > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
    return image_geometry{static_cast<int>(bytes / cylinder_of_9), 9};
}

std::string drive_path(std::uint16_t number)
{
#ifdef _WIN32
    return utf8_of(drive_wide_path(number));
#else
    const char* variable = number == 0 ? "DSKPORT_A" : "DSKPORT_B";
    const char* chosen = std::getenv(variable);
    if (chosen != nullptr && *chosen != '\0') return chosen;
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
        print(con.err, "Drive %c: cannot open %s: %s\n", letter, path.c_str(), opened.problem.c_str());
        return std::make_unique<empty_drive>();
    }
    return std::move(opened.unit);
}

} // namespace dskport
