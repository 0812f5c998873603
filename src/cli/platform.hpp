#pragma once
// The few things about standard streams that differ between hosts.

namespace dskport {

// Called first in main. On Windows it puts standard output and standard error
// in binary mode, so that every host gets the same bytes: reports end their
// lines with a bare line feed, as on Linux, and a run that prints a listing
// and then file data does not mix two conventions in one stream. Standard
// output that is not a terminal (a file, a pipe, /dev/null) is then written in
// 64 KB pieces, so that file data costs a few system calls, not one per 4 KB.
void prepare_standard_streams();

// File data must reach standard output without newline translation.
void set_binary_output();

bool stderr_is_terminal();

} // namespace dskport
