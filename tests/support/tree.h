// Fault injection around the sandboxed installer: strace inside the sandbox lists the calls
// that change the disk and kills the installer at, or fails, any one of them; trees are
// compared before and after.
#pragma once

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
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
            out["/" + fs::relative(it->path(), unit.dir.path).string()] = e;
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

// A head unit holding a copy of `from`'s /jci and /mnt, modes and links included.
inline void copy_tree(const head_unit& from, const head_unit& to) {
    namespace fs = std::filesystem;
    for (const char* top : {"jci", "mnt"}) {
        fs::remove_all(to.dir.path / top);
        fs::copy(from.dir.path / top, to.dir.path / top,
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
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

// Runs `program` (the installer unless said) under strace inside the sandbox. `strace_args` come after "strace -f -qq";
// `trace_dir`, when given, is bound at /trace so that "-o /trace/calls" lands outside the
// head unit. Without `trace_dir`, strace's own output goes to /dev/null.
inline run_result run_under_strace(const head_unit& unit, const std::vector<std::string>& strace_args,
                                   const std::filesystem::path& trace_dir = {},
                                   const std::string& program = "/opt/dorvale-installer") {
    std::vector<std::string> command = sandbox_args(unit);
    if (!trace_dir.empty()) command.insert(command.end(), {"--bind", trace_dir.string(), "/trace"});
    // A sanitized build: its leak check cannot run under ptrace and would fail every run.
    command.insert(command.end(), {"/usr/bin/strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"});
    if (trace_dir.empty()) command.insert(command.end(), {"-o", "/dev/null"});
    command.insert(command.end(), strace_args.begin(), strace_args.end());
    command.push_back(program);
    return run_command(command, unit.dir.path);
}

// One traced system call: its name, its index among the calls of that name (from 1, as
// strace's "when=" counts them), the paths it acts on, and whether it changes the disk.
struct traced_call {
    std::string name;
    int index = 0;
    std::vector<std::string> paths;  // the file descriptor's or the arguments' paths
    bool changes_disk = false;
    bool write_open = false;  // an open for writing (O_WRONLY, O_RDWR, O_CREAT or O_TRUNC)
    std::string line;
};

// The calls strace is told to trace; all but the opens and closes change the disk.
inline const char* const traced_calls =
    "openat,open,creat,write,writev,pwrite64,fsync,fdatasync,rename,renameat,renameat2,unlink,unlinkat,"
    "mkdir,mkdirat,rmdir,fchmod,fchmodat,chmod,fchown,fchownat,chown,lchown,ftruncate,truncate,link,linkat,"
    "symlink,symlinkat";

// Parses "strace -f -y" output into calls, numbered per name in order.
inline std::vector<traced_call> parse_trace(const std::string& text) {
    static const std::regex call(R"(^(?:\d+\s+)?([a-z0-9_]+)\((.*)\)\s+= (-?\d+)(?:<([^>]*)>)?.*$)");
    static const std::regex fd_arg(R"(^(-?\d+|AT_FDCWD)<([^>]*)>)");
    static const std::regex quoted(R"re("((?:[^"\\]|\\.)*)")re");
    std::vector<traced_call> out;
    std::map<std::string, int> counts;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (!std::regex_match(line, m, call)) continue;
        traced_call c;
        c.name = m[1];
        c.index = ++counts[c.name];
        c.line = line;
        const std::string args = m[2];
        std::smatch a;
        const bool by_fd = c.name == "write" || c.name == "writev" || c.name == "pwrite64" || c.name == "fsync" ||
                           c.name == "fdatasync" || c.name == "fchmod" || c.name == "fchown" ||
                           c.name == "ftruncate" || c.name == "close";
        if (by_fd) {
            if (std::regex_search(args, a, fd_arg)) c.paths.push_back(a[2]);
        } else {
            std::string cwd = "/cwd";
            if (std::regex_search(args, a, fd_arg)) cwd = a[2];
            for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted); it != std::sregex_iterator(); ++it) {
                std::string p = (*it)[1];
                if (c.name.rfind("open", 0) == 0 && m[4].matched) p = m[4];  // the file actually opened
                else if (!p.empty() && p[0] != '/') p = cwd + "/" + p;
                c.paths.push_back(p);
                if (c.name.rfind("open", 0) == 0) break;
            }
        }
        if (c.name == "openat" || c.name == "open") {
            c.write_open = std::regex_search(args, std::regex("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC"));
            c.changes_disk = c.write_open;
        } else if (c.name == "creat") {
            c.write_open = c.changes_disk = true;
        } else {
            // A pipe (the sanitizer runtime probes memory through one) is no file on the disk.
            c.changes_disk = c.name != "close" && !c.paths.empty() && c.paths[0].rfind("/", 0) == 0;
        }
        out.push_back(c);
    }
    return out;
}

// Traces one uninterrupted run of `program` on a copy of `start` and returns its calls.
inline std::vector<traced_call> trace_run(const head_unit& start, const std::string& program = "/opt/dorvale-installer") {
    head_unit unit(false);
    copy_tree(start, unit);
    temp_dir trace;
    ::chmod(trace.path.c_str(), 0777);
    run_result run = run_under_strace(unit, {"-y", "-o", "/trace/calls", "-e", std::string("trace=") + traced_calls},
                                      trace.path, program);
    if (run.status != 0) throw std::runtime_error("the traced run failed: " + run.out + run.err);
    return parse_trace(read_text(trace.path / "calls"));
}

// True when a path is one of the log's sinks rather than a file of the head unit.
inline bool is_log_sink(const std::string& path) {
    for (const char* top : {"/jci", "/mnt"})
        if (path == top || path.rfind(std::string(top) + "/", 0) == 0) return false;
    return true;
}

// Runs `work(i)` for i in [0, count) on all cores; each call must be independent.
inline void run_parallel(size_t count, const std::function<void(size_t)>& work) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned t = 0; t < n; ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) work(i);
        });
    for (auto& t : threads) t.join();
}

// True when `bytes` parse as an XML document.
inline bool parses_as_xml(const std::string& bytes) {
    tinyxml2::XMLDocument doc;
    return doc.Parse(bytes.data(), bytes.size()) == tinyxml2::XML_SUCCESS;
}

// The `occurrence`th traced call of `name` on `path`; throws when there is none.
inline traced_call find_call(const std::vector<traced_call>& calls, const std::string& name, const std::string& path,
                             int occurrence = 1) {
    for (const traced_call& c : calls)
        if (c.name == name && !c.paths.empty() && c.paths.back() == path && --occurrence == 0) return c;
    throw std::runtime_error("no " + name + " on " + path + " in the trace");
}

// Runs `program` on `unit` with strace failing call `c` with `error` ("EIO", ...).
inline run_result run_failing(const head_unit& unit, const traced_call& c, const std::string& error,
                              const std::string& program = "/opt/dorvale-installer") {
    return run_under_strace(unit, {"-e", "trace=" + c.name, "-e",
                                   "inject=" + c.name + ":error=" + error + ":when=" + std::to_string(c.index)},
                            {}, program);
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

// A traced call as a walk's failure message names it.
inline std::string label(const traced_call& c) { return c.name + " #" + std::to_string(c.index) + ": " + c.line; }

// How many fault points a walk tried, and how many held.
struct tally {
    size_t tried = 0, held = 0;
};

// Runs `check` for each call in `points` in parallel and reports every point that did not hold.
inline tally walk(const std::vector<std::pair<traced_call, std::string>>& points,
                  const std::function<std::vector<std::string>(const traced_call&, const std::string&)>& check) {
    std::vector<std::vector<std::string>> results(points.size());
    run_parallel(points.size(), [&](size_t i) { results[i] = check(points[i].first, points[i].second); });
    tally t;
    for (size_t i = 0; i < points.size(); ++i) {
        ++t.tried;
        if (results[i].empty()) {
            ++t.held;
            continue;
        }
        std::string all;
        for (auto& p : results[i]) all += "\n  " + p;
        ADD_FAILURE() << points[i].second << " at " << label(points[i].first) << all;
    }
    return t;
}

// Where in `calls` the first call of `name` on `path` stands; throws when there is none.
inline size_t position_of(const std::vector<traced_call>& calls, const std::string& name, const std::string& path) {
    for (size_t i = 0; i < calls.size(); ++i)
        if (calls[i].name == name && !calls[i].paths.empty() && calls[i].paths.back() == path) return i;
    throw std::runtime_error("no " + name + " on " + path + " in the trace");
}
