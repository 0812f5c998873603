#pragma once
// The shell's wildcards in a disk SOURCE of dskport-copy ('a:*_exe',
// 'a:games/*'), as fnmatch takes them: '*' any run of characters, '?' any
// one, '[...]' one of a set ('[!...]' or '[^...]' one outside it, 'a-z' a
// range), '\' the next character as itself. Letters are compared as the QL
// compares names, without regard to case in its own character set, as a
// name given whole is looked for.

#include <string_view>

namespace dskport {

// Whether `name` holds a wildcard that a backslash does not take as itself.
bool is_name_pattern(std::string_view name);

// Whether the whole of `text` matches `pattern`.
bool matches_pattern(std::string_view pattern, std::string_view text);

// Whether `pattern` matches some text that begins with `start`: a directory
// whose names begin so may hold a match.
bool may_match_a_beginning(std::string_view pattern, std::string_view start);

} // namespace dskport
