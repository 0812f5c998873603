/*
 * Runs the program through run_main, giving run_program a callback that opens a drive by its
 * number with open_host_drive, using backing_with_cartridges and the same console.
 */
#include "cli/run.hpp"
#include "cli/runner.hpp"
#include "drive/host_drive.hpp"
#include "media/media.hpp"

#include <span>
#include <string_view>

int main(int argc, char** argv)
{
    using namespace dskport;
    return run_main(argc, argv, [](std::span<const std::string_view> args, const console& con) {
        return run_program(args, con, [&](std::uint16_t number, bool writable) {
            return open_host_drive(number, writable, backing_with_cartridges, con);
        });
    });
}
