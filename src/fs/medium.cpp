#include "fs/medium.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

namespace file_ops {

int writable(const std::string& dir) { return ::access(dir.c_str(), W_OK) == 0 ? 0 : errno; }

int room_of(const std::string& dir, room& out) {
    struct statvfs vfs;
    if (::statvfs(dir.c_str(), &vfs) != 0) return errno;
    out.block = vfs.f_frsize;
    // Root may use the blocks a file system keeps back from users.
    out.free_blocks = ::geteuid() == 0 ? vfs.f_bfree : vfs.f_bavail;
    return 0;
}

}  // namespace file_ops
