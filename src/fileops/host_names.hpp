#pragma once
// The directory tree as host paths show it, for every program that turns QL
// names into host names and back (dskport-mount's folders, dskport-copy's
// folders and zip files): a file inside a subdirectory appears under its name
// without the directory's prefix (`games_chess_exe` in directory `games` is
// `chess_exe` in the folder `games`), and a byte of a QL name that cannot stand
// in a host name shows as %XX (`/` as %2F, NUL as %00), `%` as %25, so that
// every name survives the round trip and no two host names stand for one QL name.
// Entries of one folder that the QL takes for one name are shown apart, so
// that every file of the folder has a host name of its own.

#include "qlfs/tree.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

// The host name of the QL name `ql_name`; and back. unescape_host_name gives
// nothing for a name with a broken %XX, or one spelt otherwise than
// escape_host_name spells it.
std::string escape_host_name(std::string_view ql_name);
std::optional<std::string> unescape_host_name(std::string_view host_name);

// What the names of a folder's entries begin with: its directory's whole name
// and '_'; nothing in the root.
std::string prefix_of(const ql_tree& t, std::size_t directory);

// An entry's QL name in its folder, unescaped: its whole name without the
// folder's prefix `prefix` (of the name as printed_name cuts it at the 36 bytes
// of its field). An entry whose whole name does not begin with that
// prefix (a QL would not look for it there, but a damaged or foreign disk may
// hold one), or is nothing but the prefix, keeps its whole name.
std::string own_name(const ql_tree& t, const tree_entry& e, std::string_view prefix);
// The same, escaped: the host name of the entry in its folder.
std::string shown_name(const ql_tree& t, const tree_entry& e, std::string_view prefix);

// A live entry of a folder and the host name that the folder shows it by.
struct shown_entry {
    tree_entry entry;
    std::string own_name;  // its name in the folder, unescaped
    std::string host_name; // and escaped
    bool apart = false;    // shown under a name chosen for it, not its own
};

// The live entries of the folder in slot order, each with its host name: its
// own name escaped, but for a later entry whose name the QL takes for an
// earlier one's (it compares names without case, and reaches the first), or
// whose host name an earlier one shows already. That one is shown apart, as
// its own name and "_2", or "_3" and on, the first that the QL takes for none
// of the folder's other names. The same entries always show the same names.
std::vector<shown_entry> shown_entries(const ql_tree& t, std::size_t directory);
// Every entry of the tree as its folder shows it, by its place in t.entries.
std::vector<shown_entry> shown_tree(const ql_tree& t);

} // namespace dskport
