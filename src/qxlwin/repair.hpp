#pragma once
// dskport-check -f on a container: the problems that find_problems found,
// healed as their rows say, without discarding data: an entry whose chain
// cannot be its own is cleared and its groups kept as a lost_N file, a chain
// ends where it leaves its own groups when it holds what its length needs, a
// directory is cut back to its chain, the free list is rebuilt in ascending
// order with its count, and each chain in no file becomes the root file
// lost_N. Nothing of a sound file changes.

#include "console/console.hpp"
#include "qxlwin/container.hpp"
#include "qxlwin/problems.hpp"

#include <cstddef>
#include <span>

namespace dskport::qxlwin {

// Heals the container (opened on its device) in rounds, each written in the
// safe order and the container opened again after it, printing
// "repaired: ..." on standard output for each repair once the medium holds
// it. A problem that no repair heals and that keeps the container from being
// written stops it before anything is written ("Cannot write to this disk:
// ..." on standard error). Returns how many repairs it made; `c` is then the
// container as written. A failed transfer ends the run (a failure).
std::size_t repair_problems(container& c, std::span<const problem> found, const console& con);

} // namespace dskport::qxlwin
