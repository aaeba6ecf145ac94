// The hostile cases' harness: every file of a fixture with its owner, the fixture and its
// sandbox (root runs the programs, $NEIGHBOUR runs as uid 1000), the runs of a row and what
// they must print, and the references a row's end state is judged by. The table of cases is
// hostile_test.cpp.
#pragma once

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "common/record.h"
#include "fs/sha256.h"
#include "sample_unit.h"
#include "sandbox.h"

namespace hostile_case {

namespace fs = std::filesystem;

// ---- every file of a fixture, with its owner ----

struct file_state {
    char kind = '?';  // 'f' file, 'd' directory, 'l' link, 'p' FIFO, '?' anything else
    unsigned mode = 0;
    unsigned uid = 0, gid = 0;
    std::string bytes;  // a file's bytes, a link's target
    bool operator==(const file_state& o) const {
        return kind == o.kind && mode == o.mode && uid == o.uid && gid == o.gid && bytes == o.bytes;
    }
    bool operator!=(const file_state& o) const { return !(*this == o); }
};

// By path as the programs see it: "/jci/...", "/mnt/...", "/etc/shadow", "/outside/...".
using files = std::map<std::string, file_state>;

inline std::string octal(unsigned mode) {
    std::ostringstream out;
    out << std::oct << mode;
    return out.str();
}

inline std::string describe(const file_state& s) {
    std::string out = std::string(1, s.kind) + " " + octal(s.mode) + " " + std::to_string(s.uid) + ":" +
                      std::to_string(s.gid);
    if (s.kind == 'l') return out + " -> " + s.bytes;
    if (s.kind != 'f') return out;
    out += " " + std::to_string(s.bytes.size()) + " bytes";
    return s.bytes.size() <= 80 ? out + " \"" + s.bytes + "\"" : out;
}

// Everything under the fixture's root but the log file that a run wrote (each run's own output,
// checked as such); anything else at the log's name is another user's, and stays in.
inline files snapshot(const head_unit& unit) {
    files out;
    for (auto it = fs::recursive_directory_iterator(unit.dir.path); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = "/" + it->path().lexically_relative(unit.dir.path).string();
        struct stat st;
        if (::lstat(it->path().c_str(), &st) != 0) throw std::runtime_error("lstat " + path);
        if (path == "/cwd/myeasylog.log" && S_ISREG(st.st_mode) && st.st_uid == 0) continue;
        file_state s;
        s.mode = st.st_mode & 07777;
        s.uid = st.st_uid;
        s.gid = st.st_gid;
        if (S_ISREG(st.st_mode)) {
            s.kind = 'f';
            s.bytes = read_text(it->path());
        } else if (S_ISDIR(st.st_mode)) {
            s.kind = 'd';
        } else if (S_ISLNK(st.st_mode)) {
            s.kind = 'l';
            s.bytes = fs::read_symlink(it->path()).string();
        } else if (S_ISFIFO(st.st_mode)) {
            s.kind = 'p';
        }
        out[path] = s;
    }
    return out;
}

// One line for each path whose state is not the expected one; empty when all are.
inline lines differences(const files& expected, const files& actual) {
    lines out;
    for (auto& [path, e] : expected) {
        auto it = actual.find(path);
        if (it == actual.end()) out.push_back("missing " + path + " (" + describe(e) + ")");
        else if (it->second != e) out.push_back("changed " + path + ": " + describe(e) + " became " + describe(it->second));
    }
    for (auto& [path, a] : actual)
        if (!expected.count(path)) out.push_back("left over " + path + " (" + describe(a) + ")");
    return out;
}

// `state` changed as `from` became `to`: what went goes, what was made or changed takes `to`'s
// state, the rest stays.
inline files changed_as(files state, const files& from, const files& to) {
    for (auto& [path, s] : from)
        if (!to.count(path)) state.erase(path);
    for (auto& [path, s] : to) {
        auto was = from.find(path);
        if (was == from.end() || was->second != s) state[path] = s;
    }
    return state;
}

// ---- the fixture and its sandbox ----

inline const std::string backup = "/mnt/data_persist/dev/backup";
inline const std::string bds = "/jci/bds/BdsConfiguration.xml";
inline const std::string sm = "/jci/sm/sm.conf";
inline const std::string opera_ini = "/jci/opera/opera_home/opera.ini";
inline const std::string script = "/jci/opera/opera_dir/userjs/fps.js";
inline std::string copy_of(const std::string& path) { return backup + path; }
inline const std::string copies_record = backup + "/dorvale-copies";

// The record of the copies `text` naming only `kept`, each as it named it.
inline std::string record_naming(const std::string& text, const std::vector<std::string>& kept) {
    copy_record read, out;
    if (parse_record(text, read)) throw std::runtime_error("the reference record is malformed");
    for (const record_line& c : read.copies)
        if (std::find(kept.begin(), kept.end(), c.file) != kept.end()) out.copies.push_back(c);
    return record_text(out);
}

// The record `text` with the line of `file` saying its copy holds `bytes`.
inline std::string record_holding(const std::string& text, const std::string& file, const std::string& bytes) {
    copy_record read;
    if (parse_record(text, read)) throw std::runtime_error("the reference record is malformed");
    for (record_line& c : read.copies)
        if (c.file == file) c.size = bytes.size(), c.sha256 = file_ops::sha256_hex(bytes);
    return record_text(read);
}

inline const std::string shadow_bytes = "root:$6$stand-in$hash:19000:0:99999:7:::\n";
inline const std::string outside_bytes = "uid 1000's own file\n";

inline void own(const fs::path& p, unsigned mode, unsigned uid, unsigned gid) {
    if (::chmod(p.c_str(), mode) != 0 || ::lchown(p.c_str(), uid, gid) != 0)
        throw std::runtime_error("cannot set the owner of " + p.string());
}

// Beside the sample, what a link may lead to: a stand-in /etc/shadow (root's, 0640, group 42)
// and uid 1000's own directory /outside with its own sm.conf (0600). Both are bound in.
inline void furnish(const head_unit& unit) {
    write_text(unit.dir.path / "etc/shadow", shadow_bytes);
    own(unit.dir.path / "etc/shadow", 0640, 0, 42);
    write_text(unit.dir.path / "outside/sm.conf", outside_bytes);
    own(unit.dir.path / "outside/sm.conf", 0600, 1000, 1000);
    own(unit.dir.path / "outside", 0755, 1000, 1000);
}

// Runs `script` with /bin/sh in the sandbox as root. $NEIGHBOUR runs a command as uid 1000;
// $INSTALLER and $UNINSTALLER are the programs, killed after 60 s should one block.
inline run_result in_sandbox(const head_unit& unit, const std::string& script) {
    std::vector<std::string> command = sandbox_args(unit);
    const std::string emulator = DORVALE_INSTALLER_EMULATOR;
    const std::string bound = "timeout -s KILL 60 " + (emulator.empty() ? "" : emulator + " ");
    command.insert(command.end(), {"--bind", (unit.dir.path / "etc").string(), "/etc", "--bind",
                                   (unit.dir.path / "outside").string(), "/outside", "--setenv", "NEIGHBOUR",
                                   "setpriv --reuid 1000 --regid 1000 --clear-groups", "--setenv", "INSTALLER",
                                   bound + "/opt/dorvale-installer", "--setenv", "UNINSTALLER",
                                   bound + "/opt/dorvale-uninstaller", "--setenv", "ASAN_OPTIONS", "detect_leaks=0",
                                   "/bin/sh", "-c", script});
    return run_command(command, unit.dir.path);
}

// Size-limited tmpfs media over directories of the fixture, holding what was there, mounted in
// this test process's own mount namespace (the sandbox inherits it), so that the snapshot sees
// them and the machine never does. A full data_persist partition: the sample's files at
// /mnt/data_persist/dev (the stand-in application) and a one-page filler, with no page more.
// Large files: /jci/sm and /mnt/data_persist/dev with room for them, off this machine's disk.
struct media {
    std::vector<std::string> where;
    // A tmpfs over `dir` holding its files and `room` bytes more (in pages).
    void mount_over(const fs::path& dir, std::uintmax_t room) {
        static const bool private_namespace = ::unshare(CLONE_NEWNS) == 0 &&
                                              ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!private_namespace) throw std::runtime_error("no mount namespace of our own");
        temp_dir keep;
        fs::copy(dir, keep.path / "dir", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        std::uintmax_t pages = (room + 4095) / 4096;
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir))
            if (e.is_regular_file() && !e.is_symlink()) pages += (e.file_size() + 4095) / 4096;
        const std::string options = "size=" + std::to_string(pages * 4096) + ",mode=0755";
        if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0)
            throw std::runtime_error("cannot mount a tmpfs on " + dir.string());
        where.push_back(dir);
        fs::copy(keep.path / "dir", dir, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
    void mount_full(const head_unit& unit) {
        const fs::path dev = unit.mnt() / "data_persist/dev";
        mount_over(dev, 4096);
        write_text(dev / "bin/filler", std::string(4096, '\0'));
    }
    void mount_roomy(const head_unit& unit) {
        mount_over(unit.jci() / "sm", std::uintmax_t{200} << 20);
        mount_over(unit.mnt() / "data_persist/dev", std::uintmax_t{200} << 20);
    }
    ~media() {
        for (auto it = where.rbegin(); it != where.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    }
};

// ---- the runs of a row ----

constexpr int any_status = -1;

struct step {
    std::string label;    // how a failure names it
    std::string command;  // shell, in the sandbox, as root
    int status;           // its exit status; any_status: not checked (uid 1000's own action)
    lines error;          // fragments of its one ERROR line ("!x": x is not in it); none: no ERROR line.
                          // "{holder}" stands for the pid of the lock's holder
    bool traced = false;  // under strace: native builds only
    lines screen;         // fragments of its standard output and error ("!x": x is in neither)
    lines log;            // fragments of the log file after it ("!x": x is not in it)
};

// `s`, whose screen and log file must (or, "!x", must not) hold these fragments.
inline step showing(step s, lines screen, lines log = {}) {
    s.screen = std::move(screen);
    s.log = std::move(log);
    return s;
}

inline step installer(int status, lines error = {}) { return {"installer", "$INSTALLER", status, error, false, {}, {}}; }
inline step installer_dry(int status, lines error = {}) {
    return {"installer --dry-run", "$INSTALLER --dry-run", status, error, false, {}, {}};
}
inline step uninstaller(int status, lines error = {}) { return {"uninstaller", "$UNINSTALLER", status, error, false, {}, {}}; }
inline step uninstaller_dry(int status, lines error = {}) {
    return {"uninstaller --dry-run", "$UNINSTALLER --dry-run", status, error, false, {}, {}};
}

// `s` after `setting` in the same shell: "umask 000", "ulimit -s 64".
inline step under(const std::string& setting, step s) {
    s.label += " under " + setting;
    s.command = setting + " && " + s.command;
    return s;
}

// uid 1000 runs `action` between two runs; what it manages shows in the state after.
inline step neighbour(const std::string& action) {
    if (action.find('\'') != std::string::npos) throw std::logic_error("no quote in a neighbour's action");
    return {"uid 1000: " + action, "$NEIGHBOUR sh -c '" + action + "'", any_status, {}, false, {}, {}};
}

// `s` run by uid 1000 instead of root.
inline step as_uid_1000(step s) {
    s.label += " as uid 1000";
    s.command = "$NEIGHBOUR " + s.command;
    return s;
}

// `s` under strace with `hold` (its -P and -e options: which call to delay, how long), while
// uid 1000 runs `racer` beside it (for at most 20 s).
inline step raced(const std::string& racer, const std::string& hold, step s) {
    if (racer.find('\'') != std::string::npos) throw std::logic_error("no quote in a racer");
    s.label += ", raced by uid 1000: " + racer;
    s.command = "$NEIGHBOUR timeout 20 sh -c '" + racer + "' & strace -f -qq -o /dev/null " + hold + " " + s.command +
                "; s=$?; wait; exit $s";
    s.traced = true;
    return s;
}

// `s` while uid 1000 holds a shared flock on the run lock's directory, taken inside the same
// sandbox (the lock's holder is then a process the run can see).
inline step while_uid_1000_holds_the_lock(step s) {
    s.label += ", uid 1000 holding the lock";
    s.command = "$NEIGHBOUR flock -s /mnt/data_persist/dev sleep 200 & h=$!; "
                "until grep -q \"FLOCK.* $h \" /proc/locks; do sleep 0.05; done; echo holder=$h >&2; " +
                s.command + "; s=$?; kill $h; exit $s";
    return s;
}

// `s` while uid 1000 holds a shared flock on the run lock's directory under the name `name`
// (its argv[0], which a run names it by), for 2.5 s: the run waits, names it, then goes on.
inline step while_uid_1000_holds_the_lock_as(const std::string& name, step s) {
    if (name.find('\'') != std::string::npos) throw std::logic_error("no quote in a name");
    s.label += ", uid 1000 holding the lock for 2.5 s";
    s.command = "$NEIGHBOUR bash -c 'exec -a \"$(printf \"" + name + "\")\" flock -s -o /mnt/data_persist/dev sleep 200' & "
                "h=$!; until grep -q \"FLOCK.* $h \" /proc/locks; do sleep 0.05; done; (sleep 2.5; kill $h) & " +
                s.command + "; s=$?; wait; exit $s";
    return s;
}

// Each fragment of `expected` in `text` ("!x": x not in it), named by `what` when it fails.
inline void expect_fragments(const std::string& what, const std::string& text, const lines& expected) {
    for (std::string f : expected) {
        const bool absent = !f.empty() && f[0] == '!';
        if (absent) f.erase(0, 1);
        if ((text.find(f) != std::string::npos) == absent)
            ADD_FAILURE() << (absent ? "not expected in " : "expected in ") << what << ": " << testing::PrintToString(f)
                          << "\n  in: " << testing::PrintToString(text);
    }
}

// The ERROR lines of a run's output: log lines ("<time> ERROR [default] ...") and a dry run's.
inline lines error_lines(const std::string& out) {
    lines found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("ERROR ", 0) == 0) found.push_back(line);
        else if (const lines m = messages(line); !m.empty() && m[0].rfind("ERROR ", 0) == 0) found.push_back(m[0]);
    }
    return found;
}

inline void expect_error(const run_result& run, const lines& fragments) {
    const lines found = error_lines(run.out);
    if (fragments.empty()) {
        EXPECT_EQ(found, lines{}) << run.out;
        return;
    }
    ASSERT_EQ(found.size(), 1u) << "one ERROR line, not:" << [&] {
        std::string all;
        for (const std::string& line : found) all += "\n  " + line;
        return all;
    }();
    std::smatch m;
    static const std::regex holder("holder=(\\d+)");
    const std::string pid = std::regex_search(run.err, m, holder) ? m[1].str() : "(no holder)";
    for (std::string f : fragments) {
        const bool absent = !f.empty() && f[0] == '!';
        if (absent) f.erase(0, 1);
        // A pid is a whole number in the line, not a digit of "30 s".
        const bool there = f == "{holder}" ? std::regex_search(found[0], std::regex("(^|[^0-9])" + pid + "([^0-9]|$)"))
                                           : found[0].find(f) != std::string::npos;
        if (there == absent)
            ADD_FAILURE() << (absent ? "not expected: " : "expected: ") << (f == "{holder}" ? "holder " + pid : f)
                          << "\n  in: " << found[0];
    }
}

// ---- the references: the sample, after a plain install, after the uninstall that follows ----

struct references {
    files sample, installed, uninstalled;
};

inline const references& reference() {
    static const references r = [] {
        head_unit unit;
        furnish(unit);
        references out;
        out.sample = snapshot(unit);
        if (in_sandbox(unit, "$INSTALLER").status != 0) throw std::runtime_error("a plain install failed");
        out.installed = snapshot(unit);
        if (in_sandbox(unit, "$UNINSTALLER").status != 0) throw std::runtime_error("a plain uninstall failed");
        out.uninstalled = snapshot(unit);
        return out;
    }();
    return r;
}

// What the files must be after the runs, given what they were before them.
using state_rule = std::function<lines(const files& before, const files& now)>;

inline state_rule exactly(std::function<files(files before)> expected) {
    return [expected](const files& before, const files& now) { return differences(expected(before), now); };
}
inline const state_rule unchanged = exactly([](files before) { return before; });

// `before`, changed as a plain install (uninstall) changes the sample.
inline files installed_over(files before) { return changed_as(std::move(before), reference().sample, reference().installed); }
inline files uninstalled_over(files before) {
    return changed_as(std::move(before), reference().installed, reference().uninstalled);
}

}  // namespace hostile_case
