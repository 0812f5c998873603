#pragma once

#include "qlfs/medium.hpp"

namespace dskport {

// The directory on standard output: the long form with label, counts, numbers,
// types and lengths, or the short form with names alone.
void print_directory(const medium& m, bool short_dir);

// The long listing on standard output: the label, a line of column headings,
// then for each file of the tree, in the order of print_directory, its number,
// its type by name (the number for a type without one), its data length, a
// program's dataspace, its update date as YYYY-MM-DD HH:MM and its whole name;
// then the free space in kilobytes and sectors.
void print_long_listing(const medium& m);

} // namespace dskport
