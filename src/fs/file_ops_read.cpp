// The reads of file_ops.h: a file read whole (read_file, read_regular_file) or a piece at a time
// (read_pieces), and a link's text.
#include "fs/file_ops.h"

#include "fs/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

namespace file_ops {

namespace {

// The most one read() asks for beyond a file's stated size. On the heap: the programs run
// with a 64 KiB stack (`ulimit -s 64`), which a buffer of this size on it would overflow.
constexpr std::size_t read_chunk = 65536;

// Reads the open file `fd`, whose status is `st`, to its end into `bytes`: a regular file in
// one read of its size, into storage of that size, then on to its end whatever its size said
// (a file that grew, or one of /proc, which says 0). 0, or the errno: EFBIG once more than
// `limit` bytes are met (for a regular file whose size says so, before any is read).
int read_open_file(int fd, const struct stat& st, std::string& bytes, std::uintmax_t limit) {
    std::size_t got = 0;
    if (S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<std::uintmax_t>(st.st_size) > std::min<std::uintmax_t>(limit, bytes.max_size())) return EFBIG;
        bytes.resize(static_cast<std::size_t>(st.st_size));
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return errno;
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    bytes.resize(got);
    std::vector<char> chunk(read_chunk);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        if (bytes.size() + static_cast<std::uintmax_t>(n) > limit) return EFBIG;
        bytes.append(chunk.data(), static_cast<size_t>(n));
    }
}

// The descriptor `fd` holds, given over to the caller.
int dup_or_keep(unique_fd fd) { return fd.release(); }

// Opens the regular file `path` for reading into `fd`, its status into `st` (and *status).
// Its type is looked at before the open and again on the opened file: a device is never
// opened on purpose (opening one can act: a watchdog's arms it), and one put in its place
// meanwhile, or a FIFO, is opened without blocking and refused unread. O_NONBLOCK does
// nothing to a regular file's reads, but an open that a lease would hold fails (EWOULDBLOCK)
// rather than wait. EINVAL for anything but a regular file.
fs_result open_regular(const std::string& path, int& fd, struct stat& st, struct stat* status) {
    fd = -1;
    walked at;
    if (fs_result e = walk_to(path, running_user_rules(), at)) return e;
    unique_fd opened;
    const fs_result e = open_regular_at(at, path, opened, st);
    if (status && (at.exists || !e)) *status = st;
    if (e) return e;
    fd = dup_or_keep(std::move(opened));
    return {};
}

}  // namespace

fs_result read_link(const std::string& path, std::string& text) {
    text.clear();
    walked at;
    if (fs_result e = walk_to(path, running_user_rules(false), at)) return failure("readlink", path, *e);
    if (!at.exists) return failure("readlink", path, at.absent);
    if (!S_ISLNK(at.status.st_mode)) return failure("readlink", path, EINVAL);
    return read_link_at(at.dir.get(), at.name, path, text);
}

fs_result read_file(const std::string& path, std::string& bytes) {
    bytes.clear();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failure("open", path, errno);
    struct stat st;
    if (::fstat(fd, &st) != 0) st.st_mode = 0;  // read as a file of no known size
    const int err = read_open_file(fd, st, bytes, bytes.max_size());
    ::close(fd);
    if (err == 0) return {};
    bytes.clear();
    return failure("read", path, err);
}

fs_result read_regular_file(const std::string& path, std::string& bytes, struct stat* status, std::uintmax_t limit) {
    bytes.clear();
    int fd = -1;
    struct stat st;
    if (fs_result e = open_regular(path, fd, st, status)) return e;
    int err = 0;
    try {
        err = read_open_file(fd, st, bytes, limit);
    } catch (const std::bad_alloc&) {
        err = ENOMEM;
    }
    if (err == EFBIG && status) {
        // One that grew past the limit while read, or of /proc (size 0), says it is over too.
        if (::fstat(fd, status) != 0) *status = st;
        const off_t over = static_cast<off_t>(std::min<std::uintmax_t>(limit, INT64_MAX - 1) + 1);
        status->st_size = std::max(status->st_size, over);
    }
    ::close(fd);
    if (err != 0) {
        bytes.clear();
        bytes.shrink_to_fit();
        return failure("read", path, err);
    }
    return {};
}

fs_result read_pieces(const std::string& path, const std::function<bool(char*, std::size_t)>& piece,
                      struct stat* status, read_kind kind) {
    int fd = -1;
    struct stat st;
    if (kind == read_kind::regular_file) {
        if (fs_result e = open_regular(path, fd, st, status)) return e;
    } else {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return failure("open", path, errno);
        if (::fstat(fd, &st) != 0) {
            const int err = errno;
            ::close(fd);
            return failure("read", path, err);
        }
        // A directory opens but cannot be read as text.
        if (S_ISDIR(st.st_mode)) {
            ::close(fd);
            return failure("read", path, EISDIR);
        }
        if (status) *status = st;
    }
    auto read_failed = [&](int err) {
        ::close(fd);
        return failure("read", path, err);
    };
    std::vector<char> chunk(read_chunk);
    for (;;) {
        ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_failed(errno);
        if (n == 0) break;
        if (!piece(chunk.data(), static_cast<std::size_t>(n))) break;
    }
    ::close(fd);
    return {};
}

std::string unread_text(const std::string& path, const fs_error& error, const struct stat& status) {
    if (error.error == EINVAL) return quoted_path(path) + " is not a regular file";
    if (error.error == EFBIG)
        return quoted_path(path) + " is " + std::to_string(status.st_size) + " bytes, over the " +
               std::to_string(largest_file) + " a run reads whole";
    return error.text();
}

}  // namespace file_ops
