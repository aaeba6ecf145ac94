// Both programs killed at, or failed by, each call that changes the disk or reads a file of the
// head unit, one call per run, over a table of scenarios: the installer's first and second run
// on the sample, one after a firmware update and one after a run cut short; the uninstaller's
// first uninstall, one after later changes to the platform files, and a second uninstall. Then
// the regressions these walks found, each a test of its own.
//
// To add a scenario, add a row: the program, how the start tree is made from the sample, and how
// many crash and error points it must at least have. Its expectations follow from its program.
#include <gtest/gtest.h>

#include <sys/vfs.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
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
const std::string backup_prefix = "/mnt/data_persist/dev/backup";

void run_ok(const head_unit& unit, const std::string& program, const char* what) {
    const run_result run = program == installer ? run_installer(unit) : run_uninstaller(unit);
    if (run.status != 0) throw std::runtime_error(std::string(what) + " failed: " + run.out);
}

// Names like the installer's own, but for files it does not manage: never removed.
const std::string look_alike_temp = "/jci/bds/.notes.xml.dorvale-tmp";
void with_look_alikes(head_unit& unit) {
    write_text(unit.dir.path / look_alike_temp.substr(1), "someone else's\n");
    write_text(unit.jci() / "opera/opera_home/.opera.ini.dorvale-tmp.keep", "kept\n");
}

// A firmware's own changes after the install: a key in a section of its own, another service.
void later_changes(head_unit& unit) {
    const fs::path prefs = unit.jci() / "opera/opera_home/opera.ini";
    write_text(prefs, read_text(prefs) + "[Added]\nk=v\n");
    const fs::path bds = unit.jci() / "bds/BdsConfiguration.xml";
    std::string text = read_text(bds);
    text.insert(text.find("    </serviceConfiguration>"), "        <map id=\"7\" name=\"Maps\"/>\n");
    write_text(bds, text);
}

// An install cut short after its copies were made: every file as it was, beside its copy.
void files_put_back(head_unit& unit) {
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

const scenario_row rows[] = {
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

bool is_platform_file(const std::string& path) { return path.rfind("/jci/", 0) == 0; }
// The backup tree: the root (whose sync keeps a copy's entry) and everything in it.
bool is_backup(const std::string& path) { return path == backup_prefix || path.rfind(backup_prefix + "/", 0) == 0; }
bool is_xml(const std::string& path) {
    return path.size() > 5 && (path.compare(path.size() - 4, 4, ".xml") == 0 || path.compare(path.size() - 5, 5, ".conf") == 0);
}

const std::string record = backup_prefix + "/dorvale-copies";
const char* const platform_paths[] = {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                                      "/jci/opera/opera_dir/userjs/fps.js"};

// Why the record in `now` does not name the copy of `file` as it is; none when it does.
std::optional<std::string> unrecorded(const tree& now, const std::string& file) {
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
lines check_record(const scenario& s, const tree& now) {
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
lines check_whole(const scenario& s, const tree& now, bool temps_allowed) {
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
lines check_recovery(const scenario& s, const head_unit& unit) {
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
lines killed_at(const scenario& s, const traced_call& c, head_unit& unit) {
    copy_tree(s.start, unit);
    const run_result crashed = run_under_strace(
        unit, {"-e", "trace=" + c.name, "-e", "inject=" + c.name + ":signal=KILL:when=" + std::to_string(c.index)}, {},
        s.row.program);
    if (crashed.status == 128 + SIGKILL) return {};
    return {"not killed: exit " + std::to_string(crashed.status)};
}

void crash_walk(const scenario& s) {
    std::vector<std::pair<traced_call, std::string>> points;
    for (const traced_call& c : s.calls)
        if (c.changes_disk) points.push_back({c, "KILL"});
    ASSERT_GE(points.size(), s.row.crash_points);
    tally t = walk(points, [&](const traced_call& c, const std::string&) {
        head_unit unit(false);
        lines problems = killed_at(s, c, unit);
        for (auto& p : check_whole(s, snapshot(unit), true)) problems.push_back("after the crash: " + p);
        for (auto& p : check_recovery(s, unit)) problems.push_back(p);
        return problems;
    });
    std::cout << s.row.name << ": crash points tried: " << t.tried << ", held: " << t.held << std::endl;
}

// The path a failed call was about, as its ERROR line should name it.
std::string subject_of(const traced_call& c) {
    return target_of_temp(c.paths.empty() ? std::string() : c.paths.back());
}

// The directory a path's entry is in ("/a/b/" and "/a/b" are in "/a").
std::string directory_of(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path.substr(0, std::max<size_t>(path.rfind('/'), 1));
}

// The call whose outcome a failure of `c` is judged by: a directory's open or sync right after
// a mkdir, rename or unlink in it makes that change last, and fails as it would; any other call
// stands for itself.
const traced_call& operation_of(const std::vector<traced_call>& calls, const traced_call& c) {
    // A directory opened on a walk's way (O_NOFOLLOW|O_DIRECTORY) is the way to the call that
    // follows the walk: its failure is that operation's.
    auto walk_step = [](const traced_call& d) {
        return d.name == "openat" && d.line.find("O_NOFOLLOW") != std::string::npos &&
               d.line.find("O_DIRECTORY") != std::string::npos;
    };
    if (walk_step(c)) {
        auto it = std::find_if(calls.begin(), calls.end(),
                               [&](const traced_call& d) { return d.name == c.name && d.index == c.index; });
        while (it != calls.end() && (walk_step(*it) || it->name == "close")) ++it;
        if (it != calls.end()) return operation_of(calls, *it);
    }
    const bool directory_sync = c.name == "fsync" || c.name == "fdatasync" ||
                                ((c.name == "openat" || c.name == "open") && c.line.find("O_DIRECTORY") != std::string::npos);
    auto at = std::find_if(calls.begin(), calls.end(),
                           [&](const traced_call& d) { return d.name == c.name && d.index == c.index; });
    if (!directory_sync || c.paths.empty() || at == calls.end()) return c;
    while (at != calls.begin()) {
        const traced_call& d = *--at;
        const bool entry_change = d.name.rfind("mkdir", 0) == 0 || d.name.rfind("rename", 0) == 0 ||
                                  d.name.rfind("unlink", 0) == 0 || d.name == "rmdir";
        if (!entry_change) continue;
        return !d.paths.empty() && directory_of(d.paths.back()) == c.paths.back() ? d : c;
    }
    return c;
}

// The installer's promises for a failed call: the exit status and the lines follow from the
// operation that failed.
void installer_outcome(const scenario& s, const traced_call& failed, const run_result& run, const tree& now,
                       lines& problems) {
    const lines log = messages(run.out);
    lines errors;
    for (const std::string& m : log)
        if (m.rfind("ERROR ", 0) == 0) errors.push_back(m);
    const traced_call& c = operation_of(s.calls, failed);
    const std::string subject = subject_of(c);
    auto status_is = [&](int expected) {
        if (run.status != expected)
            problems.push_back("exit " + std::to_string(run.status) + ", expected " + std::to_string(expected));
    };
    const bool stopped = !log.empty() && log.back().rfind("ERROR Stopped: ", 0) == 0;
    // A directory on a walk's way, opened before any change (the checks, the look at the backup
    // root): what it leads to cannot be reached, and the run stops there.
    const bool checks = failed.name == "openat" && failed.line.find("O_NOFOLLOW") != std::string::npos &&
                        failed.line.find("O_DIRECTORY") != std::string::npos &&
                        std::none_of(s.calls.begin(), s.calls.end(), [&](const traced_call& d) {
                            return d.changes_disk && d.name != "openat" &&
                                   &d < &*std::find_if(s.calls.begin(), s.calls.end(), [&](const traced_call& x) {
                                       return x.name == failed.name && x.index == failed.index;
                                   });
                        });
    if (checks) {
        // Stopped before any change: by the checks (1), or at the backup root (255).
        if (run.status != 1 && run.status != 255)
            problems.push_back("exit " + std::to_string(run.status) + ", expected 1 or 255");
        if (errors.empty()) problems.push_back("no ERROR line");
    } else if (c.name == "mkdir" || c.name == "mkdirat") {
        // The entry spells the backup root with its final slash; a step's levels do not.
        if (subject == backup_prefix + "/") {
            status_is(255);
        } else {
            status_is(0);
            bool failed_line = false;
            for (const std::string& m : errors) failed_line = failed_line || m.rfind("ERROR Failed ", 0) == 0;
            if (!failed_line) problems.push_back("no \"Failed <step>\" line");
        }
    } else if (c.name == "read") {
        // A file that cannot be read: its copy cannot be made, which stops the run, or its edit
        // cannot be computed, which the step reports, leaving it as it was; the later steps run.
        status_is(stopped ? 1 : 0);
        if (!stopped)
            for (auto& [path, e] : s.after)
                if (is_platform_file(path) && path != subject && (!now.count(path) || now.at(path) != e))
                    problems.push_back("a later step did not finish: " + path);
    } else if (is_backup(subject) || subject == directory_of(backup_prefix) || c.name == "unlink" || c.name == "unlinkat") {
        // A backup copy, the sync of the backup root's own entry, or a removal that fails ends the run.
        status_is(1);
        if (!stopped) problems.push_back("the last line is not \"Stopped: ...\"");
    } else if (c.write_open || !(c.name == "openat" || c.name == "open")) {
        // A platform file that cannot be saved: reported, left whole, and the later steps run.
        status_is(0);
        bool save_line = false;
        for (const std::string& m : errors)
            save_line = save_line || (m.rfind("ERROR Couldn't save " + subject, 0) == 0 && m.find(": ") != std::string::npos);
        if (!save_line) problems.push_back("no \"Couldn't save " + subject + "...\" line");
        for (auto& [path, e] : s.after)
            if (is_platform_file(path) && path != subject && (!now.count(path) || now.at(path) != e))
                problems.push_back("a later step did not finish: " + path);
    } else {
        // A platform file that cannot be opened for reading: the copy stops the run, or the
        // load is reported and the run goes on.
        status_is(stopped ? 1 : 0);
    }
    if (run.status != 0 && run.status != 1 && run.status != 255)
        problems.push_back("exit " + std::to_string(run.status) + " is no promised status");
}

lines check_error(const scenario& s, const traced_call& failed, const std::string& error) {
    head_unit unit(false);
    copy_tree(s.start, unit);
    run_result run = run_failing(unit, failed, error, s.row.program);
    lines problems;
    const tree now = snapshot(unit);
    if (error == "EINTR") {
        // Every read is retried when a signal interrupts it: the run is the uninterrupted one.
        if (run.status != 0) problems.push_back("exit " + std::to_string(run.status) + " after EINTR: " + run.out);
        if (messages(run.out) != s.log) problems.push_back("another log after EINTR: " + run.out);
        for (auto& d : differences(s.after, now)) problems.push_back("after EINTR: " + d);
        return problems;
    }
    for (auto& p : check_whole(s, now, false)) problems.push_back(p);
    const std::string named_path = subject_of(failed);
    if (is_log_sink(named_path)) {
        // A log line that could not be written changes nothing else.
        if (run.status != 0) problems.push_back("a failed log write gave exit " + std::to_string(run.status));
        for (auto& d : differences(s.after, now)) problems.push_back("a failed log write changed the run: " + d);
        return problems;
    }
    // The ERROR line names what failed: the file a temporary file stands for, or one left
    // by an interrupted run (its removal failed) by its own path.
    const std::string own_path = failed.paths.empty() ? std::string() : failed.paths.back();
    bool named = false;
    for (const std::string& m : messages(run.out))
        named = named || (m.rfind("ERROR ", 0) == 0 && (m.find(named_path) != std::string::npos ||
                                                        (is_temp_name(own_path) && m.find(own_path) != std::string::npos)));
    if (!named) problems.push_back("no ERROR line names " + named_path + "; log: " + run.out);
    // The uninstaller reads what is there and writes it back: any failure is reported, exit 1.
    if (s.installs()) installer_outcome(s, failed, run, now, problems);
    else if (run.status != 1) problems.push_back("exit " + std::to_string(run.status) + ", expected 1");
    for (auto& p : check_recovery(s, unit)) problems.push_back(p);
    return problems;
}

void error_walk(const scenario& s) {
    std::vector<std::pair<traced_call, std::string>> points;
    for (const traced_call& c : s.calls) {
        // A directory opened on the way to a look (a status query, which is no traced call) is
        // no point of this walk, as the look itself never was: the walk's points are the calls
        // that act, and the ways that lead to them.
        if (c.name == "openat" && c.line.find("O_NOFOLLOW") != std::string::npos &&
            c.line.find("O_DIRECTORY") != std::string::npos && !c.paths.empty()) {
            const traced_call& op = operation_of(s.calls, c);
            const std::string dir = c.paths.back(), to = op.paths.empty() ? std::string() : op.paths.back();
            if (&op == &c || to.rfind(dir, 0) != 0) continue;
        }
        const std::string subject = subject_of(c);
        const bool own = subject.rfind("/jci/", 0) == 0 || subject.rfind("/mnt/", 0) == 0 ||
                         subject.rfind("/cwd/", 0) == 0;
        if (c.reads_unit) {
            points.push_back({c, "EIO"});
            points.push_back({c, "EINTR"});
            continue;
        }
        // The sanitizer runtime's pipe writes are no calls of the program's.
        if (!c.changes_disk && !(c.name == "openat" || c.name == "open")) continue;
        if (c.name == "write" || c.name == "fsync" || c.name == "fdatasync" || c.name.rfind("rename", 0) == 0) {
            points.push_back({c, "ENOSPC"});
            points.push_back({c, "EIO"});
        } else if ((c.name == "openat" || c.name == "open") && own) {
            points.push_back({c, "EACCES"});
        } else if (c.name.rfind("mkdir", 0) == 0 || c.name.rfind("unlink", 0) == 0 || c.name == "rmdir") {
            points.push_back({c, "EACCES"});
        }
    }
    ASSERT_GE(points.size(), s.row.error_points);
    size_t reads = 0;
    for (const auto& [c, error] : points) reads += c.reads_unit && error == "EIO";
    EXPECT_GT(reads, 0u) << "no read of a platform file, a copy or the script was failed";
    tally t = walk(points, [&](const traced_call& c, const std::string& error) { return check_error(s, c, error); });
    std::cout << s.row.name << ": error points tried: " << t.tried << " (" << reads << " reads), held: " << t.held
              << std::endl;
}

}  // namespace

// A run killed at each call that changes the disk, then other runs, each with its tree after:
// every one exits 0 without an ERROR, and what it leaves is exactly that tree (after an
// uninstall, the head unit as it was before the first install: nothing of ours). An uninstall
// may instead refuse a copy that the killed install kept but had not named in the record yet
// (exit 1, one ERROR per such copy, no platform file changed): the record's rule, which trusts
// no copy it does not name. Even then no temporary file is left.
struct then_run {
    std::string program;
    const tree* expected;
    bool may_refuse_unrecorded = false;
};

// Why an uninstall that exited 1 is not the refusal of unrecorded copies alone: each refused
// file as it was before the uninstall (`before`), every other file of the head unit as at the
// scenario's `start`, and no temporary file left; none when it is that refusal.
lines not_a_refusal(const run_result& run, const tree& start, const tree& before, const tree& now) {
    lines problems;
    if (run.status != 1) problems.push_back("the uninstaller exited " + std::to_string(run.status));
    std::set<std::string> refused;
    static const std::regex refusal(R"(^ERROR Couldn't restore (/jci/\S+): its copy .* is not in the record .*)");
    std::smatch m;
    for (const std::string& line : messages(run.out)) {
        if (std::regex_match(line, m, refusal)) refused.insert(m[1].str());
        else if (line.rfind("ERROR", 0) == 0) problems.push_back("the uninstaller logged " + line);
    }
    std::set<std::string> paths;
    for (const tree* t : {&start, &now})
        for (const auto& [path, e] : *t) paths.insert(path);
    for (const std::string& path : paths) {
        if (path.rfind("/jci/", 0) != 0) continue;
        const tree& expected = refused.count(path) ? before : start;
        const bool same = expected.count(path) ? now.count(path) && now.at(path) == expected.at(path) : !now.count(path);
        if (!same) problems.push_back((refused.count(path) ? "a refused file changed: " : "not put back: ") + path);
    }
    for (const auto& [path, e] : now)
        if (is_temp_name(path) && !start.count(path)) problems.push_back("temporary file left: " + path);
    return problems;
}

void crossing_walk(const scenario& s, const std::vector<then_run>& then) {
    std::vector<std::pair<traced_call, std::string>> points;
    for (const traced_call& c : s.calls)
        if (c.changes_disk) points.push_back({c, "KILL"});
    ASSERT_GE(points.size(), s.row.crash_points);
    size_t temps_met = 0, refusals = 0;
    std::mutex count;
    tally t = walk(points, [&](const traced_call& c, const std::string&) {
        head_unit unit(false);
        lines problems = killed_at(s, c, unit);
        bool temp_left = false;
        for (const auto& [path, e] : snapshot(unit)) temp_left = temp_left || (is_temp_name(path) && !s.before.count(path));
        if (temp_left) {
            std::lock_guard<std::mutex> hold(count);
            ++temps_met;
        }
        for (const then_run& next : then) {
            const tree before = snapshot(unit);
            const run_result run = next.program == installer ? run_installer(unit) : run_uninstaller(unit);
            const std::string name = next.program == installer ? "the installer" : "the uninstaller";
            if (next.may_refuse_unrecorded && run.status != 0) {
                for (const std::string& p : not_a_refusal(run, s.before, before, snapshot(unit))) problems.push_back(p);
                std::lock_guard<std::mutex> hold(count);
                ++refusals;
                break;
            }
            if (run.status != 0) problems.push_back(name + " exited " + std::to_string(run.status) + ": " + run.out);
            for (const std::string& m : messages(run.out))
                if (m.rfind("ERROR", 0) == 0) problems.push_back(name + " logged " + m);
            for (const std::string& d : differences(*next.expected, snapshot(unit))) problems.push_back("after " + name + ": " + d);
        }
        return problems;
    });
    // Else the walk would not show what it is for: runs killed with a temporary file there.
    EXPECT_GT(temps_met, 0u);
    std::cout << s.row.name << " then " << then.size() << " run(s): kill points tried: " << t.tried << ", held: " << t.held
              << ", " << temps_met << " left a temporary file, " << refusals << " refused an unrecorded copy"
              << std::endl;
}

// The head unit before any run, as a scenario's start was made from the sample.
tree pristine(bool look_alikes) {
    head_unit unit;
    if (look_alikes) with_look_alikes(unit);
    return snapshot(unit);
}

// The uninstaller alone after it: a copy the killed install made but had not named in the
// record yet is the file byte for byte, which holds nothing of ours (the file changes only
// after its line): it goes, and every file ends as its original, at every kill.
TEST(crossing_walk, an_install_killed_then_an_uninstall_leaves_nothing_of_ours) {
    const scenario s("first run");
    const tree original = pristine(true);
    ASSERT_EQ(s.before, original);
    crossing_walk(s, {{uninstaller, &original}});
}

TEST(crossing_walk, an_install_killed_then_an_install_and_an_uninstall) {
    const scenario s("first run");
    const tree original = pristine(true);
    crossing_walk(s, {{installer, &s.after}, {uninstaller, &original}});
}

TEST(crossing_walk, a_second_install_killed_then_an_uninstall_leaves_nothing_of_ours) {
    const scenario s("second run");
    const tree original = pristine(true);
    crossing_walk(s, {{uninstaller, &original}});
}

TEST(crossing_walk, an_uninstall_killed_then_an_install_and_an_uninstall) {
    const scenario s("first uninstall");
    const tree original = pristine(false);
    ASSERT_EQ(s.after, original);
    crossing_walk(s, {{installer, &s.before}, {uninstaller, &original}});
}

TEST(crash_walk, first_run) { crash_walk(scenario("first run")); }
TEST(crash_walk, second_run) { crash_walk(scenario("second run")); }
TEST(error_walk, first_run) { error_walk(scenario("first run")); }
TEST(error_walk, second_run) { error_walk(scenario("second run")); }
TEST(crash_walk, after_a_firmware_update) { crash_walk(scenario("run after a firmware update")); }
TEST(error_walk, after_a_firmware_update) { error_walk(scenario("run after a firmware update")); }
TEST(crash_walk, after_one_cut_short) { crash_walk(scenario("run after one cut short")); }
TEST(error_walk, after_one_cut_short) { error_walk(scenario("run after one cut short")); }
TEST(crash_walk, after_one_killed_at_every_place) { crash_walk(scenario("run after one killed at every place")); }
TEST(error_walk, after_one_killed_at_every_place) { error_walk(scenario("run after one killed at every place")); }
TEST(uninstall_crash_walk, first_uninstall) { crash_walk(scenario("first uninstall")); }
TEST(uninstall_crash_walk, after_a_run_killed_at_every_place) {
    crash_walk(scenario("uninstall after a run killed at every place"));
}
TEST(uninstall_error_walk, after_a_run_killed_at_every_place) {
    error_walk(scenario("uninstall after a run killed at every place"));
}
TEST(uninstall_crash_walk, after_later_changes) { crash_walk(scenario("uninstall after later changes")); }
TEST(uninstall_crash_walk, second_uninstall) { crash_walk(scenario("second uninstall")); }
TEST(uninstall_error_walk, first_uninstall) { error_walk(scenario("first uninstall")); }
TEST(uninstall_error_walk, after_later_changes) { error_walk(scenario("uninstall after later changes")); }
TEST(uninstall_error_walk, second_uninstall) { error_walk(scenario("second uninstall")); }

// Regression: a directory sync failing after the rename was logged as a plain failed save,
// while the new file was already in place. A copy's says so too; without a copy that is sure
// to last, the run stops before the file is changed.
TEST(fault_mends, a_failed_directory_sync_says_the_new_file_is_in_place) {
    struct row {
        std::string dir;  // whose sync fails
        std::string error;  // the second line of the log
        int status;
        bool saved;  // the platform file changed, and the run went on
    };
    const row rows[] = {
        {"/jci/bds",
         "ERROR Couldn't save /jci/bds/BdsConfiguration.xml: fsync directory /jci/bds: Input/output error "
         "(the new file is in place but may not last a power loss)",
         0, true},
        {backup_prefix + "/jci/bds",
         "ERROR Stopped: Couldn't copy \"/jci/bds/BdsConfiguration.xml\" to \"" + backup_prefix +
             "/jci/bds/BdsConfiguration.xml\": \"" + backup_prefix +
             "/jci/bds\" cannot be written: Input/output error (the copy is in place but may not last a power loss)",
         1, false},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.dir);
        head_unit unit;
        run_result run = run_failing(unit, find_call(trace_run(unit), "fsync", r.dir), "EIO");
        EXPECT_EQ(run.status, r.status);
        const lines log = messages(run.out);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[1], r.error);
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml").find("AndroidAuto") != std::string::npos, r.saved);
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf").find("name=\"dorvale\"") != std::string::npos, r.saved)
            << "the run went on, or stopped";
    }
}

// A platform file's new version that cannot take the old one's owner or mode is not saved, and
// its ERROR names the call that failed.
TEST(fault_mends, a_new_file_that_cannot_take_the_owner_or_mode_names_the_call) {
    struct row {
        std::string call;
        std::string error;  // the second line of the log
    };
    const std::string temp = ".BdsConfiguration.xml.dorvale-tmp";
    const row rows[] = {
        {"fchown", "ERROR Couldn't save /jci/bds/BdsConfiguration.xml: chown " + temp + ": Operation not permitted"},
        {"fchmod", "ERROR Couldn't save /jci/bds/BdsConfiguration.xml: chmod " + temp + ": Operation not permitted"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.call);
        head_unit unit;
        run_result run = run_failing(unit, find_call(trace_run(unit), r.call, "/jci/bds/" + temp), "EPERM");
        EXPECT_EQ(run.status, 0);
        const lines log = messages(run.out);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[1], r.error);
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
        EXPECT_FALSE(fs::exists(unit.jci() / "bds" / temp));
    }
}

// The copy of a script that is a link, on a medium that refuses links or their owner: the run
// stops there and names the medium's side; the link stays where it is.
TEST(fault_mends, a_link_s_copy_the_medium_refuses_stops_before_the_link_goes) {
    const std::string copy = "/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs/fps.js";
    const std::string temp = "/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp";
    const std::string stopped = "ERROR Stopped: Couldn't copy \"/jci/opera/opera_dir/userjs/fps.js\" to \"" + copy + "\": ";
    struct row {
        std::string call;
        std::string error;  // the run's last line
    };
    const row rows[] = {
        {"symlinkat", stopped + "\"/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs\" cannot hold a symbolic link: "
                              "Operation not permitted"},
        {"fchownat", stopped + "the backup root \"/mnt/data_persist/dev/backup\" cannot hold a file's owner: Operation not permitted"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.call);
        head_unit unit;
        const fs::path script = unit.jci() / "opera/opera_dir/userjs/fps.js";
        fs::rename(script, unit.jci() / "opera/opera_dir/fps-real.js");
        fs::create_symlink("../fps-real.js", script);
        const run_result run = run_failing(unit, find_call(trace_run(unit), r.call, temp), "EPERM");
        EXPECT_EQ(run.status, 1);
        const lines log = messages(run.out);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back(), r.error);
        EXPECT_EQ(fs::read_symlink(script), "../fps-real.js");
        EXPECT_EQ(names_in(unit.backup() / "jci/opera/opera_dir/userjs"), lines{}) << "no copy, no temporary name";
    }
}

// A copy that cannot take its file's owner or mode: no copy on that medium could give the file
// back as it was, and the run stops naming the backup root (found by the guest's FAT mounted for
// a user, where the name had become that of the directory below the root).
TEST(fault_mends, a_backup_root_that_cannot_hold_an_owner_or_a_mode_is_named) {
    struct row {
        std::string call;
        std::string what;
    };
    const row rows[] = {{"fchown", "owner"}, {"fchmod", "mode"}};
    for (const row& r : rows) {
        SCOPED_TRACE(r.call);
        head_unit unit;
        const std::string copy = backup_prefix + "/jci/bds/BdsConfiguration.xml";
        run_result run = run_failing(unit, find_call(trace_run(unit), r.call, backup_prefix + "/jci/bds/.BdsConfiguration.xml.dorvale-tmp"),
                                     "EPERM");
        EXPECT_EQ(run.status, 1);
        const lines log = messages(run.out);
        ASSERT_GE(log.size(), 2u);
        EXPECT_EQ(log[1], "ERROR Stopped: Couldn't copy \"/jci/bds/BdsConfiguration.xml\" to \"" + copy + "\": the backup root \"" +
                              backup_prefix + "\" cannot hold a file's " + r.what + ": Operation not permitted");
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
    }
}

// A backup directory whose entry cannot be synced into its parent may not last a power loss:
// its step fails before the platform file is touched, as for a directory that cannot be made.
TEST(fault_mends, a_new_backup_directory_that_cannot_be_synced_fails_its_step) {
    head_unit unit;
    // The first sync of backup/jci makes the entry of backup/jci/bds last.
    const traced_call sync = find_call(trace_run(unit), "fsync", backup_prefix + "/jci");
    run_result run = run_failing(unit, sync, "EIO");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out),
              joined({"ERROR Couldn't create \"/mnt/data_persist/dev/backup/jci/bds\": fsync directory "
                      "/mnt/data_persist/dev/backup/jci: Input/output error",
                      "ERROR Failed install_bds"},
                     after_bds));
    EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
}

// Regression: a preference file that could not be read was saved all the same, from an empty
// model, keeping the two preferences and dropping every other line. It is read once now, for
// its copy and its edit: unreadable, it has no copy, and the run stops before changing it.
TEST(fault_mends, an_unreadable_preference_file_stops_the_run_and_is_left_whole) {
    head_unit unit;
    const std::string prefs = read_text(unit.jci() / "opera/opera_home/opera.ini");
    const std::vector<traced_call> calls = trace_run(unit);
    const traced_call open = find_call(calls, "openat", "/jci/opera/opera_home/opera.ini");
    size_t reads = 0;
    for (const traced_call& c : calls) reads += c.name == "read" && c.paths == lines{"/jci/opera/opera_home/opera.ini"};
    EXPECT_EQ(reads, 2u) << "read once: its size, then up to its end";
    run_result run = run_failing(unit, open, "EACCES");
    EXPECT_EQ(run.status, 1);
    const lines log = messages(run.out);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "ERROR Stopped: Couldn't copy \"/jci/opera/opera_home/opera.ini\" to "
                          "\"/mnt/data_persist/dev/backup/jci/opera/opera_home/opera.ini\": "
                          "\"/jci/opera/opera_home/opera.ini\" cannot be read: Permission denied");
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), prefs);
    EXPECT_FALSE(fs::exists(unit.backup() / "jci/opera/opera_home/opera.ini"));
    EXPECT_TRUE(fs::exists(unit.jci() / "opera/opera_dir/userjs/fps.js")) << "the run stopped there";
}

// Regression: a copy kept from an earlier run was trusted as it stood. Killed before its sync,
// that run may have left the copy (or a directory above it, the record of the copies, or the
// backup root's own entry) in the page cache only, and a power loss after this run's rename of
// the platform file would lose the original. The record's and the copy's own fsyncs serve FAT
// (see below); the strict model cannot see them.
TEST(fault_mends, a_kept_copy_is_made_to_last_before_its_platform_file_changes) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    const std::vector<traced_call> calls = trace_run(unit);
    const size_t rename = position_of(calls, "renameat", "/jci/opera/opera_home/opera.ini");
    for (const char* synced : {"/mnt/data_persist/dev/backup/jci/opera/opera_home/opera.ini",
                               "/mnt/data_persist/dev/backup/jci/opera/opera_home", "/mnt/data_persist/dev/backup/jci/opera",
                               "/mnt/data_persist/dev/backup/jci", "/mnt/data_persist/dev/backup",
                               "/mnt/data_persist/dev/backup/dorvale-copies", "/mnt/data_persist/dev"})
        EXPECT_LT(position_of(calls, "fsync", synced), rename) << synced;
}

// The browser's step keeps the preferences' copy and the script's before either file changes,
// and names both in one rewrite of the record: a rewrite per copy would cost its syncs again.
// Each file still changes only once the record's line for its copy lasts.
TEST(fault_mends, the_browser_step_names_both_copies_in_one_rewrite_of_the_record) {
    head_unit unit;
    const std::vector<traced_call> calls = trace_run(unit);
    const std::string copies = backup_prefix + "/jci/opera/";
    const size_t prefs_copy = position_of(calls, "renameat", copies + "opera_home/opera.ini");
    const size_t script_copy = position_of(calls, "renameat", copies + "opera_dir/userjs/fps.js");
    const size_t prefs = position_of(calls, "renameat", "/jci/opera/opera_home/opera.ini");
    const size_t script = position_of(calls, "unlinkat", "/jci/opera/opera_dir/userjs/fps.js");
    std::vector<size_t> rewrites;
    for (size_t i = prefs_copy; i < calls.size(); ++i)
        if (calls[i].name.rfind("rename", 0) == 0 && !calls[i].paths.empty() && calls[i].paths.back() == record)
            rewrites.push_back(i);
    ASSERT_EQ(rewrites.size(), 1u) << "the record is rewritten once after the preferences' copy";
    EXPECT_LT(script_copy, rewrites[0]) << "the script's copy is kept before the record names both";
    std::optional<size_t> synced;
    for (size_t i = rewrites[0]; i < calls.size() && !synced; ++i)
        if (calls[i].name == "fsync" && !calls[i].paths.empty() && calls[i].paths.back() == backup_prefix) synced = i;
    ASSERT_TRUE(synced) << "the rewrite's directory is synced";
    EXPECT_LT(*synced, prefs);
    EXPECT_LT(*synced, script);
}

// The backup tree's directories go deepest first, and each one's removal is made to last only
// once the removals in it have (its sync after the last of them, before its own rmdir): no
// file system is left with a directory removed that still names entries. Removals side by side
// in one directory share its sync.
// A directory's removal: unlinkat with AT_REMOVEDIR (or rmdir).
bool is_rmdir(const traced_call& c) {
    return c.name == "rmdir" || (c.name == "unlinkat" && c.line.find("AT_REMOVEDIR") != std::string::npos);
}

TEST(uninstall_mends, a_directory_goes_only_once_the_removals_in_it_last) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    const std::vector<traced_call> calls = trace_run(unit, uninstaller);
    size_t rmdirs = 0;
    for (size_t i = 0; i < calls.size(); ++i) {
        if (!is_rmdir(calls[i]) || calls[i].paths.empty()) continue;
        ++rmdirs;
        const std::string dir = calls[i].paths.back();
        std::optional<size_t> last_change, synced;
        for (size_t j = 0; j < i; ++j) {
            const traced_call& c = calls[j];
            if (c.paths.empty()) continue;
            if (c.name.rfind("unlink", 0) == 0 && directory_of(c.paths.back()) == dir) last_change = j, synced.reset();
            if (c.name == "fsync" && c.paths.back() == dir && last_change) synced = j;
        }
        EXPECT_TRUE(last_change) << dir << " was removed with nothing removed in it first";
        EXPECT_TRUE(synced) << dir << " was removed before the removals in it were synced";
    }
    EXPECT_EQ(rmdirs, 8u);
    size_t jci_syncs = 0;
    for (const traced_call& c : calls) jci_syncs += c.name == "fsync" && c.paths == lines{backup_prefix + "/jci"};
    EXPECT_EQ(jci_syncs, 1u) << "opera, bds and sm go side by side";
}

// Found by the power cuts on FAT, which keeps a file's size and first cluster in its directory
// entry: a renamed file is fsync'ed under its new name, or a power cut after the run may leave
// the name pointing at freed clusters; and a file this run leaves as it is, already configured
// (or a script already removed), is made to last, since a run killed before its syncs may have
// renamed (or removed) it and never synced it. The renamed file's fsync is left out only on a
// file system known to keep a file's size with its inode (tmpfs here); an overlay, like a FUSE
// exFAT, is none of those and keeps it. The directory's sync follows each rename on every one.
TEST(fault_mends, what_a_run_leaves_in_place_is_made_to_last) {
    // Each rename onto `file` is followed by the sync of its directory, and, when `own_fsync`,
    // by an fsync of the file under that name, before the next rename; without, by none.
    auto each_rename_synced = [](const std::vector<traced_call>& calls, const std::string& file, bool own_fsync) {
        const std::string dir = file.substr(0, file.rfind('/'));
        size_t renames = 0;
        std::optional<size_t> unsynced, dir_unsynced;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (calls[i].paths.empty()) continue;
            const std::string& on = calls[i].paths.back();
            if (on == file && calls[i].name.rfind("rename", 0) == 0) {
                EXPECT_FALSE(own_fsync && unsynced) << file << " renamed again before its fsync";
                EXPECT_FALSE(dir_unsynced) << file << " renamed again before its directory's sync";
                unsynced = i, dir_unsynced = i, ++renames;
            } else if (on == file && calls[i].name == "fsync") {
                EXPECT_TRUE(own_fsync || !unsynced) << file << " fsync'ed after its rename, on a medium that needs no such sync";
                unsynced.reset();
            } else if (on == dir && calls[i].name == "fsync") {
                dir_unsynced.reset();
            }
        }
        EXPECT_GT(renames, 0u) << file;
        EXPECT_FALSE(own_fsync && unsynced) << file << " is not fsync'ed after its last rename";
        EXPECT_FALSE(dir_unsynced) << file << "'s directory is not synced after its last rename";
    };
    struct medium {
        const char* name;
        const char* base;  // where the head unit's trees are made ($TMPDIR), when not the default
        std::function<std::vector<std::string>(const head_unit&)> binds;
        bool own_fsync;
    };
    auto overlay = [](const head_unit& u) {
        return std::vector<std::string>{"--overlay-src", u.jci().string(), "--tmp-overlay", "/jci",
                                        "--overlay-src", u.mnt().string(), "--tmp-overlay", "/mnt"};
    };
    struct statfs shm;
    const bool shm_is_tmpfs = ::statfs("/dev/shm", &shm) == 0 && shm.f_type == 0x01021994;
    const std::vector<medium> media = {
        {"overlayfs, a file system not known to keep a file's size with its inode", nullptr, overlay, true},
        {"tmpfs", "/dev/shm", {}, false},
    };
    for (const medium& m : media) {
        SCOPED_TRACE(m.name);
        if (m.base && !shm_is_tmpfs) {
            ADD_FAILURE() << "/dev/shm is no tmpfs here";
            continue;
        }
        // $TMPDIR as the row says, put back however the row ends.
        struct base_as {
            std::optional<std::string> before;
            explicit base_as(const char* base) {
                if (const char* b = std::getenv("TMPDIR")) before = b;
                if (base) ::setenv("TMPDIR", base, 1);
            }
            ~base_as() { before ? ::setenv("TMPDIR", before->c_str(), 1) : ::unsetenv("TMPDIR"); }
        } base(m.base);
        {
            head_unit unit;
            const std::vector<traced_call> first = trace_run(unit, installer, 0, m.binds);
            for (const char* file : {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                                     "/mnt/data_persist/dev/backup/jci/sm/sm.conf",
                                     "/mnt/data_persist/dev/backup/dorvale-copies"}) {
                SCOPED_TRACE(file);
                each_rename_synced(first, file, m.own_fsync);
            }
            ASSERT_EQ(run_installer(unit).status, 0);
            const std::vector<traced_call> second = trace_run(unit, installer, 0, m.binds);
            for (const char* synced : {"/jci/bds/BdsConfiguration.xml", "/jci/bds", "/jci/sm/sm.conf", "/jci/sm",
                                       "/jci/opera/opera_dir/userjs"})
                EXPECT_NO_THROW(position_of(second, "fsync", synced)) << synced;
            // The uninstaller's files put back, the script among them.
            const std::vector<traced_call> uninstall = trace_run(unit, uninstaller, 0, m.binds);
            for (const char* file : {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                                     "/jci/opera/opera_dir/userjs/fps.js"}) {
                SCOPED_TRACE(file);
                each_rename_synced(uninstall, file, m.own_fsync);
            }
            // The record rewritten by an uninstall that keeps a copy (its file no longer loads).
            head_unit kept;
            ASSERT_EQ(run_installer(kept).status, 0);
            write_text(kept.jci() / "bds/BdsConfiguration.xml", "<bdsConfig>");
            each_rename_synced(trace_run(kept, uninstaller, 1, m.binds), record, m.own_fsync);
        }
    }
}

// Regression: a file already back as its original (an interrupted uninstall put it there) had
// its copy removed at once, though that run may have left the file only in the page cache.
TEST(uninstall_mends, a_file_already_back_is_made_to_last_before_its_copy_goes) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    write_text(unit.jci() / "sm/sm.conf", read_text(unit.backup() / "jci/sm/sm.conf"));
    fs::copy_file(unit.backup() / "jci/opera/opera_dir/userjs/fps.js", unit.jci() / "opera/opera_dir/userjs/fps.js");
    const std::vector<traced_call> calls = trace_run(unit, uninstaller);
    EXPECT_LT(position_of(calls, "fsync", "/jci/sm/sm.conf"),
              position_of(calls, "unlinkat", "/mnt/data_persist/dev/backup/jci/sm/sm.conf"));
    EXPECT_LT(position_of(calls, "fsync", "/jci/sm"), position_of(calls, "unlinkat", "/mnt/data_persist/dev/backup/jci/sm/sm.conf"));
    EXPECT_LT(position_of(calls, "fsync", "/jci/opera/opera_dir/userjs/fps.js"),
              position_of(calls, "unlinkat", "/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs/fps.js"));
}

// The same for a script that was a link, back already as that link: its entry, in its folder,
// lasts before its copy goes; what it leads to is not the script.
TEST(uninstall_mends, a_link_already_back_is_made_to_last_before_its_copy_goes) {
    head_unit unit;
    const fs::path script = unit.jci() / "opera/opera_dir/userjs/fps.js";
    fs::rename(script, unit.jci() / "opera/opera_dir/fps-real.js");
    fs::create_symlink("../fps-real.js", script);
    ASSERT_EQ(run_installer(unit).status, 0);
    fs::create_symlink("../fps-real.js", script);
    const std::vector<traced_call> calls = trace_run(unit, uninstaller);
    EXPECT_LT(position_of(calls, "fsync", "/jci/opera/opera_dir/userjs"),
              position_of(calls, "unlinkat", "/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs/fps.js"));
}


// A backup directory that is not there when its step looks, yet is there when the step makes
// it (a race: something made it meanwhile) counts as one the step could not make: its ERROR
// line, "Failed <step>", and the run goes on. Made here by answering the presence check's
// status query with ENOENT.
TEST(fault_mends, a_backup_directory_that_appears_meanwhile_fails_its_step) {
    head_unit unit;
    const std::string dir = backup_prefix + "/jci/bds";
    fs::create_directories(unit.backup() / "jci/bds");
    temp_dir trace;
    ::chmod(trace.path.c_str(), 0777);
    head_unit traced(false);
    copy_tree(unit, traced);
    ASSERT_EQ(run_under_strace(traced, {"-y", "-xx", "-o", "/trace/calls", "-e", "trace=newfstatat"}, trace.path).status, 0);
    // The checks before any change look at the tree first; the step's presence check is the
    // last query of the directory before the step looks at its copy's name.
    const std::vector<traced_call> calls = walk_calls(trace::parse(read_text(trace.path / "calls")));
    const size_t copy_looked_at = position_of(calls, "newfstatat", dir + "/BdsConfiguration.xml");
    std::optional<traced_call> found;
    for (size_t i = 0; i < copy_looked_at; ++i)
        if (calls[i].name == "newfstatat" && !calls[i].paths.empty() && calls[i].paths.back() == dir) found = calls[i];
    ASSERT_TRUE(found);
    const traced_call query = *found;
    run_result run = run_failing(unit, query, "ENOENT");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), joined({"ERROR Couldn't create \"" + dir + "\"", "ERROR Failed install_bds"}, after_bds));
    EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds) << "not changed without its copy";
}
