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
// A run that cannot get the lock within its bound is told so (an fs_error with EWOULDBLOCK)
// and must then change nothing. A missing directory fails at once (ENOENT).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "fs/file_ops.h"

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
    void release();
};

// How long a run waits in silence before it says that it is waiting: a person at the car would
// otherwise take a half-minute's wait for a hang.
inline constexpr std::chrono::milliseconds quiet_wait{1000};

// What a run says once it has waited quiet_wait for another, bound `wait`:
// "Waiting for another run to finish (up to 30 s)".
std::string waiting_note(std::chrono::milliseconds wait);

// What a run says of a lock that another run held past its bound `wait`: "another run still
// held it after 30 s".
std::string held_too_long(std::chrono::milliseconds wait);

// Takes the exclusive lock on directory `dir`, waiting up to `wait` while another run holds
// it; `waiting`, when given, is called once after quiet_wait of waiting (to say waiting_note).
// Done with `lock` holding it; otherwise the open's error ("open <dir>: ...", ENOENT for a
// missing directory), or, when the wait ran out, the last try's "flock <dir>" with EWOULDBLOCK
// (which a run says as held_too_long).
[[nodiscard]] file_ops::fs_result lock_head_unit(const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                                                 const std::function<void()>& waiting = {});

// As lock_head_unit, but a shared lock: any number of readers (a dry run) hold it together,
// and none while a run that changes the tree holds the exclusive one.
[[nodiscard]] file_ops::fs_result lock_head_unit_shared(const std::string& dir, run_lock& lock,
                                                        std::chrono::milliseconds wait,
                                                        const std::function<void()>& waiting = {});
