// The power-loss check (power_loss.h) over the installer's first and second runs and the
// uninstaller's runs on the sample head unit, and over small traces that show what the check
// catches.
//
// To check another run, add a TEST that builds a power_loss::power_loss_run (program, arguments,
// start tree, guards) and expects check_power_loss to find nothing; installer_run shows how.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/record.h"
#include "fs/sha256.h"
#include "power_loss.h"
#include "sample_unit.h"
#include "platform/layout.h"
#include "platform/platform_file.h"

namespace fs = std::filesystem;

namespace {

// fps.js made a link to the script beside its folder.
void the_script_a_link(const head_unit& unit) {
    const fs::path script = unit.jci() / "opera/opera_dir/userjs/fps.js";
    fs::rename(script, unit.jci() / "opera/opera_dir/fps-real.js");
    fs::create_symlink("../fps-real.js", script);
}

// The sample head unit after `earlier_runs` runs of the installer, beside look-alike temporary
// names of files the installer does not manage (which must survive, as they are).
const std::string look_alike_temp = "/jci/bds/.notes.xml.dorvale-tmp";

struct start_unit {
    head_unit unit;
    tree originals;  // the platform files before the first run: what every copy must hold

    explicit start_unit(int earlier_runs, bool script_a_link = false) {
        write_text(unit.dir.path / look_alike_temp.substr(1), "someone else's\n");
        if (script_a_link) the_script_a_link(unit);
        originals = snapshot(unit);
        for (int i = 0; i < earlier_runs; ++i)
            if (run_installer(unit).status != 0) throw std::runtime_error("an earlier run failed");
    }
};

const std::string backup_root = "/mnt/data_persist/dev/backup";
const std::string record = record_path(backup_root);

// Why the record in `t` does not name the copy `copy` of `file` as it is (its size, mode and
// SHA-256, or a link's text: the model keeps no owners); none when it does.
std::optional<std::string> unrecorded(const tree& t, const std::string& file, const tree_entry& copy) {
    auto r = t.find(record);
    if (r == t.end()) return "there is no record of the copies";
    copy_record read;
    if (const std::optional<std::string> why = parse_record(r->second.bytes, read)) return "the record is malformed: " + *why;
    const record_line* line = read.find(file);
    if (!line) return "the record does not name the copy of " + file;
    if (line->link || copy.kind == 'l') {
        if (!line->link || copy.kind != 'l' || line->text != copy.bytes) return "the record's line for " + file + " is not its copy";
        return std::nullopt;
    }
    if (line->size != copy.bytes.size() || line->mode != copy.mode || line->sha256 != file_ops::sha256_hex(copy.bytes))
        return "the record's line for " + file + " is not its copy";
    return std::nullopt;
}

// The record is judged apart from "as before or as after": it is rewritten once per row.
void with_the_record(power_loss::power_loss_run& run) { run.judged_apart.insert(record); }

// The installer's run: before a platform file is replaced or removed, its copy lasts, and so
// does the record's line for it; in every state, a platform file that has changed has its copy
// named in the record as it is.
power_loss::power_loss_run installer_run(const std::string& name, const start_unit& s) {
    power_loss::power_loss_run run;
    run.name = name;
    run.program = DORVALE_INSTALLER;
    run.start = &s.unit;
    run.not_its_own = {look_alike_temp};
    for (const head_unit_file& row : head_unit_files) {
        const char* file = path_of(row);
        run.guards.push_back({file, backup_copy(backup_root, file).string(), s.originals.at(file)});
    }
    with_the_record(run);
    run.lasts_too = [](const power_loss::lasts_before& g, const tree& durable) -> std::optional<std::string> {
        if (std::optional<std::string> why = unrecorded(durable, g.changed, g.as)) return *why + " that lasts";
        return std::nullopt;
    };
    run.agrees = [](const tree& before, const tree& now) {
        std::vector<std::string> problems;
        for (const head_unit_file& row : head_unit_files) {
            const std::string file = path_of(row), copy = backup_copy(backup_root, file).string();
            auto was = before.find(file), is = now.find(file), kept = now.find(copy);
            const bool changed = (was == before.end()) != (is == now.end()) ||
                                 (was != before.end() && is != now.end() && was->second != is->second);
            if (!changed || kept == now.end()) continue;  // a copy missing is the guards' finding
            if (std::optional<std::string> why = unrecorded(now, file, kept->second))
                problems.push_back(file + " changed, and " + *why);
        }
        return problems;
    };
    return run;
}

// Checks `run`, which replaces or removes guarded files `guarded_changes` times.
void expect_holds(const power_loss::power_loss_run& run, size_t guarded_changes) {
    const power_loss::tally t = power_loss::check_power_loss(run);
    std::string all;
    for (const std::string& p : t.problems) all += "\n" + p;
    EXPECT_TRUE(t.problems.empty()) << t.failed_states << " of " << t.states << " states failed:" << all;
    EXPECT_EQ(t.guarded_changes, guarded_changes) << "the replay did not see the run's changes";
    std::cout << run.name << ": power-loss crash points: " << t.crash_points << ", states checked: " << t.states
              << ", failed: " << t.failed_states << " (at most " << t.most_pending << " changes pending at once); "
              << "files replaced or removed before their copy lasted: " << t.broken_guards << " of "
              << t.guarded_changes << "; work not lasting at the end: " << t.lost_at_end << std::endl;
}

// The uninstaller's run over `start`: before a copy is removed from the backup tree, the file
// put back from it lasts, as an uninterrupted run leaves it.
power_loss::power_loss_run uninstaller_run(const std::string& name, const head_unit& start) {
    head_unit finished(false);
    copy_tree(start, finished);
    if (run_uninstaller(finished).status != 0) throw std::runtime_error("the reference uninstall failed");
    const tree after = snapshot(finished);
    power_loss::power_loss_run run;
    run.name = name;
    run.program = DORVALE_UNINSTALLER;
    run.start = &start;
    run.not_its_own = {look_alike_temp};  // where the start is a start_unit
    for (const head_unit_file& row : head_unit_files)
        if (const char* file = path_of(row); after.count(file))
            run.guards.push_back({backup_copy(backup_root, file).string(), file, after.at(file)});
    // In every state the record, while it is there, names each copy in the tree as it is; gone,
    // it leaves no copy behind (they would be trusted without it).
    with_the_record(run);
    run.agrees = [](const tree& before, const tree& now) {
        std::vector<std::string> problems;
        for (const head_unit_file& row : head_unit_files) {
            const std::string copy = backup_copy(backup_root, path_of(row)).string();
            auto kept = now.find(copy);
            if (kept == now.end()) continue;
            if (!now.count(record) && !before.count(record)) continue;  // a tree that never had one
            if (!now.count(record)) problems.push_back("the record is gone while " + copy + " is there");
            else if (std::optional<std::string> why = unrecorded(now, path_of(row), kept->second)) problems.push_back(*why);
        }
        return problems;
    };
    return run;
}

// Each kill of `earlier` on `start` that leaves a directory entry unsynced (power_loss.h), followed
// by the run `checked(kill)` makes on what it left: every state a power loss may leave then holds,
// the pending changes of the killed run among them. What a run relies on without writing it (a
// copy kept, a file already as it should be, a directory there already) must be made to last by
// that run. Checked on all cores: each kill is a run of its own.
void expect_holds_after_each_kill(const std::string& name, const head_unit& start, const fs::path& earlier,
                                  const std::function<power_loss::power_loss_run(const power_loss::killed_run&)>& checked) {
    const std::vector<power_loss::killed_run> kills = power_loss::kills_after_entry_changes(start, earlier);
    ASSERT_FALSE(kills.empty());
    std::vector<power_loss::tally> tallies(kills.size());
    std::vector<std::string> errors(kills.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(2u, std::thread::hardware_concurrency()); ++t)
        threads.emplace_back([&] {
            for (size_t i = next++; i < kills.size(); i = next++) {
                try {
                    tallies[i] = power_loss::check_power_loss(checked(kills[i]));
                } catch (const std::exception& e) {
                    errors[i] = e.what();
                }
            }
        });
    for (std::thread& t : threads) t.join();
    size_t states = 0, failed = 0, broken = 0, lost = 0;
    for (size_t i = 0; i < kills.size(); ++i) {
        const std::string at = "killed at its " + std::to_string(kills[i].when) + "th " + kills[i].call + " (after " +
                               std::to_string(kills[i].calls_done) + " calls)";
        EXPECT_EQ(errors[i], "") << at;
        std::string all;
        for (const std::string& p : tallies[i].problems) all += "\n" + p;
        EXPECT_TRUE(tallies[i].problems.empty()) << name << ", the earlier run " << at << ": " << tallies[i].failed_states
                                                 << " of " << tallies[i].states << " states failed:" << all;
        states += tallies[i].states;
        failed += tallies[i].failed_states;
        broken += tallies[i].broken_guards;
        lost += tallies[i].lost_at_end;
    }
    std::cout << name << ": earlier runs killed: " << kills.size() << ", states checked: " << states
              << ", failed: " << failed << "; files replaced or removed before what must outlast them lasted: " << broken
              << "; work not lasting at the end: " << lost << std::endl;
}

}  // namespace

// An install killed where a directory entry it changed is unsynced, then the install after it.
TEST(power_loss, installer_after_one_killed) {
    const start_unit s(0);
    expect_holds_after_each_kill("install after one killed", s.unit, DORVALE_INSTALLER, [&](const power_loss::killed_run& k) {
        power_loss::power_loss_run run = installer_run("install after one killed", s);
        run.killed_before = k;
        return run;
    });
}

// An uninstall killed so, then the uninstall after it.
TEST(power_loss, uninstaller_after_one_killed) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    const power_loss::power_loss_run reference = uninstaller_run("uninstall after one killed", unit);
    expect_holds_after_each_kill("uninstall after one killed", unit, DORVALE_UNINSTALLER, [&](const power_loss::killed_run& k) {
        power_loss::power_loss_run run = reference;
        run.killed_before = k;
        return run;
    });
}

TEST(power_loss, uninstaller_first_run) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    expect_holds(uninstaller_run("first uninstall", unit), 4);  // four copies removed
}

TEST(power_loss, uninstaller_after_later_changes) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    write_text(unit.jci() / "opera/opera_home/opera.ini", read_text(unit.jci() / "opera/opera_home/opera.ini") + "\n[Added]\nk=v\n");
    expect_holds(uninstaller_run("uninstall after later changes", unit), 4);
}

// A script the firmware brought back stays as it is; its copy goes, and the record with it.
TEST(power_loss, uninstaller_after_the_script_came_back) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    write_text(unit.jci() / "opera/opera_dir/userjs/fps.js", "// fps overlay, version 2\n");
    expect_holds(uninstaller_run("uninstall after the script came back", unit), 4);  // four copies removed
}

TEST(power_loss, uninstaller_second_run) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    ASSERT_EQ(run_uninstaller(unit).status, 0);
    expect_holds(uninstaller_run("second uninstall", unit), 0);
}

// A script there again is the head unit's own: its copy goes with the others, and the tree.
TEST(power_loss, uninstaller_with_the_script_there_again) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    write_text(unit.jci() / "opera/opera_dir/userjs/fps.js", "// the firmware's own, newer\n");
    expect_holds(uninstaller_run("uninstall with the script there again", unit), 4);
}

// A file not ours keeps its backup directories, and the backup root with them: the record's
// removal lasts by its own sync, no directory's removal above it making it last.
TEST(power_loss, uninstaller_with_another_file_in_the_backup_tree) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    write_text(unit.backup() / "jci/bds/notes.txt", "someone else's\n");
    expect_holds(uninstaller_run("uninstall with another file in the backup tree", unit), 4);
}

TEST(power_loss, installer_first_run) {
    start_unit s(0);
    expect_holds(installer_run("first run", s), 4);  // three files replaced, the script removed
}

// A script that is a link: its copy, a link, lasts with its line before the link goes; the
// uninstall puts the link back before its copy goes.
TEST(power_loss, installer_and_uninstaller_over_a_script_that_is_a_link) {
    start_unit s(0, true);
    expect_holds(installer_run("first run over a linked script", s), 4);
    ASSERT_EQ(run_installer(s.unit).status, 0);
    ASSERT_TRUE(fs::is_symlink(s.unit.backup() / "jci/opera/opera_dir/userjs/fps.js"));
    expect_holds(uninstaller_run("uninstall of a linked script", s.unit), 4);
}

TEST(power_loss, installer_second_run) {
    start_unit s(1);
    expect_holds(installer_run("second run", s), 1);  // the preference file written again
}

// After a firmware update the copies of the files it replaced are stale: the files as the
// firmware left them replace them, and last before those files change.
TEST(power_loss, installer_after_a_firmware_update) {
    start_unit s(1);
    const tree installed = snapshot(s.unit);
    for (const std::string& file : firmware_update(s.unit.jci())) s.originals[file] = snapshot(s.unit).at(file);
    ASSERT_NE(snapshot(s.unit), installed);
    expect_holds(installer_run("run after a firmware update", s), 3);  // two files replaced, the script removed
}

// A run killed before it renamed each of its temporary files left them all: the next run of
// either program removes them, and their removal lasts once it has ended.
TEST(power_loss, installer_after_a_run_killed_at_every_place) {
    start_unit s(1);
    leave_temps(s.unit.dir.path);
    expect_holds(installer_run("run after one killed at every place", s), 1);  // the preference file
}

TEST(power_loss, uninstaller_after_a_run_killed_at_every_place) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    leave_temps(unit.dir.path);
    expect_holds(uninstaller_run("uninstall after a run killed at every place", unit), 4);
}

// Small traces, in strace's form, each a file replaced after its copy is made: the check must
// find each missing sync, and nothing when none is missing.
TEST(power_loss, the_check_finds_each_missing_sync) {
    const std::vector<std::string> copy = {
        R"(openat(AT_FDCWD</cwd>, "/mnt/b/.f.dorvale-tmp", O_WRONLY|O_CREAT|O_EXCL, 0600) = 3</mnt/b/.f.dorvale-tmp>)",
        R"(write(3</mnt/b/.f.dorvale-tmp>, "old", 3) = 3)",
        R"(fsync(3</mnt/b/.f.dorvale-tmp>) = 0)",
        R"(close(3</mnt/b/.f.dorvale-tmp>) = 0)",
        R"(rename("/mnt/b/.f.dorvale-tmp", "/mnt/b/f") = 0)",
        R"(openat(AT_FDCWD</cwd>, "/mnt/b", O_RDONLY|O_DIRECTORY) = 3</mnt/b>)",
        R"(fsync(3</mnt/b>) = 0)",
        R"(close(3</mnt/b>) = 0)",
    };
    const std::vector<std::string> replace = {
        R"(openat(AT_FDCWD</cwd>, "/jci/a/.f.dorvale-tmp", O_WRONLY|O_CREAT|O_EXCL, 0600) = 3</jci/a/.f.dorvale-tmp>)",
        R"(fchmod(3</jci/a/.f.dorvale-tmp>, 0644) = 0)",
        R"(write(3</jci/a/.f.dorvale-tmp>, "n\x65w", 3) = 3)",
        R"(fsync(3</jci/a/.f.dorvale-tmp>) = 0)",
        R"(close(3</jci/a/.f.dorvale-tmp>) = 0)",
        R"(rename("/jci/a/.f.dorvale-tmp", "/jci/a/f") = 0)",
        R"(openat(AT_FDCWD</cwd>, "/jci/a", O_RDONLY|O_DIRECTORY) = 3</jci/a>)",
        R"(fsync(3</jci/a>) = 0)",
    };
    struct trace_case {
        const char* name;
        const std::vector<std::string>* part;
        std::string left_out;  // a line of `part` taken out, or none
        std::string finding;   // what the check must report; empty: nothing
    };
    const trace_case cases[] = {
        {"every sync made", &copy, "", ""},
        {"the file's fsync before its rename", &replace, R"(fsync(3</jci/a/.f.dorvale-tmp>) = 0)",
         "neither old nor new: /jci/a/f"},
        {"the directory's fsync after a rename", &replace, R"(fsync(3</jci/a>) = 0)",
         "when the run has ended, its work does not last: changed /jci/a/f"},
        {"the copy's directory sync before the replace", &copy, R"(fsync(3</mnt/b>) = 0)",
         "/jci/a/f changed while /mnt/b/f does not last yet"},
        {"the replace's rename", &replace, R"(rename("/jci/a/.f.dorvale-tmp", "/jci/a/f") = 0)",
         "the run left a temporary file: /jci/a/.f.dorvale-tmp"},
    };
    tree start;
    start["/jci/a"] = {'d', 0755, ""};
    start["/jci/a/f"] = {'f', 0644, "old"};
    start["/mnt/b"] = {'d', 0755, ""};
    power_loss::power_loss_run run;
    run.guards.push_back({"/jci/a/f", "/mnt/b/f", {'f', 0600, "old"}});
    for (const trace_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::string text;
        for (const auto* part : {&copy, &replace})
            for (const std::string& line : *part)
                if (part != row.part || line != row.left_out) text += line + "\n";
        const std::vector<power_loss::call> calls = power_loss::parse(text);
        const tree after = power_loss::tree_of(power_loss::replay_trace(start, calls, 022).now);
        const power_loss::tally t = power_loss::check_replay(run, start, after, calls, 022);
        std::string all;
        for (const std::string& p : t.problems) all += "\n" + p;
        if (row.finding.empty()) {
            EXPECT_TRUE(t.problems.empty()) << all;
        } else {
            EXPECT_NE(all.find(row.finding), std::string::npos) << all;
        }
        EXPECT_GT(t.states, 10u);
    }
}
