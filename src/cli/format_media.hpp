#pragma once
// What dskport-format knows of the media: the QL volume that a path holds
// already (a floppy, a QXL.WIN container or a microdrive cartridge, each told
// by what it holds), which a format would lose, and the writing of a new
// container or cartridge into a file.

#include "drive/drive.hpp"
#include "qxlwin/write.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace dskport {

// What a QL volume that is there already holds, which a format would lose.
struct volume_held {
    std::string label;     // without the spaces that pad it
    std::size_t files = 0; // live entries of the whole tree, directories among them
    // Units that the medium's map gives to files: those of the entries, and
    // those of files whose entry is lost, which dskport-check -f can still
    // give back. `unit` names them: a floppy's blocks, a container's groups,
    // a cartridge's sectors.
    std::size_t in_use = 0;
    const char* unit = "block";
    bool read = true; // false: its directories could not all be read

    bool blank() const { return read && files == 0 && in_use == 0; }
};

// The QL volume on the drive (a floppy, or a container whose first sector
// begins QLWA), read without a word, or nothing when it holds none (a blank
// file, another format, a first sector that cannot be read). It is read as
// every program reads a disk: a sector that holds Greaseweazle's fill is one
// that could not be read.
std::optional<volume_held> volume_on(drive& target);

// The QL volume in the file or device at `path`, told by its content: a
// container by QLWA, a cartridge by its size and records, a floppy by its
// size and header. Nothing when it holds none or cannot be opened; a path
// that another program keeps locked ends the run ("PATH is in use by another
// program").
std::optional<volume_held> volume_in(const char* program, const std::string& path);

// A volume with files, units in use, or files that cannot be told is
// formatted only with -f: "PROGRAM: PATH holds the QL volume NAME with N
// files; use -f to format it anyway" (refused).
void refuse_volume_with_files(const char* program, const std::string& path, const std::optional<volume_held>& held);

// A new medium of `bytes` bytes in the file at `path`, for the media that
// live in files: a missing path is made; without `force` one that holds a
// QL volume with files is refused (as above), and then one of another size;
// a folder or a device is refused. The file, locked from before the guard
// reads it to the end, is made all zeros at its size, and the medium's
// structures are written into it and flushed. Each refusal but the guard's
// ends the run as a drive that cannot be used ends it.
struct file_medium_target {
    const char* program;
    std::string path;
    std::uint64_t bytes = 0;
    bool force = false;
    const char* what; // in messages: "a QXL.WIN container"
};
void write_container_file(const file_medium_target& target, const qxlwin::write_plan& plan);
void write_cartridge_file(const file_medium_target& target, std::span<const std::uint8_t> image);

} // namespace dskport
