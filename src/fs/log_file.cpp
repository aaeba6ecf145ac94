/*
 * Wrappers around the system calls for a file named relative to the working directory, with two
 * helpers that keep descriptors 0 to 2 apart from it.
 */
#include "fs/log_file.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>

namespace file_ops {

namespace {

bool keeps_no_owners(const struct statfs& medium) {
    return medium.f_type == 0x4d44 /* MSDOS_SUPER_MAGIC */ || medium.f_type == 0x2011bab0 /* exFAT */;
}

}  // namespace

int status_here(const char* name, struct stat& st) { return ::fstatat(AT_FDCWD, name, &st, AT_SYMLINK_NOFOLLOW); }

bool keeps_owners(int fd) {
    struct statfs medium;
    const int asked = fd < 0 ? ::statfs(".", &medium) : ::fstatfs(fd, &medium);
    return asked != 0 || !keeps_no_owners(medium);
}

int open_append_here(const char* name) {
    return ::openat(AT_FDCWD, name, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY,
                    0644);
}

int writable_here(const char* name) {
    return ::faccessat(AT_FDCWD, name ? name : ".", name ? W_OK : W_OK | X_OK, AT_EACCESS);
}

void fill_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open gives the lowest free number, which is fd itself, since the loop has already gone
        // past the lower ones.
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) ::close(null);  // a lower one was filled meanwhile
    }
}

int above_standard(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    // close may change errno, so the one left by fcntl is kept across it and is what the caller
    // sees.
    const int err = errno;
    ::close(fd);
    errno = err;
    return moved;
}

}  // namespace file_ops
