// The errors and names of file_ops.h, the presence of an entry, directories made, and every
// sync and removal of an entry; file_ops_read.cpp reads files whole or in pieces,
// file_ops_write.cpp replaces them and makes the backup copies.
#include "fs/file_ops.h"

#include "fs/walk.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace file_ops {

std::string fs_error::text() const {
    const std::string why = reason.empty() ? std::strerror(error) : reason;
    if (operation.empty()) return why;
    return operation + " " + shown_text(path) + ": " + why;
}

namespace {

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
    // One level: the directory itself, made under the name it is given (mkdirat: a call named
    // mkdir here would read as one into the installer's step of that name).
    auto make = [&](const std::string& dir, bool last) -> fs_result {
        if (::mkdirat(AT_FDCWD, dir.c_str(), mode) == 0) {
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
