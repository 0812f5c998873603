// Names as the QL compares them: a byte and another are one letter when they
// are one of A to Z and its small letter, or one of the QL's accented capitals
// (0xA0 to 0xAB, Ä the first) and its small letter (0x80 to 0x8B, ä the
// first); every other byte is itself alone, the characters beside the letters
// in ASCII (@ [ ` {) and the QL's other accented letters among them.

#include "qlfs/names.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace dskport {
namespace {

bool one_letter(int a, int b)
{
    const auto capital_of = [](int c) {
        if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
        if (c >= 0x80 && c <= 0x8B) return c - 0x80 + 0xA0;
        return c;
    };
    return capital_of(a) == capital_of(b);
}

TEST(QlNames, EveryPairOfBytesIsOneLetterOnlyWhereTheQlCharacterSetSaysSo)
{
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) {
            const std::vector<std::uint8_t> x{static_cast<std::uint8_t>(a)}, y{static_cast<std::uint8_t>(b)};
            EXPECT_EQ(same_name_but_case(x, y), one_letter(a, b)) << a << " " << b;
            // The folded names, by which a name is looked up among many, are one just as often.
            EXPECT_EQ(folded_name(x) == folded_name(y), one_letter(a, b)) << a << " " << b;
        }
}

TEST(QlNames, NamesAreOneWhenEveryByteIs)
{
    struct pair_case {
        std::string a;
        std::string b;
        bool same;
    };
    for (const pair_case& c : {pair_case{"notes.txt", "NOTES.TXT", true}, pair_case{"\x84rger", "\xA4RGER", true},
                               pair_case{"GAMES_Zap", "games_zAP", true}, pair_case{"games", "games_", false},
                               pair_case{"", "", true}, pair_case{"a\xA0", "A\x81", false}}) {
        const std::vector<std::uint8_t> a(c.a.begin(), c.a.end()), b(c.b.begin(), c.b.end());
        EXPECT_EQ(same_name_but_case(a, b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(same_name_but_case(a, c.b), c.same) << c.a << " / " << c.b;
        EXPECT_EQ(folded_name(a) == folded_name(b), c.same) << c.a << " / " << c.b;
    }
}

} // namespace
} // namespace dskport
