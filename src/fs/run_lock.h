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

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// What a run says once it has waited quiet_wait for the lock's `holder`, bound `wait`:
// "Waiting for another run to finish (up to 30 s)".
std::string waiting_note(std::chrono::milliseconds wait, const std::string& holder = "another run");

// What a run says of a lock that its `holder` held past the bound `wait`: "another run still
// held it after 30 s".
std::string held_too_long(std::chrono::milliseconds wait, const std::string& holder = "another run");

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

// One holder of a directory's flock, as /proc/locks and /proc/<pid>/ show it to this run.
// The name and arguments are what the process says of itself: any process can take any name.
struct lock_holder {
    pid_t pid = 0;                       // 0: a holder this run cannot see
    bool exclusive = false;              // LOCK_EX ("WRITE"); otherwise LOCK_SH ("READ")
    std::string command;                 // /proc/<pid>/comm, at most 15 bytes; "" when unseen
    std::vector<std::string> arguments;  // /proc/<pid>/cmdline; empty when unseen or unreadable

    bool operator==(const lock_holder& other) const {
        return pid == other.pid && exclusive == other.exclusive && command == other.command &&
               arguments == other.arguments;
    }
};

// The flock(2) entries of /proc/locks text `proc_locks` on inode `ino` of device `dev`, in
// its order, with the pid as listed and nothing else filled in. A line reads
// "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF": the device's major and minor in hex,
// the inode in decimal. Waiters ("1: -> FLOCK ..."), POSIX, OFD locks and leases are left out.
std::vector<lock_holder> flock_entries(std::string_view proc_locks, dev_t dev, ino_t ino);

// Who holds the flock on directory `dir`, found by its device and inode in `proc`/locks; for
// a lock_head_unit that found it held. One entry per process seen, with its name and command
// line, and one with pid 0 for every holder that cannot be seen. A holder is seen only when
// `proc`/<pid>/fd shows it has `dir` open (or, when that cannot be read, EACCES, when its
// `proc`/<pid> exists): a pid from another pid namespace, which an older kernel lists as that
// namespace numbers it, may be another process here or none. A recent kernel leaves holders
// of other pid namespaces out of /proc/locks: an empty list means that the lock is free by
// now, or held by processes this run cannot see. Fails only as stat(`dir`) or reading
// `proc`/locks fails ("stat <dir>", "open /proc/locks"...).
[[nodiscard]] file_ops::fs_result lock_holders(const std::string& dir, std::vector<lock_holder>& holders,
                                               const std::string& proc = "/proc");
