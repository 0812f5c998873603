#pragma once
// dskport-check's work on a drive that the test owns, with what it printed.

#include "check/check.hpp"
#include "cli/run_on_drive.hpp"

#include <sstream>

namespace dskport {

inline outcome check_on_drive(drive& unit, bool repair)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    const int code = check_disk(unit, repair, con);
    return {out.str(), err.str(), code};
}

} // namespace dskport
