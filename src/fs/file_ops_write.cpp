// The writes of file_ops.h: a file replaced through its temporary file (replace_file), and the
// backup copies read, examined, compared and written.
#include "fs/file_ops.h"

#include "fs/descriptor.h"
#include "fs/sha256.h"
#include "fs/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace file_ops {

namespace {

// Bytes to write given as pieces joined by a separator: the file's bytes need not be one
// string in memory.
struct joined_pieces {
    const std::string_view* pieces;
    std::size_t count;
    std::string_view separator;  // between two pieces, none after the last
};

// Writes `bytes`: small pieces gathered into writes of 64 KB, large ones written as they
// stand, so that neither the system calls nor a copy of the whole grow with the pieces. With
// `hash`, each write's bytes are added to it just before the write, a slice of 256 KB at a
// time: the slice is still in the cache when the write copies it, and nothing is read back.
// 0, or the errno of the write that failed (write_all).
int write_joined(int fd, const joined_pieces& bytes, sha256_stream* hash = nullptr) {
    constexpr std::size_t gather = 65536, slice = 262144;
    auto out = [&](std::string_view part) {
        if (!hash) return write_all(fd, part);
        for (std::size_t at = 0; at < part.size(); at += slice) {
            const std::string_view piece = part.substr(at, slice);
            hash->add(piece);
            if (const int err = write_all(fd, piece)) return err;
        }
        return 0;
    };
    std::string buffer;
    auto put = [&](std::string_view part) {
        if (buffer.size() + part.size() <= gather) {
            if (buffer.empty()) buffer.reserve(gather);
            buffer.append(part);
            return 0;
        }
        if (!buffer.empty())
            if (const int err = out(buffer)) return err;
        buffer.clear();
        if (part.size() >= gather) return out(part);
        buffer.append(part);
        return 0;
    };
    for (std::size_t i = 0; i < bytes.count; ++i) {
        if (i > 0)
            if (const int err = put(bytes.separator)) return err;
        if (const int err = put(bytes.pieces[i])) return err;
    }
    return buffer.empty() ? 0 : out(buffer);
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
// just before the rename. With `written`, what was written (a file put in place, never one
// left unrenamed).
fs_result commit_at(walked& at, const joined_pieces& bytes, const struct stat* like, commit_step* failed_at,
                    expected_target* expected, copy_written* written = nullptr) {
    if (!at.dir) return failure("create", "." + at.name + ".dorvale-tmp", at.absent);
    replacement r;
    const like_file owner = like ? like_of(*like) : like_file{};
    replace_step step = replace_step::other;
    if (fs_result e = begin_replacement(std::move(at.dir), at.dir_path, at.name, like ? &owner : nullptr, r, &step)) {
        if (failed_at) *failed_at = step_of(step);
        return e;
    }
    sha256_stream hash;
    if (const int err = write_joined(r.fd.get(), bytes, written ? &hash : nullptr)) {
        drop_replacement(r);
        return failure("write", r.temp, err);
    }
    struct stat made, placed;
    const bool known = written && ::fstat(r.fd.get(), &made) == 0;
    if (fs_result e = place_replacement(r, expected)) return e;
    // The name looked at once the syncs are done, and vouched for only as the file written: the
    // identity a record goes by is the one after the rename (which changes the file's ctime).
    if (known && !(expected && expected->changed) &&
        ::fstatat(r.dir.get(), r.name.c_str(), &placed, AT_SYMLINK_NOFOLLOW) == 0 && placed.st_dev == made.st_dev &&
        placed.st_ino == made.st_ino)
        *written = copy_written{hash.hex(), identity_of(placed)};
    return {};
}

// commit_at for the name `target` (a link there is replaced, never followed).
fs_result commit(const std::string& target, const joined_pieces& bytes, const struct stat* like,
                 commit_step* failed_at = nullptr, expected_target* expected = nullptr,
                 copy_written* written = nullptr) {
    walked at;
    if (fs_result e = walk_to(target, running_user_rules(false), at)) return e;
    return commit_at(at, bytes, like, failed_at, expected, written);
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

fs_result replace_file(const std::string& path, std::string_view bytes, expected_target* expected) {
    return replace(path, joined_pieces{&bytes, 1, {}}, expected);
}

fs_result replace_file(const std::string& path, const std::vector<std::string_view>& pieces,
                       std::string_view separator, expected_target* expected) {
    return replace(path, joined_pieces{pieces.data(), pieces.size(), separator}, expected);
}

fs_result over_read_limit(std::uintmax_t size) {
    if (size <= largest_file) return {};
    return fs_error{"", "", EFBIG,
                    "its new text would be " + std::to_string(size) + " bytes, over the " + std::to_string(largest_file) +
                        " a run reads whole"};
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

copy_result write_copy(const copy_source& source, const std::string& to, copy_written* written) {
    if (written) *written = copy_written{};
    const std::string_view whole = source.bytes;
    commit_step failed_at = commit_step::other;
    fs_result e = is_link(source) ? commit_link(to, source.bytes, source.status, &failed_at)
                                  : commit(to, joined_pieces{&whole, 1, {}}, &source.status, &failed_at, nullptr, written);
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
