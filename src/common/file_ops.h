// Durable file replacement, copying and removal, shared by the installer and the INI writer.
//
// A platform file or a backup copy is never written in place: a torn write there can leave
// a head unit without Bluetooth or without its interface. Instead:
//   1. the new bytes go to a temporary file in the target's own directory, named
//      temp_name_for(target) (".<name>.dorvale-tmp"), created afresh with O_EXCL;
//   2. the temporary file gets the permission bits of the file it replaces (and its owner,
//      when running as root), is written in full and fsync'ed;
//   3. it is renamed over the target, then fsync'ed again under its new name (on FAT the
//      file's size and first cluster live in its directory entry) and the directory is
//      fsync'ed, so that the rename lasts.
// A symbolic link at the target is followed: its final target is replaced, the link stays.
// On any failure before the rename the temporary file is removed and the old file is untouched;
// the caller gets false and a reason such as "write .opera.ini.dorvale-tmp: No space left on
// device". A directory sync that fails after the rename is reported too, and its reason says
// that the new file is in place (it may not last a power loss).
// A crash (power loss) can leave only a stale temporary file beside the target, never a
// partial target; the next write of the same target removes it first.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

// Without them a 32-bit build's stat() fails on large files and on times after 2038.
static_assert(sizeof(off_t) == 8 && sizeof(time_t) == 8,
              "build with _FILE_OFFSET_BITS=64 and _TIME_BITS=64 (CMakeLists.txt sets them)");

namespace file_ops {

inline std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

inline std::string name_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name under which a new version of `path` is prepared. Fixed, so that a leftover from a
// crash is recognisable and is replaced by the next attempt rather than piling up.
inline std::string temp_name_for(const std::string& path) {
    std::string dir = parent_of(path);
    std::string prefix = path.find('/') == std::string::npos ? "" : (dir == "/" ? "/" : dir + "/");
    return prefix + "." + name_of(path) + ".dorvale-tmp";
}

// The file a write to `path` really lands in: symbolic links of the last component are
// followed (relative targets resolve against the link's directory). Gives up after 40 hops,
// like the kernel, and then returns the last path reached so the open fails with ELOOP.
inline std::string final_target(const std::string& path) {
    std::string current = path;
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st;
        if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return current;
        std::string buffer(static_cast<size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        ssize_t n = ::readlink(current.c_str(), buffer.data(), buffer.size());
        if (n < 0 || static_cast<size_t>(n) >= buffer.size()) return current;
        buffer.resize(static_cast<size_t>(n));
        if (!buffer.empty() && buffer[0] == '/') current = buffer;
        else current = parent_of(current) + "/" + buffer;
    }
    return current;
}

namespace detail {

// Sets `reason`, and leaves errno as `err` for a caller that wants it.
inline bool fail(std::string& reason, const std::string& what, int err) {
    reason = what + ": " + std::strerror(err);
    errno = err;
    return false;
}

inline bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Bytes to write given as pieces joined by a separator: the file's bytes need not be one
// string in memory.
struct joined_pieces {
    const std::string_view* pieces;
    std::size_t count;
    std::string_view separator;  // between two pieces, none after the last
};

// Writes `bytes`: small pieces gathered into writes of 64 KB, large ones written as they
// stand, so that neither the system calls nor a copy of the whole grow with the pieces.
inline bool write_joined(int fd, const joined_pieces& bytes) {
    constexpr std::size_t gather = 65536;
    std::string buffer;
    auto put = [&](std::string_view part) {
        if (buffer.size() + part.size() <= gather) {
            if (buffer.empty()) buffer.reserve(gather);
            buffer.append(part);
            return true;
        }
        if (!buffer.empty() && !write_all(fd, buffer)) return false;
        buffer.clear();
        if (part.size() >= gather) return write_all(fd, part);
        buffer.append(part);
        return true;
    };
    for (std::size_t i = 0; i < bytes.count; ++i)
        if ((i > 0 && !put(bytes.separator)) || !put(bytes.pieces[i])) return false;
    return buffer.empty() || write_all(fd, buffer);
}

}  // namespace detail

// The helpers below make one change of a directory entry last a power loss. A new, renamed or
// removed entry reaches the medium only with an fsync of the directory that holds it: without
// one, a power loss may keep a platform file's new version and lose the backup directory, or
// bring a removed file back. Each returns false with `reason` ("fsync directory /jci/sm: ...")
// when the system refuses; a file system that cannot sync directories (EINVAL) counts as done.

// Makes every entry change made so far in directory `dir` last (opens it and fsyncs it).
inline bool sync_directory(const std::string& dir, std::string& reason) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return detail::fail(reason, "open directory " + dir, errno);
    // EINVAL: the file system cannot sync directories; the rename is all it offers.
    bool ok = ::fsync(fd) == 0 || errno == EINVAL;
    int err = errno;
    ::close(fd);
    return ok || detail::fail(reason, "fsync directory " + dir, err);
}

// Makes the bytes and the entry of the file `path` last (opens it and fsyncs it).
inline bool sync_file(const std::string& path, std::string& reason) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return detail::fail(reason, "open " + path, errno);
    const bool synced = ::fsync(fd) == 0;
    const int err = errno;
    ::close(fd);
    return synced || detail::fail(reason, "fsync " + path, err);
}

// Makes the entry `path` names last in its parent directory (trailing slashes are ignored, so
// "/a/b/" syncs "/a"); call it after creating, renaming or removing that entry.
inline bool sync_parent(std::string path, std::string& reason) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return sync_directory(parent_of(path), reason);
}

// Makes the regular file `path` last as it is now, whoever wrote it: its bytes, its entry, and
// the entry of every directory between it and `top` (a directory above it; `top` itself is
// synced last). A run relies on files an interrupted earlier run may have left only in the
// page cache, such as a kept backup copy or a file that is already its original again.
inline bool make_lasting(const std::string& path, const std::string& top, std::string& reason) {
    if (!sync_file(path, reason)) return false;
    for (std::string dir = parent_of(path);; dir = parent_of(dir)) {
        if (!sync_directory(dir, reason)) return false;
        if (dir == top || dir.size() <= top.size() || dir == "/" || dir == ".") return true;
    }
}

// The same for a platform file left as it is: the file a write to `path` would land in (its
// links followed), and its directory.
inline bool make_target_lasting(const std::string& path, std::string& reason) {
    const std::string target = final_target(path);
    return make_lasting(target, parent_of(target), reason);
}

namespace detail {

// unlink or rmdir of `path`, then the sync of its parent; `what` names the entry in reasons.
inline bool remove_entry(const std::string& path, bool directory, const std::string& what, std::string& reason,
                         int* error) {
    if ((directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0) {
        const int err = errno;
        if (error) *error = err;
        return fail(reason, (directory ? "remove directory " : "remove ") + name_of(path), err);
    }
    if (sync_parent(path, reason)) return true;
    if (error) *error = 0;
    reason += " (the " + what + " is removed but its removal may not last a power loss)";
    return false;
}

}  // namespace detail

// Removes the file (or link) `path` and syncs its parent so that the removal lasts. False with
// `reason` when it cannot; *error, when given, gets the unlink's errno, or 0 when the file is
// gone but the sync failed (the reason says so too).
inline bool remove_file(const std::string& path, std::string& reason, int* error = nullptr) {
    return detail::remove_entry(path, false, "file", reason, error);
}

// Removes the empty directory `path` and syncs its parent so that the removal lasts; reports as
// remove_file does (a directory that is not empty stays, with ENOTEMPTY).
inline bool remove_directory(const std::string& path, std::string& reason, int* error = nullptr) {
    return detail::remove_entry(path, true, "directory", reason, error);
}

namespace detail {

// Puts `bytes` at `target` through its temporary file. `like`, when given, supplies the mode
// bits and owner; otherwise the new file gets 0666 less the umask, as an ordinary create would.
// How a commit failed, for a caller that names the failing side: the errno, and which part.
struct commit_failure {
    enum { none, owner, mode, bytes, after_rename } part = none;
    int error = 0;
};

inline bool commit(const std::string& target, const joined_pieces& bytes, const struct stat* like,
                   std::string& reason, commit_failure* failure = nullptr) {
    const std::string temp = temp_name_for(target);
    const std::string temp_label = name_of(temp);
    struct stat stale;
    auto failed = [&](decltype(commit_failure::part) part, const std::string& what, int err) {
        if (failure) *failure = {part, err};
        return fail(reason, what, err);
    };
    if (::lstat(temp.c_str(), &stale) == 0 && ::unlink(temp.c_str()) != 0)
        return failed(commit_failure::bytes, "remove stale " + temp_label, errno);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, like ? 0600 : 0666);
    if (fd < 0) return failed(commit_failure::bytes, "create " + temp_label, errno);

    auto abandon = [&](const std::string& what, int err, decltype(commit_failure::part) part = commit_failure::bytes) {
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        return failed(part, what, err);
    };
    // Owner first: chown may clear set-id bits that the chmod then puts back.
    if (like && ::geteuid() == 0 && ::fchown(fd, like->st_uid, like->st_gid) != 0)
        return abandon("chown " + temp_label, errno, commit_failure::owner);
    if (like && ::fchmod(fd, like->st_mode & 07777) != 0)
        return abandon("chmod " + temp_label, errno, commit_failure::mode);
    if (!write_joined(fd, bytes)) return abandon("write " + temp_label, errno);
    if (::fsync(fd) != 0) return abandon("fsync " + temp_label, errno);
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon("close " + temp_label, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0)
        return abandon("rename " + temp_label + " to " + name_of(target), errno);
    // Without this the log would say the file was not saved while the new one is in place.
    auto in_place = [&]() {
        if (failure) *failure = {commit_failure::after_rename, errno};
        reason += " (the new file is in place but may not last a power loss)";
        return false;
    };
    // FAT keeps a file's size and first cluster in its directory entry, which the directory's
    // sync does not write after a rename: a power cut then leaves the name pointing at clusters
    // marked free. The renamed file's own fsync writes it; elsewhere it costs next to nothing.
    if (!sync_file(target, reason)) return in_place();
    if (sync_directory(parent_of(target), reason)) return true;
    return in_place();
}

// replace_file, for bytes given as pieces.
inline bool replace(const std::string& path, const joined_pieces& bytes, std::string& reason) {
    const std::string target = final_target(path);
    struct stat old;
    if (::stat(target.c_str(), &old) == 0) {
        if (!S_ISREG(old.st_mode)) return detail::fail(reason, "replace " + target, EISDIR);
        return detail::commit(target, bytes, &old, reason);
    }
    if (errno != ENOENT) return detail::fail(reason, "stat " + target, errno);
    return detail::commit(target, bytes, nullptr, reason);
}

}  // namespace detail

// Replaces the contents of `path` (or of the file its symbolic link leads to) with `bytes`, as
// described above. A missing file is created. Returns true once the new bytes are on the
// medium; false with `reason` set when anything failed, the old file then being untouched
// (except after a failed directory sync, which the reason tells).
inline bool replace_file(const std::string& path, std::string_view bytes, std::string& reason) {
    return detail::replace(path, detail::joined_pieces{&bytes, 1, {}}, reason);
}

// The same, with `pieces` joined by `separator` as the new bytes, written without joining them
// in memory first (the pieces of a large file can be views into the text it was read from).
inline bool replace_file(const std::string& path, const std::vector<std::string_view>& pieces,
                         std::string_view separator, std::string& reason) {
    return detail::replace(path, detail::joined_pieces{pieces.data(), pieces.size(), separator}, reason);
}

// Reads a whole file: a regular file in one read of its size, into storage of that size (in
// 64 KB appends a large file would be copied over and over as the string grows), then on to
// its end whatever its size said (a file that grew, or one of /proc, which says 0). Returns
// false with `reason` set (and *error, when given, to the errno) and `bytes` empty when it
// cannot; a file larger than a string can hold (beyond a 32-bit address space) fails with
// EFBIG, never a short read.
inline bool read_file(const std::string& path, std::string& bytes, std::string& reason, int* error = nullptr) {
    auto failed = [&](const std::string& what, int err) {
        if (error) *error = err;
        bytes.clear();
        return detail::fail(reason, what + " " + path, err);
    };
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failed("open", errno);
    auto read_failed = [&](int err) {
        ::close(fd);
        bytes.clear();
        return failed("read", err);
    };
    bytes.clear();
    struct stat st;
    std::size_t got = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<std::uintmax_t>(st.st_size) > bytes.max_size()) return read_failed(EFBIG);
        bytes.resize(static_cast<std::size_t>(st.st_size));
        while (got < bytes.size()) {
            ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return read_failed(errno);
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    bytes.resize(got);
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return read_failed(errno);
        if (n == 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return true;
}

enum class copy_option {
    skip_existing,    // an existing copy is never replaced: it holds the original
    update_existing,  // an existing copy is replaced when the source is newer
};

// Thrown when a copy cannot be made; what() names both paths, then the side that failed and
// why: '"/jci/sm/sm.conf" is missing', '"/mnt/.../jci/sm" cannot be written: Read-only file system'.
struct copy_error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

namespace detail {

inline copy_error copy_failed(const std::string& from, const std::string& to, const std::string& reason) {
    return copy_error("Couldn't copy \"" + from + "\" to \"" + to + "\": " + reason);
}

// The side of a copy that failed, as a person at the car can act on it: the file to copy is
// missing or unreadable, or the copy's directory cannot be written.
inline std::string source_problem(const std::string& from, int err) {
    if (err == ENOENT || err == ENOTDIR) return "\"" + from + "\" is missing";
    return "\"" + from + "\" cannot be read: " + std::strerror(err);
}

inline std::string target_problem(const std::string& to, const commit_failure& failure) {
    const std::string dir = "\"" + parent_of(to) + "\"";
    const std::string why = std::strerror(failure.error);
    switch (failure.part) {
        case commit_failure::owner: return dir + " cannot hold the file's owner: " + why;
        case commit_failure::mode: return dir + " cannot hold the file's mode: " + why;
        case commit_failure::after_rename:
            return dir + " cannot be written: " + why + " (the copy is in place but may not last a power loss)";
        default: return dir + " cannot be written: " + why;
    }
}

}  // namespace detail

// Whether copy_file(from, to, option) would write `to` now; throws copy_error as it would when
// `from` is missing or not a regular file, or `to` is taken by anything but a regular file.
inline bool copy_would_write(const std::string& from, const std::string& to, copy_option option,
                             struct stat* source_status = nullptr) {
    auto raise = [&](const std::string& reason) { return detail::copy_failed(from, to, reason); };
    struct stat source;
    if (::stat(from.c_str(), &source) != 0) throw raise(detail::source_problem(from, errno));
    if (!S_ISREG(source.st_mode)) throw raise("\"" + from + "\" is not a regular file");
    if (source_status) *source_status = source;

    struct stat existing;
    if (::lstat(to.c_str(), &existing) == 0) {
        if (!S_ISREG(existing.st_mode)) throw raise("the copy's name is taken by something else");
        if (source.st_dev == existing.st_dev && source.st_ino == existing.st_ino)
            throw raise("source and copy are the same file");
        if (option == copy_option::skip_existing) return false;
        return source.st_mtim.tv_sec > existing.st_mtim.tv_sec ||
               (source.st_mtim.tv_sec == existing.st_mtim.tv_sec && source.st_mtim.tv_nsec > existing.st_mtim.tv_nsec);
    }
    if (errno != ENOENT) throw raise(detail::target_problem(to, {detail::commit_failure::bytes, errno}));
    return true;
}

// Copies the regular file `from` to `to` durably (temporary file, fsync, rename, directory
// fsync), with `from`'s permission bits. Returns whether a copy was written; an existing `to`
// is kept as `option` says. Throws copy_error when `from` is missing or unreadable, when `to`
// exists but is not a regular file (a symbolic link there is never followed, so a copy cannot
// land outside the backup tree nor a linked file pass for a kept original), or when the copy
// cannot be written. Links among the directories above `to` are followed.
inline bool copy_file(const std::string& from, const std::string& to, copy_option option) {
    auto raise = [&](const std::string& reason) { return detail::copy_failed(from, to, reason); };
    struct stat source;
    if (!copy_would_write(from, to, option, &source)) return false;

    std::string bytes, reason;
    int error = 0;
    if (!read_file(from, bytes, reason, &error)) throw raise(detail::source_problem(from, error));
    struct stat mode_only = source;
    mode_only.st_uid = ::geteuid();  // a copy belongs to whoever makes it
    mode_only.st_gid = ::getegid();
    const std::string_view whole = bytes;
    detail::commit_failure failure;
    if (!detail::commit(to, detail::joined_pieces{&whole, 1, {}}, &mode_only, reason, &failure))
        throw raise(detail::target_problem(to, failure));
    return true;
}

}  // namespace file_ops

// The path between double quotes, with a backslash before every '"' and '\' in it: how log
// lines show a path.
inline std::string quoted_path(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}
