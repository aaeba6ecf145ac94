// The power-loss check's model of a medium (power_loss.h has the whole check): inodes and
// directory entries, into which one traced run (strace -f -y -xx, with every written byte) is
// replayed, each change pending until made durable: a file's bytes, mode and size by an fsync
// or fdatasync of that file, a directory entry's change by an fsync of that directory, and
// everything by sync or syncfs. A state is what is durable plus a chosen set of the pending
// changes, applied in the order they were made.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
}  // namespace power_loss
