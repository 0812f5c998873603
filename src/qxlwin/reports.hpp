#pragma once
// The container's own reports: its header (-i) and its group map as chains
// (-m).

#include "qxlwin/container.hpp"

#include <ostream>

namespace dskport::qxlwin {

// The header's fields, one a line, laid out as a floppy's information report.
void print_container_info(const container& c, std::ostream& out);

// The group map as chains, one a line after a heading: the map's own groups
// ("map"), the root directory's chain ("root"), each live entry's chain in
// tree order (its file ID and whole name), the free list ("free") and the
// groups in no chain ("lost"). A chain is its groups in chain order as runs of
// consecutive groups ("22-25 30"), "none" when it has no group; one that does
// not end cleanly says where it goes ("then 40 again", "then 9000, past the
// groups").
void print_group_map(const container& c, std::ostream& out);

} // namespace dskport::qxlwin
