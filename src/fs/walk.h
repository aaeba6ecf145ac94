// A path reached one name at a time from directory handles, as root must reach what it acts on:
// each directory opened from the one before it (O_DIRECTORY|O_NOFOLLOW), each symbolic link
// met read there (readlinkat) and followed only where the caller's rules allow. A path looked
// at once and opened again later can meet another user's link in between; a handle cannot.
// What comes after the walk goes through the handle it yields: the file opened, replaced,
// synced or removed in that directory by its own name.
//
// Nothing here needs openat2, O_TMPFILE or renameat2 (Linux 5.6, 3.11, 3.15): the head unit's
// kernel floor is 3.2. Directories are opened O_RDONLY, never O_PATH, whose descriptors can be
// neither synced nor given an owner, and which fstat reads only from 3.6.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/chase.h"
#include "fs/file_ops.h"

namespace file_ops {

// An open descriptor, closed when it goes.
class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    unique_fd& operator=(unique_fd&& o) noexcept;
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd();
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset(int fd = -1);
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

// The error of `operation` on `path` with `err`; errno is left as `err` for the caller.
fs_error failure(const std::string& operation, const std::string& path, int err);

// A walk's failure as the operation it was for, its words kept: a refused link says so.
fs_error failure(const std::string& operation, const std::string& path, const fs_error& walk);

// The text of the link `name` in the directory `dir`, whatever its length (a link's size in its
// status may say 0: /proc); a failure names `label`, ENAMETOOLONG past 1 MiB.
fs_result read_link_at(int dir, const std::string& name, const std::string& label, std::string& text);

// Where a walk may go. A link is followed only when `owner` placed it; once any link was
// followed, the way must not end under one of `not_under` (a place by its path without links:
// "/proc"), then (when something is there), with `regular_end`, must end at a regular file,
// must not end under one of `not_in` (the backup tree) nor at one of `not_files` (device and
// inode), checked in that order. A link another user placed could send root's write into any file; one of
// root's own is trusted to lead where root meant, so long as it leads to no file the run
// itself must keep apart.
struct walk_rules {
    uid_t owner = 0;
    std::vector<std::string> not_under;
    std::vector<std::string> not_in;
    std::vector<std::pair<dev_t, ino_t>> not_files;
    bool regular_end = false;
    bool follow_last = true;  // a link at the last name is followed; else it is the name itself
};

// The running user's links followed, wherever they lead: what every file operation here walks
// by. The trust pass adds /proc, /sys, /dev, the head unit's own files and the backup tree.
walk_rules running_user_rules(bool follow_last = true);

// Why a walk stopped short of its end.
enum class walk_refusal {
    none,
    foreign_link,  // `refused_link` is another user's
    not_under,     // the way ends under rules.not_under[refused_index]
    not_in,        // the way ends under rules.not_in[refused_index]
    not_file,      // the way ends at rules.not_files[refused_index]
    not_regular,   // the way ends at something else than a regular file (regular_end)
};

// A walk's end: the held directory, the name in it, and what is there.
struct walked {
    unique_fd dir;                // the directory holding `name` (none when a directory above is missing)
    std::string dir_path;         // that directory, by its path without links
    std::string name;             // the last name ("." for the root itself)
    std::vector<link_hop> links;  // every link followed, in order
    std::string resolved;         // the whole path without links
    bool exists = false;          // something is at `name`
    int absent = ENOENT;          // when not: ENOENT, or ENOTDIR where a name above is no directory
    struct stat status {};        // its status, links not followed
    walk_refusal refusal = walk_refusal::none;
    link_hop refused_link;        // for foreign_link
    std::size_t refused_index = 0;

    // The text of a refusal for an error's reason: "a link owned by uid 1000 to "/etc/shadow"
    // is not followed".
    std::string refusal_text() const;
};

// Walks the absolute path `path` under `rules`. A failed call fails it ("open directory <dir>",
// "lstat <path>", "readlink <path>"; ELOOP after 40 links); a missing name does not (`exists`
// false; when a directory above is missing, no handle). A refusal is not an error either:
// `out.refusal` says it, and nothing after it was opened.
[[nodiscard]] fs_result walk(const std::string& path, const walk_rules& rules, walked& out);

// walk, with a refusal made the error ("open <path>", ELOOP, its refusal_text): for callers
// whose rules are running_user_rules, where a refusal ends the operation.
[[nodiscard]] fs_result walk_to(const std::string& path, const walk_rules& rules, walked& out);

// Opens the regular file at `at` for reading, O_NOFOLLOW|O_NONBLOCK, never a link, FIFO or
// device: its walked status must be a regular file's before the open (else "read" EINVAL) and
// its fstat after (else "read" EINVAL, unread, closed). `st` gets the fstat.
[[nodiscard]] fs_result open_regular_at(const walked& at, const std::string& label, unique_fd& fd, struct stat& st);

// Opens the directory at `at` (O_RDONLY|O_DIRECTORY|O_NOFOLLOW): "open directory <label>".
[[nodiscard]] fs_result open_directory_at(const walked& at, const std::string& label, unique_fd& fd);

// The status of `path` as lstat (or, with `follow`, stat) gives it, reached by a walk under
// running_user_rules: 0, or -1 with errno (ENOENT or ENOTDIR: nothing there; ELOOP: a link
// the walk does not follow). What the programs look at goes the way they act on it.
int status_of(const std::string& path, struct stat& st, bool follow);

// The names in directory `dir` (".", ".." left out), read from a descriptor opened by the walk:
// "open directory <dir>" or "read directory <dir>" on failure.
[[nodiscard]] fs_result list_directory(const std::string& dir, std::vector<std::string>& names);

// Gives the entry at `path` (a regular file, or with `link` a symbolic link, never followed) the
// owner `uid`:`gid` and, for a file, the permission bits `mode` (owner first: a chown may clear
// the set-id bits that the mode then gives back), and makes that last: the file's fsync, or for
// a link its directory's. "chown <path>", "chmod <path>", "fsync <path>" or the walk's error.
[[nodiscard]] fs_result give_status(const std::string& path, uid_t uid, gid_t gid, mode_t mode, bool link);

// What a replacement takes of the file it replaces, or of the source of a copy.
struct like_file {
    uid_t uid = 0;
    gid_t gid = 0;
    mode_t mode = 0;
};

// A file being replaced, as a lock file is held while its new version is written: a temporary
// file `.<name>.dorvale-tmp` made afresh (O_EXCL|O_NOFOLLOW) in the held directory, given the
// owner (as root) and mode of the file it replaces, written, made lasting, then put in place
// by a rename within that directory, or dropped. One that goes without being put in place
// takes its temporary file with it, so a failure leaves the old file as it was.
struct replacement {
    unique_fd dir;
    std::string dir_path, name, temp;
    unique_fd fd;  // the temporary file, open for writing; after the rename, the file itself
    bool placed = false;

    replacement() = default;
    replacement(replacement&&) = default;
    replacement& operator=(replacement&&) = default;
    ~replacement();
};

// Where making a replacement failed, for a copy that words it.
enum class replace_step { other, owner, mode, link };

// Creates the temporary file of `name` in `dir` (moved into `out`), owned and moded as `like`
// when given (owner first: chown may clear set-id bits that the chmod then puts back), else
// 0666 less the umask. A stale one of an interrupted run is removed first.
[[nodiscard]] fs_result begin_replacement(unique_fd dir, const std::string& dir_path, const std::string& name,
                                          const like_file* like, replacement& out, replace_step* failed_at = nullptr);

// Writes `bytes` to the temporary file: "write <temp>".
[[nodiscard]] fs_result write_replacement(replacement& r, std::string_view bytes);

// What the name must still hold just before the rename (expected_target): compared with the
// held directory's entry (fstatat, no link followed), never a path walked again.
// Makes the bytes last (fsync), renames the temporary file over the name within the held
// directory, then syncs the file again through its descriptor (FAT keeps its size in the
// directory entry) and the directory. With `expected`, a name that no longer holds the file as
// read is left as it is (expected->changed) and the replacement dropped.
[[nodiscard]] fs_result place_replacement(replacement& r, expected_target* expected = nullptr);

// Removes the temporary file; nothing once placed.
void drop_replacement(replacement& r);

}  // namespace file_ops
