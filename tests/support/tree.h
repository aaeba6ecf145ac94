// A head unit's trees as the tests compare them: every entry under /jci and /mnt with its kind,
// mode and bytes, taken before and after a run; and a shell script run in the sandbox.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "sandbox.h"

// One entry of a tree: its kind and permission bits, with the bytes of a file or the target
// of a link.
struct tree_entry {
    char kind = '?';  // 'f' file, 'd' directory, 'l' link, '?' anything else
    unsigned mode = 0;
    std::string bytes;
    bool operator==(const tree_entry& o) const { return kind == o.kind && mode == o.mode && bytes == o.bytes; }
    bool operator!=(const tree_entry& o) const { return !(*this == o); }
};

// Everything under a head unit's /jci and /mnt, by path as the installer sees it ("/jci/...").
using tree = std::map<std::string, tree_entry>;

inline tree snapshot(const head_unit& unit) {
    namespace fs = std::filesystem;
    tree out;
    for (const char* top : {"jci", "mnt"}) {
        const fs::path base = unit.dir.path / top;
        for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st;
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            tree_entry e;
            e.mode = st.st_mode & 07777;
            if (S_ISREG(st.st_mode)) {
                e.kind = 'f';
                e.bytes = read_text(it->path());
            } else if (S_ISDIR(st.st_mode)) {
                e.kind = 'd';
            } else if (S_ISLNK(st.st_mode)) {
                e.kind = 'l';
                e.bytes = fs::read_symlink(it->path()).string();
            }
            // Lexically: relative() would resolve a link and name it by its target.
            out["/" + it->path().lexically_relative(unit.dir.path).string()] = e;
        }
    }
    return out;
}

// The differences between two trees, one line each; empty when they are the same.
inline std::vector<std::string> differences(const tree& expected, const tree& actual) {
    std::vector<std::string> out;
    for (auto& [path, e] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) out.push_back("missing " + path);
        else if (it->second != e) out.push_back("changed " + path);
    }
    for (auto& [path, e] : actual)
        if (!expected.count(path)) out.push_back("left over " + path);
    return out;
}

// A head unit holding a copy of `from`'s /jci and /mnt (or the `tops` named), modes and links
// included, and owners when run as root (the record of the copies names each copy's owner).
inline void copy_tree(const head_unit& from, const head_unit& to,
                      const std::vector<std::string>& tops = {"jci", "mnt"}) {
    namespace fs = std::filesystem;
    for (const std::string& top : tops) {
        fs::remove_all(to.dir.path / top);
        fs::copy(from.dir.path / top, to.dir.path / top,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        if (::geteuid() != 0) continue;
        for (auto it = fs::recursive_directory_iterator(from.dir.path / top); it != fs::recursive_directory_iterator(); ++it) {
            struct stat st;
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            const fs::path copy = to.dir.path / it->path().lexically_relative(from.dir.path);
            if (::lchown(copy.c_str(), st.st_uid, st.st_gid) != 0) throw std::runtime_error("cannot chown " + copy.string());
            // chown clears set-id bits: give the mode back.
            if (!S_ISLNK(st.st_mode)) ::chmod(copy.c_str(), st.st_mode & 07777);
        }
    }
}

// The installer's own name for a file in the making: ".<name>.dorvale-tmp".
inline bool is_temp_name(const std::string& path) {
    static const std::regex temp(R"(.*/\.[^/]+\.dorvale-tmp$)");
    return std::regex_match(path, temp);
}

// The file a temporary name stands for ("/a/.b.dorvale-tmp" -> "/a/b"); other paths as they are.
inline std::string target_of_temp(const std::string& path) {
    if (!is_temp_name(path)) return path;
    auto slash = path.rfind('/');
    std::string name = path.substr(slash + 2);
    return path.substr(0, slash + 1) + name.substr(0, name.size() - std::string(".dorvale-tmp").size());
}

// Runs `script` with /bin/sh inside the sandbox after `extra` bwrap arguments; the script runs
// the installer as /opt/dorvale-installer (through the emulator, when there is one, as $RUN).
inline run_result run_script(const head_unit& unit, const std::vector<std::string>& extra, const std::string& script) {
    std::vector<std::string> command = sandbox_args(unit);
    command.insert(command.end(), extra.begin(), extra.end());
    command.insert(command.end(), {"--setenv", "RUN", std::string(DORVALE_INSTALLER_EMULATOR) + " /opt/dorvale-installer",
                                   "/bin/sh", "-c", script});
    return run_command(command, unit.dir.path);
}
