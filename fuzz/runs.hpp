#pragma once
// What the fuzz targets do with one input, kept apart from libFuzzer so that the
// normal test suite can replay the inputs that once broke the program.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace dskport::fuzzing {

// The images that the disk targets' inputs fill from their start: a 720K disk
// and a 1.44M one (18 sectors a track, a map of two blocks).
inline constexpr std::size_t image_bytes = 737280;
inline constexpr std::size_t hd_image_bytes = 1474560;

// Writes a small host file for the import to read and returns its path, short
// enough to be a QL file name. The file is removed when the process ends.
std::string make_host_file();

// Opens the disk whose image begins with `input` (the rest zero) and runs every
// action on it: -c -m -i -d, -s, extraction by number from -2 to a few past the
// directory's end (all of them for a directory of up to 64 entries, else the
// first ones and those around its end), a lookup by name, dskport-check with and
// without -f (aborting if it breaks a promise: among them, a repair that changes
// a file which no line of the check named), and on copies of the image a
// removal and an import of `host_file`, each copy then read again.
void run_disk(std::span<const std::uint8_t> input, const std::string& host_file, std::size_t image_size = image_bytes);

// dskport-check alone, with and without -f, on the disk whose image begins with
// `input` (the rest zero): a 1.44M one when the input's identification says
// QL5B, else a 720K one; then again as dskport-check -m checks a rescued
// image, the sectors that begin with '?' taken as never read. Aborts if the
// check breaks a promise (run_disk's; with -m, that it writes nothing without
// -f, nor with -f to a disk with a directory block that it could not read).
void run_check(std::span<const std::uint8_t> input);

// Splits `input` at its zero bytes into an argument vector after the program's
// name and parses it. Aborts if a parse that succeeds breaks what run_options
// promises.
void run_command_line(std::span<const std::uint8_t> input);

} // namespace dskport::fuzzing
