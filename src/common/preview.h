// What a dry run shows, for both programs: the lines a real run would log, each change as a
// unified diff, and the failures a real run would meet that can be seen before anything is
// written (a missing file, a read-only or full medium, a name taken). A dry run that says all
// is well where the real run then stops would send a person to the car with a false promise.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"

// The "diff -u" text (3 lines of context) that turns `before` into `after`, with `label` on
// both header lines, "/dev/null" for a file that does not exist yet; empty when equal.
std::string unified_diff(const std::string& label, const std::string& before, const std::string& after,
                         bool created = false);

// One write a real run would make: an entry created, renamed or removed in directory `dir`
// (which may not exist yet: it would be made), with `bytes` of data written there.
struct planned_write {
    std::string dir;
    std::uintmax_t bytes = 0;
};

// The ERROR lines for the failures that `writes` would meet now: a directory (or, for one not
// made yet, the nearest one above it) that is not a directory, is on a read-only mount or
// cannot be written by this user; a file system with less room than the bytes meant for it,
// each rounded up to its blocks. Each names the path and the reason; empty when none is seen.
std::vector<message> foreseen_failures(const std::vector<planned_write>& writes);

// The ERROR line for `path` when it is not a regular file (links followed): missing, or
// something else. None when it is one.
std::optional<message> unless_regular_file(const std::string& path);

// The ERROR line for a backup copy's name `path` held by anything but a regular file (a link
// there is never followed, so a real run stops). None when it is free or a regular file.
std::optional<message> unless_free_or_regular(const std::string& path);
