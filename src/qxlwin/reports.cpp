/*
 * Turns a container's header and group map into lines of text, reading the container without
 * changing it. For the map, group numbers are gathered for each owner, folded into runs by
 * runs_text and written after the owner's name by print_line. Where the numbers come from
 * following a chain, chain_text also adds how that chain ended; the map's own groups and the lost
 * ones are plain lists and have no ending.
 */
#include "qxlwin/reports.hpp"

#include "console/console.hpp"
#include "qxlwin/check.hpp"

#include <string>
#include <vector>

namespace dskport::qxlwin {

void print_container_info(const container& c, std::ostream& out)
{
    const header& h = c.head;
    print(out, "Medium name      : ");
    write_bytes(out, as_text(medium_name(h)));
    print(out, "\n");
    print(out, "update count     : %lu\n", static_cast<unsigned long>(h.update_count));
    print(out, "sectors per group: %u\n", unsigned{h.sectors_per_group});
    print(out, "groups           : %u\n", unsigned{h.groups});
    print(out, "free groups      : %u\n", unsigned{h.free_groups});
    print(out, "map sectors      : %u\n", unsigned{h.sectors_per_map});
    print(out, "root directory   : group %u, %lu bytes\n", unsigned{h.root_group},
          static_cast<unsigned long>(h.root_length));
}

namespace {

// Groups as runs of consecutive groups, in the order given: "5-6 57-1023".
std::string runs_text(const std::vector<std::uint16_t>& groups)
{
    if (groups.empty()) return "none";
    std::string text;
    // Only a step of exactly one upwards extends a run, so 5 6 57 58 60 gives "5-6 57-58 60",
    // while a chain running down, 7 6 5, stays "7 6 5".
    for (std::size_t k = 0; k < groups.size();) {
        std::size_t last = k;
        while (last + 1 < groups.size() && groups[last + 1] == groups[last] + 1) ++last;
        if (!text.empty()) text += ' ';
        text += std::to_string(groups[k]);
        if (last != k) text += '-' + std::to_string(groups[last]);
        k = last + 1;
    }
    return text;
}

std::string chain_text(const chain& found)
{
    std::string text = runs_text(found.groups);
    // The ending goes after whatever runs_text gave, so a chain that breaks before its first group
    // reads "none, then ...".
    switch (found.end) {
    case chain_end::ended: break;
    case chain_end::limit: text += " ..."; break;
    case chain_end::loops: text += ", then " + std::to_string(found.next) + " again"; break;
    case chain_end::leaves: text += ", then " + std::to_string(found.next) + ", past the groups"; break;
    }
    return text;
}

void print_line(std::ostream& out, std::string_view owner, const std::string& groups)
{
    // The owner may hold a stored name, so its bytes go out by length and not through a format
    // string.
    write_bytes(out, owner);
    print(out, "\t%s\n", groups.c_str());
}

} // namespace

void print_group_map(const container& c, std::ostream& out)
{
    print(out, "\nchain\tgroups\n\n");
    std::vector<std::uint16_t> map_groups;
    for (std::uint16_t g = 0; g < c.map_groups(); ++g) map_groups.push_back(g);
    print_line(out, "map", runs_text(map_groups));
    print_line(out, "root", chain_text(follow_chain(c, c.head.root_group)));
    for (const tree_entry& e : tree(c)) {
        const auto entry = entry_bytes(c, e.at);
        std::string owner = std::to_string(file_id(entry)) + ' ';
        owner.append(as_text(stored_name(entry)));
        print_line(out, owner, chain_text(follow_chain(c, file_id(entry))));
    }
    // An empty free list has the end mark as its head, which is no group to start following from.
    const bool any_free = c.head.first_free != format::end_of_chain;
    print_line(out, "free", any_free ? chain_text(follow_chain(c, c.head.first_free)) : runs_text({}));
    std::vector<std::uint16_t> lost;
    // The index into owners is the group number, so the lost groups come out ascending.
    const std::vector<chain_owner> owners = group_owners(c);
    for (std::size_t g = 0; g < owners.size(); ++g)
        if (owners[g].kind == owner_kind::lost) lost.push_back(static_cast<std::uint16_t>(g));
    print_line(out, "lost", runs_text(lost));
}

} // namespace dskport::qxlwin
