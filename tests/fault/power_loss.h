// The power-loss check: what a power cut at any moment of a run may leave on the medium, under
// the strict persistence model that POSIX promises (in the manner of ALICE, OSDI 2014), and
// whether every such state keeps the platform files and their backups whole.
//
// A kill keeps the kernel's page cache, a power loss does not; so one run is traced (strace -f
// -y -xx inside the sandbox, with every written byte) and replayed into a model of inodes and
// directory entries in which each change is pending until made durable:
//   - a file's bytes, mode and size last only after an fsync or fdatasync of that file;
//   - a directory entry's change (create, mkdir, rename, unlink, rmdir, link, symlink) lasts only
//     after an fsync of that directory; sync and syncfs make everything last;
//   - any pending change may also last early, in any combination.
// A crash point is the moment after each call that changes the model. Its states are: what is
// durable, plus each combination of the pending changes, applied in the order they were made:
// all combinations when there are at most 10 pending, otherwise none, all, each one alone, all
// but each one, and 200 combinations drawn with a fixed seed.
//
// Checked in every state: each path is as before the run or as after it (a platform file old or
// new, never torn), or one of the versions a run lists for it, or a temporary name of the
// programs' (anything there, or nothing), or one the run judges apart (the record of the
// copies: whatever its run's `agrees` says of each state); a guarded file that has changed has
// its copy beside it. At each call that replaces or removes a guarded file: what must outlast
// it (a backup copy, with every directory entry on its path, and whatever the run's `lasts_too`
// names: the record's line for that copy) is durable already. At the run's end: all of its work
// lasts (the run exits 0, so it has reported all of it done), and no temporary file of the
// programs' is left, not even one an earlier, interrupted run left. And the replay itself must
// end with the very tree the real run left, or the model is wrong.
//
// To add a run (an uninstaller's, say): fill a power_loss_run with the program, its arguments,
// a start tree, the guards ("before <file> changes, <copy> lasts as <entry>") and any versions
// beyond "as before or as after", and pass it to check_power_loss; see power_loss_test.cpp.
#pragma once

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "trace.h"
#include "tree.h"

namespace power_loss {


// The trace: its one reader (support/trace.h).
using trace::argument;
using trace::call;
using trace::parse;
using trace::unescape;

// ---- The model ------------------------------------------------------------------------------

// An inode: a file's bytes, a link's target, or a directory's entries (name -> inode).
struct node {
    char kind = 'f';
    unsigned mode = 0;
    std::string bytes;
    std::map<std::string, int> entries;
};

// The inodes of a medium; node 0 is "/", which holds only jci and mnt.
using medium = std::vector<node>;

// One pending change: made durable by an fsync of `owner` (a file for its bytes and mode, a
// directory for its entries).
struct change {
    int owner = 0;
    std::function<void(medium&)> apply;
    std::string what;
    size_t call_index = 0;                         // the call that made it
    size_t durable_from = static_cast<size_t>(-1);  // the call whose sync made it last
};

// Where a path leads in a medium: the directory holding its last component, that name, and the
// inode there (-1: none); parent -1 when the path leaves /jci and /mnt.
struct place {
    int parent = -1;
    std::string name;
    int id = -1;
};

// The names along a path, "." and empty ones left out.
inline std::vector<std::string> components(const std::string& path) {
    std::vector<std::string> out;
    std::stringstream in(path);
    std::string part;
    while (std::getline(in, part, '/'))
        if (!part.empty() && part != ".") out.push_back(part);
    return out;
}

// Resolves an absolute path, following links in its directories and, when `follow`, at its end.
inline place resolve(const medium& m, const std::string& path, bool follow, int hops = 0) {
    if (hops > 40) return {};
    std::vector<std::string> parts = components(path);
    std::vector<int> dirs = {0};
    std::vector<std::string> names;
    for (size_t i = 0; i < parts.size(); ++i) {
        const std::string& part = parts[i];
        if (part == "..") {
            if (dirs.size() > 1) dirs.pop_back(), names.pop_back();
            continue;
        }
        const node& dir = m[dirs.back()];
        if (dir.kind != 'd') return {};
        if (dirs.size() == 1 && part != "jci" && part != "mnt") return {};
        auto it = dir.entries.find(part);
        const bool last = i + 1 == parts.size();
        if (it == dir.entries.end()) return last ? place{dirs.back(), part, -1} : place{};
        const node& found = m[it->second];
        if (found.kind == 'l' && (!last || follow)) {
            std::string rest;
            for (size_t j = i + 1; j < parts.size(); ++j) rest += "/" + parts[j];
            std::string base;
            for (const std::string& n : names) base += "/" + n;
            const std::string target = found.bytes.rfind("/", 0) == 0 ? found.bytes : base + "/" + found.bytes;
            return resolve(m, target + rest, follow, hops + 1);
        }
        if (last) return {dirs.back(), part, it->second};
        dirs.push_back(it->second);
        names.push_back(part);
    }
    return {};  // "/" itself, or "/jci": never changed by a run
}

// The tree a medium shows, in snapshot()'s form.
inline tree tree_of(const medium& m) {
    tree out;
    std::function<void(int, const std::string&)> walk = [&](int id, const std::string& prefix) {
        for (auto& [name, child] : m[id].entries) {
            const node& n = m[child];
            tree_entry e;
            e.kind = n.kind;
            e.mode = n.mode;
            if (n.kind != 'd') e.bytes = n.bytes;
            out[prefix + "/" + name] = e;
            if (n.kind == 'd') walk(child, prefix + "/" + name);
        }
    };
    for (const char* top : {"jci", "mnt"}) {
        auto it = m[0].entries.find(top);
        if (it != m[0].entries.end()) walk(it->second, std::string("/") + top);
    }
    return out;
}

// The entry at `path`, followed to its end, as a tree_entry with its inode; nullopt when absent.
// A dangling link is there still: itself (a copy of a link leads nowhere in the backup tree).
inline std::optional<std::pair<int, tree_entry>> entry_at(const medium& m, const std::string& path) {
    place p = resolve(m, path, true);
    if (p.id < 0) p = resolve(m, path, false);
    if (p.id < 0) return std::nullopt;
    const node& n = m[p.id];
    tree_entry e;
    e.kind = n.kind;
    e.mode = n.mode;
    if (n.kind != 'd') e.bytes = n.bytes;
    return std::make_pair(p.id, e);
}

// A medium holding `start` (snapshot()'s form), every entry of it durable.
inline medium medium_of(const tree& start) {
    medium m(1);
    m[0].kind = 'd';
    for (const char* top : {"jci", "mnt"}) {
        m[0].entries[top] = static_cast<int>(m.size());
        m.push_back(node{'d', 0755, {}, {}});
    }
    for (auto& [path, e] : start) {  // a map: every directory comes before what it holds
        place p = resolve(m, path, false);
        if (p.parent < 0) throw std::runtime_error("the start tree's " + path + " has no directory");
        m[p.parent].entries[p.name] = static_cast<int>(m.size());
        m.push_back(node{e.kind, e.mode, e.kind == 'd' ? std::string() : e.bytes, {}});
    }
    return m;
}

// The replay of a trace: the medium as the run saw it, the pristine inodes every crash state
// starts from, and the changes in the order they were made.
struct replay {
    medium now, pristine;
    std::vector<change> changes;
    std::vector<size_t> crash_points;  // the calls after which the durable or pending state moved
};

// What a descriptor stands for: an inode of the model and where the next write goes.
struct open_file {
    int id = -1;  // -1: a file outside /jci and /mnt
    long offset = 0;
    bool append = false;
};

// Replays `calls` over `start`; `umask` is the run's. `before_each(i, now, replay)`, when
// given, sees the medium as the run saw it just before call i (and once more at the end, with
// i the number of calls).
inline replay replay_trace(const tree& start, const std::vector<call>& calls, unsigned umask,
                           const std::function<void(size_t, const medium&, const replay&)>& before_each = {}) {
    replay r;
    r.now = medium_of(start);
    r.pristine = r.now;
    std::map<std::pair<int, long>, std::shared_ptr<open_file>> fds;

    auto fresh_node = [&](node n) {
        r.now.push_back(n);
        r.pristine.push_back(n);
        return static_cast<int>(r.now.size() - 1);
    };
    auto record = [&](size_t i, int owner, std::string what, std::function<void(medium&)> apply) {
        apply(r.now);
        change c;
        c.owner = owner;
        c.apply = std::move(apply);
        c.what = std::move(what);
        c.call_index = i;
        r.changes.push_back(std::move(c));
    };
    auto absolute = [](const argument& dir, const std::string& path) {
        if (!path.empty() && path[0] == '/') return path;
        return (dir.path ? *dir.path : std::string("/cwd")) + "/" + path;
    };
    auto file_of = [&](const call& c, size_t arg) -> std::shared_ptr<open_file> {
        auto it = fds.find({c.pid, c.args.at(arg).number});
        if (it != fds.end()) return it->second;
        // A descriptor opened before the trace began (standard output): known by its path.
        auto f = std::make_shared<open_file>();
        if (c.args.at(arg).path) f->id = resolve(r.now, *c.args.at(arg).path, true).id;
        return f;
    };
    auto set_entry = [&](size_t i, int dir, const std::string& name, int id, const std::string& what) {
        record(i, dir, what, [dir, name, id](medium& m) { m[dir].entries[name] = id; });
    };
    auto drop_entry = [&](size_t i, int dir, const std::string& name, const std::string& what) {
        record(i, dir, what, [dir, name](medium& m) { m[dir].entries.erase(name); });
    };
    auto write_at = [&](size_t i, int id, long offset, std::string bytes, const std::string& what) {
        record(i, id, what, [id, offset, bytes](medium& m) {
            std::string& b = m[id].bytes;
            if (b.size() < offset + bytes.size()) b.resize(offset + bytes.size(), '\0');
            b.replace(static_cast<size_t>(offset), bytes.size(), bytes);
        });
    };

    for (size_t i = 0; i < calls.size(); ++i) {
        const call& c = calls[i];
        if (before_each) before_each(i, r.now, r);
        const size_t changes_before = r.changes.size();
        bool synced = false;
        const std::string& n = c.name;
        if (n == "close") {
            fds.erase({c.pid, c.args.at(0).number});
            continue;
        }
        if (c.result < 0) continue;  // a failed call changes nothing
        if (n == "open" || n == "openat" || n == "creat") {
            const bool at = n == "openat";
            const std::string flags = n == "creat" ? "O_WRONLY|O_CREAT|O_TRUNC" : c.args.at(at ? 2 : 1).text;
            auto f = std::make_shared<open_file>();
            f->append = flags.find("O_APPEND") != std::string::npos;
            const std::string path = c.result_path.value_or("");
            place p = resolve(r.now, path, true);
            if (p.parent >= 0 && p.id < 0) {
                if (flags.find("O_CREAT") == std::string::npos)
                    throw std::runtime_error("the replay lost a file the run opened: " + c.line);
                const unsigned mode = static_cast<unsigned>(c.args.at(at ? 3 : (n == "creat" ? 1 : 2)).number) & ~umask & 07777;
                p.id = fresh_node(node{'f', mode, {}, {}});
                set_entry(i, p.parent, p.name, p.id, "create " + path);
            } else if (p.id >= 0 && flags.find("O_TRUNC") != std::string::npos && !r.now[p.id].bytes.empty()) {
                const int id = p.id;
                record(i, id, "truncate " + path, [id](medium& m) { m[id].bytes.clear(); });
            }
            f->id = p.id;
            fds[{c.pid, c.result}] = f;
        } else if (n == "dup" || n == "dup2" || n == "dup3" || n == "fcntl") {
            if (n != "fcntl" || c.args.at(1).text.rfind("F_DUPFD", 0) == 0) fds[{c.pid, c.result}] = file_of(c, 0);
        } else if (n == "write" || n == "writev" || n == "pwrite64" || n == "pwritev") {
            auto f = file_of(c, 0);
            if (f->id < 0) continue;
            std::string bytes;
            if (n == "write" || n == "pwrite64") {
                bytes = c.args.at(1).string.value_or("");
            } else {  // the iovec's strings, in order
                static const std::regex base(R"re(iov_base="((?:[^"\\]|\\.)*)")re");
                const std::string& t = c.args.at(1).text;
                for (auto it = std::sregex_iterator(t.begin(), t.end(), base); it != std::sregex_iterator(); ++it)
                    bytes += unescape((*it)[1]);
            }
            bytes.resize(std::min<size_t>(bytes.size(), static_cast<size_t>(c.result)));
            const bool positioned = n == "pwrite64" || n == "pwritev";
            long offset = positioned ? c.args.at(n == "pwrite64" ? 3 : 3).number
                                     : (f->append ? static_cast<long>(r.now[f->id].bytes.size()) : f->offset);
            if (!positioned) f->offset = offset + static_cast<long>(bytes.size());
            write_at(i, f->id, offset, bytes, "write " + std::to_string(bytes.size()) + " bytes to " +
                                                   c.args.at(0).path.value_or("?"));
        } else if (n == "fsync" || n == "fdatasync") {
            auto f = file_of(c, 0);
            if (f->id < 0) continue;
            for (change& ch : r.changes)
                if (ch.owner == f->id && ch.durable_from == static_cast<size_t>(-1)) ch.durable_from = i;
            synced = true;
        } else if (n == "sync" || n == "syncfs") {
            for (change& ch : r.changes)
                if (ch.durable_from == static_cast<size_t>(-1)) ch.durable_from = i;
            synced = true;
        } else if (n == "mkdir" || n == "mkdirat" || n == "symlink" || n == "symlinkat") {
            const bool at = n == "mkdirat";
            const bool link = n.rfind("symlink", 0) == 0;
            const std::string path = link ? absolute(n == "symlinkat" ? c.args.at(1) : argument{}, *c.args.back().string)
                                          : absolute(at ? c.args.at(0) : argument{}, *c.args.at(at ? 1 : 0).string);
            place p = resolve(r.now, path, false);
            if (p.parent < 0) continue;
            node made = link ? node{'l', 0777, *c.args.at(0).string, {}}
                             : node{'d', static_cast<unsigned>(c.args.at(at ? 2 : 1).number) & ~umask & 07777, {}, {}};
            const int id = fresh_node(made);
            set_entry(i, p.parent, p.name, id, (link ? "symlink " : "mkdir ") + path);
        } else if (n == "link" || n == "linkat") {
            const bool at = n == "linkat";
            const std::string from = absolute(at ? c.args.at(0) : argument{}, *c.args.at(at ? 1 : 0).string);
            const std::string to = absolute(at ? c.args.at(2) : argument{}, *c.args.at(at ? 3 : 1).string);
            place f = resolve(r.now, from, false), t = resolve(r.now, to, false);
            if (t.parent < 0) continue;
            set_entry(i, t.parent, t.name, f.id, "link " + to);
        } else if (n == "rename" || n == "renameat" || n == "renameat2") {
            const bool at = n != "rename";
            const std::string from = absolute(at ? c.args.at(0) : argument{}, *c.args.at(at ? 1 : 0).string);
            const std::string to = absolute(at ? c.args.at(2) : argument{}, *c.args.at(at ? 3 : 1).string);
            place f = resolve(r.now, from, false), t = resolve(r.now, to, false);
            if (f.parent < 0 && t.parent < 0) continue;
            if (f.parent < 0 || t.parent < 0) throw std::runtime_error("a rename into or out of the model: " + c.line);
            if (f.id < 0) throw std::runtime_error("the replay lost a file the run renamed: " + c.line);
            const int id = f.id;
            if (f.parent == t.parent) {
                const int dir = f.parent;
                const std::string a = f.name, b = t.name;
                record(i, dir, "rename " + from + " to " + to, [dir, a, b, id](medium& m) {
                    m[dir].entries.erase(a);
                    m[dir].entries[b] = id;
                });
            } else {  // two directories, two entries: each lasts with its own directory's sync
                drop_entry(i, f.parent, f.name, "rename away " + from);
                set_entry(i, t.parent, t.name, id, "rename to " + to);
            }
        } else if (n == "unlink" || n == "unlinkat" || n == "rmdir") {
            const bool at = n == "unlinkat";
            const std::string path = absolute(at ? c.args.at(0) : argument{}, *c.args.at(at ? 1 : 0).string);
            place p = resolve(r.now, path, false);
            if (p.parent < 0) continue;
            drop_entry(i, p.parent, p.name, "remove " + path);
        } else if (n == "fchmod" || n == "fchmodat" || n == "chmod") {
            int id = -1;
            if (n == "fchmod") id = file_of(c, 0)->id;
            else id = resolve(r.now, absolute(n == "fchmodat" ? c.args.at(0) : argument{}, *c.args.at(n == "fchmodat" ? 1 : 0).string), true).id;
            if (id < 0) continue;
            const unsigned mode = static_cast<unsigned>(c.args.at(n == "fchmod" || n == "chmod" ? 1 : 2).number) & 07777;
            record(i, id, "chmod " + std::to_string(mode), [id, mode](medium& m) { m[id].mode = mode; });
        } else if (n == "ftruncate" || n == "truncate") {
            int id = n == "ftruncate" ? file_of(c, 0)->id : resolve(r.now, absolute({}, *c.args.at(0).string), true).id;
            if (id < 0) continue;
            const long size = c.args.at(1).number;
            record(i, id, "truncate", [id, size](medium& m) { m[id].bytes.resize(static_cast<size_t>(size), '\0'); });
        } else if (n.find("chown") != std::string::npos) {
            continue;  // owners are not compared
        } else {
            throw std::runtime_error("a call the replay does not know: " + c.line);
        }
        if (synced || r.changes.size() != changes_before) r.crash_points.push_back(i);
    }
    if (before_each) before_each(calls.size(), r.now, r);
    return r;
}

// The medium a power cut leaves when exactly the changes marked in `kept` last.
inline medium state_of(const replay& r, const std::vector<bool>& kept) {
    medium m = r.pristine;
    for (size_t j = 0; j < kept.size(); ++j)
        if (kept[j]) r.changes[j].apply(m);
    return m;
}

// ---- The check ------------------------------------------------------------------------------

// Before `changed` is replaced or removed, `kept` lasts as `as` (its bytes, its entry and the
// entry of every directory on its path).
struct lasts_before {
    std::string changed, kept;
    tree_entry as;
};

// A run cut short before the checked one: `program` killed (SIGKILL, which keeps the page cache
// and syncs nothing) at the entry of its `when`th call `call`, as strace counts them. The checked
// run starts from the tree it left, and its changes that no sync of its own made last are still
// pending: they last, or not, with the checked run's syncs, in any combination before them.
struct killed_run {
    std::filesystem::path program;
    std::string call;
    int when = 0;
    size_t calls_done = 0;  // how many calls of its trace it must have made when killed
};

// One run to check, and what must hold of it.
struct power_loss_run {
    std::string name;
    std::filesystem::path program;  // the executable on this machine, run inside the sandbox
    std::vector<std::string> args;
    const head_unit* start = nullptr;
    std::optional<killed_run> killed_before;  // an earlier run on `start`, cut short
    std::vector<lasts_before> guards;
    // Versions a path may have besides "as before the run" and "as after it" (nullopt: absent).
    std::map<std::string, std::vector<std::optional<tree_entry>>> versions;
    // Paths whose every version `agrees` judges instead (a file rewritten once per row, say).
    std::set<std::string> judged_apart;
    // What else must hold in every state, given the tree before the run: its problems.
    std::function<std::vector<std::string>(const tree& before, const tree& now)> agrees;
    // Temporary names in the start tree that are not the programs' own: they stay. Any other
    // left when the run ends is a problem.
    std::set<std::string> not_its_own;
    // What else must last before a guard's file changes, judged on the durable tree then: a
    // problem, or none.
    std::function<std::optional<std::string>(const lasts_before& guard, const tree& durable)> lasts_too;
};

// What a check found, and how much it looked at.
struct tally {
    size_t crash_points = 0, states = 0, failed_states = 0;
    size_t guarded_changes = 0;  // calls that replaced or removed a guarded file
    size_t broken_guards = 0;    // of those, the ones made before the copy lasted
    size_t lost_at_end = 0;      // paths whose final version does not last when the run ends
    size_t most_pending = 0;     // the most changes pending at one crash point
    std::vector<std::string> problems;  // the first few, each with its crash point
};

// What is wrong with one state, given the trees before and after the run.
inline std::vector<std::string> check_state(const power_loss_run& run, const tree& before, const tree& after,
                                            const tree& now) {
    std::vector<std::string> problems;
    std::set<std::string> paths;
    for (const tree* t : {&before, &after, &now})
        for (auto& [path, e] : *t) paths.insert(path);
    for (auto& [path, v] : run.versions) paths.insert(path);
    for (const std::string& path : paths) {
        if (run.judged_apart.count(path)) continue;
        auto in = [&](const tree& t) { return t.count(path) ? std::optional<tree_entry>(t.at(path)) : std::nullopt; };
        const std::optional<tree_entry> state = in(now);
        if (in(before) == state || in(after) == state) continue;
        auto listed = run.versions.find(path);
        if (listed != run.versions.end() &&
            std::find(listed->second.begin(), listed->second.end(), state) != listed->second.end())
            continue;
        // A run's own temporary file, new or where it removed one an earlier run left.
        if (is_temp_name(path) && !run.not_its_own.count(path)) continue;
        problems.push_back((state ? "neither old nor new: " : "lost: ") + path);
    }
    // A guarded file changed in this state: what must outlast its change is there too.
    for (const lasts_before& g : run.guards) {
        auto was = before.find(g.changed), is = now.find(g.changed), kept = now.find(g.kept);
        const bool changed = (was == before.end()) != (is == now.end()) ||
                             (was != before.end() && is != now.end() && was->second != is->second);
        if (changed && (kept == now.end() || kept->second != g.as))
            problems.push_back(g.changed + " changed, and " + g.kept + " is not there as it must be");
    }
    if (run.agrees)
        for (const std::string& problem : run.agrees(before, now)) problems.push_back(problem);
    return problems;
}

// The combinations of `count` pending changes a crash point is checked with.
inline std::vector<std::vector<bool>> combinations(size_t count, unsigned seed) {
    std::vector<std::vector<bool>> out;
    if (count <= 10) {
        for (size_t bits = 0; bits < (size_t{1} << count); ++bits) {
            std::vector<bool> pick(count);
            for (size_t j = 0; j < count; ++j) pick[j] = (bits >> j) & 1;
            out.push_back(pick);
        }
        return out;
    }
    out.push_back(std::vector<bool>(count, false));
    out.push_back(std::vector<bool>(count, true));
    for (size_t j = 0; j < count; ++j) {
        std::vector<bool> one(count, false), all_but(count, true);
        one[j] = true;
        all_but[j] = false;
        out.push_back(one);
        out.push_back(all_but);
    }
    std::mt19937 random(seed);
    for (int k = 0; k < 200; ++k) {
        std::vector<bool> pick(count);
        for (size_t j = 0; j < count; ++j) pick[j] = random() & 1;
        out.push_back(pick);
    }
    return out;
}

// Checks a replayed trace: every state at every crash point, the guards, the end. `after` is
// the tree the real run left.
inline tally check_replay(const power_loss_run& run, const tree& before, const tree& after,
                          const std::vector<call>& calls, unsigned umask) {
    tally t;
    auto note = [&](const std::string& text) {
        if (t.problems.size() < 8) t.problems.push_back(text);
    };
    // The guards: when call i - 1 changed a guarded file (its entry differs from the one seen
    // before that call), the durable state before that call must already hold its copy.
    auto durable_before = [](const replay& r, size_t call_index) {
        std::vector<bool> kept(r.changes.size());
        for (size_t j = 0; j < r.changes.size(); ++j) kept[j] = r.changes[j].durable_from < call_index;
        return kept;
    };
    std::vector<std::optional<std::pair<int, tree_entry>>> seen;
    auto before_each = [&](size_t i, const medium& now, const replay& r) {
        for (size_t g = 0; g < run.guards.size(); ++g) {
            auto entry = entry_at(now, run.guards[g].changed);
            if (i > 0 && entry != seen[g]) {
                ++t.guarded_changes;
                const tree durable = tree_of(state_of(r, durable_before(r, i - 1)));
                auto kept = durable.find(run.guards[g].kept);
                if (kept == durable.end() || kept->second != run.guards[g].as) {
                    ++t.broken_guards;
                    note("at " + calls[i - 1].line + ":\n    " + run.guards[g].changed + " changed while " +
                         run.guards[g].kept + " does not last yet");
                } else if (const std::optional<std::string> missing =
                               run.lasts_too ? run.lasts_too(run.guards[g], durable) : std::nullopt) {
                    ++t.broken_guards;
                    note("at " + calls[i - 1].line + ":\n    " + run.guards[g].changed + " changed while " + *missing);
                }
            }
            if (i == 0) seen.push_back(entry);
            else seen[g] = entry;
        }
    };
    replay r = replay_trace(before, calls, umask, before_each);

    const std::vector<std::string> mismatch = differences(after, tree_of(r.now));
    for (const std::string& d : mismatch) note("the replay does not end as the run did: " + d);
    if (!mismatch.empty()) return t;
    // Mid-run a temporary file may be there in any state; once the run has ended, none is, not
    // even one an earlier, interrupted run left.
    for (const auto& [path, e] : after)
        if (is_temp_name(path) && !run.not_its_own.count(path)) note("the run left a temporary file: " + path);

    // Every crash point (and the start): the durable changes, plus combinations of the pending.
    std::vector<size_t> points = {static_cast<size_t>(-1)};
    points.insert(points.end(), r.crash_points.begin(), r.crash_points.end());
    for (size_t p = 0; p < points.size(); ++p) {
        const size_t at = points[p];
        const size_t upto = at == static_cast<size_t>(-1) ? 0 : at + 1;
        std::vector<size_t> pending;
        std::vector<bool> base(r.changes.size(), false);
        for (size_t j = 0; j < r.changes.size(); ++j) {
            if (r.changes[j].call_index >= upto) continue;
            if (r.changes[j].durable_from < upto) base[j] = true;
            else pending.push_back(j);
        }
        ++t.crash_points;
        t.most_pending = std::max(t.most_pending, pending.size());
        for (const std::vector<bool>& pick : combinations(pending.size(), static_cast<unsigned>(p))) {
            std::vector<bool> kept = base;
            for (size_t k = 0; k < pending.size(); ++k) kept[pending[k]] = pick[k];
            ++t.states;
            const std::vector<std::string> problems = check_state(run, before, after, tree_of(state_of(r, kept)));
            if (problems.empty()) continue;
            ++t.failed_states;
            std::string text = "power loss after " + (at == static_cast<size_t>(-1) ? std::string("nothing") : calls[at].line);
            for (size_t k = 0; k < pending.size(); ++k)
                text += std::string("\n    ") + (pick[k] ? "kept:    " : "dropped: ") + r.changes[pending[k]].what;
            for (const std::string& problem : problems) text += "\n  " + problem;
            note(text);
        }
    }
    // The end: with nothing more synced, all the run's work lasts.
    const tree durable = tree_of(state_of(r, durable_before(r, calls.size())));
    for (const std::string& d : differences(after, durable)) {
        ++t.lost_at_end;
        note("when the run has ended, its work does not last: " + d);
    }
    return t;
}

// The run's umask, which the sandbox passes on: the mode of what it creates depends on it.
inline unsigned current_umask() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Umask:", 0) == 0) return static_cast<unsigned>(std::stoul(line.substr(6), nullptr, 8));
    return 022;
}

// Runs `program` with `args` on `unit` under strace (the replay's calls, every byte written),
// `extra` strace arguments before it, and returns its calls; `status` gets its exit status.
inline std::vector<call> traced_run(const head_unit& unit, const std::filesystem::path& program,
                                    const std::vector<std::string>& args, const std::vector<std::string>& extra,
                                    int& status, std::string& output) {
    temp_dir trace;
    ::chmod(trace.path.c_str(), 0777);
    std::vector<std::string> command = sandbox_args(unit);
    const std::string inside = "/opt/" + program.filename().string();
    command.insert(command.end(), {"--ro-bind", program.string(), inside, "--bind", trace.path.string(), "/trace",
                                   "/usr/bin/strace", "-f", "-qq", "-y", "-xx", "-s", "16777216", "-E",
                                   "ASAN_OPTIONS=detect_leaks=0", "-o", "/trace/calls", "-e",
                                   std::string("trace=") + trace::traced});
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back(inside);
    command.insert(command.end(), args.begin(), args.end());
    run_result result = run_command(command, unit.dir.path);
    status = result.status;
    output = result.out + result.err;
    return parse(read_text(trace.path / "calls"));
}

// Whether call `c` changes a directory entry of the head unit (the changes that only a
// directory's sync makes last): a rename, removal, link or new directory, or a file it creates.
inline bool changes_an_entry(const call& c) {
    static const std::regex entry_call("rename|renameat|renameat2|unlink|unlinkat|mkdir|mkdirat|rmdir|link|linkat|"
                                       "symlink|symlinkat");
    if (c.result < 0) return false;
    if (std::regex_match(c.name, entry_call)) return true;
    const size_t flags = c.name == "openat" ? 2 : 1;
    const bool creates = c.name == "creat" || ((c.name == "open" || c.name == "openat") && c.args.size() > flags &&
                                               c.args[flags].text.find("O_CREAT") != std::string::npos);
    const std::string path = c.result_path.value_or("");
    return creates && (path.rfind("/jci/", 0) == 0 || path.rfind("/mnt/", 0) == 0);
}

// Where to kill `program` on `start` so that a directory entry it changed is still unsynced: at
// the call right after each call that changes one (a temporary file just created among them),
// with how many calls it has made by then.
inline std::vector<killed_run> kills_after_entry_changes(const head_unit& start, const std::filesystem::path& program) {
    head_unit unit(false);
    copy_tree(start, unit);
    int status = 0;
    std::string output;
    const std::vector<call> calls = traced_run(unit, program, {}, {}, status, output);
    if (status != 0) throw std::runtime_error("the run to be cut short failed: " + output);
    std::map<std::string, int> counts;
    std::vector<int> index(calls.size());
    for (size_t i = 0; i < calls.size(); ++i) index[i] = ++counts[calls[i].name];
    std::vector<killed_run> out;
    for (size_t i = 0; i + 1 < calls.size(); ++i)
        if (changes_an_entry(calls[i])) out.push_back({program, calls[i + 1].name, index[i + 1], i + 1});
    return out;
}

// Traces `run` once on a copy of its start tree (after its killed earlier run, when it has one)
// and checks every state a power loss may leave.
inline tally check_power_loss(const power_loss_run& run) {
    head_unit unit(false);
    copy_tree(*run.start, unit);
    const tree before = snapshot(unit);
    std::vector<call> calls;
    int status = 0;
    std::string output;
    if (const std::optional<killed_run>& k = run.killed_before) {
        calls = traced_run(unit, k->program, {}, {"-e", "inject=" + k->call + ":signal=KILL:when=" + std::to_string(k->when)},
                           status, output);
        if (status != 128 + SIGKILL) throw std::runtime_error(run.name + ": the earlier run was not killed: " + output);
        // The call it was killed at is traced with no result ("= ?"): it was not made.
        if (calls.size() != k->calls_done + 1 || calls.back().name != k->call || calls.back().result != -1)
            throw std::runtime_error(run.name + ": the earlier run was not killed at its " + std::to_string(k->when) + "th " +
                                     k->call + " after " + std::to_string(k->calls_done) + " calls: it made " +
                                     std::to_string(calls.size()) + ", the last " + (calls.empty() ? "" : calls.back().line));
        calls.pop_back();
        // Its descriptors are not the checked run's, whatever their numbers.
        for (call& c : calls) c.pid = -1 - c.pid;
    }
    std::vector<call> checked = traced_run(unit, run.program, run.args, {}, status, output);
    if (status != 0) throw std::runtime_error(run.name + ": the traced run failed: " + output);
    calls.insert(calls.end(), checked.begin(), checked.end());
    return check_replay(run, before, snapshot(unit), calls, current_umask());
}

}  // namespace power_loss
