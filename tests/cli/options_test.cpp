// The number after -n and -r: read as the C library reads a long (white space,
// a sign, digits up to the first other character, none giving 0) with a 32-bit
// long, then cut to 16 bits.

#include "cli/options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>

namespace dskport {
namespace {

TEST(ReadNumber, LikeTextToLongCutTo16Bits)
{
    struct number_case {
        std::string_view text;
        std::int16_t value;
    };
    for (const number_case& c : {
             number_case{"", 0}, number_case{"12", 12}, number_case{"12abc", 12}, number_case{"1 2", 1},
             number_case{" \t\n12", 12}, number_case{"+7", 7}, number_case{"-3", -3}, number_case{"-", 0},
             number_case{"- 3", 0}, number_case{"abc", 0}, number_case{"0x10", 0}, number_case{"65548", 12}, // 0x1000C
             number_case{"32767", 32767}, number_case{"32768", -32768}, number_case{"-32769", 32767},
             number_case{"99999999999", -1}, // held at 0x7FFFFFFF
             number_case{"-99999999999", 0}, // held at -0x80000000
         }) {
        EXPECT_EQ(read_number(c.text), c.value) << '"' << c.text << '"';
    }
}

} // namespace
} // namespace dskport
