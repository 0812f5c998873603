#pragma once
// A host file that a program makes whole, beside what it reads and writes: the
// new bytes go to a file next to it (its name and ".new"), which is then
// renamed over it, so that a stop at any moment, or a reader such as a
// browser, finds the old file or the new one, never a part of either.

#include <string>
#include <string_view>

namespace dskport {

// The file beside `path` that write_whole_file writes first: a program that
// names other files checks that it is none of them (same_file).
std::string fresh_path_of(const std::string& path);

// Replaces the file `path` with `bytes`, whole, through fresh_path_of(path);
// with `flushed`, the new file is on the medium before it is renamed, and its
// new name before the call returns (the folder that holds it pushed after the
// rename), so that a crash of the host leaves the old file or the new one
// even then, and the new one once the call has returned. Fails
// (failure_kind::host_path_unusable) with "PROGRAM: cannot write PATH: REASON"
// or "PROGRAM: cannot replace PATH: REASON"; PATH.new in place of PATH where
// a file or folder of that name could not be opened to be written.
void write_whole_file(const std::string& path, std::string_view bytes, bool flushed, const char* program);

// Whether two paths name one file: the same file where both are there, else
// the same name once made absolute (a file that the run will make).
bool same_file(const std::string& a, const std::string& b);

} // namespace dskport
