/*
 * Turns the findings of a container check into problems that can be printed and repaired.
 * find_problems runs the check and hands each finding to problem_of, which picks a code, collects
 * the values of its line and records what the repair needs. The code then selects a row of the
 * table, whose texts line_of and repaired_line fill in. Where two chains meet, the container's
 * chains are followed again to decide which of them should give way. The container itself is only
 * read.
 */
#include "qxlwin/problems.hpp"

#include "console/failure.hpp"

#include <algorithm>

namespace dskport::qxlwin {
namespace {

using enum problem_code;
using enum repair_kind;

// {who} and {other} name a chain's owner: "the root directory", "the free
// list", "the map", or an entry as "file 14 (games_chess_exe)", its number
// its file ID. {lost}: "group 18" or "5 groups from group 14"; {held}: "1
// group" or "4 groups".
constexpr problem_row rows[] = {
    {map_sectors_wrong, "the header gives {sectors} sectors to the map, the groups need {needed}", none, ""},
    {groups_past_the_end, "the header counts {groups} groups, the container holds {whole}", none, ""},
    {root_not_a_group, "the root directory's group {group} is no group of files", none, ""},
    {map_chain_wrong, "the map's group {group} is followed by {next}", none, ""},
    {directory_length_wrong, "{who}: its length {length} is no whole number of entries", none, ""},
    {directory_unreadable, "{who}: its sector {sector} cannot be read", none, ""},
    {directory_too_large, "{who}: only its first {bytes} bytes were read, the directories being too large", none, ""},
    {id_not_a_group, "{who}: its file ID is no group of files", clear_entry, "cleared the entry of {who}"},
    // The chain that runs into the entry's first group holds what its own
    // length needs before it: the groups from there are the entry's.
    {id_inside_spare_groups, "{who}: its file ID lies inside the chain of {other}", end_other_chain,
     "ended the chain of {other} at group {other_group}"},
    {id_inside_a_chain, "{who}: its file ID lies inside the chain of {other}", clear_entry,
     "cleared the entry of {who}"},
    {id_twice, "{who}: its file ID is {other}'s too", clear_entry, "cleared the entry of {who}"},
    {name_past_36, "{who}: its name length {length} passes 36", clear_entry, "cleared the entry of {who}"},
    {chain_loops, "{who}: its chain comes back from group {group} to {next}", end_chain,
     "ended the chain of {who} at group {group}"},
    {chain_leaves, "{who}: its chain goes from group {group} to {next}, no group of files", end_chain,
     "ended the chain of {who} at group {group}"},
    {chain_runs_into, "{who}: its chain runs from group {group} into group {next} of {other}", end_chain,
     "ended the chain of {who} at group {group}"},
    // The other chain holds what its length needs before the group met: the
    // groups from there are the first chain's.
    {runs_into_spare_groups, "{who}: its chain runs from group {group} into group {next} of {other}", end_other_chain,
     "ended the chain of {other} at group {other_group}"},
    {file_chain_short, "{who}: its chain holds {held}, its length needs {needed}", clear_entry,
     "cleared the entry of {who}"},
    {directory_chain_short, "{who}: its chain holds {held}, its length needs {needed}", cut_directory,
     "cut {who} back to {length} bytes, the end of its chain"},
    {free_list_loops, "the free list comes back from group {group} to {next}", rebuild_free_list,
     "the free list holds {free} groups, in ascending order"},
    {free_list_leaves, "the free list goes from group {group} to {next}, no group of files", rebuild_free_list,
     "the free list holds {free} groups, in ascending order"},
    {free_list_runs_into, "the free list runs from group {group} into group {next} of {other}", rebuild_free_list,
     "the free list holds {free} groups, in ascending order"},
    {free_list_unsorted, "the free list goes down from group {group} to {next}", rebuild_free_list,
     "the free list holds {free} groups, in ascending order"},
    {free_count_wrong, "the header counts {header} free groups, the free list holds {list}", rebuild_free_list,
     "the header counts {free} free groups"},
    {lost_chain, "{lost} {are} in no chain", keep_lost_chain, "kept {lost} as {name}, file {group}"},
    {name_outside_directory, "{who}: its name does not begin with that of {other}", none, ""},
};

std::string number(std::uint32_t n) { return std::to_string(n); }

// Gives the text for {who} and {other}. Only an owner of kind entry leaves the switch, since the
// other kinds have no entry whose bytes could be read.
std::string owner_name(const container& c, const chain_owner& o)
{
    switch (o.kind) {
    case owner_kind::map: return "the map";
    case owner_kind::free_list: return "the free list";
    case owner_kind::root: return "the root directory";
    case owner_kind::lost: return "a lost chain";
    case owner_kind::entry: break;
    }
    const auto e = entry_bytes(c, o.entry);
    return "file " + number(file_id(e)) + " (" + printable(stored_name(e)) + ")";
}

// The first group and the length of an owner's chain: the root's or an entry's.
std::uint16_t head_of(const container& c, const chain_owner& o)
{
    // Meant for the root or an entry only: any other kind of owner would have its entry field read
    // as if it were set. The file ID serves as the head because on this medium it is the first
    // group.
    return o.kind == owner_kind::root ? c.head.root_group : file_id(entry_bytes(c, o.entry));
}
std::uint32_t length_of(const container& c, const chain_owner& o)
{
    // Both lengths include the 64 bytes of header space, which is how groups_needed expects them.
    return o.kind == owner_kind::root ? c.head.root_length : entry_length(entry_bytes(c, o.entry));
}
bool is_directory(const container& c, const chain_owner& o)
{
    // The root has no entry to take a type from, so its kind alone answers.
    return o.kind == owner_kind::root || entry_type(entry_bytes(c, o.entry)) == dskport::format::type_directory;
}

// Where `other`'s chain may end so that `target` leaves it: the group before
// `target`, when the groups up to it hold what its length needs; a chain
// that runs on into another's groups through groups it does not need is the
// one that is wrong.
std::optional<std::uint16_t> end_before(const container& c, const chain_owner& other, std::uint16_t target)
{
    // The map, the free list and lost chains have no recorded length, so nothing tells which of
    // their groups are spare.
    if (other.kind != owner_kind::root && other.kind != owner_kind::entry) return std::nullopt;
    const chain held = follow_chain(c, head_of(c, other));
    const auto at = std::ranges::find(held.groups, target);
    // When target is the chain's first group there is no earlier group whose word could end it.
    if (at == held.groups.end() || at == held.groups.begin()) return std::nullopt;
    // The position of target is the number of groups before it. With a chain 14, 15, 16, 17 and
    // target 16, two groups come before: a length that needs 2 lets the chain end at 15, while one
    // that needs 3 would lose data, so nothing is returned.
    if (static_cast<std::uint32_t>(at - held.groups.begin()) < groups_needed(c, length_of(c, other)))
        return std::nullopt;
    return *(at - 1);
}

// The count includes the first group, so 5 groups from group 14 need not be groups 14 to 18: a
// chain may jump.
std::string lost_text(std::uint32_t first, std::uint32_t groups)
{
    return groups == 1 ? "group " + number(first) : number(groups) + " groups from group " + number(first);
}

problem problem_of(const container& c, const finding& f)
{
    problem p;
    p.blocks_writing = qxlwin::blocks_writing(c, f);
    const bool free_list = f.owner.kind == owner_kind::free_list;
    const std::string who = owner_name(c, f.owner);
    const std::string other = f.other ? owner_name(c, *f.other) : std::string();
    // Shared by the three chain faults. The free list gets codes of its own because it is rebuilt
    // whole, while another chain is ended at one group. The group recorded is the one whose word
    // is wrong, which is where end_chain puts the 0.
    auto chain_fault = [&](problem_code of_owner, problem_code of_free_list) {
        p.code = free_list ? of_free_list : of_owner;
        p.values = {{"who", who}, {"group", number(f.group)}, {"next", number(f.value)}, {"other", other}};
        p.group = static_cast<std::uint16_t>(f.group);
    };
    // Set before the switch, for every finding that an entry owns, so that a case which settles on
    // a clear_entry code already has its entry.
    if (f.owner.kind == owner_kind::entry) p.entry = f.owner.entry;
    // The meaning of value and expected changes with the kind of finding. The keys given in each
    // case have to match the placeholders of the row for the code chosen, in its repair line too,
    // apart from those that repaired_line receives later.
    switch (f.kind) {
    case finding_kind::map_sectors_wrong:
        p.code = map_sectors_wrong;
        p.values = {{"sectors", number(f.value)}, {"needed", number(f.expected)}};
        break;
    case finding_kind::groups_past_the_end:
        p.code = groups_past_the_end;
        p.values = {{"groups", number(f.value)}, {"whole", number(f.expected)}};
        break;
    case finding_kind::root_not_a_group:
        p.code = root_not_a_group;
        p.values = {{"group", number(f.value)}};
        break;
    case finding_kind::free_count_wrong:
        p.code = free_count_wrong;
        p.values = {{"header", number(f.value)}, {"list", number(f.expected)}};
        break;
    case finding_kind::map_chain_wrong:
        p.code = map_chain_wrong;
        p.values = {{"group", number(f.group)}, {"next", number(f.value)}};
        break;
    case finding_kind::chain_loops: chain_fault(chain_loops, free_list_loops); break;
    case finding_kind::chain_leaves: chain_fault(chain_leaves, free_list_leaves); break;
    case finding_kind::chain_runs_into:
        chain_fault(chain_runs_into, free_list_runs_into);
        // Here value is the group run into. If file 14 runs from group 20 into group 31 of file
        // 30, whose chain is 30, 31, 32 and whose length needs one group, end_before gives 30:
        // file 30 gives up 31 and 32, and file 14 keeps its chain. The free list is left out, as
        // rebuilding it settles the matter.
        if (const auto end =
                free_list || !f.other ? std::nullopt : end_before(c, *f.other, static_cast<std::uint16_t>(f.value))) {
            p.code = runs_into_spare_groups;
            // Replaces the group that chain_fault stored, since the repair now works on the other
            // chain. The printed {group} stays the first chain's, hence the separate
            // {other_group}.
            p.group = *end;
            p.values.push_back({"other_group", number(*end)});
        }
        break;
    case finding_kind::chain_short: {
        // A short file loses its entry, as part of its data is missing; a short directory can be
        // cut to the slots it still has.
        p.code = is_directory(c, f.owner) ? directory_chain_short : file_chain_short;
        p.values = {{"who", who},
                    {"held", f.value == 1 ? "1 group" : number(f.value) + " groups"},
                    {"needed", number(f.expected)}};
        if (p.code == directory_chain_short) {
            // Index 0 is the root, and is also what an unopened subdirectory falls back to. The
            // change of code below keeps that 0 from being taken for a cut of the root.
            p.directory = f.owner.kind == owner_kind::root ? 0 : opened_directory(c, f.owner.entry).value_or(0);
            // The value is the number of groups held: 3 groups of 4 sectors give 3 × 2048 = 6144
            // bytes.
            p.length = f.value * c.group_bytes();
            p.values.push_back({"length", number(p.length)});
            // A subdirectory that was not opened has nothing to cut.
            if (f.owner.kind == owner_kind::entry && !opened_directory(c, f.owner.entry)) p.code = file_chain_short;
        }
        break;
    }
    case finding_kind::free_list_unsorted:
        p.code = free_list_unsorted;
        p.values = {{"group", number(f.group)}, {"next", number(f.value)}};
        break;
    // The finding's group is the chain's first and its value the number of groups. One group reads
    // "group 18 is in no chain", several "5 groups from group 14 are in no chain".
    case finding_kind::lost_chain:
        p.code = lost_chain;
        p.group = static_cast<std::uint16_t>(f.group);
        p.values = {
            {"lost", lost_text(f.group, f.value)}, {"are", f.value == 1 ? "is" : "are"}, {"group", number(f.group)}};
        break;
    case finding_kind::directory_length_wrong:
        p.code = directory_length_wrong;
        p.values = {{"who", who}, {"length", number(f.value)}};
        break;
    case finding_kind::directory_unreadable:
        p.code = directory_unreadable;
        p.values = {{"who", who}, {"sector", number(f.value)}};
        break;
    case finding_kind::directory_too_large:
        p.code = directory_too_large;
        p.values = {{"who", who}, {"bytes", number(f.value)}};
        break;
    case finding_kind::id_not_a_group:
        p.code = id_not_a_group;
        p.values = {{"who", who}};
        break;
    // Clearing the entry is the default. When the chain around the file ID has enough groups
    // before it, that chain is ended instead and the entry keeps its file.
    case finding_kind::id_not_a_head:
        p.code = id_inside_a_chain;
        p.values = {{"who", who}, {"other", other}};
        if (const auto end = f.other ? end_before(c, *f.other, static_cast<std::uint16_t>(f.value)) : std::nullopt) {
            p.code = id_inside_spare_groups;
            p.group = *end;
            p.values.push_back({"other_group", number(*end)});
        }
        break;
    case finding_kind::id_twice:
        p.code = id_twice;
        p.values = {{"who", who}, {"other", other}};
        break;
    case finding_kind::name_past_36:
        p.code = name_past_36;
        p.values = {{"who", who}, {"length", number(f.value)}};
        break;
    case finding_kind::name_outside_directory:
        p.code = name_outside_directory;
        p.values = {{"who", who}, {"other", other}};
        break;
    }
    return p;
}

} // namespace

std::span<const problem_row> problem_rows() { return rows; }

// The code is the index, so the rows must stay in the order of the enum: a row added to one and
// not at the same place in the other would give wrong texts and wrong repairs.
const problem_row& row_of(problem_code code) { return rows[static_cast<std::size_t>(code)]; }

// One problem for each finding, in the order in which the check lists them.
std::vector<problem> find_problems(const container& c)
{
    std::vector<problem> found;
    for (const finding& f : check_container(c).findings) found.push_back(problem_of(c, f));
    return found;
}

std::string line_of(const problem& p) { return fill_in(row_of(p.code).text, p.values); }

// The values that problem_of cannot know come in through more: {free}, the count after the free
// list is rebuilt, and {name}, the name given to a kept chain. The problem's own values are copied
// first, so p stays as it was.
std::string repaired_line(const problem& p, std::span<const problem_value> more)
{
    problem_values values = p.values;
    values.insert(values.end(), more.begin(), more.end());
    return fill_in(row_of(p.code).repaired, values);
}

} // namespace dskport::qxlwin
