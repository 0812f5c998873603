#pragma once
// dskport-check's work on a drive that the test owns, with what it printed and
// its exit code: a failure that ends the check answered as the program does.

#include "check/check.hpp"
#include "cli/exit_codes.hpp"
#include "cli/run_on_drive.hpp"
#include "cli/runner.hpp"

#include <sstream>

namespace dskport {

inline outcome check_on_drive(drive& unit, bool repair)
{
    std::ostringstream out;
    std::ostringstream err;
    const console con{.out = out, .err = err};
    const int code = run_guarded(con, check_exit_code, [&] { return check_disk(unit, repair, con); });
    return {out.str(), err.str(), code};
}

} // namespace dskport
