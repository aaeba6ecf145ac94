// The installer killed at, or failed by, each call that changes the disk, one call per run, for
// a first run and for a second run over the sample head unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "tree.h"
#include "sample_unit.h"

namespace fs = std::filesystem;

namespace {

const std::string backup_prefix = "/mnt/data_persist/dev/backup";

// A starting tree, the tree an uninterrupted run leaves, and the platform files as they were
// before the very first run (what every backup copy must hold).
struct scenario {
    const char* name;
    head_unit start{true};
    head_unit finished{false};
    tree before, after, originals;
    std::vector<traced_call> calls;

    explicit scenario(const char* label, int earlier_runs) : name(label) {
        // Names like the installer's own, but for files it does not manage: never removed.
        write_text(start.jci() / "bds/.notes.xml.dorvale-tmp", "someone else's\n");
        write_text(start.jci() / "opera/opera_home/.opera.ini.dorvale-tmp.keep", "kept\n");
        originals = snapshot(start);
        for (int i = 0; i < earlier_runs; ++i)
            if (run_installer(start).status != 0) throw std::runtime_error("an earlier run failed");
        before = snapshot(start);
        copy_tree(start, finished);
        if (run_installer(finished).status != 0) throw std::runtime_error("the reference run failed");
        after = snapshot(finished);
        calls = trace_run(start);
    }
};

bool is_platform_file(const std::string& path) { return path.rfind("/jci/", 0) == 0; }
// The backup tree: the root (whose sync keeps a copy's entry) and everything in it.
bool is_backup(const std::string& path) { return path == backup_prefix || path.rfind(backup_prefix + "/", 0) == 0; }

// What every interrupted or failed run must leave: each platform file whole, old or new; each
// backup copy the original; anything else new is the installer's own temporary name.
lines check_whole(const scenario& s, const tree& now, bool temps_allowed) {
    lines problems;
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
        if (is_backup(path) && now_e && now_e->kind == 'f') {
            const std::string original = path.substr(backup_prefix.size());
            auto o = s.originals.find(original);
            if (o == s.originals.end() || o->second.bytes != now_e->bytes)
                problems.push_back("backup copy is not the original: " + path);
            continue;
        }
        const bool as_old = old_e ? now_e && *now_e == *old_e : !now_e;
        const bool as_new = new_e ? now_e && *now_e == *new_e : !now_e;
        if (!as_old && !as_new) {
            // A directory on the way to the backup copies may be there early.
            if (now_e && now_e->kind == 'd' && !old_e && new_e) continue;
            problems.push_back("neither old nor new: " + path);
            continue;
        }
        if (is_platform_file(path) && now_e && now_e->kind == 'f' &&
            (path.size() > 4 && (path.compare(path.size() - 4, 4, ".xml") == 0 ||
                                 path.compare(path.size() - 5, 5, ".conf") == 0)) &&
            !parses_as_xml(now_e->bytes))
            problems.push_back("does not parse: " + path);
    }
    return problems;
}

// A clean run after the fault finishes the work: status 0, no ERROR, the uninterrupted result.
lines check_recovery(const scenario& s, const head_unit& unit) {
    lines problems;
    run_result again = run_installer(unit);
    if (again.status != 0) problems.push_back("the next run exited " + std::to_string(again.status));
    for (const std::string& m : messages(again.out))
        if (m.rfind("ERROR", 0) == 0) problems.push_back("the next run logged " + m);
    for (const std::string& d : differences(s.after, snapshot(unit))) problems.push_back("after the next run: " + d);
    return problems;
}

void crash_walk(const scenario& s) {
    std::vector<std::pair<traced_call, std::string>> points;
    for (const traced_call& c : s.calls)
        if (c.changes_disk) points.push_back({c, "KILL"});
    ASSERT_GT(points.size(), 10u);
    tally t = walk(points, [&](const traced_call& c, const std::string&) {
        head_unit unit(false);
        copy_tree(s.start, unit);
        run_result crashed = run_under_strace(
            unit, {"-e", "trace=" + c.name, "-e", "inject=" + c.name + ":signal=KILL:when=" + std::to_string(c.index)});
        lines problems;
        if (crashed.status != 128 + SIGKILL) problems.push_back("not killed: exit " + std::to_string(crashed.status));
        for (auto& p : check_whole(s, snapshot(unit), true)) problems.push_back("after the crash: " + p);
        for (auto& p : check_recovery(s, unit)) problems.push_back(p);
        return problems;
    });
    std::cout << s.name << ": crash points tried: " << t.tried << ", held: " << t.held << std::endl;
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

lines check_error(const scenario& s, const traced_call& failed, const std::string& error) {
    head_unit unit(false);
    copy_tree(s.start, unit);
    run_result run = run_failing(unit, failed, error);
    lines problems;
    const tree now = snapshot(unit);
    for (auto& p : check_whole(s, now, false)) problems.push_back(p);
    const lines log = messages(run.out);
    // The ERROR line names what failed; the exit status and the lines follow from the operation.
    const std::string named_path = subject_of(failed);
    const traced_call& c = operation_of(s.calls, failed);
    const std::string subject = subject_of(c);
    auto status_is = [&](int expected) {
        if (run.status != expected)
            problems.push_back("exit " + std::to_string(run.status) + ", expected " + std::to_string(expected));
    };
    if (is_log_sink(subject)) {
        // A log line that could not be written changes nothing else.
        status_is(0);
        for (auto& d : differences(s.after, now)) problems.push_back("a failed log write changed the run: " + d);
        return problems;
    }
    lines errors;
    for (const std::string& m : log)
        if (m.rfind("ERROR ", 0) == 0) errors.push_back(m);
    bool named = false;
    for (const std::string& m : errors) named = named || m.find(named_path) != std::string::npos;
    if (!named) problems.push_back("no ERROR line names " + named_path + "; log: " + run.out);
    const bool stopped = !log.empty() && log.back().rfind("ERROR Stopped: ", 0) == 0;

    if (c.name == "mkdir" || c.name == "mkdirat") {
        // The entry spells the backup root with its final slash; a step's levels do not.
        if (subject == backup_prefix + "/") {
            status_is(255);
        } else {
            status_is(0);
            bool failed_line = false;
            for (const std::string& m : errors) failed_line = failed_line || m.rfind("ERROR Failed ", 0) == 0;
            if (!failed_line) problems.push_back("no \"Failed <step>\" line");
        }
    } else if (is_backup(subject) || c.name == "unlink" || c.name == "unlinkat") {
        // A backup copy or a removal that fails ends the run.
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
        if (stopped) status_is(1);
        else status_is(0);
    }
    if (run.status != 0 && run.status != 1 && run.status != 255)
        problems.push_back("exit " + std::to_string(run.status) + " is no promised status");
    for (auto& p : check_recovery(s, unit)) problems.push_back(p);
    return problems;
}

void error_walk(const scenario& s) {
    std::vector<std::pair<traced_call, std::string>> points;
    for (const traced_call& c : s.calls) {
        const std::string subject = subject_of(c);
        const bool own = subject.rfind("/jci/", 0) == 0 || subject.rfind("/mnt/", 0) == 0 ||
                         subject.rfind("/cwd/", 0) == 0;
        if (!c.changes_disk && !(c.name == "openat" || c.name == "open")) continue;
        if (c.name == "write" || c.name == "fsync" || c.name == "fdatasync" || c.name.rfind("rename", 0) == 0) {
            points.push_back({c, "ENOSPC"});
            points.push_back({c, "EIO"});
        } else if ((c.name == "openat" || c.name == "open") && own) {
            points.push_back({c, "EACCES"});
        } else if (c.name.rfind("mkdir", 0) == 0 || c.name.rfind("unlink", 0) == 0) {
            points.push_back({c, "EACCES"});
        }
    }
    ASSERT_GT(points.size(), 10u);
    tally t = walk(points, [&](const traced_call& c, const std::string& error) { return check_error(s, c, error); });
    std::cout << s.name << ": error points tried: " << t.tried << ", held: " << t.held << std::endl;
}

}  // namespace

// Regression: a directory sync failing after the rename was logged as a plain failed save,
// while the new file was already in place.
TEST(fault_mends, a_failed_directory_sync_says_the_new_file_is_in_place) {
    head_unit unit;
    const traced_call sync = find_call(trace_run(unit), "fsync", "/jci/bds");
    run_result run = run_failing(unit, sync, "EIO");
    EXPECT_EQ(run.status, 0);
    const lines log = messages(run.out);
    ASSERT_GE(log.size(), 2u);
    EXPECT_EQ(log[1], "ERROR Couldn't save /jci/bds/BdsConfiguration.xml: fsync directory /jci/bds: Input/output error "
                      "(the new file is in place but may not last a power loss)");
    EXPECT_NE(read_text(unit.jci() / "bds/BdsConfiguration.xml").find("AndroidAuto"), std::string::npos);
    EXPECT_NE(read_text(unit.jci() / "sm/sm.conf").find("name=\"dorvale\""), std::string::npos) << "the run went on";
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
// model, keeping the two preferences and dropping every other line.
TEST(fault_mends, an_unreadable_preference_file_is_reported_and_left_whole) {
    head_unit unit;
    const std::string prefs = read_text(unit.jci() / "opera/opera_home/opera.ini");
    // The first open is the backup copy's, the second the load's.
    const traced_call open = find_call(trace_run(unit), "openat", "/jci/opera/opera_home/opera.ini", 2);
    run_result run = run_failing(unit, open, "EACCES");
    EXPECT_EQ(run.status, 0);
    const lines log = messages(run.out);
    EXPECT_NE(std::find(log.begin(), log.end(), "ERROR Couldn't save /jci/opera/opera_home/opera.ini: cannot read the existing file: "
                                                "Permission denied"),
              log.end())
        << run.out;
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), prefs);
    EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_home/opera.ini"), prefs);
    EXPECT_FALSE(fs::exists(unit.jci() / "opera/opera_dir/userjs/fps.js")) << "the user script is still handled";
}

// Regression: a copy kept from an earlier run was trusted as it stood. Killed before its sync,
// that run may have left the copy (or a directory above it) in the page cache only, and a power
// loss after this run's rename of the platform file would lose the original.
TEST(fault_mends, a_kept_copy_is_made_to_last_before_its_platform_file_changes) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    const std::vector<traced_call> calls = trace_run(unit);
    const size_t rename = position_of(calls, "rename", "/jci/opera/opera_home/opera.ini");
    for (const char* synced : {"/mnt/data_persist/dev/backup/jci/opera/opera_home/opera.ini",
                               "/mnt/data_persist/dev/backup/jci/opera/opera_home", "/mnt/data_persist/dev/backup/jci/opera",
                               "/mnt/data_persist/dev/backup/jci", "/mnt/data_persist/dev/backup"})
        EXPECT_LT(position_of(calls, "fsync", synced), rename) << synced;
}

TEST(crash_walk, first_run) { crash_walk(scenario("first run", 0)); }
TEST(crash_walk, second_run) { crash_walk(scenario("second run", 1)); }
TEST(error_walk, first_run) { error_walk(scenario("first run", 0)); }
TEST(error_walk, second_run) { error_walk(scenario("second run", 1)); }

// Found by the power cuts on FAT, which keeps a file's size and first cluster in its directory
// entry: a renamed file is fsync'ed under its new name, or a power cut after the run may leave
// the name pointing at freed clusters; and a file this run leaves as it is, already configured
// (or a script already removed), is made to last, since a run killed before its syncs may have
// renamed (or removed) it and never synced it.
TEST(fault_mends, what_a_run_leaves_in_place_is_made_to_last) {
    head_unit unit;
    const std::vector<traced_call> first = trace_run(unit);
    for (const char* file : {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                             "/mnt/data_persist/dev/backup/jci/sm/sm.conf"}) {
        const size_t rename = position_of(first, "rename", file);
        bool synced_after = false;
        for (size_t i = rename + 1; i < first.size(); ++i)
            synced_after = synced_after || (first[i].name == "fsync" && !first[i].paths.empty() && first[i].paths.back() == file);
        EXPECT_TRUE(synced_after) << file;
    }
    ASSERT_EQ(run_installer(unit).status, 0);
    const std::vector<traced_call> second = trace_run(unit);
    for (const char* synced : {"/jci/bds/BdsConfiguration.xml", "/jci/bds", "/jci/sm/sm.conf", "/jci/sm",
                               "/jci/opera/opera_dir/userjs"})
        EXPECT_NO_THROW(position_of(second, "fsync", synced)) << synced;
}
