#include "platform/trust.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "common/stop.h"
#include "fs/chase.h"
#include "fs/file_ops.h"
#include "platform/layout.h"
#include "platform/platform_file.h"

namespace fs = std::filesystem;

namespace {

std::string owner_of(uid_t uid) { return "uid " + std::to_string(uid); }

bool under(const std::string& path, const std::string& dir) {
    return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                           (dir == "/" || path[dir.size()] == '/'));
}

// Why a link on the way to the row's file must not be followed; none when there is no link, or
// every link is the running user's and leads where a platform file may be.
std::optional<std::string> untrusted_link(const platform_file& file, const std::string& tree) {
    file_ops::chased way;
    // A path that cannot be resolved fails where the run meets it, as it always has.
    if (file_ops::chase(file.path, way) || way.links.empty()) return std::nullopt;
    for (const file_ops::link_hop& link : way.links)
        if (link.owner != ::geteuid())
            return quoted_path(link.path) + " is a link owned by " + owner_of(link.owner) + " to " +
                   quoted_path(link.target) + ": a link that another user placed is not followed";
    const file_ops::link_hop& link = way.links.front();
    auto refused = [&](const std::string& why) {
        return quoted_path(link.path) + " is a link owned by " + owner_of(link.owner) + " that leads to " +
               quoted_path(way.resolved) + ", " + why;
    };
    if (!way.exists) return std::nullopt;  // a missing file fails where the run meets it
    for (const char* system : {"/proc", "/sys", "/dev"})
        if (under(way.resolved, system)) return refused("which is not the platform's file");
    if (!S_ISREG(way.status.st_mode)) return refused("which is not a regular file");
    if (!tree.empty() && under(way.resolved, tree)) return refused("which is in the backup tree");
    for (const platform_file* other : head_unit_files) {
        struct stat st;
        if (other == &file || ::lstat(other->path, &st) != 0) continue;
        if (st.st_dev == way.status.st_dev && st.st_ino == way.status.st_ino)
            return refused(std::string("which is ") + other->path + ", another of the head unit's files");
    }
    return std::nullopt;
}

// The first directory or link of the tree below `dir` (itself included, `st` its lstat) that is
// not the running user's alone. `seen` holds the directories walked, so that a loop of links ends.
std::optional<std::string> untrusted_in_tree(const std::string& dir, struct stat st, const std::string& top,
                                             std::set<std::pair<dev_t, ino_t>>& seen) {
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != ::geteuid()) {
            char target[4096];
            const ssize_t n = ::readlink(dir.c_str(), target, sizeof target - 1);
            return quoted_path(dir) + " is a link owned by " + owner_of(st.st_uid) + " to " +
                   quoted_path(n < 0 ? std::string("?") : std::string(target, static_cast<std::size_t>(n))) +
                   ": a link that another user placed in the backup tree is not followed";
        }
        // A link at a copy's name is never followed: its text means something at its file's
        // place alone. It is the script's copy (of a link) only as the record names it, the
        // uninstaller's judgement; at any other copy's name, no copy.
        for (const platform_file* file : head_unit_files)
            if (dir == backup_copy(top, file->path).string()) return std::nullopt;
        if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    }
    if (!S_ISDIR(st.st_mode) || !seen.insert({st.st_dev, st.st_ino}).second) return std::nullopt;
    // Root's tree is not to be given away: the run is the one in the wrong.
    if (st.st_uid != ::geteuid() && st.st_uid == 0)
        return quoted_path(dir) + " in the backup tree is owned by " + owner_of(0) + ", not by " + owner_of(::geteuid()) +
               ": the tree is root's, so run the program as root";
    if (st.st_uid != ::geteuid())
        return quoted_path(dir) + " in the backup tree is owned by " + owner_of(st.st_uid) + ", not by " +
               owner_of(::geteuid()) + ": check that the tree holds dorvale's copies alone, then give it back with " +
               "\"chown -R " + std::to_string(::geteuid()) + ":" + std::to_string(::getegid()) + " " + top + "\"";
    if (st.st_mode & (S_IWGRP | S_IWOTH))
        // Its directories alone: a copy's mode is the record's to give back, and a "chmod -R"
        // would leave every copy unlike its line.
        return quoted_path(dir) + " in the backup tree is writable by group or others (mode " + mode_text(st.st_mode) +
               "), so another user may have put files there: check that the tree holds dorvale's copies alone, "
               "then close it with \"find " + top + " -type d -exec chmod go-w {} +\"";
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw run_stopped("cannot open directory " + shown_text(dir) + ": " + std::strerror(errno));
    std::vector<std::string> below;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name != "." && name != "..") below.push_back(dir + "/" + name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) throw run_stopped("cannot read directory " + shown_text(dir) + ": " + std::strerror(err));
    for (const std::string& entry : below) {
        struct stat child;
        if (::lstat(entry.c_str(), &child) != 0) continue;
        if (S_ISDIR(child.st_mode) || S_ISLNK(child.st_mode))
            if (std::optional<std::string> problem = untrusted_in_tree(entry, child, top, seen)) return problem;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> untrusted(const fs::path& backup_root) {
    const std::string top = backup_top(backup_root);
    file_ops::chased tree;
    const bool resolved = !file_ops::chase(top, tree) && tree.exists;
    for (const platform_file* file : head_unit_files)
        if (std::optional<std::string> problem = untrusted_link(*file, resolved ? tree.resolved : std::string()))
            return problem;
    struct stat st;
    if (::lstat(top.c_str(), &st) != 0) return std::nullopt;  // no tree yet: nothing to act on
    std::set<std::pair<dev_t, ino_t>> seen;
    return untrusted_in_tree(top, st, top, seen);
}
