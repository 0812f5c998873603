#pragma once
// dskport-copy's run: every SOURCE copied to DEST, file by file, each file
// that cannot be copied reported by name and skipped.

#include "console/console.hpp"
#include "drive/drive.hpp"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace dskport {

// A request to stop after the file in hand (Ctrl-C). `begin` is called once,
// when the copying of files starts: until then a signal may end the program
// at once, as nothing has been written. `asked` is asked after each file and
// folder; the copy then stops, puts what it copied in place (the one
// write-back of a disk), and says what it copied.
struct copy_stop {
    std::function<void()> begin;
    std::function<bool()> asked;
};

struct copy_options {
    bool overwrite = false;    // -o: a destination name that exists is replaced
    bool every_header = false; // -H: every file into a folder gets the emulator header
    std::vector<std::string> sources;
    std::string destination;
    copy_stop stop;
};

// What one SOURCE or DEST names.
struct copy_endpoint {
    enum class kind { disk, folder, file, zip, standard_output };
    kind what = kind::folder;
    std::uint16_t drive = 0; // a disk's drive: 0 for a:, 1 for b:
    // A disk given by its image's path (IMAGE:NAME); empty for a drive.
    std::string image;
    // A disk's QL name after the colon (empty: the whole disk); else the host path.
    std::string name;
    bool trailing_slash = false; // a folder named with a '/' at its end: what it holds
};

// `a:` and `b:` (with a name after them) are the drives, and any other one
// letter before a colon is a usage error; a path and a colon (`games.img:`,
// `games.img:games/chess_exe`) the disk in that image, unless the argument as
// it stands names an existing host file or folder (a path before the colon
// may hold none, but on Windows its drive's: `C:\disks\games.img:`). `-` is
// standard output; a name ending in ".zip" in any case is a zip file, one
// ending in '/' or an existing folder a folder, anything else a host file.
copy_endpoint endpoint_of(std::string_view arg);

// Gives the drive of a disk endpoint, opened for writing when asked; fails
// when an image named by its path cannot be opened.
using copy_drive_opener = std::function<std::unique_ptr<drive>(const copy_endpoint& disk, bool writable)>;

inline constexpr int copy_all_done = 0;
inline constexpr int copy_some_not_copied = 1;

// The run; copy_all_done or copy_some_not_copied (a copy stopped by
// opts.stop before its end among them). Fails (usage) for a command line that
// does not copy to or from a QL disk, or gives standard output other than one
// file of a disk, and otherwise for what stops the whole copy: a destination
// that cannot be opened, or a disk that dskport would not write, refused
// before anything is copied.
int run_copy(const copy_options& opts, const console& con, const copy_drive_opener& open);

} // namespace dskport
