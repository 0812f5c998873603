#pragma once
// The mounted volume served to the kernel through FUSE 3: every call of the
// file system turned into a call of its open files (open_files.hpp, over
// mounted_volume), and what stat shows of a QL file (inode numbers, modes,
// sizes in blocks).

#include "mount/mounted_volume.hpp"

#include <string>

namespace dskport {

struct fuse_serving {
    std::string mountpoint; // absolute: the server leaves its working directory when it goes to the background
    std::string program;    // for messages
    bool foreground = false;
};

// Mounts `vol` at the mountpoint and serves it, one request at a time, until it
// is unmounted (fusermount3 -u, umount) or the program is told to stop. Goes to
// the background first unless `foreground`: the mount is in place when the
// program's first process ends. Returns the exit code: 0 after an unmount, 1
// when the mount could not be made (the reason on standard error).
int serve_fuse(mounted_volume& vol, const fuse_serving& how);

} // namespace dskport
