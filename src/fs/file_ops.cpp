#include "fs/file_ops.h"

#include "fs/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

namespace file_ops {

std::string fs_error::text() const {
    const std::string why = reason.empty() ? std::strerror(error) : reason;
    if (operation.empty()) return why;
    return operation + " " + shown_text(path) + ": " + why;
}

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

bool write_all(int fd, std::string_view bytes) {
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
bool write_joined(int fd, const joined_pieces& bytes) {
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

std::string without_trailing_slashes(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

// unlink or rmdir of `path`, then, with `synced`, the sync of its parent; `what` names the
// entry in texts.
fs_result remove_entry(const std::string& path, bool directory, const std::string& what, bool synced = true) {
    const std::string label = directory ? "remove directory" : "remove";
    walked at;
    if (fs_result e = walk_to(without_trailing_slashes(path), running_user_rules(false), at))
        return failure(label, name_of(path), *e);
    if (!at.dir) return failure(label, name_of(path), at.absent);
    if (::unlinkat(at.dir.get(), at.name.c_str(), directory ? AT_REMOVEDIR : 0) != 0)
        return failure(label, name_of(path), errno);
    if (!synced) return {};
    if (::fsync(at.dir.get()) == 0 || errno == EINVAL) return {};
    fs_result error = failure("fsync directory", at.dir_path, errno);
    error->reason = std::string(std::strerror(error->error)) + " (the " + what +
                    " is removed but its removal may not last a power loss)";
    error->in_place = true;
    return error;
}

// Where a commit failed, for a copy that words it: at the new file's owner or mode, or at a
// link, which its medium may refuse, or elsewhere.
enum class commit_step { other, owner, mode, link };

// A sync that failed after the rename: without these words the log would say the file was not
// saved while the new one is in place.
fs_error in_place(fs_error e) {
    e.reason = std::string(std::strerror(e.error)) + " (the new file is in place but may not last a power loss)";
    e.in_place = true;
    return e;
}

like_file like_of(const struct stat& st) { return {st.st_uid, st.st_gid, st.st_mode}; }

commit_step step_of(replace_step step) {
    switch (step) {
        case replace_step::owner: return commit_step::owner;
        case replace_step::mode: return commit_step::mode;
        case replace_step::link: return commit_step::link;
        case replace_step::other: break;
    }
    return commit_step::other;
}

// Puts `bytes` at the name `at` holds through its temporary file, in its held directory.
// `like`, when given, supplies the mode bits and owner; otherwise the new file gets 0666 less
// the umask, as an ordinary create would. With `expected`, the name is looked at once more
// just before the rename.
fs_result commit_at(walked& at, const joined_pieces& bytes, const struct stat* like, commit_step* failed_at,
                    expected_target* expected) {
    if (!at.dir) return failure("create", "." + at.name + ".dorvale-tmp", at.absent);
    replacement r;
    const like_file owner = like ? like_of(*like) : like_file{};
    replace_step step = replace_step::other;
    if (fs_result e = begin_replacement(std::move(at.dir), at.dir_path, at.name, like ? &owner : nullptr, r, &step)) {
        if (failed_at) *failed_at = step_of(step);
        return e;
    }
    if (!write_joined(r.fd.get(), bytes)) {
        const int err = errno;
        drop_replacement(r);
        return failure("write", r.temp, err);
    }
    return place_replacement(r, expected);
}

// commit_at for the name `target` (a link there is replaced, never followed).
fs_result commit(const std::string& target, const joined_pieces& bytes, const struct stat* like,
                 commit_step* failed_at = nullptr, expected_target* expected = nullptr) {
    walked at;
    if (fs_result e = walk_to(target, running_user_rules(false), at)) return e;
    return commit_at(at, bytes, like, failed_at, expected);
}

// Puts a symbolic link with `text` at `target` through its temporary name, as commit puts a
// file: made whole there, owned as `like` (when running as root), renamed over the target
// (never followed), its directory synced. A link has no bytes of its own to sync.
fs_result commit_link(const std::string& target, const std::string& text, const struct stat& like,
                      commit_step* failed_at) {
    walked at;
    if (fs_result e = walk_to(target, running_user_rules(false), at)) return e;
    const std::string temp = "." + at.name + ".dorvale-tmp";
    if (!at.dir) return failure("symlink", temp, at.absent);
    const int dir = at.dir.get();
    struct stat stale;
    if (::fstatat(dir, temp.c_str(), &stale, AT_SYMLINK_NOFOLLOW) == 0 && ::unlinkat(dir, temp.c_str(), 0) != 0)
        return failure("remove stale", temp, errno);
    if (::symlinkat(text.c_str(), dir, temp.c_str()) != 0) {
        // FAT and exFAT have no links: EPERM.
        if (errno == EPERM && failed_at) *failed_at = commit_step::link;
        return failure("symlink", temp, errno);
    }
    auto abandon = [&](const std::string& what, int err, const std::string& subject) {
        ::unlinkat(dir, temp.c_str(), 0);
        return failure(what, subject, err);
    };
    if (::geteuid() == 0 && ::fchownat(dir, temp.c_str(), like.st_uid, like.st_gid, AT_SYMLINK_NOFOLLOW) != 0) {
        if (failed_at) *failed_at = commit_step::owner;
        return abandon("chown", errno, temp);
    }
    if (::renameat(dir, temp.c_str(), dir, at.name.c_str()) != 0) return abandon("rename " + temp + " to", errno, at.name);
    if (::fsync(dir) != 0 && errno != EINVAL) return in_place(failure("fsync directory", at.dir_path, errno));
    return {};
}

// replace_file, for bytes given as pieces: the file the name's links lead to, reached once.
fs_result replace(const std::string& path, const joined_pieces& bytes, expected_target* expected) {
    std::uintmax_t size = bytes.count > 1 ? (bytes.count - 1) * bytes.separator.size() : 0;
    for (std::size_t i = 0; i < bytes.count; ++i) size += bytes.pieces[i].size();
    if (fs_result e = over_read_limit(size)) return e;
    walked at;
    if (fs_result e = walk_to(path, running_user_rules(), at)) return e;
    if (at.exists && !S_ISREG(at.status.st_mode)) return failure("replace", at.resolved, EISDIR);
    return commit_at(at, bytes, at.exists ? &at.status : nullptr, nullptr, expected);
}

copy_error copy_failed(copy_fault fault, const std::string& from, const std::string& to, fs_error cause = {}) {
    errno = cause.error;
    return copy_error{fault, from, to, std::move(cause)};
}

copy_error source_problem(const std::string& from, const std::string& to, fs_error cause) {
    const bool missing = cause.error == ENOENT || cause.error == ENOTDIR;
    return copy_failed(missing ? copy_fault::source_missing : copy_fault::source_unreadable, from, to, std::move(cause));
}

}  // namespace

std::string parent_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temp_name_for(const std::string& path) {
    std::string dir = parent_of(path);
    std::string prefix = path.find('/') == std::string::npos ? "" : (dir == "/" ? "/" : dir + "/");
    return prefix + "." + name_of(path) + ".dorvale-tmp";
}

std::string final_target(const std::string& path) {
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

fs_result presence(const std::string& path, bool& there) {
    struct stat st;
    there = status_of(path, st, true) == 0;
    if (there || errno == ENOENT || errno == ENOTDIR) return {};
    return failure("stat", path, errno);
}

fs_result make_directory(const std::string& path, bool parents, mode_t mode, bool& created, std::string* outermost) {
    created = false;
    if (outermost) outermost->clear();
    // The umask, read without changing it for long: it may take bits of `mode` away.
    const mode_t umask_now = ::umask(0);
    ::umask(umask_now);
    // One level: the directory itself, made under the name it is given.
    auto make = [&](const std::string& dir, bool last) -> fs_result {
        if (::mkdir(dir.c_str(), mode) == 0) {
            if ((mode & umask_now) != 0 && ::chmod(dir.c_str(), mode) != 0) {
                fs_result error = failure("chmod", dir, errno);
                error->in_place = true;
                return error;
            }
            fs_result error = sync_parent(dir);
            if (error) {
                error->in_place = true;
                return error;
            }
            if (outermost && !created) *outermost = dir;
            created = true;
            return error;
        }
        if (errno != EEXIST) return failure("mkdir", dir, errno);
        struct stat st;
        // A file or a dangling link holds the name; a deeper level fails by itself.
        if (last && (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) return failure("mkdir", dir, EEXIST);
        return {};
    };
    if (!parents) return make(path, true);
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string level = path.substr(0, end);
        if (!level.empty() && level.back() != '/')
            if (fs_result error = make(level, end == std::string::npos)) return error;
        if (end == std::string::npos) return {};
    }
}

namespace {

// Makes the regular file at `at` last through a descriptor of its own, opened from the held
// directory without following a link or waiting (O_NONBLOCK): a FIFO or device swapped in at
// its name is never opened, one swapped in between the look and the open is not synced.
fs_result sync_file_at(const walked& at, const std::string& label) {
    if (!at.exists) return failure("open", label, at.absent);
    if (!S_ISREG(at.status.st_mode)) {
        fs_result e = failure("open", label, EINVAL);
        e->reason = "not a regular file, left unopened";
        return e;
    }
    const int opened = ::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) return failure("open", label, errno);
    unique_fd fd(opened);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return failure("fstat", label, errno);
    if (!S_ISREG(st.st_mode)) {
        fs_result e = failure("open", label, EINVAL);
        e->reason = "not a regular file, left unsynced";
        return e;
    }
    if (::fsync(fd.get()) != 0) return failure("fsync", label, errno);
    return {};
}

}  // namespace

fs_result sync_directory(const std::string& dir) {
    walked at;
    if (fs_result e = walk_to(dir, running_user_rules(), at)) return failure("open directory", dir, *e);
    unique_fd fd;
    if (!at.exists) return failure("open directory", dir, at.absent);
    if (fs_result e = open_directory_at(at, dir, fd)) return e;
    // EINVAL: the file system cannot sync directories; the rename is all it offers.
    if (::fsync(fd.get()) == 0 || errno == EINVAL) return {};
    return failure("fsync directory", dir, errno);
}

fs_result sync_file(const std::string& path) {
    walked at;
    if (fs_result e = walk_to(path, running_user_rules(), at)) return e;
    return sync_file_at(at, path);
}

fs_result sync_parent(std::string path) {
    return sync_directory(parent_of(without_trailing_slashes(std::move(path))));
}

fs_result sync_directories(const std::string& dir, const std::string& top) {
    for (std::string at = dir;; at = parent_of(at)) {
        if (fs_result e = sync_directory(at)) return e;
        if (at == top || at.size() <= top.size() || at == "/" || at == ".") return {};
    }
}

fs_result make_lasting(const std::string& path, const std::string& top) {
    if (fs_result e = sync_file(path)) return e;
    return sync_directories(parent_of(path), top);
}

fs_result make_link_lasting(const std::string& path, const std::string& top) {
    return sync_directories(parent_of(path), top);
}

fs_result make_target_lasting(const std::string& path) {
    walked at;
    if (fs_result e = walk_to(path, running_user_rules(), at)) return e;
    if (fs_result e = sync_file_at(at, at.resolved)) return e;
    if (::fsync(at.dir.get()) == 0 || errno == EINVAL) return {};
    return failure("fsync directory", at.dir_path, errno);
}

fs_result remove_file(const std::string& path, bool synced) { return remove_entry(path, false, "file", synced); }

fs_result remove_directory(const std::string& path) { return remove_entry(path, true, "directory"); }

fs_result remove_directories(const std::vector<std::string>& dirs, std::string& failed) {
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        const std::string dir = without_trailing_slashes(dirs[i]);
        const bool next_beside = i + 1 < dirs.size() && parent_of(without_trailing_slashes(dirs[i + 1])) == parent_of(dir);
        if (fs_result error = remove_entry(dir, true, "directory", !next_beside)) {
            failed = dirs[i];
            return error;
        }
    }
    return {};
}

file_identity identity_of(const struct stat& status) {
    return {status.st_dev, status.st_ino, status.st_size, status.st_mtim, status.st_ctim};
}

bool same_identity(const file_identity& a, const file_identity& b) {
    auto same_time = [](const struct timespec& x, const struct timespec& y) {
        return x.tv_sec == y.tv_sec && x.tv_nsec == y.tv_nsec;
    };
    return a.device == b.device && a.inode == b.inode && a.size == b.size && same_time(a.modified, b.modified) &&
           same_time(a.changed, b.changed);
}

fs_result replace_file(const std::string& path, std::string_view bytes, expected_target* expected) {
    return replace(path, joined_pieces{&bytes, 1, {}}, expected);
}

fs_result replace_file(const std::string& path, const std::vector<std::string_view>& pieces,
                       std::string_view separator, expected_target* expected) {
    return replace(path, joined_pieces{pieces.data(), pieces.size(), separator}, expected);
}

fs_result read_link(const std::string& path, std::string& text) {
    text.clear();
    walked at;
    if (fs_result e = walk_to(path, running_user_rules(false), at)) return failure("readlink", path, *e);
    if (!at.exists) return failure("readlink", path, at.absent);
    if (!S_ISLNK(at.status.st_mode)) return failure("readlink", path, EINVAL);
    // Grown until the text fits with room to spare: a link's size in its status may be 0 (/proc).
    for (std::size_t size = 256;; size *= 2) {
        std::string buffer(size, '\0');
        const ssize_t n = ::readlinkat(at.dir.get(), at.name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return failure("readlink", path, errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            text = std::move(buffer);
            return {};
        }
        if (size >= (std::size_t{1} << 20)) return failure("readlink", path, ENAMETOOLONG);
    }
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

fs_result over_read_limit(std::uintmax_t size) {
    if (size <= largest_file) return {};
    return fs_error{"", "", EFBIG,
                    "its new text would be " + std::to_string(size) + " bytes, over the " + std::to_string(largest_file) +
                        " a run reads whole"};
}

std::string unread_text(const std::string& path, const fs_error& error, const struct stat& status) {
    if (error.error == EINVAL) return quoted_path(path) + " is not a regular file";
    if (error.error == EFBIG)
        return quoted_path(path) + " is " + std::to_string(status.st_size) + " bytes, over the " +
               std::to_string(largest_file) + " a run reads whole";
    return error.text();
}

std::string copy_error::text_with(const std::string& side) const {
    return "Couldn't copy " + quoted_path(from) + " to " + quoted_path(to) + ": " + side;
}

std::string copy_error::text() const {
    const std::string dir = quoted_path(parent_of(to));
    const std::string why = std::strerror(cause.error);
    std::string side;
    switch (fault) {
        case copy_fault::source_missing: side = quoted_path(from) + " is missing"; break;
        case copy_fault::source_unreadable:
            // A link the walk would not follow says why in its own words.
            side = quoted_path(from) + " cannot be read: " + (cause.reason.empty() ? why : cause.reason);
            break;
        case copy_fault::source_not_regular: side = quoted_path(from) + " is not a regular file"; break;
        case copy_fault::source_too_large:
            side = quoted_path(from) + " is " + std::to_string(size) + " bytes, over the " + std::to_string(largest_file) +
                   " a run reads whole";
            break;
        case copy_fault::name_taken: side = "the copy's name is taken by something else"; break;
        case copy_fault::same_file: side = "source and copy are the same file"; break;
        case copy_fault::link_refused: side = dir + " cannot hold a symbolic link: " + why; break;
        case copy_fault::copy_unreadable: side = cause.text(); break;
        case copy_fault::target_unwritable:
            side = dir + " cannot be written: " + why;
            if (cause.in_place) side += " (the copy is in place but may not last a power loss)";
            break;
        case copy_fault::owner_refused: side = dir + " cannot hold the file's owner: " + why; break;
        case copy_fault::mode_refused: side = dir + " cannot hold the file's mode: " + why; break;
    }
    return text_with(side);
}

copy_result read_copy_source(const std::string& from, const std::string& to, copy_source& source, copy_kind kind) {
    source.path = from;
    source.bytes.clear();
    if (kind == copy_kind::file_or_link) {
        walked at;
        if (fs_result e = walk_to(from, running_user_rules(false), at)) return source_problem(from, to, *e);
        if (!at.exists) return source_problem(from, to, failure("lstat", from, at.absent));
        const struct stat st = at.status;
        if (S_ISLNK(st.st_mode)) {
            if (fs_result e = read_link(from, source.bytes)) return source_problem(from, to, *e);
            source.status = st;
            return {};
        }
    }
    const fs_result e = read_regular_file(from, source.bytes, &source.status);
    if (!e) return {};
    if (e->error == EINVAL) return copy_failed(copy_fault::source_not_regular, from, to);
    if (e->error == EFBIG) {
        copy_error out = copy_failed(copy_fault::source_too_large, from, to, *e);
        out.size = static_cast<std::uintmax_t>(source.status.st_size);
        return out;
    }
    return source_problem(from, to, *e);
}

copy_result examine_copy(const copy_source& source, const std::string& to, bool& exists, struct stat* status,
                         copy_kind kind) {
    exists = false;
    walked at;
    if (fs_result e = walk_to(to, running_user_rules(false), at))
        return copy_failed(copy_fault::target_unwritable, source.path, to, failure("lstat", to, *e));
    if (!at.exists) return {};
    const struct stat existing = at.status;
    const bool link_copy = kind == copy_kind::file_or_link && S_ISLNK(existing.st_mode);
    if (!S_ISREG(existing.st_mode) && !link_copy) return copy_failed(copy_fault::name_taken, source.path, to);
    if (source.status.st_dev == existing.st_dev && source.status.st_ino == existing.st_ino)
        return copy_failed(copy_fault::same_file, source.path, to);
    exists = true;
    if (status) *status = existing;
    return {};
}

copy_result copy_holds_source(const copy_source& source, const std::string& to, const struct stat& copy, bool& same) {
    if (is_link(source) || S_ISLNK(copy.st_mode)) {
        same = false;
        if (!is_link(source) || !S_ISLNK(copy.st_mode)) return {};
        std::string text;
        if (fs_result e = read_link(to, text)) return copy_failed(copy_fault::copy_unreadable, source.path, to, *e);
        same = text == source.bytes;
        return {};
    }
    same = static_cast<std::uintmax_t>(copy.st_size) == source.bytes.size();
    if (!same) return {};
    std::size_t at = 0;
    if (fs_result e = read_pieces(
            to,
            [&](char* piece, std::size_t n) {
                same = at + n <= source.bytes.size() && std::memcmp(source.bytes.data() + at, piece, n) == 0;
                at += n;
                return same;
            },
            nullptr, read_kind::regular_file))
        return copy_failed(copy_fault::copy_unreadable, source.path, to, *e);
    same = same && at == source.bytes.size();
    return {};
}

copy_result write_copy(const copy_source& source, const std::string& to) {
    const std::string_view whole = source.bytes;
    commit_step failed_at = commit_step::other;
    fs_result e = is_link(source) ? commit_link(to, source.bytes, source.status, &failed_at)
                                  : commit(to, joined_pieces{&whole, 1, {}}, &source.status, &failed_at);
    if (!e) return {};
    const copy_fault fault = failed_at == commit_step::owner  ? copy_fault::owner_refused
                             : failed_at == commit_step::mode ? copy_fault::mode_refused
                             : failed_at == commit_step::link ? copy_fault::link_refused
                                                              : copy_fault::target_unwritable;
    return copy_failed(fault, source.path, to, *e);
}

copy_result copy_file(const std::string& from, const std::string& to, copy_option option, bool* written, copy_kind kind) {
    if (written) *written = false;
    copy_source source;
    if (copy_result e = read_copy_source(from, to, source, kind)) return e;
    bool exists = false, same = false;
    struct stat existing;
    if (copy_result e = examine_copy(source, to, exists, &existing, kind)) return e;
    if (exists && option == copy_option::skip_existing) return {};
    if (exists && same_mode_and_owner(source.status, existing)) {
        if (copy_result e = copy_holds_source(source, to, existing, same)) return e;
        if (same) return {};
    }
    if (copy_result e = write_copy(source, to)) return e;
    if (written) *written = true;
    return {};
}

bool same_mode_and_owner(const struct stat& a, const struct stat& b) {
    return (a.st_mode & 07777) == (b.st_mode & 07777) && a.st_uid == b.st_uid && a.st_gid == b.st_gid;
}

}  // namespace file_ops

std::string mode_text(mode_t mode) {
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

namespace {

// The length of the well-formed UTF-8 sequence at `at` (no overlong form, no surrogate, nothing
// past U+10FFFF), or 0.
std::size_t utf8_length(const std::string& text, std::size_t at) {
    const auto byte = [&](std::size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : 0u; };
    const unsigned lead = byte(at);
    auto continued = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            if ((byte(at + i) & 0xc0) != 0x80) return false;
        return true;
    };
    const unsigned second = byte(at + 1);
    if (lead >= 0xc2 && lead <= 0xdf) return continued(1, 2) ? 2 : 0;
    if (lead == 0xe0 && (second < 0xa0 || second > 0xbf)) return 0;
    if (lead == 0xed && (second < 0x80 || second > 0x9f)) return 0;
    if (lead >= 0xe0 && lead <= 0xef) return continued(1, 3) ? 3 : 0;
    if (lead == 0xf0 && (second < 0x90 || second > 0xbf)) return 0;
    if (lead == 0xf4 && (second < 0x80 || second > 0x8f)) return 0;
    if (lead >= 0xf0 && lead <= 0xf4) return continued(1, 4) ? 4 : 0;
    return 0;
}

}  // namespace

std::string shown_text(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    auto hex = [&](unsigned char byte) {
        static const char digits[] = "0123456789abcdef";
        out += "\\x";
        out += digits[byte >> 4];
        out += digits[byte & 0xf];
    };
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        if (byte < 0x80) {
            if (byte < 0x20 || byte == 0x7f) hex(byte);
            else if (byte == '"' || byte == '\\') out += {'\\', static_cast<char>(byte)};
            else out += static_cast<char>(byte);
            ++at;
            continue;
        }
        const std::size_t n = utf8_length(text, at);
        // U+0080 to U+009F, the C1 controls, are C2 80 to C2 9F: a terminal acts on them too.
        if (n == 0 || (n == 2 && byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0)) {
            for (std::size_t i = 0; i < std::max<std::size_t>(n, 1); ++i) hex(static_cast<unsigned char>(text[at + i]));
            at += std::max<std::size_t>(n, 1);
            continue;
        }
        out.append(text, at, n);
        at += n;
    }
    return out;
}

std::string quoted_path(const std::string& path) { return "\"" + shown_text(path) + "\""; }
