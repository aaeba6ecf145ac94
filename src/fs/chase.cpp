/*
 * Walks a path with a queue of names still to visit and a string, `at`, for the link-free place
 * reached. A link's text is split and its names go to the front of the queue, ahead of the rest of
 * the path. The walk ends when the queue is empty or a name is missing.
 */
#include "fs/chase.h"

#include <unistd.h>

#include <cerrno>
#include <deque>

namespace file_ops {

void push_names(std::deque<std::string>& names, const std::string& path) {
    std::deque<std::string> own;
    for (std::size_t begin = 0; begin <= path.size();) {
        std::size_t end = path.find('/', begin);
        if (end == std::string::npos) end = path.size();
        if (end > begin) own.push_back(path.substr(begin, end - begin));
        begin = end + 1;
    }
    names.insert(names.begin(), own.begin(), own.end());
}

fs_result chase(const std::string& path, chased& out) {
    out = chased{};
    std::deque<std::string> names;
    push_names(names, path);
    std::string at;  // "" is the root
    while (!names.empty()) {
        const std::string name = names.front();
        names.pop_front();
        if (name == ".") continue;
        if (name == "..") {
            // `at` holds no link, so cutting its last name gives the real parent: "/a/b" becomes
            // "/a", "/a" becomes "", and the root stays.
            at = at.empty() ? at : parent_of(at) == "/" ? "" : parent_of(at);
            continue;
        }
        const std::string next = at + "/" + name;
        struct stat st;
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT && errno != ENOTDIR) return fs_error{"lstat", next, errno};
            out.resolved = next;
            for (const std::string& rest : names) out.resolved += "/" + rest;
            return {};
        }
        if (!S_ISLNK(st.st_mode)) {
            at = next;
            continue;
        }
        if (out.links.size() == 40) return fs_error{"lstat", next, ELOOP};
        // One spare byte: a text that fills the buffer may be cut short, so it is refused below.
        std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
        const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
        if (n < 0) return fs_error{"readlink", next, errno};
        if (static_cast<std::size_t>(n) == target.size()) return fs_error{"readlink", next, ENAMETOOLONG};
        target.resize(static_cast<std::size_t>(n));
        out.links.push_back({next, st.st_uid, target});
        // A relative text goes on from `at`, still the link's own directory: "../c" met in "/a/b"
        // leads to "/a/c".
        if (!target.empty() && target[0] == '/') at.clear();
        push_names(names, target);
    }
    out.resolved = at.empty() ? "/" : at;
    if (::lstat(out.resolved.c_str(), &out.status) != 0) {
        if (errno != ENOENT && errno != ENOTDIR) return fs_error{"lstat", out.resolved, errno};
        return {};
    }
    out.exists = true;
    return {};
}

}  // namespace file_ops
