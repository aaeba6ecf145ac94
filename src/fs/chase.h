// A path resolved one name at a time, as the kernel resolves it, with every symbolic link met on
// the way: a program running as root follows a link only when it can say who placed it and
// where it leads (platform/trust.h).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <deque>
#include <string>
#include <vector>

#include "fs/file_ops.h"

namespace file_ops {

// One symbolic link met on the way: where it is, its owner, and its text.
struct link_hop {
    std::string path;
    uid_t owner = 0;
    std::string target;
};

struct chased {
    std::vector<link_hop> links;  // in the order they were met, in directories or at the end
    std::string resolved;         // the path without links, "." or "..": where the way ends
    bool exists = false;          // something is there (a missing name ends the way early)
    struct stat status {};        // what is there (not a link), when it exists
};

// The names of `path` ("/a//b" gives "a", "b"), put in front of `names`, those still to walk.
void push_names(std::deque<std::string>& names, const std::string& path);

// Resolves the absolute path `path`. Fails with the call that failed ("lstat" or "readlink"),
// or ELOOP after 40 links, as the kernel would.
[[nodiscard]] fs_result chase(const std::string& path, chased& out);

}  // namespace file_ops
