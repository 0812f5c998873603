#include "copy/name_pattern.hpp"

#include "qlfs/names.hpp"
#include "qlfs/tree.hpp"

#include <cstdint>
#include <optional>
#include <span>

namespace dskport {
namespace {

bool same_letter(char a, char b)
{
    const auto x = static_cast<std::uint8_t>(a);
    const auto y = static_cast<std::uint8_t>(b);
    return same_name_but_case(std::span(&x, 1), std::span(&y, 1));
}

// The same letter in the other case, or the byte itself: every letter that
// the QL knows is one bit 5 away from its other case.
char other_case(char c)
{
    const auto flipped = static_cast<char>(static_cast<std::uint8_t>(c) ^ 0x20U);
    return same_letter(c, flipped) ? flipped : c;
}

bool in_range(char c, char low, char high)
{
    const auto u = static_cast<std::uint8_t>(c);
    return static_cast<std::uint8_t>(low) <= u && u <= static_cast<std::uint8_t>(high);
}

// The set that starts at pattern[at] ('['): whether `c` is in it, and the
// length of the set with its brackets; nothing when no ']' closes it, and the
// '[' is then itself.
struct set_match {
    bool matched = false;
    std::size_t length = 0;
};

std::optional<set_match> match_set(std::string_view pattern, std::size_t at, char c)
{
    std::size_t i = at + 1;
    const bool negated = i < pattern.size() && (pattern[i] == '!' || pattern[i] == '^');
    if (negated) ++i;
    bool matched = false;
    bool first = true;
    while (i < pattern.size() && (first || pattern[i] != ']')) {
        first = false;
        if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
        const char low = pattern[i++];
        char high = low;
        if (i + 1 < pattern.size() && pattern[i] == '-' && pattern[i + 1] != ']') {
            i += 1;
            if (pattern[i] == '\\' && i + 1 < pattern.size()) ++i;
            high = pattern[i++];
        }
        if (in_range(c, low, high) || in_range(other_case(c), low, high)) matched = true;
    }
    if (i >= pattern.size()) return std::nullopt;
    return set_match{.matched = matched != negated, .length = i + 1 - at};
}

// Whether the pattern's element at pattern[at] (not a '*') matches `c`, and
// its length.
std::optional<std::size_t> match_one(std::string_view pattern, std::size_t at, char c)
{
    if (pattern[at] == '?') return 1;
    if (pattern[at] == '[') {
        if (const std::optional<set_match> set = match_set(pattern, at, c))
            return set->matched ? std::optional<std::size_t>(set->length) : std::nullopt;
    }
    if (pattern[at] == '\\' && at + 1 < pattern.size())
        return same_letter(pattern[at + 1], c) ? std::optional<std::size_t>(2) : std::nullopt;
    return same_letter(pattern[at], c) ? std::optional<std::size_t>(1) : std::nullopt;
}

// The length of the pattern's element at pattern[at]: a '*', a set, a
// character taken as itself after a '\\', any other character.
std::size_t element_length(std::string_view pattern, std::size_t at)
{
    if (pattern[at] == '[') {
        if (const std::optional<set_match> set = match_set(pattern, at, '\0')) return set->length;
    }
    if (pattern[at] == '\\' && at + 1 < pattern.size()) return 2;
    return 1;
}

} // namespace

bool is_name_pattern(std::string_view name)
{
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\') {
            ++i;
            continue;
        }
        if (name[i] == '*' || name[i] == '?' || name[i] == '[') return true;
    }
    return false;
}

bool matches_pattern(std::string_view pattern, std::string_view text)
{
    // The last '*' met, and where in the text it took up to: on a mismatch it
    // takes one character more. Its earlier stars need no going back to, as a
    // later one can take whatever they would have.
    std::optional<std::size_t> star;
    std::size_t star_text = 0;
    std::size_t p = 0;
    std::size_t t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            star_text = t;
            continue;
        }
        if (p < pattern.size()) {
            if (const std::optional<std::size_t> length = match_one(pattern, p, text[t])) {
                p += *length;
                ++t;
                continue;
            }
        }
        if (!star) return false;
        p = *star;
        t = ++star_text;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool may_match_a_beginning(std::string_view pattern, std::string_view start)
{
    // It does when its first elements match `start` whole: those after them
    // match some text, and a '*' among the first ones may take more.
    for (std::size_t at = 0;; at += element_length(pattern, at)) {
        if (matches_pattern(pattern.substr(0, at), start)) return true;
        if (at >= pattern.size()) return false;
    }
}

} // namespace dskport
