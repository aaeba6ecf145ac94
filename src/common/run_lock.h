// One run at a time over a head unit. A head unit's autostart can fire twice, and a person may
// start the uninstaller while the installer runs; two runs at once would remove each other's
// temporary files (their names are fixed) and could rename a half-written one over a platform
// file or a backup copy.
//
// The mechanism is flock(2) on a directory that every program opens and that none of them
// creates or removes (for dorvale, the backup root's parent), so no lock file ever appears on
// the head unit and none can be left behind: the kernel drops the lock when its holder exits,
// is killed, or the power goes. Calling sequence: take the lock first, before looking at the
// tree; keep the run_lock value alive for the whole run; it is released when destroyed.
// A run that cannot get the lock within its bound is told so (false, with a reason and
// EWOULDBLOCK) and must then change nothing. A missing directory fails at once (ENOENT).
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>

// A held lock: the open directory whose flock it is. Move-only; closing the descriptor (on
// destruction or release) drops the lock.
struct run_lock {
    int fd = -1;

    run_lock() = default;
    run_lock(run_lock&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    run_lock& operator=(run_lock&& other) noexcept {
        if (this != &other) {
            release();
            fd = std::exchange(other.fd, -1);
        }
        return *this;
    }
    run_lock(const run_lock&) = delete;
    run_lock& operator=(const run_lock&) = delete;
    ~run_lock() { release(); }

    // True while the lock is held.
    bool held() const { return fd >= 0; }
    // Drops the lock now; does nothing when none is held.
    void release() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

namespace run_lock_detail {

// How often a waiting run tries again. A blocking flock could only be bounded by a timer
// signal, which would be process-wide state; a short poll costs nothing while waiting.
inline constexpr std::chrono::milliseconds poll_interval{25};

// How long a run waits in silence before it says that it is waiting: a person at the car would
// otherwise take a half-minute's wait for a hang.
inline constexpr std::chrono::milliseconds quiet_wait{1000};

// "30 s", or "250 ms" for a bound that is no whole number of seconds.
inline std::string duration_text(std::chrono::milliseconds wait) {
    if (wait.count() % 1000 == 0) return std::to_string(wait.count() / 1000) + " s";
    return std::to_string(wait.count()) + " ms";
}

// Opens `dir` and polls flock(`operation` | LOCK_NB) until it is granted or `wait` has passed;
// calls `waiting`, when given, once the lock has been held by another for quiet_wait.
inline bool take(int operation, const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                 std::string& reason, int* error, const std::function<void()>& waiting) {
    auto fail = [&](const std::string& text, int err) {
        if (error) *error = err;
        reason = text;
        return false;
    };
    run_lock fresh;
    fresh.fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fresh.fd < 0) {
        const int err = errno;
        return fail("open " + dir + ": " + std::strerror(err), err);
    }
    const auto start = std::chrono::steady_clock::now();
    const auto deadline = start + wait;
    bool said = false;
    for (;;) {
        if (::flock(fresh.fd, operation | LOCK_NB) == 0) {
            lock = std::move(fresh);
            return true;
        }
        const int err = errno;
        if (err == EINTR) continue;
        if (err != EWOULDBLOCK) return fail("lock " + dir + ": " + std::strerror(err), err);
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return fail("another run still held it after " + duration_text(wait), EWOULDBLOCK);
        if (!said && waiting && now - start >= quiet_wait) {
            said = true;
            waiting();
        }
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll_interval, deadline - now));
    }
}

}  // namespace run_lock_detail

// What a run says once it has waited run_lock_detail::quiet_wait for another, bound `wait`.
inline std::string waiting_note(std::chrono::milliseconds wait) {
    return "Waiting for another run to finish (up to " + run_lock_detail::duration_text(wait) + ")";
}

// Takes the exclusive lock on directory `dir`, waiting up to `wait` while another run holds
// it. True with `lock` holding it; false with `reason` and *error (when given): the open's
// errno (ENOENT for a missing directory), or EWOULDBLOCK when the wait ran out. `waiting`, when
// given, is called once after the first second of waiting (to say waiting_note(wait)).
inline bool lock_head_unit(const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                           std::string& reason, int* error = nullptr, const std::function<void()>& waiting = {}) {
    return run_lock_detail::take(LOCK_EX, dir, lock, wait, reason, error, waiting);
}

// As lock_head_unit, but a shared lock: any number of readers (a dry run) hold it together,
// and none while a run that changes the tree holds the exclusive one.
inline bool lock_head_unit_shared(const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                                  std::string& reason, int* error = nullptr,
                                  const std::function<void()>& waiting = {}) {
    return run_lock_detail::take(LOCK_SH, dir, lock, wait, reason, error, waiting);
}
