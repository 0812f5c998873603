#pragma once
// The container's own checks: the header, every chain (the map's, the free
// list's, the root's and every entry's), the free list, the groups that no
// chain holds, and the directories' entries. Each problem is a finding with
// its data, for a program to print as it prints its rows; nothing here
// prints.
//
// The passes: the map's groups are the map's by their place; then every
// chain's first group is taken (the root's, then each entry's in tree order),
// so that a chain that runs into another's first group names that entry;
// then each chain is followed to its end, taking its groups; the free list is
// followed last, so that a group both in a file and in the free list is found
// as the free list running into the file; what is then left is lost.

#include "qxlwin/container.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dskport::qxlwin {

// Whose chain, or whose entry, a finding speaks of.
enum class owner_kind : std::uint8_t { map, free_list, root, entry, lost };
struct chain_owner {
    owner_kind kind = owner_kind::map;
    entry_ref entry{}; // for an entry
    bool operator==(const chain_owner&) const = default;
};

enum class finding_kind : std::uint8_t {
    // The header.
    map_sectors_wrong,   // value: sectors per map; expected: what the groups need
    groups_past_the_end, // value: the groups; expected: the whole groups that the container holds
    root_not_a_group,    // value: the root's first group, past the groups or one of the map's
    free_count_wrong,    // value: the header's free groups; expected: the free list's length
    // The map's own groups: their words neither chain them in order nor are all 0.
    map_chain_wrong, // group: the first whose word is wrong; value: its word
    // Chains: `owner`'s, `group` its last group before the fault.
    chain_loops,     // value: the group of its own that it comes back to
    chain_leaves,    // value: the word, past the groups or one of the map's
    chain_runs_into, // value: a group that `other`'s chain holds
    chain_short,     // value: its groups; expected: the groups that its length needs
    // The free list: `group` is followed by `value`, which is not above it.
    free_list_unsorted,
    // Groups in no chain and not free, as chains: `group` the first; value: how many.
    lost_chain,
    // Directories and their entries; `owner` is the root or the entry.
    directory_length_wrong, // value: its length, below 64 or no whole number of entries
    directory_unreadable,   // value: a sector of it that could not be read
    directory_too_large,    // the directories held would pass max_directory_bytes: value, the bytes read of it
    id_not_a_group,         // value: the entry's file ID, past the groups or one of the map's
    id_not_a_head,          // value: the entry's file ID, a group inside `other`'s chain
    id_twice,               // value: the file ID that `other`, earlier in the tree, has too
    name_past_36,           // value: the name length
    name_outside_directory, // the entry's name does not begin with its directory's (`other`) and '_'
};

struct finding {
    finding_kind kind = finding_kind::map_sectors_wrong;
    chain_owner owner{};
    std::optional<chain_owner> other = std::nullopt;
    std::uint32_t group = 0;
    std::uint32_t value = 0;
    std::uint32_t expected = 0;
    bool operator==(const finding&) const = default;
};

struct check_result {
    std::vector<finding> findings;
    // The groups of each lost chain, in chain order, for the repair to keep as
    // files of their own; in the order of the lost_chain findings.
    std::vector<std::vector<std::uint16_t>> lost_chains;
};

check_result check_container(const container& c);

// A line about the finding, for messages and tests.
std::string describe(const container& c, const finding& f);

// Whether a write must wait for a repair: any finding but lost groups (which
// no allocation takes), a name past 36 or outside its directory, and a file
// whose chain is shorter than its length (which only that file's reads meet).
bool blocks_writing(const container& c, const finding& f);

// Whose chain each group is in, as the check's passes find it: for a listing
// of the map as chains. Every group has one (those that no chain reaches are
// a lost chain's).
std::vector<chain_owner> group_owners(const container& c);

// The groups that the free list reaches and no chain holds, ascending: what
// a rebuilt free list holds.
std::vector<std::uint16_t> free_groups_found(const container& c);

// Why the container may not be written: the first finding that blocks it,
// described; empty when it may.
std::string write_problem(const container& c);

} // namespace dskport::qxlwin
