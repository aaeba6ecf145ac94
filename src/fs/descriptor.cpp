/*
 * Wraps fstat, write and close, handing errno back as a value where the caller can act on it.
 */
#include "fs/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace file_ops {

int status_of_open(int fd, struct stat& st) { return ::fstat(fd, &st) == 0 ? 0 : errno; }

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // Trying again after 0 bytes could loop for ever.
        if (n <= 0) return n < 0 ? errno : EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

void close_descriptor(int fd) { ::close(fd); }

}  // namespace file_ops
