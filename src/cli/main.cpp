#include "cli/platform.hpp"
#include "cli/run.hpp"
#include "disk/layouts.hpp"
#include "drive/host_drive.hpp"

#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    using namespace dskport;
    const console con = prepare_console();
    const std::vector<std::string_view> args(argv, argv + argc);
    return run_program(args, con, [&](std::uint16_t number, bool writable) {
        return open_host_drive(number, writable, geometry_for_size, con);
    });
}
