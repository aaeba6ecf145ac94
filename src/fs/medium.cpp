#include "fs/medium.h"

#include <sys/vfs.h>

#include <cstdint>

namespace file_ops {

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
