// The shell's wildcards as dskport-copy matches them against QL names: as
// fnmatch takes them, but letters compared as the QL compares names.

#include "copy/name_pattern.hpp"

#include <gtest/gtest.h>

namespace dskport {
namespace {

TEST(NamePattern, MatchesAsTheShellWithTheQlsLetters)
{
    struct pattern_case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    const pattern_case cases[] = {
        {"*_exe", "games_chess_exe", true},
        {"*_exe", "games_chess_exe_old", false},
        {"*", "", true},
        {"a*b*c", "aXbYbZc", true},
        {"a*b*c", "aXbYbZ", false},
        {"?_txt", "a_txt", true},
        {"?_txt", "ab_txt", false},
        {"[a-c]_txt", "B_TXT", true},
        {"[!a-c]_txt", "b_txt", false},
        {"[^a-c]_txt", "d_txt", true},
        {"[]x]", "]", true},
        {"[a-]", "-", true},
        {"[", "[", true},   // no ']' closes it: itself
        {"\\*", "*", true}, // a backslash takes the next character as itself
        {"\\*", "x", false},
        {"CHESS*", "chess_exe", true},
        {"\xA0rger", "\x80RGER", true}, // Ä and ä in the QL's character set
        {"\xC0*", "\xE0x", false},      // a capital and small letter in Latin-1, none to the QL
        {"[\xA0-\xA3]x", "\x81x", true},
    };
    for (const pattern_case& c : cases)
        EXPECT_EQ(matches_pattern(c.pattern, c.text), c.matches) << c.pattern << " / " << c.text;
}

// Whether a pattern could match a name that begins so: what a directory
// whose names begin with its prefix may hold.
TEST(NamePattern, MayMatchANameThatBeginsSo)
{
    struct beginning_case {
        const char* pattern;
        const char* start;
        bool may;
    };
    const beginning_case cases[] = {
        {"docs_*", "many_", false}, {"docs_*", "DOCS_", true},
        {"*_txt", "many_", true},   {"m?ny_f0?", "many_", true},
        {"many", "many_", false},   {"ma", "many_", false},
        {"[l-n]*", "many_", true},  {"[!m]*", "many_", false},
        {"\\*x", "many_", false}, // a '*' taken as itself
        {"", "many_", false},       {"many_f0*", "many_sub_", false},
    };
    for (const beginning_case& c : cases)
        EXPECT_EQ(may_match_a_beginning(c.pattern, c.start), c.may) << c.pattern << " / " << c.start;
}

TEST(NamePattern, APatternHoldsAWildcardNotTakenAsItself)
{
    for (const char* name : {"*_exe", "a?", "[ab]", "games/*"}) EXPECT_TRUE(is_name_pattern(name)) << name;
    for (const char* name : {"games_chess_exe", "games/chess_exe", "\\*", "a\\?b", ""})
        EXPECT_FALSE(is_name_pattern(name)) << name;
}

} // namespace
} // namespace dskport
