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

struct copy_options {
    bool overwrite = false;    // -o: a destination name that exists is replaced
    bool every_header = false; // -H: every file into a folder gets the emulator header
    std::vector<std::string> sources;
    std::string destination;
};

// What one SOURCE or DEST names.
struct copy_endpoint {
    enum class kind { disk, folder, file, zip };
    kind what = kind::folder;
    std::uint16_t drive = 0; // a disk's: 0 for a:, 1 for b:
    // A disk's whole QL name after "a:" (empty: the whole disk); else the host path.
    std::string name;
    bool trailing_slash = false; // a folder named with a '/' at its end: what it holds
};

// `a:` and `b:` (with a whole name after them) are disks, a name ending in
// ".zip" in any case a zip file, one ending in '/' or an existing folder a
// folder, anything else a host file.
copy_endpoint endpoint_of(std::string_view arg);

// Gives the drive for a drive number, opened for writing when asked.
using copy_drive_opener = std::function<std::unique_ptr<drive>(std::uint16_t number, bool writable)>;

inline constexpr int copy_all_done = 0;
inline constexpr int copy_some_not_copied = 1;

// The run; copy_all_done or copy_some_not_copied. Fails (usage) for a command
// line that does not copy to or from a QL disk, and otherwise for what stops
// the whole copy: a destination that cannot be opened, or a disk that dskport
// would not write, refused before anything is copied.
int run_copy(const copy_options& opts, const console& con, const copy_drive_opener& open);

} // namespace dskport
