#include "check/check.hpp"

#include "check/find.hpp"
#include "check/repair.hpp"
#include "directory/tree.hpp"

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

check_findings examine_disk(drive& unit, const console& con)
{
    volume vol(unit, 0, con);
    open_volume(vol);
    const check_counts counts = check_volume(vol, false);
    return {.code = counts.found == 0 ? check_clean : check_problems_left, .unread = unread_directory_problem(vol)};
}

} // namespace dskport
