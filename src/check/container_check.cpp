#include "check/check.hpp"

#include "floppy/open_disk.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/problems.hpp"
#include "qxlwin/repair.hpp"
#include "qxlwin/sectors.hpp"

#include <array>
#include <vector>

namespace dskport {
namespace {

std::vector<qxlwin::problem> print_problems(const qxlwin::container& c, const console& con, const char* lead)
{
    std::vector<qxlwin::problem> found = qxlwin::find_problems(c);
    for (const qxlwin::problem& p : found) print(con.out, "%s%s\n", lead, qxlwin::line_of(p).c_str());
    return found;
}

} // namespace

int check_container_disk(drive& unit, bool repair, const console& con)
{
    // The opening that every medium without tracks is given: the reset, then
    // its first sector tells what it holds.
    reset_for_opening(unit, con);
    std::array<std::uint8_t, sector_bytes> first{};
    unit.read_sector(0, first);
    if (!qxlwin::is_container(first)) fail_as_not_a_ql_disk();

    qxlwin::drive_sectors device(unit);
    qxlwin::container c = qxlwin::open_container(device);
    const std::vector<qxlwin::problem> found = print_problems(c, con, "");
    if (found.empty()) return check_clean;
    if (!repair || qxlwin::repair_problems(c, found, con) == 0) return check_problems_left;
    // As on a floppy, the repair is done when the container that it wrote
    // checks clean.
    c = qxlwin::open_container(device);
    return print_problems(c, con, "left: ").empty() ? check_repaired : check_problems_left;
}

} // namespace dskport
