// Another process changes a platform file while a run has read it and is writing its new
// version. The window between the read and the rename is held open with strace's delay
// injection at every fsync of the file's temporary file, while a process in the same sandbox
// (uid 1000 for the browser's preferences, which that user owns) waits for the temporary file
// and appends a line to the file each time the run makes one anew.
//
// A run checks just before its rename that the file is still the one it read. Changed once,
// the file is read again and done once more: what that process wrote stays, in the file and, for
// the installer, in its copy, as if it had been written before the run began, with one INFO
// line. Changed again during that second try, the file stays as the process left it, with the
// step's ERROR; the installer's later steps go on (exit 0), the uninstaller keeps the file's copy
// (exit 1).
//
// To add a case, add a row: the program, the file, its owner, the lines appended.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "sample_unit.h"
#include "tree.h"

namespace fs = std::filesystem;

namespace {

const std::string installer = "/opt/dorvale-installer";
const std::string uninstaller = "/opt/dorvale-uninstaller";
const std::string backup_prefix = "/mnt/data_persist/dev/backup";

struct race_row {
    const char* name;
    std::string program;
    std::string file;          // the platform file the other process appends to
    unsigned owner;            // its owner, and the other process's uid
    lines appended;            // one line: a change during the run; two: once more during its second try
    std::string before;        // the line of the reference log that the run's second try comes before
    bool before_says_saved;    // that line says the file was saved: a second change gives the ERROR instead
};

const std::string sm = "/jci/sm/sm.conf", prefs = "/jci/opera/opera_home/opera.ini";
const lines comments = {"<!-- added by the firmware -->", "<!-- added again -->"};
const lines keys = {"Window Width=1024", "Window Height=480"};

const race_row rows[] = {
    {"installer, sm.conf changed once", installer, sm, 0, {comments[0]}, "INFO " + sm + " configured", true},
    {"installer, opera.ini changed once", installer, prefs, 1000, {keys[0]}, "INFO " + script_backup_dir + " Created", false},
    {"installer, sm.conf changed twice", installer, sm, 0, comments, "INFO " + sm + " configured", true},
    {"installer, opera.ini changed twice", installer, prefs, 1000, keys, "INFO " + script_backup_dir + " Created", false},
    {"uninstaller, sm.conf changed once", uninstaller, sm, 0, {comments[0]}, "INFO " + sm + " unconfigured", true},
    {"uninstaller, opera.ini changed once", uninstaller, prefs, 1000, {keys[0]}, "INFO " + prefs + " unconfigured", true},
    {"uninstaller, sm.conf changed twice", uninstaller, sm, 0, comments, "INFO " + sm + " unconfigured", true},
    {"uninstaller, opera.ini changed twice", uninstaller, prefs, 1000, keys, "INFO " + prefs + " unconfigured", true},
};

fs::path host_path(const head_unit& unit, const std::string& path) { return unit.dir.path / path.substr(1); }

run_result run(const head_unit& unit, const std::string& program) {
    return program == installer ? run_installer(unit) : run_uninstaller(unit);
}

void append(const head_unit& unit, const std::string& path, const std::string& line) {
    const fs::path file = host_path(unit, path);
    write_text(file, read_text(file) + line + "\n");
}

unsigned owner_of(const fs::path& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("cannot stat " + path.string());
    return st.st_uid;
}

// Runs `row.program` on `unit` under strace, every fsync of the file's temporary file delayed
// by a second, while the other process, as uid `row.owner`, appends each line of
// `row.appended` once the temporary file is there, then waits for it to go before the next. The
// temporary file's removal (a run that found its file changed) is held for half a second too,
// so that the other process sees it gone before the run makes it anew.
run_result raced_run(const head_unit& unit, const race_row& row) {
    const fs::path file(row.file);
    const std::string temp = (file.parent_path() / ("." + file.filename().string() + ".dorvale-tmp")).string();
    const std::string other = "for line in \"$@\"; do\n"
                              "  while [ ! -e \"$T\" ]; do sleep 0.01; done\n"
                              "  printf '%s\\n' \"$line\" >> \"$F\"\n"
                              "  while [ -e \"$T\" ]; do sleep 0.01; done\n"
                              "done\n";
    std::string script = "setpriv --reuid " + std::to_string(row.owner) + " --regid " + std::to_string(row.owner) +
                         " --clear-groups /bin/sh -c \"$OTHER\" sh";
    for (const std::string& line : row.appended) script += " '" + line + "'";
    script += " & other=$!\n"
              "/usr/bin/strace -f -qq -E ASAN_OPTIONS=detect_leaks=0 -o /dev/null -P \"$T\" -P \"$D\" -e trace=fsync,unlink,unlinkat "
              "-e inject=fsync:delay_enter=1000000 -e inject=unlink,unlinkat:delay_exit=500000 " + row.program + "\n"
              "status=$?\nkill $other 2>/dev/null\nwait\nexit $status\n";
    std::vector<std::string> command = sandbox_args(unit);
    // The removal names the temporary file within its directory's descriptor: -P matches that
    // directory (whose own syncs, after the rename, are held too).
    command.insert(command.end(), {"--setenv", "T", temp, "--setenv", "D", file.parent_path().string(), "--setenv", "F",
                                   row.file, "--setenv", "OTHER", other,
                                   "/bin/sh", "-c", script});
    return run_command(command, unit.dir.path);
}

// The reference log with the second try's lines where the run logs them: the INFO line, and
// after a second change the step's ERROR in place of the line that says the file was saved.
lines expected_log(const lines& reference, const race_row& row) {
    lines out = reference;
    auto at = std::find(out.begin(), out.end(), row.before);
    if (at == out.end()) return {"the reference log has no line " + row.before};
    lines redo = {"INFO " + row.file + " changed while this run read it: read again"};
    if (row.appended.size() > 1)
        redo.push_back(row.program == installer ? "ERROR Couldn't save " + row.file + ": another process changed it meanwhile"
                                                : "ERROR Couldn't restore " + row.file + ": another process changed it meanwhile");
    if (row.appended.size() > 1 && row.before_says_saved) at = out.erase(at);
    out.insert(at, redo.begin(), redo.end());
    return out;
}

void check_row(const race_row& row) {
    SCOPED_TRACE(row.name);
    head_unit start;
    ::chown(host_path(start, row.file).c_str(), row.owner, row.owner);
    if (row.program == uninstaller) {
        ASSERT_EQ(run_installer(start).status, 0);
    }
    const std::string found = read_text(host_path(start, row.file));
    const fs::path copy = start.dir.path / (backup_prefix.substr(1) + row.file);
    const bool had_copy = fs::exists(copy);
    const std::string copy_before = had_copy ? read_text(copy) : std::string();

    // The reference: the same run on the file as the other process left it after its first change.
    head_unit reference(false);
    copy_tree(start, reference);
    ::chown(host_path(reference, row.file).c_str(), row.owner, row.owner);
    append(reference, row.file, row.appended[0]);
    const run_result expected = run(reference, row.program);
    ASSERT_EQ(expected.status, 0) << expected.out << expected.err;
    const tree after = snapshot(reference);

    head_unit unit(false);
    copy_tree(start, unit);
    ::chown(host_path(unit, row.file).c_str(), row.owner, row.owner);
    const run_result raced = raced_run(unit, row);
    EXPECT_EQ(messages(raced.out), expected_log(messages(expected.out), row)) << raced.err;
    const tree now = snapshot(unit);
    const fs::path file = host_path(unit, row.file), file_copy = unit.dir.path / (backup_prefix.substr(1) + row.file);
    EXPECT_EQ(owner_of(file), row.owner) << "the file keeps its owner";
    if (row.appended.size() == 1) {
        // What the other process wrote is the file's now: the run ends as if it had been there before.
        EXPECT_EQ(raced.status, 0);
        EXPECT_EQ(differences(after, now), lines{});
        EXPECT_NE(read_text(file).find(row.appended[0]), std::string::npos) << "the line is in the file";
        if (row.program == installer) {
            EXPECT_EQ(read_text(file_copy), found + row.appended[0] + "\n") << "the copy is the file as that process left it";
            EXPECT_EQ(owner_of(file_copy), row.owner);
        }
        return;
    }
    // Changed again: the file as that process left it; the other files as in the reference.
    const std::string left = found + row.appended[0] + "\n" + row.appended[1] + "\n";
    EXPECT_EQ(read_text(file), left);
    for (const auto& [path, e] : after) {
        if (path.rfind("/jci/", 0) == 0 && path != row.file) {
            EXPECT_EQ(now.count(path) ? now.at(path) : tree_entry{}, e) << path;
        }
    }
    if (row.program == installer) {
        // The copy follows the file as the second try read it; the later steps went on.
        EXPECT_EQ(raced.status, 0);
        EXPECT_EQ(read_text(file_copy), found + row.appended[0] + "\n");
        EXPECT_EQ(read_text(file_copy), after.at(backup_prefix + row.file).bytes);
    } else {
        // The file was not put back: its copy stays, as the install left it.
        EXPECT_EQ(raced.status, 1);
        ASSERT_TRUE(had_copy);
        ASSERT_TRUE(fs::exists(file_copy));
        EXPECT_EQ(read_text(file_copy), copy_before);
    }
}

}  // namespace

TEST(changed_under_run, a_file_changed_between_its_read_and_its_rename_is_read_again_and_done_once_more) {
    std::vector<std::thread> runs;
    for (const race_row& row : rows) runs.emplace_back([&row] { check_row(row); });
    for (std::thread& t : runs) t.join();
}

// A script that a firmware puts back while the uninstaller has found it missing, before it puts
// back its own copy: the copy's reads are held for a second each, and a process waits for the
// preferences to be restored (the step before the script's) and writes a script. That script is
// the head unit's own, as one there from the start: it stays, and the copy goes with the tree.
TEST(changed_under_run, a_script_put_back_meanwhile_is_the_head_unit_s_own) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    const std::string copy = backup_prefix + "/jci/opera/opera_dir/userjs/fps.js";
    const std::string other = "while ! cmp -s \"$P\" \"$R\"; do sleep 0.01; done\n"
                              "printf '// version 2\\n' > /jci/opera/opera_dir/userjs/fps.js\n";
    const std::string script = "/bin/sh -c \"$OTHER\" & other=$!\n"
                               "/usr/bin/strace -f -qq -E ASAN_OPTIONS=detect_leaks=0 -o /dev/null -P \"$C\" -P \"$D\" -e trace=openat "
                               "-e inject=openat:delay_enter=1000000 " + uninstaller + "\n"
                               "status=$?\nkill $other 2>/dev/null\nwait\nexit $status\n";
    write_text(unit.cwd() / "opera.ini", sample_opera);
    std::vector<std::string> command = sandbox_args(unit);
    // The copy is opened from its directory's descriptor: -P matches that directory.
    command.insert(command.end(), {"--setenv", "C", copy, "--setenv", "D", fs::path(copy).parent_path().string(), "--setenv", "P", "/jci/opera/opera_home/opera.ini", "--setenv", "R",
                                   "/cwd/opera.ini", "--setenv", "OTHER", other, "/bin/sh", "-c", script});
    const run_result raced = run_command(command, unit.dir.path);
    EXPECT_EQ(raced.status, 0) << raced.out << raced.err;
    EXPECT_EQ(messages(raced.out), joined(lines(all_restored.begin(), all_restored.end() - 1),
                                          {"INFO /jci/opera/opera_dir/userjs/fps.js is there again: left as it is, its copy removed"}));
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_dir/userjs/fps.js"), "// version 2\n");
    EXPECT_FALSE(fs::exists(unit.backup()));
}
