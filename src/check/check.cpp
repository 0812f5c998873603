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

int check_disk(drive& unit, bool repair, const console& con)
{
    volume vol(unit, 0, con);
    open_volume(vol);
    const check_counts counts = check_volume(vol, repair);
    if (counts.found == 0) return check_clean;
    return counts.repaired == counts.found ? check_repaired : check_problems_left;
}

} // namespace dskport
