#include "check/check.hpp"

#include "check/find.hpp"
#include "check/repair.hpp"
#include "directory/tree.hpp"
#include "drive/masked_drive.hpp"
#include "report/damage.hpp"

#include <array>
#include <memory>

#include <vector>

namespace dskport {

check_counts check_volume(volume& vol, bool repair)
{
    const std::vector<problem> found = find_problems(vol);
    for (const problem& p : found) print(vol.con.out, "%s\n", line_of(p).c_str());
    check_counts counts{.found = found.size(), .repaired = 0};
    if (repair) counts.repaired = repair_problems(vol, found);
    return counts;
}

namespace {

// The disk as the repair left it, opened and checked anew: prints "left: " and
// the line of each problem that it finds; whether it found none.
bool clean_after_repair(drive& unit, const console& con)
{
    volume vol(unit, 0, con);
    open_volume(vol);
    const std::vector<problem> left = find_problems(vol);
    for (const problem& p : left) print(con.out, "left: %s\n", line_of(p).c_str());
    return left.empty();
}

} // namespace

int check_disk(drive& unit, bool repair, const console& con)
{
    check_counts counts;
    {
        volume vol(unit, 0, con);
        open_volume(vol);
        counts = check_volume(vol, repair);
    }
    if (counts.found == 0) return check_clean;
    if (counts.repaired == 0) return check_problems_left;
    // A repair is done when the disk that it wrote checks clean, whatever its
    // own count says: one repair may mend two problems, or leave a new one.
    return clean_after_repair(unit, con) ? check_repaired : check_problems_left;
}

namespace {

// The damage report of the image as far as it was read; whether it names any.
bool report_damage(drive& unit, image_geometry geometry, const std::function<bool(std::size_t)>& readable,
                   const console& con)
{
    discarding_stream quiet_stream;
    const console quiet{.out = quiet_stream, .err = quiet_stream};
    const read_volume read = open_as_read(unit, geometry, readable, quiet);
    // A sector that the mapfile says was read but that holds Greaseweazle's
    // fill was not read either: the drive answers it with a read error.
    std::array<std::uint8_t, sector_bytes> sector{};
    const unreadable_sector unreadable = [&](physical_address where) {
        return read.view->read_sector(where, sector) != status_ok;
    };
    return print_disk_damage(con.out, read.vol.get(), read.reason, geometry, unreadable, false).any;
}

} // namespace

int check_damaged_disk(drive& unit, image_geometry geometry, const std::function<bool(std::size_t)>& readable,
                       bool repair, const console& con)
{
    const bool damaged = report_damage(unit, geometry, readable, con);
    masked_drive view(unit, geometry, readable, repair ? masked_drive::writes::lent : masked_drive::writes::refused);
    const int code = check_disk(view, repair, con);
    return damaged && code < check_problems_left ? check_problems_left : code;
}

check_findings examine_disk(drive& unit, const console& con)
{
    volume vol(unit, 0, con);
    open_volume(vol);
    const check_counts counts = check_volume(vol, false);
    return {.code = counts.found == 0 ? check_clean : check_problems_left, .unread = unread_directory_problem(vol)};
}

} // namespace dskport
