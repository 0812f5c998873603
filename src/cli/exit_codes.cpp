#include "cli/exit_codes.hpp"

#include "check/check.hpp"
#include "rescue/rescue.hpp"

namespace dskport {

int dskport_exit_code(failure_kind kind)
{
    // A file asked for by number that is not there is a failure like any other.
    return kind == failure_kind::not_found ? dskport_file_not_found : dskport_failed;
}

int format_exit_code(failure_kind) { return format_failed; }

int check_exit_code(failure_kind kind) { return kind == failure_kind::usage ? check_usage : check_failed; }

int mount_exit_code(failure_kind) { return mount_failed; }

int copy_exit_code(failure_kind kind) { return kind == failure_kind::usage ? copy_usage : copy_failed; }

int rescue_exit_code(failure_kind kind) { return kind == failure_kind::usage ? rescue_usage : rescue_unusable; }

} // namespace dskport
