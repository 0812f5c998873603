#include "qxlwin/repair.hpp"

#include "console/failure.hpp"
#include "qxlwin/write.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <string>
#include <vector>

namespace dskport::qxlwin {
namespace {

using enum repair_kind;

// The rounds, in their order: each takes the problems of its kinds from a
// check of the container as the rounds before left it.
constexpr std::array<std::array<repair_kind, 3>, 3> rounds{{
    {clear_entry, end_other_chain, none}, // entries whose file ID is wrong, or whose name is
    {end_chain, cut_directory, clear_entry},
    {rebuild_free_list, none, none},
}};

class repairer {
public:
    repairer(container& c, const console& con) : c_(c), con_(con) {}

    std::size_t repair(std::span<const problem> found);

private:
    // Writes the plan, opens the container again and prints the lines.
    void write(const write_plan& plan)
    {
        // The problems and the lines before reach standard output before the
        // medium changes: a repair whose report is lost is not made.
        con_.out.flush();
        check_output(con_.out);
        sector_device& device = *c_.device;
        apply(plan, device);
        c_ = open_container(device);
        for (const std::string& line : lines_) print(con_.out, "repaired: %s\n", line.c_str());
        done_ += lines_.size();
        lines_.clear();
    }

    void heal_round(std::span<const repair_kind, 3> kinds, std::span<const problem> found, bool first_round);
    void rebuild(std::span<const problem> found);
    void keep_lost();

    container& c_;
    const console& con_;
    std::vector<std::string> lines_;
    std::size_t done_ = 0;
};

bool in(std::span<const repair_kind, 3> kinds, repair_kind k)
{
    return k != none && std::ranges::find(kinds, k) != kinds.end();
}

void repairer::heal_round(std::span<const repair_kind, 3> kinds, std::span<const problem> found, bool first_round)
{
    // The first round clears only the entries whose file ID or name is
    // wrong; a chain that is short the round after clears its own.
    auto of_round = [&](const problem& p) {
        const repair_kind k = row_of(p.code).repair;
        if (!in(kinds, k)) return false;
        return !first_round || k != clear_entry || p.code != problem_code::file_chain_short;
    };
    write_plan plan;
    std::set<std::pair<std::uint32_t, std::uint32_t>> cleared;
    std::set<std::uint16_t> ended;
    // Chains end first, so that a cleared entry's chain is lost from where it ends.
    for (const repair_kind k : {end_other_chain, end_chain, cut_directory, clear_entry}) {
        for (const problem& p : found) {
            if (!of_round(p) || row_of(p.code).repair != k) continue;
            switch (k) {
            case end_chain:
            case end_other_chain:
                if (!ended.insert(p.group).second) continue;
                append(plan, end_chain_at(c_, p.group));
                break;
            case cut_directory: append(plan, cut_directory_length(c_, p.directory, p.length)); break;
            case clear_entry:
                if (!p.entry || !cleared.insert({p.entry->directory, p.entry->slot}).second) continue;
                append(plan, clear_entry_keeping_chain(c_, *p.entry));
                break;
            default: continue;
            }
            lines_.push_back(repaired_line(p));
        }
    }
    if (!lines_.empty()) write(plan);
}

void repairer::rebuild(std::span<const problem> found)
{
    const bool needed =
        std::ranges::any_of(found, [](const problem& p) { return row_of(p.code).repair == rebuild_free_list; });
    if (!needed) return;
    const write_plan plan = qxlwin::rebuild_free_list(c_);
    const problem_values free{{"free", std::to_string(c_.head.free_groups)}};
    std::set<problem_code> said;
    for (const problem& p : found)
        if (row_of(p.code).repair == rebuild_free_list && said.insert(p.code).second)
            lines_.push_back(repaired_line(p, free));
    write(plan);
}

void repairer::keep_lost()
{
    const check_result checked = check_container(c_);
    if (checked.lost_chains.empty()) return;
    // A name of the root's may be lost_N already: the next free one.
    std::vector<std::string> names;
    for (const auto& groups : checked.lost_chains) {
        const std::string base = "lost_" + std::to_string(groups.front());
        std::string name = base;
        for (int k = 2; find_by_name(c_, name) || std::ranges::find(names, name) != names.end(); ++k)
            name = base + "_" + std::to_string(k);
        names.push_back(name);
    }
    // In the order of the chains, as the check reports them.
    std::vector<problem> kept;
    for (const problem& p : find_problems(c_))
        if (p.code == problem_code::lost_chain) kept.push_back(p);
    write_plan plan;
    try {
        plan = keep_lost_chains(c_, checked.lost_chains, names);
    } catch (const failure& f) {
        // No room in the root for them: they stay lost, which no allocation
        // takes, and the check after says so.
        if (f.kind != failure_kind::no_room) throw;
        print(con_.err, "Cannot keep %zu lost chains: %s", names.size(), f.message.c_str());
        c_ = open_container(*c_.device);
        return;
    }
    for (std::size_t k = 0; k < kept.size() && k < names.size(); ++k)
        lines_.push_back(repaired_line(kept[k], problem_values{{"name", names[k]}}));
    write(plan);
}

std::size_t repairer::repair(std::span<const problem> found)
{
    if (found.empty()) return 0;
    for (const problem& p : found)
        if (p.blocks_writing && row_of(p.code).repair == none) {
            write_bytes(con_.err, "Cannot write to this disk: " + line_of(p) + "\n");
            return 0;
        }
    bool first = true;
    for (const auto& kinds : rounds) {
        const std::vector<problem> now = first ? std::vector<problem>(found.begin(), found.end()) : find_problems(c_);
        if (kinds.front() == rebuild_free_list)
            rebuild(now);
        else
            heal_round(kinds, now, first);
        first = false;
    }
    keep_lost();
    return done_;
}

} // namespace

std::size_t repair_problems(container& c, std::span<const problem> found, const console& con)
{
    return repairer(c, con).repair(found);
}

} // namespace dskport::qxlwin
