#include "platform/trust.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <set>
#include <utility>

#include "fs/chase.h"
#include "fs/file_ops.h"
#include "fs/walk.h"
#include "platform/layout.h"
#include "platform/platform_file.h"

namespace fs = std::filesystem;

namespace {

std::string owner_of(uid_t uid) { return "uid " + std::to_string(uid); }

// Why the row's file must not be acted on: a link on the way to it that must not be followed,
// or more than one name for the file; none when there is no link, or every link is the running
// user's and leads where a platform file may be. The run then reaches the file by a walk of the
// same kind, which follows no other user's link: nothing another user places after this check
// leads it elsewhere.
std::optional<std::string> untrusted_file(const char* path, const std::string& tree) {
    file_ops::walk_rules rules;
    rules.owner = ::geteuid();
    rules.not_under = {"/proc", "/sys", "/dev"};
    if (!tree.empty()) rules.not_in = {tree};
    rules.regular_end = true;
    std::vector<const char*> others;
    for (const head_unit_file& row : head_unit_files) {
        const char* other = path_of(row);
        file_ops::walked at;
        if (other == path) continue;
        if (const file_ops::fs_result e = file_ops::walk(other, file_ops::running_user_rules(false), at)) {
            if (e->error == ELOOP) continue;
            return "Couldn't check the way to " + quoted_path(other) + ": " + e->text();
        }
        if (!at.exists) continue;
        rules.not_files.push_back({at.status.st_dev, at.status.st_ino});
        others.push_back(other);
    }
    file_ops::walked way;
    // A missing file, or a loop of links, fails where the run meets it, as it always has; one
    // whose way cannot be walked otherwise cannot be checked, and the run does not go on unchecked.
    if (const file_ops::fs_result e = file_ops::walk(path, rules, way)) {
        if (e->error == ELOOP) return std::nullopt;
        return "Couldn't check the way to " + quoted_path(path) + ": " + e->text();
    }
    if (way.refusal == file_ops::walk_refusal::foreign_link) return way.refusal_text();
    auto refused = [&](const std::string& why) {
        const file_ops::link_hop& link = way.links.front();
        return quoted_path(link.path) + " is a link owned by " + owner_of(link.owner) + " that leads to " +
               quoted_path(way.resolved) + ", " + why;
    };
    switch (way.refusal) {
        case file_ops::walk_refusal::none:
        case file_ops::walk_refusal::foreign_link: break;
        case file_ops::walk_refusal::not_under: return refused("which is not the platform's file");
        case file_ops::walk_refusal::not_regular: return refused("which is not a regular file");
        case file_ops::walk_refusal::not_in: return refused("which is in the backup tree");
        case file_ops::walk_refusal::not_file:
            return refused(std::string("which is ") + others[way.refused_index] + ", another of the head unit's files");
    }
    // Another name for the file is another user's way to it: where the kernel does not guard
    // hard links (protected_hardlinks, from 3.6), one of theirs could be root's file linked
    // here, whose bytes, mode and owner the rename would then give this name.
    if (way.exists && S_ISREG(way.status.st_mode) && way.status.st_nlink > 1)
        return quoted_path(way.resolved) + " has " + std::to_string(way.status.st_nlink) +
               " hard links: a platform file with another name is not changed (another user may have linked it there)";
    return std::nullopt;
}

// The first directory or link of the tree below `dir` (itself included, `st` its lstat) that is
// not the running user's alone. `seen` holds the directories walked, so that a loop of links ends.
std::optional<std::string> untrusted_in_tree(const std::string& dir, struct stat st, const std::string& top,
                                             std::set<std::pair<dev_t, ino_t>>& seen) {
    if (S_ISLNK(st.st_mode)) {
        if (st.st_uid != ::geteuid()) {
            std::string target;
            if (file_ops::read_link(dir, target)) target = "?";
            return quoted_path(dir) + " is a link owned by " + owner_of(st.st_uid) + " to " + quoted_path(target) +
                   ": a link that another user placed in the backup tree is not followed";
        }
        // A link at a copy's name is never followed: its text means something at its file's
        // place alone. It is the script's copy (of a link) only as the record names it, the
        // uninstaller's judgement; at any other copy's name, no copy.
        for (const head_unit_file& file : head_unit_files)
            if (dir == backup_copy(top, path_of(file)).string()) return std::nullopt;
        if (file_ops::status_of(dir, st, true) != 0) return std::nullopt;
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
    std::vector<std::string> names;
    if (const file_ops::fs_result e = file_ops::list_directory(dir, names))
        return (e->operation == "read directory" ? "cannot read directory " : "cannot open directory ") +
               shown_text(dir) + ": " + std::strerror(e->error);
    for (const std::string& name : names) {
        const std::string entry = dir + "/" + name;
        struct stat child;
        if (file_ops::status_of(entry, child, false) != 0) continue;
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
    for (const head_unit_file& file : head_unit_files)
        if (std::optional<std::string> problem = untrusted_file(path_of(file), resolved ? tree.resolved : std::string()))
            return problem;
    struct stat st;
    if (file_ops::status_of(top, st, false) != 0) return std::nullopt;  // no tree yet: nothing to act on
    std::set<std::pair<dev_t, ino_t>> seen;
    return untrusted_in_tree(top, st, top, seen);
}
