// Both programs killed at, or failed by, each call that changes the disk or reads a file of the
// head unit, one call per run, over the table of scenarios (scenarios.h): the installer's first
// and second run on the sample, one after a firmware update and one after a run cut short; the
// uninstaller's first uninstall, one after later changes to the platform files, and a second
// uninstall. And a run killed, then other runs after it (the crossing walks). The regressions
// these walks found are tests of their own, in mends_test.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <iostream>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "sample_unit.h"
#include "scenarios.h"
#include "walk.h"

namespace fs = std::filesystem;
using namespace walk_scenarios;

namespace {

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
