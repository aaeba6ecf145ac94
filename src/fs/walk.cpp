/*
 * Resolves paths one name at a time through open directories, so that later calls work from a
 * descriptor and a last name instead of a whole path that may have changed. walk records in a
 * walked value where the way ended, or which rule refused it, and walk_to turns a refusal into an
 * ELOOP error; status_of, list_directory and give_status build on that. A file is replaced in a
 * fixed order: begin_replacement creates a temporary file, write_replacement fills it, and
 * place_replacement syncs and renames it. Until the rename, drop_replacement removes the temporary
 * file on failure or destruction.
 */
#include "fs/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include "fs/medium.h"

namespace file_ops {

unique_fd& unique_fd::operator=(unique_fd&& o) noexcept {
    // The exchange leaves o at -1, so its destructor does not close the descriptor this object now
    // owns.
    if (this != &o) reset(std::exchange(o.fd_, -1));
    return *this;
}

unique_fd::~unique_fd() { reset(); }

// fd must not be the number already held: it would be closed and then kept.
void unique_fd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

fs_error failure(const std::string& operation, const std::string& path, int err) {
    errno = err;
    return fs_error{operation, path, err};
}

// Gives an inner error the caller's operation and path, and keeps its number and its reason, such
// as the text of a refusal.
fs_error failure(const std::string& operation, const std::string& path, const fs_error& walk) {
    errno = walk.error;
    return fs_error{operation, path, walk.error, walk.reason};
}

fs_result read_link_at(int dir, const std::string& name, const std::string& label, std::string& text) {
    text.clear();
    // readlinkat cuts a long target without an error, so a result that fills the buffer may be
    // incomplete and is read again at twice the size. A target of 300 bytes fills 256, then fits
    // in 512.
    for (std::size_t size = 256;; size *= 2) {
        std::string buffer(size, '\0');
        const ssize_t n = ::readlinkat(dir, name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return failure("readlink", label, errno);
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            text = std::move(buffer);
            return {};
        }
        if (size >= (std::size_t{1} << 20)) return failure("readlink", label, ENAMETOOLONG);
    }
}

namespace {

// The character after dir must be a slash, or /data/ab would count as under /data/a. The root is
// the exception, as its own slash is the separator already.
bool under(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir == "/" || path[dir.size()] == '/'));
}

std::string owner_text(uid_t uid) { return "uid " + std::to_string(uid); }

}  // namespace

walk_rules running_user_rules(bool follow_last) {
    walk_rules rules;
    // The effective user, so a program run as root follows root's links and refuses those of
    // anyone else.
    rules.owner = ::geteuid();
    rules.follow_last = follow_last;
    return rules;
}

std::string walked::refusal_text() const {
    // A foreign link is refused before it joins links, which may then be empty. The other refusals
    // need at least one link followed, and the text names the first.
    const link_hop& first = links.empty() ? refused_link : links.front();
    const std::string leads = quoted_path(first.path) + " is a link owned by " + owner_text(first.owner) +
                              " that leads to " + quoted_path(resolved) + ", ";
    switch (refusal) {
        case walk_refusal::none: break;
        case walk_refusal::foreign_link:
            return quoted_path(refused_link.path) + " is a link owned by " + owner_text(refused_link.owner) + " to " +
                   quoted_path(refused_link.target) + ": a link that another user placed is not followed";
        case walk_refusal::not_under: return leads + "where a run does not follow a link";
        case walk_refusal::not_in: return leads + "where a run does not follow a link";
        case walk_refusal::not_file: return leads + "a file a run keeps apart";
        case walk_refusal::not_regular: return leads + "which is not a regular file";
    }
    return {};
}

// A result without an error still has three forms: exists is set, absent holds the errno for a
// missing entry, or refusal names the rule that stopped the walk. A caller has to look at them
// before using dir and name.
fs_result walk(const std::string& path, const walk_rules& rules, walked& out) {
    out = walked{};
    std::deque<std::string> names;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!::getcwd(cwd, sizeof cwd)) return failure("getcwd", path, errno);
        // The working directory is pushed second but walked first, so push_names has to put names
        // in front of those queued: a/b in /home/u is walked as home, u, a, b.
        push_names(names, path);
        push_names(names, cwd);
    } else {
        push_names(names, path);
    }
    // The directories walked, each opened from the one before it: ".." goes back to the one
    // held, never through a name that may have changed.
    struct level {
        unique_fd fd;
        std::string path;  // "" for the root
    };
    // Holds at least the root whenever back() is used: ".." drops a level only while two or more
    // are held, so /../x is the same as /x.
    std::vector<level> held;
    auto from_root = [&]() -> fs_result {
        held.clear();
        const int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return failure("open directory", "/", errno);
        held.push_back({unique_fd(fd), ""});
        return {};
    };
    if (fs_result e = from_root()) return e;
    // A missing entry is a finding, not an error. dir stays empty, and resolved gets the names not
    // walked yet: with b missing from /a, /a/b/c resolves to /a/b/c with ENOENT.
    auto missing = [&](const std::string& at, int err = ENOENT) {
        out.absent = err;
        out.resolved = at;
        for (const std::string& rest : names) out.resolved += "/" + rest;
        return fs_result{};
    };
    // The way ends at `name` in the directory held last.
    auto end_in_held = [&](const std::string& name, const std::string& next) {
        // This takes the descriptor out of the last level, so the walk must not go on from held
        // afterwards.
        out.dir = std::move(held.back().fd);
        out.dir_path = held.back().path.empty() ? "/" : held.back().path;
        out.name = name;
        out.resolved = next;
    };
    bool ended = false;
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            if (held.size() > 1) held.pop_back();
            continue;
        }
        const int dir = held.back().fd.get();
        const std::string next = held.back().path + "/" + name;
        const bool last = names.empty();
        if (!last) {
            // O_NOFOLLOW makes a link in the middle of the path fail here, so that its owner is
            // checked below before it is followed.
            const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                held.push_back({unique_fd(fd), next});
                continue;
            }
            if (errno == ENOENT) return missing(next);
            // ELOOP: a link, looked at below; ENOTDIR: no directory, and the way ends.
            if (errno != ELOOP && errno != ENOTDIR) return failure("open directory", next, errno);
        }
        struct stat st;
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return failure("lstat", next, errno);
            if (!last) return missing(next, errno);
            // With only the last name missing, the open directory and the name are still handed
            // out, so that the entry can be created there.
            out.absent = errno;
            end_in_held(name, next);
            return {};
        }
        if (!S_ISLNK(st.st_mode) || (last && !rules.follow_last)) {
            // What is neither a directory nor a link cannot have entries below it: /etc/passwd/x
            // is reported absent with ENOTDIR.
            if (!last) return missing(next, ENOTDIR);
            end_in_held(name, next);
            out.exists = true;
            out.status = st;
            ended = true;
            break;
        }
        // 40 links are followed and the next one fails, as in the Linux kernel. This also ends a
        // circle of links.
        if (out.links.size() == 40) return failure("lstat", next, ELOOP);
        link_hop hop{next, st.st_uid, {}};
        if (fs_result e = read_link_at(dir, name, next, hop.target)) return e;
        // The owner is checked for each link on the way, not just the last, and before the target
        // is queued. The refusal comes back without an error, so a direct caller of walk must test
        // refusal.
        if (st.st_uid != rules.owner) {
            out.refusal = walk_refusal::foreign_link;
            out.refused_link = hop;
            out.resolved = next;
            return {};
        }
        out.links.push_back(hop);
        // An absolute target starts again at the root. A relative one goes on from the directory
        // holding the link, still the last one held: /a/l pointing to ../b leads to /b.
        if (!hop.target.empty() && hop.target[0] == '/')
            if (fs_result e = from_root()) return e;
        push_names(names, hop.target);
    }
    if (!ended) {  // the way ends at a directory held already: the root, or one reached by ".."
        out.dir_path = held.back().path.empty() ? "/" : held.back().path;
        out.resolved = out.dir_path;
        // There is no parent and entry to give here, so "." stands for the directory itself, and
        // open_directory_at treats that name apart. /a/b/.. ends with /a as both dir_path and
        // resolved.
        out.name = ".";
        out.dir = std::move(held.back().fd);
        if (::fstat(out.dir.get(), &out.status) != 0) return failure("lstat", out.resolved, errno);
        out.exists = true;
    }
    // The rules below limit where links may lead; a path that went through none is not held to
    // them.
    if (out.links.empty()) return {};
    for (std::size_t i = 0; i < rules.not_under.size(); ++i)
        if (under(out.resolved, rules.not_under[i])) {
            out.refusal = walk_refusal::not_under;
            out.refused_index = i;
            return {};
        }
    // not_under is tested on the path alone and so covers a missing end too. The rules from here
    // on apply to an entry that exists.
    if (!out.exists) return {};
    if (rules.regular_end && !S_ISREG(out.status.st_mode)) {
        out.refusal = walk_refusal::not_regular;
        return {};
    }
    for (std::size_t i = 0; i < rules.not_in.size(); ++i)
        if (under(out.resolved, rules.not_in[i])) {
            out.refusal = walk_refusal::not_in;
            out.refused_index = i;
            return {};
        }
    // Compared by device and inode, so a kept file is recognised under another name as well, such
    // as a second hard link.
    for (std::size_t i = 0; i < rules.not_files.size(); ++i)
        if (rules.not_files[i].first == out.status.st_dev && rules.not_files[i].second == out.status.st_ino) {
            out.refusal = walk_refusal::not_file;
            out.refused_index = i;
            return {};
        }
    return {};
}

fs_result walk_to(const std::string& path, const walk_rules& rules, walked& out) {
    if (fs_result e = walk(path, rules, out)) return e;
    if (out.refusal == walk_refusal::none) return {};
    // A refusal after the last name may leave an open directory and an existing entry in out; both
    // are cleared so that the refused end cannot be used by mistake.
    out.dir.reset();
    out.exists = false;
    fs_error e{"open", path, ELOOP, out.refusal_text()};
    // Set last, since building the text and closing the directory may have changed errno.
    errno = ELOOP;
    return e;
}

fs_result open_regular_at(const walked& at, const std::string& label, unique_fd& fd, struct stat& st) {
    fd.reset();
    if (!at.exists) return failure("stat", label, at.absent);
    st = at.status;
    if (!S_ISREG(at.status.st_mode)) return failure("read", label, EINVAL);
    // O_NONBLOCK: a FIFO put in its place meanwhile opens without waiting for a writer, and is
    // refused below; a lease on a regular file fails the open rather than hold it.
    const int opened = ::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (opened < 0) return failure("open", label, errno);
    unique_fd own(opened);
    // The name may hold another file since the walk, so the type is tested again on the
    // descriptor, and st now describes the file really opened. fd is set only once both checks
    // have passed.
    if (::fstat(own.get(), &st) != 0) return failure("fstat", label, errno);
    if (!S_ISREG(st.st_mode)) return failure("read", label, EINVAL);
    fd = std::move(own);
    return {};
}

fs_result open_directory_at(const walked& at, const std::string& label, unique_fd& fd) {
    fd.reset();
    // dir is empty when a name before the last was missing; a missing last name fails in the
    // openat below.
    if (!at.dir) return failure("open directory", label, at.absent);
    if (at.name == ".") {
        // A duplicate, because at keeps its own descriptor. Both share one reading position in the
        // directory.
        const int opened = ::fcntl(at.dir.get(), F_DUPFD_CLOEXEC, 3);
        if (opened < 0) return failure("open directory", label, errno);
        fd.reset(opened);
        return {};
    }
    const int opened = ::openat(at.dir.get(), at.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (opened < 0) return failure("open directory", label, errno);
    fd.reset(opened);
    return {};
}

// Answers like stat or lstat, but by walk_to's rules, so another user's link gives ELOOP. Trailing
// slashes are cut: with follow false, "link/" describes the link itself, while "/" alone stays.
int status_of(const std::string& path, struct stat& st, bool follow) {
    std::string entry = path;
    while (entry.size() > 1 && entry.back() == '/') entry.pop_back();
    walked at;
    if (fs_result e = walk_to(entry, running_user_rules(follow), at)) {
        errno = e->error;
        return -1;
    }
    if (!at.exists) {
        errno = at.absent;
        return -1;
    }
    st = at.status;
    return 0;
}

fs_result list_directory(const std::string& dir, std::vector<std::string>& names) {
    names.clear();
    walked at;
    if (fs_result e = walk_to(dir, running_user_rules(), at)) return failure("open directory", dir, *e);
    if (!at.exists) return failure("open directory", dir, at.absent);
    unique_fd fd;
    if (fs_result e = open_directory_at(at, dir, fd)) return e;
    DIR* d = ::fdopendir(fd.get());
    if (!d) return failure("open directory", dir, errno);
    fd.release();  // the stream owns it now
    // readdir returns null both at the end and on failure; errno, cleared first, tells the two
    // apart.
    errno = 0;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") names.push_back(name);
    }
    // Kept before closedir can change it. After a read error, names still holds the entries read
    // so far.
    const int err = errno;
    ::closedir(d);
    if (err != 0) return failure("read directory", dir, err);
    return {};
}

replacement::~replacement() { drop_replacement(*this); }

// An open fd with placed unset marks the temporary name as this run's to remove. Otherwise nothing
// happens, so a second call does no harm.
void drop_replacement(replacement& r) {
    if (r.placed || !r.fd) return;
    r.fd.reset();
    ::unlinkat(r.dir.get(), r.temp.c_str(), 0);
}

fs_result begin_replacement(unique_fd dir, const std::string& dir_path, const std::string& name, const like_file* like,
                            replacement& out, replace_step* failed_at) {
    // Has to come before dir is overwritten: an earlier temporary file is removed through the
    // directory it was made in.
    drop_replacement(out);
    out.dir = std::move(dir);
    out.dir_path = dir_path;
    out.name = name;
    // In the same directory, because a rename cannot cross file systems: a.conf is written as
    // .a.conf.dorvale-tmp.
    out.temp = "." + name + ".dorvale-tmp";
    out.placed = false;
    // An interrupted run's leftover: the name is fixed so that it is replaced, not piled up.
    // Looked at first: a read-only medium refuses the removal of what is not there.
    struct stat stale;
    if (::fstatat(out.dir.get(), out.temp.c_str(), &stale, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::unlinkat(out.dir.get(), out.temp.c_str(), 0) != 0)
        return failure("remove stale", out.temp, errno);
    // O_EXCL fails if something has appeared at the name since the removal. With like, the file
    // starts as 0600, so other users cannot open it before its owner and mode are set; without it,
    // the umask decides.
    const int fd = ::openat(out.dir.get(), out.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            like ? 0600 : 0666);
    if (fd < 0) return failure("create", out.temp, errno);
    out.fd.reset(fd);
    auto refused = [&](replace_step step) {
        const int err = errno;
        if (failed_at) *failed_at = step;
        drop_replacement(out);
        return failure(step == replace_step::owner ? "chown" : "chmod", out.temp, err);
    };
    // The owner goes first, because a chown can clear the set-user-ID and set-group-ID bits that
    // the mode may ask for.
    if (like && ::geteuid() == 0 && ::fchown(fd, like->uid, like->gid) != 0) return refused(replace_step::owner);
    if (like && ::fchmod(fd, like->mode & 07777) != 0) return refused(replace_step::mode);
    return {};
}

fs_result write_replacement(replacement& r, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(r.fd.get(), bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int err = errno;
            drop_replacement(r);
            return failure("write", r.temp, err);
        }
        // write may take fewer bytes than offered: if 4 of 10 are taken, the next turn offers the
        // other 6.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

fs_result place_replacement(replacement& r, expected_target* expected) {
    auto abandon = [&](const std::string& what, const std::string& on, int err) {
        drop_replacement(r);
        return failure(what, on, err);
    };
    // The content has to be on the medium before the rename, or a power cut could leave the name
    // with an incomplete file.
    if (::fsync(r.fd.get()) != 0) return abandon("fsync", r.temp, errno);
    if (expected) {
        struct stat now;
        bool same = false;
        if (::fstatat(r.dir.get(), r.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0)
            same = same_identity(identity_of(now), expected->read_as);
        else if (errno != ENOENT)
            return abandon("stat", r.dir_path + "/" + r.name, errno);
        // A target that changed or vanished since it was read is left alone. The result carries no
        // error then, so the caller must look at changed to learn that nothing was replaced.
        if (!same) {
            drop_replacement(r);
            expected->changed = true;
            return {};
        }
    }
    // In a directory another user can write, the temporary name may hold their file by now: a
    // rename would put it in place. Looked at before, narrowing the window, and after, where a
    // swap in between shows: the new name must be the file this run wrote.
    struct stat written;
    if (::fstat(r.fd.get(), &written) != 0) return abandon("fstat", r.temp, errno);
    // r.fd is still open at both uses, so its inode number cannot have passed to another file and
    // a match means the same file.
    auto is_written = [&](const std::string& name) {
        struct stat st;
        return ::fstatat(r.dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == written.st_dev &&
               st.st_ino == written.st_ino;
    };
    const std::string swapped = "another process put something else at " + r.temp + ", which is not renamed";
    if (!is_written(r.temp)) {
        r.fd.reset();  // what the name holds is not ours to remove
        return fs_error{"rename " + r.temp + " to", (r.dir_path == "/" ? "" : r.dir_path) + "/" + r.name, EEXIST,
                        swapped};
    }
    if (::renameat(r.dir.get(), r.temp.c_str(), r.dir.get(), r.name.c_str()) != 0)
        return abandon("rename " + r.temp + " to", r.name, errno);
    // From here the temporary name is no longer this run's, and drop_replacement must leave it
    // alone.
    r.placed = true;
    if (!is_written(r.name)) {
        // The old file is gone all the same: its going made to last, and said.
        (void)::fsync(r.dir.get());  // its failure is not this error's
        fs_error e{"rename " + r.temp + " to", (r.dir_path == "/" ? "" : r.dir_path) + "/" + r.name, EEXIST,
                   "what is there after the rename is not the one this run wrote: another process put "
                   "something else at its name"};
        e.in_place = true;
        return e;
    }
    // These failures come after the rename and undo nothing: in_place tells the caller that the
    // old file has been replaced although an error is returned.
    auto in_place = [](fs_error e) {
        e.reason = std::string(std::strerror(e.error)) + " (the new file is in place but may not last a power loss)";
        e.in_place = true;
        return e;
    };
    // FAT keeps a file's size and first cluster in its directory entry, which the directory's
    // sync does not write after a rename: the renamed file's own fsync does, through the
    // descriptor written (its name may hold another file by now). Left out where the file
    // system is known to keep them with the inode, synced before the rename.
    const std::string path = (r.dir_path == "/" ? "" : r.dir_path) + "/" + r.name;
    if (!rename_lasts_with_directory(r.dir.get()) && ::fsync(r.fd.get()) != 0)
        return in_place(failure("fsync", path, errno));
    r.fd.reset();
    // EINVAL: the file system cannot sync directories; the rename is all it offers.
    if (::fsync(r.dir.get()) != 0 && errno != EINVAL) return in_place(failure("fsync directory", r.dir_path, errno));
    return {};
}

// Links before the last name follow walk_to's rules; one at the last name is not followed. With
// link set, the entry must be a link and mode is not used; otherwise it must be a regular file.
fs_result give_status(const std::string& path, uid_t uid, gid_t gid, mode_t mode, bool link) {
    walked at;
    if (fs_result e = walk_to(path, running_user_rules(false), at)) return e;
    if (!at.exists) return failure("open", path, at.absent);
    if (link) {
        if (!S_ISLNK(at.status.st_mode)) return failure("chown", path, EINVAL);
        if (::fchownat(at.dir.get(), at.name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW) != 0)
            return failure("chown", path, errno);
        // No descriptor of the link itself is held, so its directory is synced; EINVAL, from a
        // file system that cannot do this, is passed over.
        if (::fsync(at.dir.get()) != 0 && errno != EINVAL) return failure("fsync directory", at.dir_path, errno);
        return {};
    }
    unique_fd fd;
    struct stat st;
    if (fs_result e = open_regular_at(at, path, fd, st)) return e;
    // Owner, mode and sync all go through one descriptor, so they reach the same file even if the
    // name changes meanwhile.
    if (::fchown(fd.get(), uid, gid) != 0) return failure("chown", path, errno);
    if (::fchmod(fd.get(), mode) != 0) return failure("chmod", path, errno);
    if (::fsync(fd.get()) != 0) return failure("fsync", path, errno);
    return {};
}

}  // namespace file_ops
