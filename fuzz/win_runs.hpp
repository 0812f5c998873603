#pragma once
// What the QXL.WIN fuzz target does with one input, kept apart from libFuzzer
// so that the normal test suite can replay the inputs that once broke it.

#include <cstdint>
#include <span>

namespace dskport::fuzzing {

// Opens the container whose first bytes are `input` (as long as its header's
// groups say, at most 4.26 GB, held sparse; the rest zero) and reads it all:
// the tree, every file of up to 4 MB, the look-ups by name and number, the
// check; and the same through the medium that dskport's run reads (its
// reports, its tree, each file by entry and by number). Then on copies: the repair's primitives (the free list rebuilt,
// the lost chains kept), after which no free-list problem and no lost group may be left; and, on a container that may
// be written, a table of changes (an import into the root and into a subdirectory, a removal, MAKE_DIR, a rename, a
// truncation and a growth), after each of which the container must still be one that may be written, read back as the
// model held it in memory. Aborts on a broken promise.
void run_win(std::span<const std::uint8_t> input);

} // namespace dskport::fuzzing
