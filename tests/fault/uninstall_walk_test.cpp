// The uninstaller killed at, or failed by, each call that changes the disk, one call per run:
// a first uninstall, one after later changes to the platform files, and a second uninstall.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tree.h"

namespace fs = std::filesystem;
using lines = std::vector<std::string>;

namespace {

// Interferes with one system call of the uninstaller per run, either killing the process there or
// making the call return an error. A scenario prepares the installed tree, records what an
// undisturbed uninstall makes of it, and traces that run's calls; crash_walk and error_walk turn
// the calls into fault points for walk to try in parallel. Each point works on its own copy of the
// scenario's start tree, so the shared scenario is only read. The regression test injects no
// fault: it compares positions in a trace.
const std::string uninstaller = "/opt/dorvale-uninstaller";
// A copy's path is this prefix followed by the file's absolute path, so cutting the prefix off
// gives the platform file back.
const std::string backup_prefix = "/mnt/data_persist/dev/backup";

// A starting tree (installed, or already uninstalled), and the tree an uninterrupted uninstall
// leaves.
struct scenario {
    const char* name;
    head_unit start{true};
    head_unit finished{false};
    tree before, after;
    // Indexes in here count from the start tree, so they point at the same calls only in runs that
    // begin from a copy of it.
    std::vector<traced_call> calls;

    // Throws because gtest's ASSERT macros cannot be used in a constructor; a failed preparation
    // thus ends the test before any point is tried.
    scenario(const char* label, bool later_changes, int earlier_uninstalls) : name(label) {
        if (run_installer(start).status != 0) throw std::runtime_error("the install failed");
        if (later_changes) {
            const fs::path prefs = start.jci() / "opera/opera_home/opera.ini";
            write_text(prefs, read_text(prefs) + "[Added]\nk=v\n");
            const fs::path bds = start.jci() / "bds/BdsConfiguration.xml";
            std::string text = read_text(bds);
            // If the closing tag is not found, insert gets npos and throws std::out_of_range, so
            // the scenario cannot silently go on without its change.
            text.insert(text.find("    </serviceConfiguration>"), "        <map id=\"7\" name=\"Maps\"/>\n");
            write_text(bds, text);
        }
        for (int i = 0; i < earlier_uninstalls; ++i)
            if (run_uninstaller(start).status != 0) throw std::runtime_error("an earlier uninstall failed");
        // Taken after the later changes and earlier uninstalls, so "old" means the state the
        // faulted run finds, not the state right after the install.
        before = snapshot(start);
        // The reference run needs its own copy: start must stay as it is, since every fault point
        // is copied from it.
        copy_tree(start, finished);
        if (run_uninstaller(finished).status != 0) throw std::runtime_error("the reference uninstall failed");
        after = snapshot(finished);
        calls = trace_run(start, uninstaller);
    }
};

// The added slash keeps out the backup root itself and siblings whose names merely begin alike.
bool is_copy(const std::string& path) { return path.rfind(backup_prefix + "/", 0) == 0; }

// What every interrupted or failed uninstall must leave: each platform file whole, installed or
// uninstalled; a copy gone only once its file is uninstalled; nothing else but temporary names.
lines check_whole(const scenario& s, const tree& now, bool temps_allowed) {
    lines problems;
    // The union of all three trees, so that a path that vanished and one that newly appeared are
    // both judged.
    std::set<std::string> paths;
    for (auto* t : {&s.before, &s.after, &now})
        for (auto& [path, e] : *t) paths.insert(path);
    for (const std::string& path : paths) {
        auto in = [&](const tree& t) { return t.count(path) ? &t.at(path) : nullptr; };
        const tree_entry *old_e = in(s.before), *new_e = in(s.after), *now_e = in(now);
        if (is_temp_name(path) && now_e && !old_e) {
            if (!temps_allowed) problems.push_back("temporary file left behind: " + path);
            continue;
        }
        // Absence counts as a state: a path missing from a tree matches it only if it is missing
        // now too. A script absent before and present after may be absent or complete, but a
        // half-written one matches neither.
        const bool as_old = old_e ? now_e && *now_e == *old_e : !now_e;
        const bool as_new = new_e ? now_e && *now_e == *new_e : !now_e;
        if (!as_old && !as_new) problems.push_back("neither old nor new: " + path);
        // Only regular files are held to this; a backup directory has no contents to put back.
        if (is_copy(path) && old_e && old_e->kind == 'f' && !now_e) {
            // For example, "/mnt/data_persist/dev/backup/jci/sm/sm.conf" becomes
            // "/jci/sm/sm.conf".
            const std::string file = path.substr(backup_prefix.size());
            auto f = now.find(file);
            if (f == now.end() || !s.after.count(file) || f->second != s.after.at(file))
                problems.push_back("a copy is gone before its file is back: " + path);
        }
    }
    return problems;
}

// A clean run after the fault ends where an uninterrupted one ends.
lines check_recovery(const scenario& s, const head_unit& unit) {
    // This changes the unit, so callers must take their snapshot of the fault's result first.
    lines problems;
    run_result again = run_uninstaller(unit);
    if (again.status != 0) problems.push_back("the next run exited " + std::to_string(again.status) + ": " + again.out);
    for (auto& d : differences(s.after, snapshot(unit))) problems.push_back("after the next run: " + d);
    return problems;
}

void crash_walk(const scenario& s, size_t at_least) {
    std::vector<std::pair<traced_call, std::string>> points;
    for (const traced_call& c : s.calls)
        if (c.changes_disk) points.push_back({c, "KILL"});
    // Keeps the walk from passing emptily when the trace yields too few calls.
    ASSERT_GE(points.size(), at_least);
    tally t = walk(points, [&](const traced_call& c, const std::string&) {
        head_unit unit(false);
        copy_tree(s.start, unit);
        // The index counts calls of one name from 1, as strace does: the third rename becomes
        // "inject=rename:signal=KILL:when=3".
        run_result crashed = run_under_strace(
            unit, {"-e", "trace=" + c.name, "-e", "inject=" + c.name + ":signal=KILL:when=" + std::to_string(c.index)}, {},
            uninstaller);
        lines problems;
        // A process killed by a signal is reported as 128 plus its number, here 137; any other
        // status means the fault did not strike as planned.
        if (crashed.status != 128 + SIGKILL) problems.push_back("not killed: exit " + std::to_string(crashed.status));
        // Temporary names are allowed here because a killed process cannot clean up; the recovery
        // run must then reach the reference tree.
        for (auto& p : check_whole(s, snapshot(unit), true)) problems.push_back("after the crash: " + p);
        for (auto& p : check_recovery(s, unit)) problems.push_back(p);
        return problems;
    });
    std::cout << s.name << ": crash points tried: " << t.tried << ", held: " << t.held << std::endl;
}

lines check_error(const scenario& s, const traced_call& c, const std::string& error) {
    head_unit unit(false);
    copy_tree(s.start, unit);
    run_result run = run_failing(unit, c, error, uninstaller);
    lines problems;
    const tree now = snapshot(unit);
    // Unlike a killed run, one that merely got an error back can still clean up, so no new
    // temporary name is accepted.
    for (auto& p : check_whole(s, now, false)) problems.push_back(p);
    // A rename lists its old and new path, so the last one is the destination.
    const std::string subject = target_of_temp(c.paths.empty() ? std::string() : c.paths.back());
    if (is_log_sink(subject)) {
        // A log line that could not be written changes nothing else.
        if (run.status != 0) problems.push_back("a failed log write gave exit " + std::to_string(run.status));
        for (auto& d : differences(s.after, now)) problems.push_back("a failed log write changed the run: " + d);
        return problems;
    }
    // Reading what is there and writing it back: a failure is reported by name, exit 1.
    if (run.status != 1) problems.push_back("exit " + std::to_string(run.status) + ", expected 1");
    bool named = false;
    for (const std::string& m : messages(run.out))
        named = named || (m.rfind("ERROR ", 0) == 0 && m.find(subject) != std::string::npos);
    if (!named) problems.push_back("no ERROR line names " + subject + "; log: " + run.out);
    for (auto& p : check_recovery(s, unit)) problems.push_back(p);
    return problems;
}

void error_walk(const scenario& s, size_t at_least) {
    std::vector<std::pair<traced_call, std::string>> points;
    for (const traced_call& c : s.calls) {
        const std::string subject = target_of_temp(c.paths.empty() ? std::string() : c.paths.back());
        // Relative paths were resolved against /cwd when the trace was read, hence the third
        // prefix.
        const bool own = subject.rfind("/jci/", 0) == 0 || subject.rfind("/mnt/", 0) == 0 || subject.rfind("/cwd/", 0) == 0;
        // The sanitizer runtime's pipe writes are no calls of the program's.
        if (!c.changes_disk && !(c.name == "openat" || c.name == "open")) continue;
        // Two points per call, so the minimum counts points, not calls: 10 such calls already give
        // 20. The prefix test also takes in renameat and renameat2.
        if (c.name == "write" || c.name == "fsync" || c.name == "fdatasync" || c.name.rfind("rename", 0) == 0) {
            points.push_back({c, "ENOSPC"});
            points.push_back({c, "EIO"});
        } else if ((c.name == "openat" || c.name == "open") && own) {
            // Read-only opens reach this too, as the check above lets any open through; opens
            // outside these trees are dropped.
            points.push_back({c, "EACCES"});
        } else if (c.name.rfind("unlink", 0) == 0 || c.name == "rmdir") {
            points.push_back({c, "EACCES"});
        }
    }
    ASSERT_GE(points.size(), at_least);
    tally t = walk(points, [&](const traced_call& c, const std::string& error) { return check_error(s, c, error); });
    std::cout << s.name << ": error points tried: " << t.tried << ", held: " << t.held << std::endl;
}

}  // namespace

// Regression: a file already back as its original (an interrupted uninstall put it there) had
// its copy removed at once, though that run may have left the file only in the page cache.
TEST(uninstall_mends, a_file_already_back_is_made_to_last_before_its_copy_goes) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    // This and the next copy imitate an interrupted uninstall: the files are back while their
    // copies still exist.
    write_text(unit.jci() / "sm/sm.conf", read_text(unit.backup() / "jci/sm/sm.conf"));
    fs::copy_file(unit.backup() / "jci/opera/opera_dir/userjs/fps.js", unit.jci() / "opera/opera_dir/userjs/fps.js");
    const std::vector<traced_call> calls = trace_run(unit, uninstaller);
    // position_of throws when a call is missing, so a sync that never happens fails the test as
    // surely as a late one.
    EXPECT_LT(position_of(calls, "fsync", "/jci/sm/sm.conf"),
              position_of(calls, "unlink", "/mnt/data_persist/dev/backup/jci/sm/sm.conf"));
    // The file's own fsync covers its contents; syncing the directory makes its entry last.
    EXPECT_LT(position_of(calls, "fsync", "/jci/sm"), position_of(calls, "unlink", "/mnt/data_persist/dev/backup/jci/sm/sm.conf"));
    EXPECT_LT(position_of(calls, "fsync", "/jci/opera/opera_dir/userjs/fps.js"),
              position_of(calls, "unlink", "/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs/fps.js"));
}

TEST(uninstall_crash_walk, first_uninstall) { crash_walk(scenario("first uninstall", false, 0), 20); }
TEST(uninstall_crash_walk, after_later_changes) { crash_walk(scenario("uninstall after later changes", true, 0), 20); }
// After an earlier uninstall little is left to change, so the minimum only demands that some point
// was found.
TEST(uninstall_crash_walk, second_uninstall) { crash_walk(scenario("second uninstall", false, 1), 1); }
TEST(uninstall_error_walk, first_uninstall) { error_walk(scenario("first uninstall", false, 0), 20); }
TEST(uninstall_error_walk, after_later_changes) { error_walk(scenario("uninstall after later changes", true, 0), 20); }
TEST(uninstall_error_walk, second_uninstall) { error_walk(scenario("second uninstall", false, 1), 1); }
