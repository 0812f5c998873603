#include "cli/platform.hpp"
#include "cli/run.hpp"
#include "drive/host_drive.hpp"

#include <iostream>
#include <string_view>
#include <vector>

int main(int argc, char** argv)
{
    using namespace dskport;
    prepare_standard_streams();
    const console con{
        .out = std::cout, .err = std::cerr, .make_binary = set_binary_output, .err_is_terminal = stderr_is_terminal()};
    const std::vector<std::string_view> args(argv, argv + argc);
    return run_program(args, con,
                       [&](std::uint16_t number, bool writable) { return open_host_drive(number, writable, con); });
}
