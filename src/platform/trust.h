// What a run as root may act on, looked at before it changes anything: both programs, and both
// dry runs, stop with one ERROR naming what they found, rather than write where another user
// sent them.
//
// - A platform file reached through a symbolic link is followed only when every link on the way
//   is the running user's (root on the car) and it leads to a regular file that is not another
//   of the head unit's files, not in the backup tree, and not under /proc, /sys or /dev. A link
//   another user placed could send root's write into any file: sm.conf, the copy of another
//   file, /etc/shadow.
// - The backup tree is its user's alone: each of its directories, the root included, is the
//   running user's and writable by no group or other, and a link in it is the running user's
//   (one of theirs, a backup root on another medium say, is followed; one at a copy's name, the
//   copy of a script that was a link, is not). Another user who can write there could plant a
//   "copy" that the uninstaller would install as root.
// Nothing here reads a file's contents: only links and the tree's directories.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The first thing found that a run must not act on, as its stop says it; none when all is well.
// A directory of the tree that cannot be read is one too: it cannot be checked.
std::optional<std::string> untrusted(const std::filesystem::path& backup_root);
