#pragma once
// The container's problems as dskport-check reports them, one row each, as
// the floppy's are (check/problems.hpp): its code, its line with
// {placeholders}, its repair and the repair's line. The findings of
// check_container become problems here, each with what its repair works on;
// the repair (qxlwin/repair.hpp) does what each one's row says.
// docs/dskport-check.1 lists the same lines, and a test holds the manual page
// to the rows.

#include "qlfs/problems.hpp"
#include "qxlwin/check.hpp"
#include "qxlwin/container.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dskport::qxlwin {

enum class problem_code : std::uint8_t {
    map_sectors_wrong,
    groups_past_the_end,
    root_not_a_group,
    map_chain_wrong,
    directory_length_wrong,
    directory_unreadable,
    directory_too_large,
    id_not_a_group,
    id_inside_spare_groups,
    id_inside_a_chain,
    id_twice,
    name_past_36,
    chain_loops,
    chain_leaves,
    chain_runs_into,
    runs_into_spare_groups,
    file_chain_short,
    directory_chain_short,
    free_list_loops,
    free_list_leaves,
    free_list_runs_into,
    free_list_unsorted,
    free_count_wrong,
    lost_chain,
    name_outside_directory,
};

// How the repair heals a problem. It heals them in rounds, each on the
// container as the round before left it, checked again: the entries whose
// file ID is wrong first (they make sound chains look short), then the
// chains, then the free list, then the lost chains, which the rounds before
// may have added to.
enum class repair_kind : std::uint8_t {
    none,              // reported only: which of the groups is right cannot be known
    clear_entry,       // the entry is cleared; its chain, lost, becomes a lost_N file
    end_chain,         // the chain ends at the group before the fault
    end_other_chain,   // the chain that runs into the entry's first group, through groups it does not need, ends there
    cut_directory,     // the directory's length is cut back to what its chain holds
    rebuild_free_list, // the free list is every free group, in ascending order, with its count
    keep_lost_chain,   // the chain becomes the root file lost_N, N its first group
};

struct problem_row {
    problem_code code;
    std::string_view text;
    repair_kind repair;
    std::string_view repaired; // the repair's line after "repaired: "; empty when it makes none
};

// Every row, in the order of the codes.
std::span<const problem_row> problem_rows();
const problem_row& row_of(problem_code code);

// One problem found: its code, the values of its line, and what its repair
// works on.
struct problem {
    problem_code code = problem_code::map_sectors_wrong;
    problem_values values;
    std::optional<entry_ref> entry = std::nullopt; // clear_entry
    std::uint16_t group = 0;                       // end_chain, end_other_chain: the group whose word ends it
    std::uint32_t directory = 0;                   // cut_directory
    std::uint32_t length = 0;                      // cut_directory: the length it is cut to
    bool blocks_writing = false;                   // as qxlwin::blocks_writing says of its finding
};

std::vector<problem> find_problems(const container& c);

// The problem's line, as the check prints it.
std::string line_of(const problem& p);
// The line of its repair, with `more` filled in too.
std::string repaired_line(const problem& p, std::span<const problem_value> more = {});

} // namespace dskport::qxlwin
