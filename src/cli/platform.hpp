#pragma once
// The few things about standard streams that differ between hosts.

#include "console/console.hpp"

namespace dskport {

// Called first in main; gives the console that the program prints to.
//
// Standard output is written with the host's own write call (see
// standard_output), in 64 KB pieces when it is not a terminal (a file, a pipe,
// /dev/null), so that file data costs a few system calls, not one per 4 KB,
// and unbuffered on a terminal. SIGPIPE keeps the disposition the program was
// started with: by default a closed pipe ends the program as it ends any Unix
// tool; ignored, the write fails and the run reports it.
//
// On Windows standard output and standard error are put in binary mode, so
// that every host gets the same bytes: reports end their lines with a bare
// line feed, as on Linux, file data passes unchanged, and a run that prints a
// listing and then file data does not mix two conventions in one stream.
console prepare_console();

// Standard error is a regular file (a log): not a terminal, a pipe or a
// device such as /dev/null.
bool error_is_a_file();

// Readies standard error's terminal for the sequences that move the cursor
// and wipe lines, with which a status of several lines is drawn in place, and
// says whether it takes them: a terminal elsewhere takes them as they come; a
// Windows console is asked to (as consoles do from Windows 10 on), and given
// back its mode when the program ends. False when `terminal` is false.
bool take_terminal_sequences(bool terminal);

} // namespace dskport
