// The crash and error walks' machinery: a program run under strace inside the sandbox, killed
// at, or failed by, any one of its calls; the calls come from one traced run (support/trace.h).
#pragma once

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "trace.h"
#include "tree.h"

// Runs `program` (the installer unless said) under strace inside the sandbox. `strace_args` come after "strace -f -qq";
// `trace_dir`, when given, is bound at /trace so that "-o /trace/calls" lands outside the
// head unit. Without `trace_dir`, strace's own output goes to /dev/null.
inline run_result run_under_strace(const head_unit& unit, const std::vector<std::string>& strace_args,
                                   const std::filesystem::path& trace_dir = {},
                                   const std::string& program = "/opt/dorvale-installer",
                                   const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command = sandbox_args(unit);
    command.insert(command.end(), extra.begin(), extra.end());
    if (!trace_dir.empty()) command.insert(command.end(), {"--bind", trace_dir.string(), "/trace"});
    // A sanitized build: its leak check cannot run under ptrace and would fail every run.
    command.insert(command.end(), {"/usr/bin/strace", "-f", "-qq", "-E", "ASAN_OPTIONS=detect_leaks=0"});
    if (trace_dir.empty()) command.insert(command.end(), {"-o", "/dev/null"});
    command.insert(command.end(), strace_args.begin(), strace_args.end());
    command.push_back(program);
    return run_command(command, unit.dir.path);
}

// One call of a traced run, as a walk sees it: its name, its index among the calls of that name
// (from 1, as strace's "when=" counts them), the paths it acts on, and whether it changes the
// disk or reads a file of the head unit.
struct traced_call {
    std::string name;
    int index = 0;
    std::vector<std::string> paths;  // the file descriptor's or the arguments' paths
    bool changes_disk = false;
    bool write_open = false;  // an open for writing (O_WRONLY, O_RDWR, O_CREAT or O_TRUNC)
    bool reads_unit = false;  // a read of a file under /jci or /mnt
    std::string line;
};

// The walk's view of the calls that trace::parse read.
inline std::vector<traced_call> walk_calls(const std::vector<trace::call>& calls) {
    static const std::regex writing("O_WRONLY|O_RDWR|O_CREAT|O_TRUNC");
    std::vector<traced_call> out;
    std::map<std::string, int> counts;
    for (const trace::call& t : calls) {
        traced_call c;
        c.name = t.name;
        c.index = ++counts[c.name];
        c.line = t.line;
        const bool by_fd = c.name == "write" || c.name == "writev" || c.name == "pwrite64" || c.name == "fsync" ||
                           c.name == "fdatasync" || c.name == "fchmod" || c.name == "fchown" ||
                           c.name == "ftruncate" || c.name == "close" || c.name == "read";
        const bool open = c.name == "openat" || c.name == "open";
        if (by_fd) {
            if (!t.args.empty() && t.args[0].path) c.paths.push_back(*t.args[0].path);
        } else {
            std::string cwd = "/cwd";
            // The directory a name is relative to: symlinkat's is its second argument.
            const std::size_t dir_arg = c.name == "symlinkat" ? 1 : 0;
            if (t.args.size() > dir_arg && t.args[dir_arg].path) cwd = *t.args[dir_arg].path;
            for (const trace::argument& a : t.args) {
                if (!a.string) continue;
                std::string p = *a.string;
                if (c.name.rfind("open", 0) == 0 && t.result_path) p = *t.result_path;  // the file actually opened
                else if (!p.empty() && p[0] != '/') p = cwd + "/" + p;
                c.paths.push_back(p);
                if (c.name.rfind("open", 0) == 0) break;
            }
        }
        std::string args;
        for (const trace::argument& a : t.args) args += a.text + ",";
        if (open) {
            c.write_open = std::regex_search(args, writing);
            c.changes_disk = c.write_open;
        } else if (c.name == "creat") {
            c.write_open = c.changes_disk = true;
        } else if (c.name == "read") {
            const std::string path = c.paths.empty() ? std::string() : c.paths[0];
            c.reads_unit = path.rfind("/jci/", 0) == 0 || path.rfind("/mnt/", 0) == 0;
        } else if (c.name != "close" && c.name != "dup" && c.name != "dup2" && c.name != "dup3" && c.name != "fcntl") {
            // A pipe (the sanitizer runtime probes memory through one) is no file on the disk.
            c.changes_disk = !c.paths.empty() && c.paths[0].rfind("/", 0) == 0;
        }
        out.push_back(c);
    }
    return out;
}

// Traces one uninterrupted run of `program` on a copy of `start` and returns its calls.
// `medium`, when given, names bwrap arguments for that copy (the medium its trees are on).
inline std::vector<traced_call> trace_run(const head_unit& start, const std::string& program = "/opt/dorvale-installer",
                                          int status = 0,
                                          const std::function<std::vector<std::string>(const head_unit&)>& medium = {}) {
    head_unit unit(false);
    copy_tree(start, unit);
    const std::vector<std::string> extra = medium ? medium(unit) : std::vector<std::string>{};
    temp_dir trace;
    ::chmod(trace.path.c_str(), 0777);
    run_result run = run_under_strace(
        unit, {"-y", "-xx", "-s", "16777216", "-o", "/trace/calls", "-e", "trace=" + trace::traced_with_reads},
        trace.path, program, extra);
    if (run.status != status) throw std::runtime_error("the traced run ended otherwise: " + run.out + run.err);
    return walk_calls(trace::parse(read_text(trace.path / "calls")));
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
