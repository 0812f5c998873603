#pragma once
// The check's repair: it walks the problems found and heals each as its row
// says (problems.hpp), kind by kind in repair_kind's order, changing the map,
// the directories and the header in memory; then it writes what changed as
// every change is written (flush_volume), and reports each repair once the
// disk holds it.

#include "check/problems.hpp"
#include "floppy/volume.hpp"

#include <cstddef>
#include <span>

namespace dskport {

// Heals what can be healed of `found` (the problems of this volume, as
// find_problems gave them and in its order) and prints "repaired: " and the
// repair's line for each, on standard output; returns how many. A disk that
// dskport would not write, once its subdirectories are cut back to their
// blocks, is not repaired at all ("Cannot write to this disk: REASON" on
// standard error), nor one whose problems could not all be written to
// standard output. A failed transfer ends the run (a failure).
std::size_t repair_problems(volume& vol, std::span<const problem> found);

} // namespace dskport
