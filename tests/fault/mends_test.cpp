// The regressions the crash and error walks found (walk_test.cpp), each a test of its own: a
// failed call at one place of a run, and what the run then says and leaves; and the order of the
// syncs a run's changes rely on.
#include <gtest/gtest.h>

#include <sys/vfs.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sample_unit.h"
#include "scenarios.h"
#include "walk.h"

namespace fs = std::filesystem;
using namespace walk_scenarios;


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

// The browser's step takes its two files one after the other: the preferences' copy, its line
// in the record (made to last), the preferences; only then the script's copy, its line, and the
// script's removal. A file never changes before the record's line for its copy lasts, and the
// preferences are written before the script's backup directory is looked at, as the step's
// "Failed configure_opera" for that directory promises.
TEST(fault_mends, the_browser_step_takes_its_files_one_after_the_other) {
    head_unit unit;
    const std::vector<traced_call> calls = trace_run(unit);
    const std::string copies = backup_prefix + "/jci/opera/";
    const size_t prefs_copy = position_of(calls, "renameat", copies + "opera_home/opera.ini");
    const size_t script_copy = position_of(calls, "renameat", copies + "opera_dir/userjs/fps.js");
    const size_t prefs = position_of(calls, "renameat", "/jci/opera/opera_home/opera.ini");
    const size_t script = position_of(calls, "unlinkat", "/jci/opera/opera_dir/userjs/fps.js");
    // The record's rewrite after a copy, and the sync of its directory after that rewrite.
    auto named_after = [&](size_t copy) {
        std::optional<size_t> rewrite, synced;
        for (size_t i = copy; i < calls.size() && !rewrite; ++i)
            if (calls[i].name.rfind("rename", 0) == 0 && !calls[i].paths.empty() && calls[i].paths.back() == record)
                rewrite = i;
        for (size_t i = rewrite.value_or(calls.size()); i < calls.size() && !synced; ++i)
            if (calls[i].name == "fsync" && !calls[i].paths.empty() && calls[i].paths.back() == backup_prefix) synced = i;
        return synced;
    };
    const std::optional<size_t> prefs_named = named_after(prefs_copy), script_named = named_after(script_copy);
    ASSERT_TRUE(prefs_named) << "the preferences' copy is named in the record, and that lasts";
    ASSERT_TRUE(script_named) << "the script's copy is named in the record, and that lasts";
    EXPECT_LT(*prefs_named, prefs);
    EXPECT_LT(prefs, script_copy) << "the preferences are written before the script is copied";
    EXPECT_LT(*script_named, script);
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
