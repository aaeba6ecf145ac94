#include "fs/run_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace {

// How often a waiting run tries again. A blocking flock could only be bounded by a timer
// signal, which would be process-wide state; a short poll costs nothing while waiting.
constexpr std::chrono::milliseconds poll_interval{25};

// "30 s", or "250 ms" for a bound that is no whole number of seconds.
std::string duration_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

// Opens `dir` and polls flock(`operation` | LOCK_NB) until it is granted or `wait` has passed.
file_ops::fs_result take(int operation, const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                         const std::function<void()>& waiting) {
    run_lock fresh;
    fresh.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fresh.fd < 0) return file_ops::fs_error{"open", dir, errno};
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + wait;
    bool said = false;
    for (;;) {
        if (::flock(fresh.fd, operation | LOCK_NB) == 0) {
            lock = std::move(fresh);
            return {};
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return file_ops::fs_error{"lock", dir, err};
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return file_ops::fs_error{"flock", dir, EWOULDBLOCK};
        if (!said && waiting && now - start >= quiet_wait) {
            said = true;
            waiting();
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now));
    }
}

}  // namespace

void run_lock::release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string held_too_long(std::chrono::milliseconds wait) { return "another run still held it after " + duration_text(wait); }

std::string waiting_note(std::chrono::milliseconds wait) {
    return "Waiting for another run to finish (up to " + duration_text(wait) + ")";
}

file_ops::fs_result lock_head_unit(const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                                   const std::function<void()>& waiting) {
    return take(LOCK_EX, dir, lock, wait, waiting);
}

file_ops::fs_result lock_head_unit_shared(const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                                          const std::function<void()>& waiting) {
    return take(LOCK_SH, dir, lock, wait, waiting);
}
