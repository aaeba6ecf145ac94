#include "fs/medium.h"

#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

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

bool rename_lasts_with_directory(int fd) {
    struct statfs st;
    if (::fstatfs(fd, &st) != 0) return false;
    // The kernel's magic numbers (linux/magic.h), spelled out: the header is not everywhere.
    switch (static_cast<std::uint32_t>(st.f_type)) {
        case 0xEF53u:      // ext2, ext3, ext4
        case 0xF2F52010u:  // f2fs
        case 0x24051905u:  // UBIFS
        case 0x72B6u:      // JFFS2
        case 0x01021994u:  // tmpfs
            return true;
        default:
            return false;
    }
}

}  // namespace file_ops
