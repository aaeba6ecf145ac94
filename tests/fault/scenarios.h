// The scenarios of the crash and error walks, and what every interrupted or failed run must
// leave. A scenario is a row: the program, how the start tree is made from the sample, and how
// many crash and error points it must at least have; its expectations follow from its program.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/record.h"
#include "fs/sha256.h"
#include "sample_unit.h"
#include "walk.h"

namespace walk_scenarios {

namespace fs = std::filesystem;

inline const std::string installer = "/opt/dorvale-installer";
inline const std::string uninstaller = "/opt/dorvale-uninstaller";
inline const std::string backup_prefix = "/mnt/data_persist/dev/backup";

inline void run_ok(const head_unit& unit, const std::string& program, const char* what) {
    const run_result run = program == installer ? run_installer(unit) : run_uninstaller(unit);
    if (run.status != 0) throw std::runtime_error(std::string(what) + " failed: " + run.out);
}

// Names like the installer's own, but for files it does not manage: never removed.
inline const std::string look_alike_temp = "/jci/bds/.notes.xml.dorvale-tmp";
inline void with_look_alikes(head_unit& unit) {
    write_text(unit.dir.path / look_alike_temp.substr(1), "someone else's\n");
    write_text(unit.jci() / "opera/opera_home/.opera.ini.dorvale-tmp.keep", "kept\n");
}

// A firmware's own changes after the install: a key in a section of its own, another service.
inline void later_changes(head_unit& unit) {
    const fs::path prefs = unit.jci() / "opera/opera_home/opera.ini";
    write_text(prefs, read_text(prefs) + "[Added]\nk=v\n");
    const fs::path bds = unit.jci() / "bds/BdsConfiguration.xml";
    std::string text = read_text(bds);
    text.insert(text.find("    </serviceConfiguration>"), "        <map id=\"7\" name=\"Maps\"/>\n");
    write_text(bds, text);
}

// An install cut short after its copies were made: every file as it was, beside its copy.
inline void files_put_back(head_unit& unit) {
    for (const char* file :
         {"bds/BdsConfiguration.xml", "sm/sm.conf", "opera/opera_home/opera.ini", "opera/opera_dir/userjs/fps.js"})
        write_text(unit.jci() / file, read_text(unit.backup() / "jci" / file));
}

struct scenario_row {
    const char* name;
    std::string program;
    std::function<void(head_unit&)> prepare;  // the sample made into the start tree
    size_t crash_points, error_points;         // at least
    bool stale_copies = false;  // copies of files that hold nothing of ours: the run replaces them
};

inline const scenario_row rows[] = {
    {"first run", installer, with_look_alikes, 11, 11},
    {"second run", installer, [](head_unit& u) { with_look_alikes(u); run_ok(u, installer, "an earlier run"); }, 11, 11},
    {"run after a firmware update", installer,
     [](head_unit& u) {
         with_look_alikes(u);
         run_ok(u, installer, "an earlier run");
         firmware_update(u.jci());
     },
     11, 11, true},
    // Each copy is read whole to see that it holds its file.
    {"run after one cut short", installer,
     [](head_unit& u) {
         run_ok(u, installer, "the run cut short");
         files_put_back(u);
     },
     11, 11},
    // Every temporary file an interrupted run may leave is there: removed first.
    {"run after one killed at every place", installer,
     [](head_unit& u) {
         with_look_alikes(u);
         run_ok(u, installer, "an earlier run");
         leave_temps(u.dir.path);
     },
     11 + 9, 11 + 9 * 2},
    {"first uninstall", uninstaller, [](head_unit& u) { run_ok(u, installer, "the install"); }, 20, 20},
    {"uninstall after a run killed at every place", uninstaller,
     [](head_unit& u) {
         run_ok(u, installer, "the install");
         leave_temps(u.dir.path);
     },
     20 + 9, 20 + 9 * 2},
    {"uninstall after later changes", uninstaller,
     [](head_unit& u) {
         run_ok(u, installer, "the install");
         later_changes(u);
     },
     20, 20},
    {"second uninstall", uninstaller,
     [](head_unit& u) {
         run_ok(u, installer, "the install");
         run_ok(u, uninstaller, "an earlier uninstall");
     },
     1, 1},
};

// A scenario made: its start tree, the tree and log an uninterrupted run leaves, the platform
// files as they were before the very first run (what every backup copy must hold), the calls.
struct scenario {
    const scenario_row& row;
    head_unit start{true};
    head_unit finished{false};
    tree before, after, originals;
    lines log;
    std::vector<traced_call> calls;

    explicit scenario(const char* name) : row(find(name)) {
        originals = snapshot(start);
        row.prepare(start);
        before = snapshot(start);
        copy_tree(start, finished);
        const run_result reference = run(finished);
        if (reference.status != 0) throw std::runtime_error("the reference run failed: " + reference.out);
        log = messages(reference.out);
        after = snapshot(finished);
        // A whole run leaves no temporary file of its own, nor one an earlier run left.
        for (const auto& [path, e] : after)
            if (is_temp_name(path) && path != look_alike_temp)
                throw std::runtime_error("the reference run left a temporary file: " + path);
        calls = trace_run(start, row.program);
    }

    static const scenario_row& find(const char* name) {
        for (const scenario_row& r : rows)
            if (std::string(r.name) == name) return r;
        throw std::runtime_error(std::string("no scenario ") + name);
    }
    bool installs() const { return row.program == installer; }
    run_result run(const head_unit& unit) const { return installs() ? run_installer(unit) : run_uninstaller(unit); }
};

inline bool is_platform_file(const std::string& path) { return path.rfind("/jci/", 0) == 0; }
// The backup tree: the root (whose sync keeps a copy's entry) and everything in it.
inline bool is_backup(const std::string& path) { return path == backup_prefix || path.rfind(backup_prefix + "/", 0) == 0; }
inline bool is_xml(const std::string& path) {
    return path.size() > 5 && (path.compare(path.size() - 4, 4, ".xml") == 0 || path.compare(path.size() - 5, 5, ".conf") == 0);
}

inline const std::string record = backup_prefix + "/dorvale-copies";
inline const char* const platform_paths[] = {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                                      "/jci/opera/opera_dir/userjs/fps.js"};

// Why the record in `now` does not name the copy of `file` as it is; none when it does.
inline std::optional<std::string> unrecorded(const tree& now, const std::string& file) {
    auto r = now.find(record);
    auto copy = now.find(backup_prefix + file);
    if (r == now.end()) return "there is no record of the copies";
    copy_record read;
    if (const std::optional<std::string> why = parse_record(r->second.bytes, read)) return "the record is malformed: " + *why;
    const record_line* line = read.find(file);
    if (!line) return "the record does not name the copy of " + file;
    if (copy == now.end() || line->size != copy->second.bytes.size() || line->mode != copy->second.mode ||
        line->sha256 != file_ops::sha256_hex(copy->second.bytes))
        return "the record's line for " + file + " is not its copy";
    return std::nullopt;
}

// The record and the copies after a fault: for the installer, each platform file that changed
// has its copy named in the record as it is; for the uninstaller, while the record is there it
// names each copy in the tree as it is, and it goes only after the last copy.
inline lines check_record(const scenario& s, const tree& now) {
    lines problems;
    for (const char* file : platform_paths) {
        const bool copy = now.count(backup_prefix + file) != 0;
        std::optional<std::string> why;
        if (s.installs()) {
            auto was = s.before.find(file), is = now.find(file);
            const bool changed = (was == s.before.end()) != (is == now.end()) ||
                                 (was != s.before.end() && is != now.end() && was->second != is->second);
            if (changed) why = unrecorded(now, file);
        } else if (copy && (now.count(record) || s.before.count(record))) {
            why = unrecorded(now, file);
        }
        if (why) problems.push_back(std::string(file) + ": " + *why);
    }
    return problems;
}

// What every interrupted or failed run of either program must leave: each platform file whole,
// as before the run or as after it; each backup copy the original, and gone only once its file
// is back; the record of the copies as check_record says; anything else new is a program's own
// temporary name.
inline lines check_whole(const scenario& s, const tree& now, bool temps_allowed) {
    lines problems = check_record(s, now);
    std::set<std::string> paths;
    for (auto* t : {&s.before, &s.after, &now})
        for (auto& [path, e] : *t) paths.insert(path);
    for (const std::string& path : paths) {
        if (path == record) continue;  // rewritten once per row: judged by check_record
        auto in = [&](const tree& t) { return t.count(path) ? &t.at(path) : nullptr; };
        const tree_entry *old_e = in(s.before), *new_e = in(s.after), *now_e = in(now);
        // A run's own temporary file, at a new name or where it removed a stale one first.
        if (is_temp_name(path) && now_e && (!old_e || *now_e != *old_e)) {
            if (!temps_allowed) problems.push_back("temporary file left behind: " + path);
            continue;
        }
        // A temporary file left before the run is judged as any path: as before, or gone.
        if (is_backup(path) && path != backup_prefix && old_e && old_e->kind == 'f' && !now_e && !is_temp_name(path)) {
            const std::string file = path.substr(backup_prefix.size());
            auto f = now.find(file);
            if (f == now.end() || !s.after.count(file) || f->second != s.after.at(file))
                problems.push_back("a copy is gone before its file is back: " + path);
        }
        if (is_backup(path) && now_e && now_e->kind == 'f' && !is_temp_name(path)) {
            const std::string original = path.substr(backup_prefix.size());
            auto o = s.originals.find(original);
            // A stale copy is replaced by the file as this run found it.
            auto b = s.before.find(original);
            const bool refreshed = s.row.stale_copies && b != s.before.end() && b->second.bytes == now_e->bytes;
            if (!refreshed && (o == s.originals.end() || o->second.bytes != now_e->bytes))
                problems.push_back("backup copy is not the original: " + path);
            // The installer's copies may be there before its run is: any original will do.
            if (s.installs()) continue;
        }
        const bool as_old = old_e ? now_e && *now_e == *old_e : !now_e;
        const bool as_new = new_e ? now_e && *now_e == *new_e : !now_e;
        if (!as_old && !as_new) {
            // A directory on the way to the backup copies may be there early.
            if (now_e && now_e->kind == 'd' && !old_e && new_e) continue;
            problems.push_back("neither old nor new: " + path);
            continue;
        }
        if (is_platform_file(path) && now_e && now_e->kind == 'f' && is_xml(path) && !parses_as_xml(now_e->bytes))
            problems.push_back("does not parse: " + path);
    }
    return problems;
}

// A clean run after the fault finishes the work: status 0, no ERROR, no WARNING that the
// uninterrupted run does not log (a copy that an interrupted uninstall put back and removed is
// no lost copy), the uninterrupted result.
inline lines check_recovery(const scenario& s, const head_unit& unit) {
    lines problems;
    run_result again = s.run(unit);
    if (again.status != 0) problems.push_back("the next run exited " + std::to_string(again.status) + ": " + again.out);
    for (const std::string& m : messages(again.out)) {
        if (m.rfind("ERROR", 0) == 0) problems.push_back("the next run logged " + m);
        if (m.rfind("WARNING", 0) == 0 && std::find(s.log.begin(), s.log.end(), m) == s.log.end())
            problems.push_back("the next run logged " + m);
    }
    for (const std::string& d : differences(s.after, snapshot(unit))) problems.push_back("after the next run: " + d);
    return problems;
}

// The scenario's program run on a copy of its start into `unit`, killed at call `c`: "not
// killed" when it ended otherwise.
inline lines killed_at(const scenario& s, const traced_call& c, head_unit& unit) {
    copy_tree(s.start, unit);
    const run_result crashed = run_under_strace(
        unit, {"-e", "trace=" + c.name, "-e", "inject=" + c.name + ":signal=KILL:when=" + std::to_string(c.index)}, {},
        s.row.program);
    if (crashed.status == 128 + SIGKILL) return {};
    return {"not killed: exit " + std::to_string(crashed.status)};
}

// The directory a path's entry is in ("/a/b/" and "/a/b" are in "/a").
inline std::string directory_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.substr(0, std::max<size_t>(path.rfind('/'), 1));
}

}  // namespace walk_scenarios
