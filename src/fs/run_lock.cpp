#include "fs/run_lock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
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

// The whole number `text` in `base`, or false when it is not one.
bool parse_number(const std::string& text, int base, unsigned long long& value) {
    if (text.empty() || text[0] == '-' || text[0] == '+') return false;
    char* end = nullptr;
    errno = 0;
    value = std::strtoull(text.c_str(), &end, base);
    return errno == 0 && *end == '\0';
}

// Whether process `pid_dir` (<proc>/<pid>) has a file open on `dev`/`ino`: the proof that a
// listed pid is the holder and not another process that a foreign pid names here. A process
// whose descriptors this run may not list counts when it exists.
bool has_open(const std::string& pid_dir, dev_t dev, ino_t ino) {
    const std::string fds = pid_dir + "/fd";
    DIR* listing = ::opendir(fds.c_str());
    if (!listing) return errno == EACCES && ::access(pid_dir.c_str(), F_OK) == 0;
    bool found = false;
    while (const dirent* entry = ::readdir(listing)) {
        struct stat st;
        if (entry->d_name[0] == '.' || ::stat((fds + "/" + entry->d_name).c_str(), &st) != 0) continue;
        if (st.st_dev == dev && st.st_ino == ino) {
            found = true;
            break;
        }
    }
    ::closedir(listing);
    return found;
}

}  // namespace

std::vector<lock_holder> flock_entries(std::string_view proc_locks, dev_t dev, ino_t ino) {
    std::vector<lock_holder> entries;
    std::istringstream lines{std::string(proc_locks)};
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string id, kind, mode, type, pid, where;
        words >> id >> kind;
        if (kind != "FLOCK") continue;  // "->" for a waiter, POSIX, OFDLCK, LEASE...
        words >> mode >> type >> pid >> where;
        const auto first = where.find(':'), second = where.find(':', first + 1);
        if (first == std::string::npos || second == std::string::npos) continue;  // "<none>:0"
        unsigned long long major_number, minor_number, inode, pid_number;
        if (!parse_number(where.substr(0, first), 16, major_number) ||
            !parse_number(where.substr(first + 1, second - first - 1), 16, minor_number) ||
            !parse_number(where.substr(second + 1), 10, inode) || !parse_number(pid, 10, pid_number))
            continue;
        if (major_number != major(dev) || minor_number != minor(dev) || inode != ino) continue;
        lock_holder entry;
        entry.pid = static_cast<pid_t>(pid_number);
        entry.exclusive = type == "WRITE";
        entries.push_back(std::move(entry));
    }
    return entries;
}

file_ops::fs_result lock_holders(const std::string& dir, std::vector<lock_holder>& holders, const std::string& proc) {
    holders.clear();
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return file_ops::fs_error{"stat", dir, errno};
    std::string text;
    if (file_ops::fs_result e = file_ops::read_regular_file(proc + "/locks", text)) return e;
    lock_holder unseen;  // every holder not seen, as one
    bool any_unseen = false;
    for (lock_holder& entry : flock_entries(text, st.st_dev, st.st_ino)) {
        const std::string pid_dir = proc + "/" + std::to_string(entry.pid);
        if (entry.pid <= 0 || !has_open(pid_dir, st.st_dev, st.st_ino)) {
            any_unseen = true;
            unseen.exclusive = unseen.exclusive || entry.exclusive;
            continue;
        }
        if (std::any_of(holders.begin(), holders.end(), [&](const lock_holder& h) { return h.pid == entry.pid; }))
            continue;
        std::string read;
        if (!file_ops::read_regular_file(pid_dir + "/comm", read)) {
            entry.command = read.substr(0, read.find('\n'));
        }
        if (!file_ops::read_regular_file(pid_dir + "/cmdline", read)) {
            std::istringstream words(read);
            for (std::string word; std::getline(words, word, '\0');) entry.arguments.push_back(word);
        }
        holders.push_back(std::move(entry));
    }
    if (any_unseen) holders.push_back(unseen);
    return {};
}

void run_lock::release() {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

std::string held_too_long(std::chrono::milliseconds wait, const std::string& holder) {
    return holder + " still held it after " + duration_text(wait);
}

std::string waiting_note(std::chrono::milliseconds wait, const std::string& holder) {
    return "Waiting for " + holder + " to finish (up to " + duration_text(wait) + ")";
}

file_ops::fs_result lock_head_unit(const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                                   const std::function<void()>& waiting) {
    return take(LOCK_EX, dir, lock, wait, waiting);
}

file_ops::fs_result lock_head_unit_shared(const std::string& dir, run_lock& lock, std::chrono::milliseconds wait,
                                          const std::function<void()>& waiting) {
    return take(LOCK_SH, dir, lock, wait, waiting);
}
