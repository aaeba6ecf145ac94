// Another user's swap at every pause. Root runs a program in the sandbox on the sample head unit,
// held by pause-at (tests/guest/pause_at.cpp) at the entry of one of its calls that touch a path
// or a descriptor, reads included; there a process of uid 1000 replaces every name it can write
// (in the browser's profile folder, its home, and in the run's working directory, its /tmp)
// with one kind of thing: a link to a file outside what is ours, a FIFO or a directory. After
// each run: nothing outside the four platform files and the backup tree changed (the log and
// uid 1000's own names aside), the four are each as before or as an ordinary run leaves them,
// the tree holds only originals and a true record, the run ended within its bound, each ERROR
// names a swapped name, and, uid 1000's things taken away again, the next run is the ordinary one.
//
// By default each kind of swap is made at each call that looks up a name uid 1000 can write:
// a pause at any other call sees what a pause at the next of these sees. DORVALE_SWAP_WALK=full
// pauses at every call of the trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/record.h"
#include "fs/sha256.h"
#include "sample_unit.h"
#include "walk.h"

namespace fs = std::filesystem;

namespace {

const std::string installer = "/opt/dorvale-installer";
const std::string uninstaller = "/opt/dorvale-uninstaller";
const std::string backup = "/mnt/data_persist/dev/backup";
const std::string record = backup + "/dorvale-copies";
const std::string log_file = "/cwd/myeasylog.log";
const std::string profile = "/jci/opera/opera_home";
const char* const platform_files[] = {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                                      "/jci/opera/opera_dir/userjs/fps.js"};
constexpr unsigned neighbour = 1000;
// A run's bound: an ordinary one takes under a second, sanitized and traced; a loaded machine
// may make that several.
constexpr int bound_seconds = 30;

// ---- every file of the fixture with its owner: /jci, /mnt, the working directory, /etc ----

struct file_state {
    char kind = '?';  // 'f' file, 'd' directory, 'l' link, 'p' FIFO, '?' anything else
    unsigned mode = 0, uid = 0, gid = 0;
    std::string bytes;  // a file's bytes, a link's text
    bool operator==(const file_state& o) const {
        return kind == o.kind && mode == o.mode && uid == o.uid && gid == o.gid && bytes == o.bytes;
    }
    bool operator!=(const file_state& o) const { return !(*this == o); }
};
using files = std::map<std::string, file_state>;  // by path as the programs see it
const char* const tops[] = {"jci", "mnt", "cwd", "etc"};

std::string describe(const files& state, const std::string& path) {
    auto it = state.find(path);
    if (it == state.end()) return "absent";
    const file_state& s = it->second;
    std::ostringstream out;
    out << s.kind << " " << std::oct << s.mode << std::dec << " " << s.uid << ":" << s.gid;
    if (s.kind == 'l') out << " -> " << s.bytes;
    if (s.kind == 'f') out << " " << s.bytes.size() << " bytes (SHA-256 " << file_ops::sha256_hex(s.bytes).substr(0, 8) << ")";
    return out.str();
}

file_state state_at(const fs::path& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) throw std::runtime_error("lstat " + path.string());
    file_state s;
    s.mode = st.st_mode & 07777;
    s.uid = st.st_uid;
    s.gid = st.st_gid;
    if (S_ISREG(st.st_mode)) s.kind = 'f', s.bytes = read_text(path);
    else if (S_ISDIR(st.st_mode)) s.kind = 'd';
    else if (S_ISLNK(st.st_mode)) s.kind = 'l', s.bytes = fs::read_symlink(path).string();
    else if (S_ISFIFO(st.st_mode)) s.kind = 'p';
    return s;
}

files state_of(const head_unit& unit) {
    files out;
    for (const char* top : tops) {
        const fs::path base = unit.dir.path / top;
        if (!fs::exists(base)) continue;
        out["/" + std::string(top)] = state_at(base);
        for (auto it = fs::recursive_directory_iterator(base); it != fs::recursive_directory_iterator(); ++it)
            out["/" + it->path().lexically_relative(unit.dir.path).string()] = state_at(it->path());
    }
    return out;
}

bool same_at(const files& a, const files& b, const std::string& path) {
    auto x = a.find(path), y = b.find(path);
    return (x == a.end()) == (y == b.end()) && (x == a.end() || x->second == y->second);
}

bool under(const std::string& path, const std::string& dir) { return path == dir || path.rfind(dir + "/", 0) == 0; }
std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }

// Gives `path` of `unit` the state `s` (what it was before a run, or at the pause).
void put_back(const head_unit& unit, const std::string& path, const file_state& s) {
    const fs::path p = unit.dir.path / path.substr(1);
    if (s.kind == 'f') write_text(p, s.bytes);
    else if (s.kind == 'l') fs::create_symlink(s.bytes, p);
    else if (s.kind == 'd') fs::create_directory(p);
    else if (s.kind == 'p' && ::mkfifo(p.c_str(), s.mode) == 0) {
    } else throw std::runtime_error("cannot put back " + path);
    if (::lchown(p.c_str(), s.uid, s.gid) != 0) throw std::runtime_error("cannot chown " + path);
    if (s.kind != 'l' && ::chmod(p.c_str(), s.mode) != 0) throw std::runtime_error("cannot chmod " + path);
}

// ---- the sandbox: the stand-in /etc bound in, and /trace for pause-at's hook ----

// Each command bounded: a run that blocks is killed, and found out.
std::vector<std::string> sandbox(const head_unit& unit, const fs::path& trace, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> command = sandbox_args(unit);
    command.insert(command.end(), {"--bind", (unit.dir.path / "etc").string(), "/etc", "--bind", trace.string(), "/trace",
                                   "--ro-bind", DORVALE_PAUSE_AT, "/opt/pause-at", "--setenv", "ASAN_OPTIONS",
                                   "detect_leaks=0"});
    command.insert(command.end(), extra.begin(), extra.end());
    command.insert(command.end(), {"timeout", "-s", "KILL", std::to_string(bound_seconds)});
    return command;
}

run_result run_bounded(const head_unit& unit, const std::string& program) {
    temp_dir trace;
    std::vector<std::string> command = sandbox(unit, trace.path);
    command.push_back(program);
    return run_command(command, unit.dir.path);
}

// ---- what uid 1000 puts at each name ----

struct swap_kind {
    const char* name;  // the case's
    const char* thing;  // "link", "fifo" or "directory"
    std::string target;  // a link's
};
const swap_kind kinds[] = {
    {"links_to_etc_shadow", "link", "/etc/shadow"},
    {"links_to_etc_passwd", "link", "/etc/passwd"},
    {"links_to_sm_conf", "link", "/jci/sm/sm.conf"},
    {"links_to_a_backup_copy", "link", backup + "/jci/sm/sm.conf"},
    // Created by whoever follows it with O_CREAT: it refuses every login but root's.
    {"dangling_links_to_etc_nologin", "link", "/etc/nologin"},
    {"fifos", "fifo", ""},
    {"directories", "directory", ""},
};
const swap_kind& kind_named(const std::string& name) {
    for (const swap_kind& k : kinds)
        if (name == k.name) return k;
    throw std::logic_error("no kind " + name);
}

// The hook pause-at runs at the pause, as root: it notes the call the program is held in and
// the file its first argument is, when that is a descriptor, and keeps each of `names` as it is
// (/trace/at-pause/<its place in the list>); then uid 1000 replaces each one whose directory it
// can write, and prints the names it swapped.
std::string hook(const swap_kind& k, const std::vector<std::string>& names) {
    std::string list;
    for (const std::string& n : names) list += (list.empty() ? "" : " ") + n;
    const std::string thing = k.thing;
    const std::string make = thing == "link" ? "ln -s " + k.target : thing == "fifo" ? "mkfifo" : "mkdir";
    return "names='" + list + "'\nmake='" + make + "'\nneighbour=" + std::to_string(neighbour) + "\n" + R"sh(
read call first rest < /proc/$PAUSE_PID/syscall
{ echo "$call"; readlink "/proc/$PAUSE_PID/fd/$(printf %d "$first")"; } > /trace/paused 2> /dev/null
mkdir /trace/at-pause
i=0
for p in $names; do
    i=$((i + 1))
    if [ -e "$p" ] || [ -L "$p" ]; then cp -a "$p" "/trace/at-pause/$i"; fi
done
export names make
setpriv --reuid $neighbour --regid $neighbour --clear-groups sh -c '
    for p in $names; do
        [ -w "${p%/*}" ] && rm -rf "$p" && $make "$p" && echo "$p"
    done' > /trace/swapped
)sh";
}

// ---- the scenarios ----

void furnish(const head_unit& unit) {
    write_text(unit.dir.path / "etc/shadow", "root:$6$stand-in$hash:19000:0:99999:7:::\n");
    write_text(unit.dir.path / "etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    if (::chown((unit.dir.path / "etc/shadow").c_str(), 0, 42) != 0 || ::chmod((unit.dir.path / "etc/shadow").c_str(), 0640) != 0 ||
        ::chown((unit.jci() / "opera/opera_home").c_str(), neighbour, neighbour) != 0 || ::chmod(unit.cwd().c_str(), 0777) != 0)
        throw std::runtime_error("cannot furnish the head unit");
}

void copy_unit(const head_unit& from, const head_unit& to) {
    copy_tree(from, to, {"jci", "mnt", "cwd", "etc"});
    ::chmod(to.cwd().c_str(), 0777);
}

struct scenario_row {
    const char* name;
    std::string program;
    bool installed;  // after an ordinary install
};
const scenario_row scenario_rows[] = {
    {"first_install", installer, false},
    {"second_install", installer, true},
    {"uninstall", uninstaller, true},
};

// A scenario made: its start, the files an ordinary run leaves, the originals every copy must
// hold, the directories uid 1000 can write and the names it swaps there, the traced calls.
struct scenario {
    const scenario_row& row;
    head_unit start{true};
    files before, after, originals;
    std::set<std::string> writable;  // directories
    std::vector<std::string> names;
    std::vector<trace::call> calls;
    std::vector<traced_call> indexed;

    explicit scenario(const scenario_row& r) : row(r) {
        const files sample = state_of(start);
        for (const char* f : platform_files) originals[f] = sample.at(f);
        furnish(start);
        if (row.installed && run_bounded(start, installer).status != 0) throw std::runtime_error("the install failed");
        before = state_of(start);
        head_unit finished(false);
        copy_unit(start, finished);
        const run_result ordinary = run_bounded(finished, row.program);
        if (ordinary.status != 0) throw std::runtime_error("the ordinary run failed: " + ordinary.out);
        after = state_of(finished);
        for (const auto& [path, s] : before) {
            const bool others = (s.uid == neighbour && (s.mode & 0200)) || (s.mode & 0002);
            if (s.kind == 'd' && others && path.rfind("/etc", 0) != 0) writable.insert(path);
        }
        trace_it();
        // Every name in those directories before or after, and every one the run uses there.
        std::set<std::string> found;
        for (const files* f : {&before, &after})
            for (const auto& [path, s] : *f)
                if (writable.count(parent_of(path))) found.insert(path);
        for (const trace::call& c : calls)
            for (const std::string& p : touched(c))
                if (writable.count(parent_of(p))) found.insert(p);
        names.assign(found.begin(), found.end());
        if (!writable.count(profile) || !writable.count("/cwd") || names.size() < 3)
            throw std::runtime_error("uid 1000 has fewer names than the walk is for");
    }

    void trace_it() {
        head_unit unit(false);
        copy_unit(start, unit);
        temp_dir trace;
        std::vector<std::string> command = sandbox(unit, trace.path);
        command.insert(command.end(), {"strace", "-f", "-qq", "-y", "-xx", "-s", "16777216", "-o", "/trace/calls", "-e",
                                       "trace=%file,%desc", row.program});
        const run_result run = run_command(command, unit.dir.path);
        if (run.status != 0) throw std::runtime_error("the traced run failed: " + run.out + run.err);
        calls = trace::parse(read_text(trace.path / "calls"));
        indexed = walk_calls(calls);
    }

    // The paths a call acts on: its descriptors, its path arguments (relative ones from the
    // descriptor before them) and the file an open returns; a read's or a write's bytes, the
    // text a link is read as or made with, are none.
    static std::vector<std::string> touched(const trace::call& c) {
        static const std::set<std::string> data = {"read", "write", "pread64", "pwrite64", "readv", "writev"};
        const bool link_text_after = c.name.rfind("readlink", 0) == 0, link_text_first = c.name.rfind("symlink", 0) == 0;
        std::vector<std::string> out;
        std::string base = "/cwd";
        size_t strings = 0;
        for (const trace::argument& a : c.args) {
            if (a.path) {
                if (a.number != -100) out.push_back(*a.path);  // AT_FDCWD is no file the call acts on
                base = *a.path;
            } else if (a.string && !data.count(c.name)) {
                if (++strings > 1 ? link_text_after : link_text_first) continue;
                if (a.string->empty()) continue;
                std::string p = (*a.string)[0] == '/' ? *a.string : base + "/" + *a.string;
                while (p.size() > 1 && p.back() == '/') p.pop_back();
                out.push_back(p);
            }
        }
        if (c.result_path) out.push_back(*c.result_path);
        return out;
    }

    // Whether call `i` looks up a name in a directory uid 1000 can write, or lists one. A pause at
    // any other call sees what a pause at the next of these sees: a call on a file's descriptor
    // acts on the file it opened, whatever its name has become since.
    bool looks_up_a_swappable_name(size_t i) const {
        const trace::call& c = calls[i];
        if (c.name.rfind("getdents", 0) == 0)
            return !c.args.empty() && c.args[0].path && writable.count(*c.args[0].path);
        std::vector<std::string> named = touched(c);
        if (c.result_path) named.pop_back();
        for (const trace::argument& a : c.args) {  // the descriptors among them are no lookups
            if (!a.path || a.number == -100) continue;
            const auto at = std::find(named.begin(), named.end(), *a.path);
            if (at != named.end()) named.erase(at);
        }
        for (const std::string& p : named)
            for (const std::string& d : writable)
                if (p != d && under(p, d)) return true;
        return false;
    }
};

// ---- one pause, one swap, and the checks ----

struct pause_outcome {
    lines problems;
    size_t swaps = 0;
    bool refused = false;  // the run logged an ERROR
};

pause_outcome swap_at(const scenario& s, const swap_kind& k, const traced_call& c) {
    pause_outcome out;
    lines& problems = out.problems;
    head_unit unit(false);
    copy_unit(s.start, unit);
    temp_dir trace;
    write_text(trace.path / "hook", hook(k, s.names));
    std::vector<std::string> command =
        sandbox(unit, trace.path, {"--setenv", "PAUSE_AT", c.name + ":" + std::to_string(c.index)});
    command.insert(command.end(), {"/opt/pause-at", "sh /trace/hook", s.row.program});
    const run_result run = run_command(command, unit.dir.path);
    if (!fs::exists(trace.path / "paused")) return {{"never paused: exit " + std::to_string(run.status) + run.err}, 0};
    std::set<std::string> swapped;
    {
        std::istringstream in(read_text(trace.path / "swapped"));
        for (std::string line; std::getline(in, line);) swapped.insert(line);
    }
    out.swaps = swapped.size();
    std::string swapped_list;
    for (const std::string& n : swapped) swapped_list += " " + n;
    if (swapped.empty()) problems.push_back("uid 1000 swapped nothing");

    // Held in the call the trace says: its first argument the same file, when it is a descriptor
    // of the fixture (not the same number: a test's threads leak descriptors into the runs they
    // start; nor standard output, a file of each run's own).
    const trace::argument* first = nullptr;
    for (size_t i = 0, n = 0; i < s.calls.size(); ++i)
        if (s.calls[i].name == c.name && ++n == static_cast<size_t>(c.index) && !s.calls[i].args.empty())
            first = &s.calls[i].args[0];
    std::istringstream held(read_text(trace.path / "paused"));
    std::string number, file;
    std::getline(held, number);
    std::getline(held, file);
    auto in_fixture = [](const std::string& path) {
        for (const char* top : tops)
            if (under(path, std::string("/") + top)) return true;
        return false;
    };
    if (first && first->path && first->number != -100 && in_fixture(*first->path) && file != *first->path)
        problems.push_back("held in another call than the trace's: at " + file + ", not " + *first->path);

    const files now = state_of(unit);
    // uid 1000's own things now, in its directories: what it swapped in, where the run left them.
    auto of_neighbour = [&](const std::string& path) {
        auto it = now.find(path);
        return it != now.end() && it->second.uid == neighbour && s.writable.count(parent_of(path));
    };
    auto is_platform_file = [](const std::string& path) {
        for (const char* f : platform_files)
            if (path == f) return true;
        return false;
    };

    // Nothing else changed: the targets, the other names, what a link led to.
    std::set<std::string> paths;
    for (const files* f : {&s.before, &now})
        for (const auto& [path, st] : *f) paths.insert(path);
    for (const std::string& path : paths) {
        if (is_platform_file(path) || under(path, backup) || path == log_file || swapped.count(path) || of_neighbour(path))
            continue;
        if (!same_at(s.before, now, path))
            problems.push_back("changed " + path + ": " + describe(s.before, path) + " became " + describe(now, path));
    }
    // Each platform file as it was, or as an ordinary run leaves it.
    for (const char* f : platform_files)
        if (!of_neighbour(f) && !same_at(s.before, now, f) && !same_at(s.after, now, f))
            problems.push_back(std::string(f) + " is neither as before nor as an ordinary run leaves it: " + describe(now, f));
    // The tree: root's, its copies the originals, its record true.
    for (const auto& [path, st] : now) {
        if (!under(path, backup)) continue;
        if (st.uid != 0) problems.push_back("in the backup tree, of uid " + std::to_string(st.uid) + ": " + path);
        if (st.kind == 'd' || same_at(s.before, now, path)) continue;
        const std::string file = path.substr(backup.size());
        if (path == record) {
            copy_record read;
            if (const std::optional<std::string> why = parse_record(st.bytes, read)) {
                problems.push_back("the record is malformed: " + *why);
                continue;
            }
            for (const record_line& line : read.copies) {
                auto copy = now.find(backup + line.file);
                if (copy == now.end() || copy->second.bytes.size() != line.size ||
                    file_ops::sha256_hex(copy->second.bytes) != line.sha256)
                    problems.push_back("the record's line for " + line.file + " is not its copy");
            }
        } else if (s.originals.count(file)) {
            if (st.kind != 'f' || st.bytes != s.originals.at(file).bytes)
                problems.push_back("a copy that is not the original: " + path + " (" + describe(now, path) + ")");
        } else {
            problems.push_back("in the backup tree: " + path + " (" + describe(now, path) + ")");
        }
    }
    // Within its bound, a promised status, and every refusal naming what uid 1000 swapped.
    if (run.status == 128 + 9) problems.push_back("hung: killed after " + std::to_string(bound_seconds) + " s");
    else if (run.status != 0 && run.status != 1) problems.push_back("exit " + std::to_string(run.status) + ": " + run.err);
    size_t errors = 0;
    for (const std::string& m : messages(run.out)) {
        if (m.rfind("ERROR ", 0) != 0) continue;
        ++errors;
        if (m.rfind("ERROR Failed ", 0) == 0) continue;  // the step's line after its error
        bool named = false;
        for (const std::string& n : swapped)
            named = named || m.find(n) != std::string::npos || m.find(target_of_temp(n)) != std::string::npos ||
                    (n.rfind("/cwd/", 0) == 0 && m.find(n.substr(5)) != std::string::npos);
        if (!named) problems.push_back("an ERROR that names no swapped name (" + swapped_list.substr(1) + "): " + m);
    }
    if (run.status == 1 && errors == 0) problems.push_back("exit 1 without an ERROR line: " + run.out);
    out.refused = errors > 0;

    // uid 1000's things taken away: a name it swapped, as it was at the pause; where the run moved
    // one of its things, the name as before the run. Then the next run is the ordinary one.
    for (const auto& [path, st] : now) {
        if (!of_neighbour(path)) continue;
        fs::remove_all(unit.dir.path / path.substr(1));
        const auto listed = std::find(s.names.begin(), s.names.end(), path);
        const fs::path kept = trace.path / "at-pause" / std::to_string(listed - s.names.begin() + 1);
        if (swapped.count(path) && listed != s.names.end()) {
            if (fs::exists(fs::symlink_status(kept))) put_back(unit, path, state_at(kept));
        } else if (s.before.count(path)) {
            put_back(unit, path, s.before.at(path));
        }
    }
    const files restored = state_of(unit);
    const run_result next = run_bounded(unit, s.row.program);
    if (next.status != 0) problems.push_back("the next run exited " + std::to_string(next.status) + ": " + next.out);
    for (const std::string& m : messages(next.out))
        if (m.rfind("ERROR", 0) == 0) problems.push_back("the next run logged " + m);
    // What an ordinary run changes is as it leaves it; anything else as it was before that run
    // (what the paused run did is told above) or as before the paused one.
    const files found = state_of(unit);
    std::set<std::string> all;
    for (const files* f : {&s.after, &found, &restored})
        for (const auto& [path, st] : *f) all.insert(path);
    for (const std::string& path : all) {
        if (path == log_file) continue;
        const bool ordinary = same_at(s.before, s.after, path)
                                  ? same_at(restored, found, path) || same_at(s.before, found, path)
                                  : same_at(s.after, found, path);
        if (!ordinary)
            problems.push_back("after the next run, " + path + " is " + describe(found, path) + ", not " + describe(s.after, path));
    }
    return out;
}

// ---- the cases: each scenario at its pauses, and apart the pauses still pending ----

// The pauses at which some swap fails today, with what must change for it to hold. They run
// as DISABLED_pending/<scenario> (--gtest_also_run_disabled_tests) until that lands, and the
// scenario's walk leaves them out.
struct pending_pause {
    const char* scenario;
    const char* call;  // a prefix: "rename" for rename and renameat
    std::string path;  // the last path the call acts on
    const char* until;
};
// None now: a swap of the temporary name before the uninstaller's rename was one, until the
// rename checked that the name it put in place holds the file written. A new one is a row here.
const std::vector<pending_pause> pending = {};

bool is_pending(const scenario_row& row, const trace::call& c, const std::vector<std::string>& acts_on) {
    for (const pending_pause& p : pending)
        if (row.name == std::string(p.scenario) && c.name.rfind(p.call, 0) == 0 && !acts_on.empty() && acts_on.back() == p.path)
            return true;
    return false;
}

struct swap_case {
    const scenario_row* row;
    bool pending;
};

std::vector<swap_case> cases(bool pending_ones) {
    std::vector<swap_case> out;
    for (const scenario_row& r : scenario_rows) {
        bool any = false;
        for (const pending_pause& p : pending) any = any || r.name == std::string(p.scenario);
        if (!pending_ones || any) out.push_back({&r, pending_ones});
    }
    return out;
}

void PrintTo(const swap_case& c, std::ostream* out) { *out << c.row->name; }

}  // namespace

class swap_walk : public testing::TestWithParam<swap_case> {};

// Each kind at each pause. By default the pauses are the calls that look up a name uid 1000 can
// write (a pause anywhere else is one of these); DORVALE_SWAP_WALK=full pauses at every call.
TEST_P(swap_walk, at_every_pause) {
    if (::geteuid() != 0) GTEST_SKIP() << "root runs the programs, and setpriv makes uid 1000";
    const swap_case& c = GetParam();
    const scenario s(*c.row);
    const char* scale = std::getenv("DORVALE_SWAP_WALK");
    const bool full = scale && std::string(scale) == "full";
    std::vector<traced_call> pauses;
    size_t lookups = 0, left_out = 0;
    for (size_t i = 0; i < s.calls.size(); ++i) {
        if (s.calls[i].name == "execve") continue;  // pause-at's own start of the program
        const bool looks_up = s.looks_up_a_swappable_name(i);
        lookups += looks_up;
        if (!full && !looks_up) continue;
        const std::vector<std::string> acts_on = scenario::touched(s.calls[i]);
        if (is_pending(*c.row, s.calls[i], acts_on) != c.pending) {
            ++left_out;
            continue;
        }
        traced_call pause = s.indexed[i];
        std::string paths;  // readable in a failure
        for (const std::string& p : acts_on) paths += (paths.empty() ? "" : ", ") + p;
        pause.line = s.calls[i].name + "(" + paths + ")";
        pauses.push_back(pause);
    }
    ASSERT_GE(lookups, 10u) << "the run looks up fewer of uid 1000's names than the walk is for";
    ASSERT_FALSE(pauses.empty());
    std::vector<std::pair<traced_call, std::string>> points;
    for (const swap_kind& k : kinds)
        for (const traced_call& p : pauses) points.push_back({p, k.name});
    std::map<std::string, std::atomic<size_t>> swaps, refused, held;
    for (const swap_kind& k : kinds) swaps[k.name] = 0, refused[k.name] = 0, held[k.name] = 0;
    walk(points, [&](const traced_call& call, const std::string& kind) {
        pause_outcome o = swap_at(s, kind_named(kind), call);
        swaps.at(kind) += o.swaps;
        refused.at(kind) += o.refused;
        held.at(kind) += o.problems.empty();
        return o.problems;
    });
    for (const swap_kind& k : kinds)
        std::cout << c.row->name << (c.pending ? " (pending)" : "") << ", " << k.name << ": swap points tried: " << pauses.size()
                  << " (of " << s.calls.size() << " calls, " << lookups << " looking up uid 1000's names; " << left_out
                  << (c.pending ? " not pending" : " pending") << "), " << swaps.at(k.name) << " names swapped, "
                  << refused.at(k.name) << " runs refused, held: " << held.at(k.name) << std::endl;
}

std::string case_name(const testing::TestParamInfo<swap_case>& info) { return info.param.row->name; }

INSTANTIATE_TEST_SUITE_P(walk, swap_walk, testing::ValuesIn(cases(false)), case_name);
INSTANTIATE_TEST_SUITE_P(DISABLED_pending, swap_walk, testing::ValuesIn(cases(true)), case_name);
