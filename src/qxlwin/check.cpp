/*
 * Finds out who holds each group of a container and reports where header, map and directories
 * disagree. A survey gives a group to the first owner that claims it: the map, then the first
 * groups of the root and the entries, then the rest of their chains, then the free list; what
 * remains is lost. That order decides which side a finding names when two chains meet. The three
 * functions that run a survey each go as far as they need, and describe and write_problem turn
 * findings into text.
 */
#include "qxlwin/check.hpp"

#include "console/failure.hpp"

#include <algorithm>

namespace dskport::qxlwin {

namespace {

// Indices into owners start at 0, so -1 can mark a group that no owner has claimed yet.
constexpr std::int32_t nobody = -1;

// The state of one pass over a container, which must outlive it. owners, head_of and length_of
// grow together in add_owner and share one index; the map takes index 0, because take_map runs
// first. Each later step relies on the claims of the steps before it, so their order must stay.
struct survey {
    const container& c;
    std::vector<chain_owner> owners;
    std::vector<std::int32_t> owner_of;   // each group's index in owners, or nobody
    std::vector<std::uint16_t> head_of;   // each owner's first group (0: none)
    std::vector<std::uint32_t> length_of; // each owner's length, for the groups it needs
    // Marks the first groups of the root and of the entries that got theirs, so that follow can
    // tell the start of another chain from its middle.
    std::vector<bool> is_head;
    check_result result;

    explicit survey(const container& on) : c(on), owner_of(on.head.groups, nobody), is_head(on.head.groups, false) {}

    std::int32_t add_owner(chain_owner o, std::uint16_t head, std::uint32_t length)
    {
        owners.push_back(o);
        head_of.push_back(head);
        length_of.push_back(length);
        return static_cast<std::int32_t>(owners.size() - 1);
    }

    void report(finding f) { result.findings.push_back(f); }

    void check_header()
    {
        const header& h = c.head;
        const std::uint32_t needed = map_sectors_needed(h.groups);
        if (map_sectors_held(h) != h.sectors_per_map)
            report({.kind = finding_kind::map_sectors_wrong, .value = h.sectors_per_map, .expected = needed});
        // Only whole groups count: 1000 sectors at 3 to a group hold 333, and a header that counts
        // 334 is reported. The group size must not be 0 here.
        const std::uint64_t whole = c.device->sector_count() / h.sectors_per_group;
        if (whole < h.groups)
            report({.kind = finding_kind::groups_past_the_end,
                    .value = h.groups,
                    .expected = static_cast<std::uint32_t>(whole)});
    }

    // The map's groups are its own by their place; their words chain them in
    // order, or are all 0 as some formatters leave them.
    void take_map()
    {
        const std::int32_t me = add_owner({.kind = owner_kind::map}, 0, 0);
        const std::uint16_t m = c.map_groups();
        bool all_zero = true;
        for (std::uint16_t g = 0; g < m; ++g) {
            owner_of[g] = me;
            all_zero = all_zero && map_word(c, g) == 0;
        }
        if (all_zero) return;
        for (std::uint16_t g = 0; g < m; ++g) {
            // For a map of 3 groups the words wanted are 1, 2 and the end of chain.
            const std::uint16_t wanted = g + 1 == m ? format::end_of_chain : static_cast<std::uint16_t>(g + 1);
            if (map_word(c, g) != wanted) {
                report({.kind = finding_kind::map_chain_wrong, .group = g, .value = map_word(c, g)});
                // The first wrong word is reported and the rest are passed over, so the map's
                // chain gives one finding at most.
                return;
            }
        }
    }

    // Claims all first groups before any chain is followed, so that a chain that runs into the
    // start of another file is seen to do so and does not swallow it. An entry that is refused
    // here gets no owner, and its chain is not followed.
    void take_heads(const std::vector<tree_entry>& entries)
    {
        // The root claims its group before the entries, so an entry that names the same group is
        // the one reported.
        if (is_data_group(c, c.head.root_group)) {
            const std::int32_t me = add_owner({.kind = owner_kind::root}, c.head.root_group, c.head.root_length);
            owner_of[c.head.root_group] = me;
            is_head[c.head.root_group] = true;
        } else {
            report({.kind = finding_kind::root_not_a_group, .value = c.head.root_group});
        }
        for (const tree_entry& t : entries) {
            const auto e = entry_bytes(c, t.at);
            const chain_owner o{.kind = owner_kind::entry, .entry = t.at};
            const std::uint16_t id = file_id(e);
            if (!is_data_group(c, id)) {
                report({.kind = finding_kind::id_not_a_group, .owner = o, .value = id});
                continue;
            }
            // The first entry in tree order keeps the group; a later one with the same file ID is
            // reported, with the holder as the other side.
            if (owner_of[id] != nobody) {
                report({.kind = finding_kind::id_twice,
                        .owner = o,
                        .other = owners[static_cast<std::size_t>(owner_of[id])],
                        .value = id});
                continue;
            }
            const std::int32_t me = add_owner(o, id, entry_length(e));
            owner_of[id] = me;
            is_head[id] = true;
        }
    }

    // Follows owner `me`'s chain from its first group, taking each group that
    // nobody holds; returns how many it holds.
    std::uint32_t follow(std::int32_t me)
    {
        const chain_owner o = owners[static_cast<std::size_t>(me)];
        std::uint16_t g = head_of[static_cast<std::size_t>(me)];
        // The first group counts already: take_heads gave it to this owner.
        std::uint32_t held = 1;
        // The loop must end, since each further round claims a group that nobody held, and there
        // are only so many.
        for (;;) {
            const std::uint16_t next = map_word(c, g);
            if (next == format::end_of_chain) return held;
            if (!is_data_group(c, next)) {
                report({.kind = finding_kind::chain_leaves, .owner = o, .group = g, .value = next});
                return held;
            }
            const std::int32_t holder = owner_of[next];
            // In a chain 5, 6, 7 and back to 6, the group after 7 is already this owner's own, so
            // the loop is reported as going from 7 to 6.
            if (holder == me) {
                report({.kind = finding_kind::chain_loops, .owner = o, .group = g, .value = next});
                return held;
            }
            if (holder != nobody) {
                const chain_owner other = owners[static_cast<std::size_t>(holder)];
                // Reaching an entry's first group is reported against that entry, whose file ID
                // lies inside this chain. Reaching the root's first group, or the middle of a
                // chain, is reported against the chain being followed. Either way the group stays
                // with its holder.
                if (is_head[next] && other.kind == owner_kind::entry)
                    report({.kind = finding_kind::id_not_a_head, .owner = other, .other = o, .value = next});
                else
                    report(
                        {.kind = finding_kind::chain_runs_into, .owner = o, .other = other, .group = g, .value = next});
                return held;
            }
            owner_of[next] = me;
            ++held;
            g = next;
        }
    }

    // Starts at 1 because owner 0 is the map, whose groups are taken by place. It has to run
    // before the free list is added as an owner, or that would be followed here as a file.
    void follow_chains()
    {
        for (std::size_t k = 1; k < owners.size(); ++k) {
            const auto me = static_cast<std::int32_t>(k);
            const std::uint32_t held = follow(me);
            const std::uint32_t needed = groups_needed(c, length_of[k]);
            // A chain that breaks off early can give two findings, the break and the shortage. One
            // that holds more groups than its length needs gives none here.
            if (held < needed)
                report({.kind = finding_kind::chain_short, .owner = owners[k], .value = held, .expected = needed});
        }
    }

    // Runs after the files' chains, so a group that both a file and the free list name stays with
    // the file, and the list is the one reported. An empty list has the end of chain as its first
    // group and a length of 0.
    void follow_free_list()
    {
        const chain_owner o{.kind = owner_kind::free_list};
        const std::int32_t me = add_owner(o, 0, 0);
        std::uint32_t length = 0;
        std::uint16_t last = 0; // 0: the header names the next
        bool sorted = true;
        for (std::uint16_t g = c.head.first_free; g != format::end_of_chain; g = map_word(c, g)) {
            if (!is_data_group(c, g)) {
                report({.kind = finding_kind::chain_leaves, .owner = o, .group = last, .value = g});
                break;
            }
            if (owner_of[g] == me) {
                report({.kind = finding_kind::chain_loops, .owner = o, .group = last, .value = g});
                break;
            }
            if (owner_of[g] != nobody) {
                report({.kind = finding_kind::chain_runs_into,
                        .owner = o,
                        .other = owners[static_cast<std::size_t>(owner_of[g])],
                        .group = last,
                        .value = g});
                break;
            }
            // Only the first step down is reported: for 9, 12, 10, 11, 3 that is 12 to 10. The
            // walk still goes on, as an unsorted list can be counted and claimed like any other.
            if (sorted && last != 0 && g <= last) {
                report({.kind = finding_kind::free_list_unsorted, .group = last, .value = g});
                sorted = false;
            }
            owner_of[g] = me;
            ++length;
            last = g;
        }
        // The length counts the groups claimed before the walk ended, so a list that breaks off is
        // compared by the part that could be reached.
        if (length != c.head.free_groups)
            report({.kind = finding_kind::free_count_wrong, .value = c.head.free_groups, .expected = length});
    }

    // What nobody holds, as chains: from each group that no other such group
    // names, then around the loops that are left.
    void collect_lost()
    {
        const std::uint32_t groups = c.head.groups;
        // Suppose 20, 21, 22 is a lost chain and 30 and 31 name each other. Then 21, 22, 30 and 31
        // are named; the first pass takes the chain from 20, and the second takes the loop from
        // 30.
        std::vector<bool> named(groups, false);
        for (std::uint32_t g = c.map_groups(); g < groups; ++g) {
            const std::uint16_t next = map_word(c, static_cast<std::uint16_t>(g));
            if (owner_of[g] == nobody && is_data_group(c, next) && owner_of[next] == nobody) named[next] = true;
        }
        const std::int32_t lost = add_owner({.kind = owner_kind::lost}, 0, 0);
        auto take_from = [&](std::uint32_t first) {
            std::vector<std::uint16_t> run;
            // Stops at a group that has an owner, the lost one included, so no group lands in two
            // runs. If 20 and 21 both lead to 22, the first run is 20 and 22, the second only 21.
            for (std::uint32_t g = first; is_data_group(c, g) && owner_of[g] == nobody;
                 g = map_word(c, static_cast<std::uint16_t>(g))) {
                owner_of[g] = lost;
                run.push_back(static_cast<std::uint16_t>(g));
            }
            report({.kind = finding_kind::lost_chain,
                    .owner = {.kind = owner_kind::lost},
                    .group = first,
                    .value = static_cast<std::uint32_t>(run.size())});
            result.lost_chains.push_back(std::move(run));
        };
        for (std::uint32_t g = c.map_groups(); g < groups; ++g)
            if (owner_of[g] == nobody && !named[g]) take_from(g);
        for (std::uint32_t g = c.map_groups(); g < groups; ++g)
            if (owner_of[g] == nobody) take_from(g);
    }

    void check_directories(const std::vector<tree_entry>& entries)
    {
        auto owner_of_directory = [&](std::uint32_t d) {
            const auto& at = c.directories[d].entry;
            return at ? chain_owner{.kind = owner_kind::entry, .entry = *at} : chain_owner{.kind = owner_kind::root};
        };
        for (std::uint32_t d = 0; d < c.directories.size(); ++d) {
            const directory& dir = c.directories[d];
            if (d != 0 && !dir.entry) continue; // removed since it was read
            const chain_owner o = owner_of_directory(d);
            // The length includes the header and must come out in whole entries of 64 bytes: 200
            // is 3 entries and 8 bytes over, and is reported.
            if (dir.length < format::directory_header_bytes || dir.length % dskport::format::entry_bytes != 0)
                report({.kind = finding_kind::directory_length_wrong, .owner = o, .value = dir.length});
            for (const std::uint64_t s : dir.unread_sectors)
                report(
                    {.kind = finding_kind::directory_unreadable, .owner = o, .value = static_cast<std::uint32_t>(s)});
            if (dir.cut == directory_cut::too_large)
                report({.kind = finding_kind::directory_too_large,
                        .owner = o,
                        .value = static_cast<std::uint32_t>(dir.bytes.size())});
        }
        for (const tree_entry& t : entries) {
            const auto e = entry_bytes(c, t.at);
            const chain_owner o{.kind = owner_kind::entry, .entry = t.at};
            if (entry_name_length(e) > dskport::format::max_name_bytes)
                report({.kind = finding_kind::name_past_36, .owner = o, .value = entry_name_length(e)});
            // Entries of the root have no directory name to begin with.
            if (t.at.directory == 0) continue;
            const auto& parent = c.directories[t.at.directory].entry;
            if (!parent) continue;
            const auto prefix = stored_name(entry_bytes(c, *parent));
            if (!belongs_in(stored_name(e), {reinterpret_cast<const char*>(prefix.data()), prefix.size()}))
                report({.kind = finding_kind::name_outside_directory,
                        .owner = o,
                        .other = owner_of_directory(t.at.directory)});
        }
    }
};

} // namespace

// The order of the calls is also the order of the findings, from the header to the lost chains,
// and write_problem takes the first that blocks. The tree is read once, so that the claims and the
// directory checks see the same entries.
check_result check_container(const container& c)
{
    survey s(c);
    const std::vector<tree_entry> entries = tree(c);
    s.check_header();
    s.take_map();
    s.take_heads(entries);
    s.follow_chains();
    s.follow_free_list();
    s.check_directories(entries);
    s.collect_lost();
    // result is a member of a local object, which a plain return would copy.
    return std::move(s.result);
}

// Runs the claiming steps only and drops the findings they make on the way.
std::vector<chain_owner> group_owners(const container& c)
{
    survey s(c);
    s.take_map();
    s.take_heads(tree(c));
    s.follow_chains();
    s.follow_free_list();
    s.collect_lost();
    std::vector<chain_owner> owners(c.head.groups);
    // Each group needs an owner by now, which is why collect_lost comes first: nobody, cast to
    // std::size_t, would index far outside owners.
    for (std::uint32_t g = 0; g < c.head.groups; ++g) owners[g] = s.owners[static_cast<std::size_t>(s.owner_of[g])];
    return owners;
}

std::vector<std::uint16_t> free_groups_found(const container& c)
{
    survey s(c);
    s.take_map();
    s.take_heads(tree(c));
    s.follow_chains();
    s.follow_free_list();
    // The free list is the last owner added, as long as collect_lost is not run before this; that
    // would add one more behind it.
    const auto free_list = static_cast<std::int32_t>(s.owners.size() - 1);
    std::vector<std::uint16_t> found;
    // The groups come out by rising number, not in the order of the list, and only those that the
    // walk of the list could reach.
    for (std::uint32_t g = 0; g < c.head.groups; ++g)
        if (s.owner_of[g] == free_list) found.push_back(static_cast<std::uint16_t>(g));
    return found;
}

namespace {

std::string owner_text(const container& c, const chain_owner& o)
{
    switch (o.kind) {
    case owner_kind::map: return "the map";
    case owner_kind::free_list: return "the free list";
    case owner_kind::root: return "the root directory";
    case owner_kind::lost: return "a lost chain";
    case owner_kind::entry: break;
    }
    const auto name = stored_name(entry_bytes(c, o.entry));
    return "entry " + std::string(name.begin(), name.end());
}

} // namespace

// A finding keeps where an entry lies, not its name, so the name is read from the container as it
// is now. Describe findings before the container is changed, or the text may name something else.
std::string describe(const container& c, const finding& f)
{
    const std::string who = owner_text(c, f.owner);
    const std::string other = f.other ? owner_text(c, *f.other) : std::string();
    switch (f.kind) {
    case finding_kind::map_sectors_wrong:
        return formatted("the header gives %u sectors to the map, the groups need %u", f.value, f.expected);
    case finding_kind::groups_past_the_end:
        return formatted("the header counts %u groups, the container holds %u", f.value, f.expected);
    case finding_kind::root_not_a_group:
        return formatted("the root directory's group %u is no group of files", f.value);
    case finding_kind::free_count_wrong:
        return formatted("the header counts %u free groups, the free list holds %u", f.value, f.expected);
    case finding_kind::map_chain_wrong: return formatted("the map's group %u is followed by %u", f.group, f.value);
    case finding_kind::chain_loops:
        return formatted("%s: its chain comes back from group %u to %u", who.c_str(), f.group, f.value);
    case finding_kind::chain_leaves:
        return formatted("%s: its chain goes from group %u to %u, no group of files", who.c_str(), f.group, f.value);
    case finding_kind::chain_runs_into:
        return formatted("%s: its chain runs from group %u into group %u of %s", who.c_str(), f.group, f.value,
                         other.c_str());
    case finding_kind::chain_short:
        return formatted("%s: its chain holds %u groups, its length needs %u", who.c_str(), f.value, f.expected);
    case finding_kind::free_list_unsorted:
        return formatted("the free list goes down from group %u to %u", f.group, f.value);
    case finding_kind::lost_chain:
        // The value is the number of groups in the run: 3 from group 20 gives "3 groups from group
        // 20 are in no chain".
        return f.value == 1 ? formatted("group %u is in no chain", f.group)
                            : formatted("%u groups from group %u are in no chain", f.value, f.group);
    case finding_kind::directory_length_wrong:
        return formatted("%s: its length %u is no whole number of entries", who.c_str(), f.value);
    case finding_kind::directory_unreadable: return formatted("%s: its sector %u cannot be read", who.c_str(), f.value);
    case finding_kind::directory_too_large:
        return formatted("%s: only its first %u bytes were read, the directories being too large", who.c_str(),
                         f.value);
    case finding_kind::id_not_a_group:
        return formatted("%s: its file ID %u is no group of files", who.c_str(), f.value);
    case finding_kind::id_not_a_head:
        return formatted("%s: its file ID %u lies inside the chain of %s", who.c_str(), f.value, other.c_str());
    case finding_kind::id_twice:
        return formatted("%s: its file ID %u is %s's too", who.c_str(), f.value, other.c_str());
    case finding_kind::name_past_36: return formatted("%s: its name length %u passes 36", who.c_str(), f.value);
    case finding_kind::name_outside_directory:
        return formatted("%s: its name does not begin with that of %s", who.c_str(), other.c_str());
    }
    return {};
}

// Tells the findings that writes can pass by from those that must stop them: lost groups and odd
// names do not block.
bool blocks_writing(const container& c, const finding& f)
{
    switch (f.kind) {
    case finding_kind::lost_chain:
    case finding_kind::name_past_36:
    case finding_kind::name_outside_directory: return false;
    case finding_kind::chain_short:
        // A short chain blocks only when it is a directory's; a file's does not. The root is
        // tested first because it has no entry whose type could be read.
        return f.owner.kind == owner_kind::root ||
               entry_type(entry_bytes(c, f.owner.entry)) == dskport::format::type_directory;
    // A kind with no case above blocks, so a newly added one stops writes until it is listed as
    // harmless.
    default: return true;
    }
}

// Gives the first blocking finding as text, and an empty string when nothing blocks. Each call
// makes the whole check again.
std::string write_problem(const container& c)
{
    for (const finding& f : check_container(c).findings)
        if (blocks_writing(c, f)) return describe(c, f);
    return {};
}

} // namespace dskport::qxlwin
