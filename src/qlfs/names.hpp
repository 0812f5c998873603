#pragma once
// QL names, as every medium of the level-2 scheme holds them: each entry
// stores the file's whole name from the root (`games_chess_exe` in directory
// `games`), a directory holds the names that begin with its own and '_', and
// the QL compares names without regard to case.

#include "qlfs/tree.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace dskport {

// Names as the QL compares them: without regard to case, in the QL's own
// character set, where the letters are A to Z with a to z and the accented
// capitals 0xA0 to 0xAB (Ä the first) with their small letters 0x80 to 0x8B
// (ä the first); no other byte has a case. Every program that asks whether
// the QL would take one name for another asks this.
bool same_name_but_case(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);
bool same_name_but_case(std::span<const std::uint8_t> a, std::string_view b);
// The name with each letter as its small letter: two names are the same but
// for case when these are equal, so that a name is looked up among many at once.
std::string folded_name(std::span<const std::uint8_t> name);

// Whether `name` begins with the whole name `directory` and '_', letters
// compared as the QL compares them: a name that the directory holds.
bool belongs_in(std::string_view name, std::span<const std::uint8_t> directory);

// Where a QL looks for `name`: a name that begins with the name of a directory
// of the root and '_' is looked for in that directory only, and so on down.
// root_directory or an index of t.subdirs.
std::size_t target_directory(const ql_tree& t, std::string_view name);

// The first live entry whose whole name is `name` byte for byte, the root's
// entries first, then those of subdirectories in listing order; nothing when
// there is none.
std::optional<tree_entry> find_by_whole_name(const ql_tree& t, std::string_view name);

} // namespace dskport
