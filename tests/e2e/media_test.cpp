// The real installer on real trouble: media that fill up, read-only trees, links and modes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tree.h"
#include "sample_unit.h"

namespace fs = std::filesystem;

namespace {

// The whole file is searched for one fragment, so a caller must pick text that the sample does not
// hold already. "AndroidAuto" is such a text: platform_links expects false for a file that still
// has the sample's bytes.
bool configured(const fs::path& file, const char* entry) {
    return read_text(file).find(entry) != std::string::npos;
}

// The bwrap arguments for a tmpfs of `bytes` at `where`.
std::vector<std::string> small_tmpfs(size_t bytes, const std::string& where) {
    // bwrap applies --size to the --tmpfs that follows it, so these arguments must stay together
    // and in this order. A tmpfs hands out whole pages, which is why the tests pass multiples of
    // 4096 and count files in pages rather than in bytes.
    return {"--size", std::to_string(bytes), "--tmpfs", where};
}

}  // namespace

// Each row mounts a tiny tmpfs over the backup directory. It is gone once the sandbox ends, so the
// shell script copies its content to a bound host directory and the checks on the copies read it
// there. The platform files are read from the unit itself.
TEST(full_medium, the_backup_tree_fills_up_during_a_copy) {
    // One page: the first copy fits, and its record cannot be written. Two pages: the first copy
    // and its record fit, the second copy cannot be written. Either stops the run before the
    // file whose copy or record it is changes.
    const std::string stopped = "ERROR Stopped: ";
    const struct {
        size_t bytes;
        // Compared whole and in order. In both rows the Stopped line is the last one, which is how
        // the test knows that no later step ran.
        lines log;
        const char* bds;  // the Bluetooth list as the run leaves it
        bool recorded;    // a record of the first copy is there
    } rows[] = {
        {4096,
         {"INFO " + bds_backup_dir + " Created",
          stopped + "Couldn't write the record of the copies \"/mnt/data_persist/dev/backup/dorvale-copies\": write "
                    ".dorvale-copies.dorvale-tmp: No space left on device"},
         "sample", false},
        {8192,
         joined(fresh_bds, {"INFO " + sm_backup_dir + " Created",
                            stopped + "Couldn't copy \"/jci/sm/sm.conf\" to "
                                      "\"/mnt/data_persist/dev/backup/jci/sm/sm.conf\": "
                                      "\"/mnt/data_persist/dev/backup/jci/sm\" cannot be written: No space left on device"}),
         "configured", true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.bytes);
        head_unit unit;
        temp_dir out;
        // The installer's status is kept in s before cp runs, because cp would overwrite $?, and
        // it becomes the script's own status at the end. The source ends in "/." so that dot files
        // are copied too; a temporary file left behind would then show up in /out.
        run_result run = run_script(unit, joined(small_tmpfs(row.bytes, "/mnt/data_persist/dev/backup"),
                                                 {"--bind", out.path.string(), "/out"}),
                                    "$RUN; s=$?; cp -a /mnt/data_persist/dev/backup/. /out/; exit $s");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(messages(run.out), row.log);
        EXPECT_EQ(read_text(out.path / "jci/bds/BdsConfiguration.xml"), sample_bds);
        // Two booleans are compared: the file equals the sample exactly when the row says
        // "sample". With one page the run stops before the first edit, so both are true; with two
        // pages the first file has been edited, so both are false.
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml") == sample_bds, std::string(row.bds) == "sample");
        const lines top = row.recorded ? lines{"dorvale-copies", "jci"} : lines{"jci"};
        EXPECT_EQ(names_in(out.path), top) << "no partial record, no temporary file";
        if (row.recorded) {
            // The record writes paths in double quotes, and the search includes them, so a longer
            // path that merely contains this one would not match.
            EXPECT_NE(read_text(out.path / "dorvale-copies").find("\"/jci/bds/BdsConfiguration.xml\""), std::string::npos);
            // The directory jci/sm exists but is empty, since it is made before the copy into it
            // is tried. In the one-page row the run never gets that far, so jci holds bds alone.
            EXPECT_EQ(names_in(out.path / "jci/sm"), lines{}) << "no partial copy, no temporary file";
        } else {
            EXPECT_EQ(names_in(out.path / "jci"), lines{"bds"});
        }
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), sample_sm) << "not edited without its copy";
    }
}

TEST(full_medium, the_platform_tree_fills_up_during_the_rewrite) {
    // The old file takes the one page there is; its new version has nowhere to go.
    head_unit unit;
    temp_dir out;
    // The tmpfs hides the unit's own bds directory, so that directory is also bound at /seed and
    // the script copies the file in first. If that cp fails the installer is skipped and s holds
    // cp's status, so the test fails on the status instead of judging a run that never happened.
    run_result run = run_script(
        unit, joined(joined({"--ro-bind", (unit.jci() / "bds").string(), "/seed"}, small_tmpfs(4096, "/jci/bds")),
                     {"--bind", out.path.string(), "/out"}),
        "cp -p /seed/BdsConfiguration.xml /jci/bds/ && $RUN; s=$?; cp -a /jci/bds/. /out/; exit $s");
    // A platform file that cannot be saved is reported and the run goes on to a normal end. This
    // differs from a copy that cannot be made, which stops the run with 1 as in the test above.
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out),
              joined({"INFO " + bds_backup_dir + " Created",
                      "ERROR Couldn't save /jci/bds/BdsConfiguration.xml: write .BdsConfiguration.xml.dorvale-tmp: "
                      "No space left on device"},
                     after_bds));
    EXPECT_EQ(names_in(out.path), lines{"BdsConfiguration.xml"}) << "no temporary file";
    // The new version is written to a temporary name beside the file, so running out of room there
    // leaves the old bytes whole. The copy checked next was made before the save was tried.
    EXPECT_EQ(read_text(out.path / "BdsConfiguration.xml"), sample_bds);
    EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), sample_bds);
    EXPECT_TRUE(configured(unit.jci() / "sm/sm.conf", "name=\"dorvale\""));
}

// Each dry run asks for the room its real run then needs on the backup medium, the record's
// rewrites included (each holds the old record and the new one at once): at 0 to 8 free pages,
// the dry run foresees a failure exactly where the real run meets one, for an install on the
// sample and for the uninstall after it; with the room the dry run asks for, the install
// completes.
TEST(full_medium, each_dry_run_asks_for_the_room_its_run_needs) {
    const std::string backup = "/mnt/data_persist/dev/backup";
    for (const bool uninstall : {false, true}) {
        for (int free_pages = 0; free_pages <= 8; ++free_pages) {
            SCOPED_TRACE((uninstall ? "uninstaller, " : "installer, ") + std::to_string(free_pages) + " pages free");
            head_unit unit;
            // The medium is 16 pages; the filler takes all but the pages left free (after the
            // install, for the uninstall).
            const std::string fill = "f=$(df -B 4096 --output=avail " + backup + " | tail -n 1); head -c $(( (f - " +
                                     std::to_string(free_pages) + ") * 4096 )) /dev/zero > " + backup + "/filler; ";
            const std::string program = uninstall ? "\"${RUN%-installer}-uninstaller\"" : "$RUN";
            run_result run = run_script(unit, small_tmpfs(16 * 4096, backup),
                                        (uninstall ? "$RUN >/dev/null || exit 9; " : "") + fill + "df -B 4096 --output=avail " +
                                            backup + " | tail -n 1; " + program + " --dry-run > /cwd/dry.txt; echo dry=$?; " +
                                            program + " > /cwd/real.txt; echo real=$?");
            ASSERT_EQ(run.status, 0) << run.out << run.err;
            EXPECT_NE(run.out.find(" " + std::to_string(free_pages) + "\n"), std::string::npos) << run.out;
            const bool dry_ok = run.out.find("dry=0\n") != std::string::npos;
            const bool real_ok = run.out.find("real=0\n") != std::string::npos;
            EXPECT_EQ(dry_ok, real_ok) << run.out << read_text(unit.cwd() / "dry.txt") << read_text(unit.cwd() / "real.txt");
            if (real_ok && !uninstall) {
                EXPECT_NE(read_text(unit.jci() / "sm/sm.conf").find("name=\"dorvale\""), std::string::npos);
            }
        }
    }
}

// A removal needs no room: on a full backup medium the uninstaller's dry run foresees no
// failure, and the real run then clears the tree.
TEST(full_medium, the_uninstaller_needs_no_room_to_remove) {
    // The sample's four copies and their record take five pages, so six let the install through.
    // The filler asks for 100000 bytes, far more than the 24576 of the whole medium, and so takes
    // whatever is left. Exit 9 sets a failed install apart from a failure later in the script.
    head_unit unit;
    const run_result run = run_script(
        unit, small_tmpfs(6 * 4096, "/mnt/data_persist/dev/backup"),
        "$RUN >/dev/null || exit 9; head -c 100000 /dev/zero >/mnt/data_persist/dev/backup/filler 2>/dev/null; "
        "df /mnt/data_persist/dev/backup | tail -n 1; u=\"${RUN%-installer}-uninstaller\"; "
        "$u --dry-run; echo \"dry $?\"; $u >/dev/null; echo \"real $?\"; ls -A /mnt/data_persist/dev/backup");
    EXPECT_EQ(run.status, 0) << run.out;
    // In the line that df prints, these are the columns for available space and use. Without this
    // check the test could pass on a medium that still had room.
    EXPECT_NE(run.out.find(" 0 100% "), std::string::npos) << "the medium is full: " << run.out;
    EXPECT_EQ(run.out.find("ERROR"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("would remove directory /mnt/data_persist/dev/backup/jci\n"), std::string::npos) << run.out;
    // The texts must follow each other directly. The real run's output goes to /dev/null, and ls
    // -A lists dot files as well, so "filler" right after "real 0" and at the end of a line means
    // that the uninstaller took away everything else in the backup directory.
    EXPECT_NE(run.out.find("\ndry 0\nreal 0\nfiller\n"), std::string::npos) << run.out;
}

// The log file on a full medium loses its lines; the run does not, and says so once it is over.
TEST(full_medium, a_full_log_medium_loses_only_the_log_file) {
    head_unit unit;
    // The log file is written in the working directory, /cwd. The filler is exactly the one page
    // the tmpfs has, so head succeeds, the && lets the installer start, and not one byte is left
    // for the log.
    run_result run = run_script(unit, small_tmpfs(4096, "/cwd"),
                                "head -c 4096 /dev/zero > /cwd/filler && $RUN");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), joined(fresh_bds, after_bds)) << "standard output still tells everything";
    EXPECT_EQ(run.err, "WARNING Couldn't write the log file \"/cwd/myeasylog.log\": No space left on device (the "
                       "screen shows the whole log)\n")
        << "a log file that lost lines says so";
    EXPECT_TRUE(configured(unit.jci() / "bds/BdsConfiguration.xml", "AndroidAuto"));
    EXPECT_TRUE(configured(unit.jci() / "sm/sm.conf", "name=\"dorvale\""));
}

// Regression: the first log line written into a pipe whose reader had gone killed the run
// (SIGPIPE) before any platform file was touched.
// Started with standard output (or all of 0 to 2) closed, a run's log file would take that
// descriptor, and every line the library writes to the screen would land in it a second time
// (or, with 0 to 2 closed, in a file the run opened after it). Each line is in the log once, and
// the files are as after any install.
TEST(closed_output, descriptors_0_to_2_closed_log_each_line_once) {
    for (const std::string closed : {"1>&-", "0<&- 1>&- 2>&-"}) {
        SCOPED_TRACE(closed);
        head_unit unit;
        run_script(unit, {}, "$RUN " + closed + "; echo $? > /cwd/status");
        EXPECT_EQ(read_text(unit.cwd() / "status"), "0\n");
        EXPECT_EQ(messages(read_text(unit.cwd() / "myeasylog.log")), fresh_run);
        EXPECT_TRUE(configured(unit.jci() / "sm/sm.conf", "name=\"dorvale\""));
        EXPECT_TRUE(configured(unit.jci() / "bds/BdsConfiguration.xml", "AndroidAuto"));
    }
}

// Regression: the first log line written into a pipe whose reader had gone killed the run
// (SIGPIPE) before any platform file was touched.
TEST(closed_output, a_log_reader_that_went_away_does_not_stop_the_run) {
    {
        SCOPED_TRACE("installer");
        head_unit unit;
        // The reader, true, exits at once, and the sleep gives it time to do so before the first
        // log line is written. The pipeline's own status is that of true, so the installer's
        // status has to travel through a file, and the log file stands in for the lost standard
        // output.
        run_result run = run_script(unit, {}, "( sleep 0.3; $RUN; echo $? > /cwd/status ) | true");
        EXPECT_EQ(read_text(unit.cwd() / "status"), "0\n");
        EXPECT_EQ(messages(read_text(unit.cwd() / "myeasylog.log")), joined(fresh_bds, after_bds));
        EXPECT_TRUE(configured(unit.jci() / "sm/sm.conf", "name=\"dorvale\""));
    }
    {
        SCOPED_TRACE("uninstaller");
        head_unit unit;
        const tree start = snapshot(unit);
        ASSERT_EQ(run_installer(unit).status, 0);
        // The installer has just logged here. Its lines must go, or the comparison with
        // all_restored below would find them before the uninstaller's.
        fs::remove(unit.cwd() / "myeasylog.log");
        run_result run = run_script(unit, {}, "( sleep 0.3; ${RUN%installer}uninstaller; echo $? > /cwd/status ) | true");
        EXPECT_EQ(read_text(unit.cwd() / "status"), "0\n");
        EXPECT_EQ(messages(read_text(unit.cwd() / "myeasylog.log")), all_restored);
        fs::remove(unit.cwd() / "myeasylog.log");
        fs::remove(unit.cwd() / "status");
        EXPECT_EQ(differences(start, snapshot(unit)), lines{});
    }
}

TEST(read_only_media, the_platform_tree) {
    head_unit unit;
    const tree before = snapshot(unit);
    run_result run = run_installer(unit, {"--ro-bind", unit.jci().string(), "/jci"});
    // Every save is reported and the run goes on; the user script that cannot be removed ends it.
    EXPECT_EQ(run.status, 1);
    // Three files are copied, fail to be saved and are passed over. For the script the copy is
    // made too, but the step is a removal rather than a rewrite, and its failure ends the run;
    // hence status 1 here, where failed saves alone give 0.
    EXPECT_EQ(messages(run.out),
              (lines{"INFO " + bds_backup_dir + " Created",
                     "ERROR Couldn't save /jci/bds/BdsConfiguration.xml: create .BdsConfiguration.xml.dorvale-tmp: "
                     "Read-only file system",
                     "INFO " + sm_backup_dir + " Created", "DEBUG 2",
                     "ERROR Couldn't save /jci/sm/sm.conf: create .sm.conf.dorvale-tmp: Read-only file system",
                     "INFO " + prefs_backup_dir + " Created",
                     "ERROR Couldn't save /jci/opera/opera_home/opera.ini: create .opera.ini.dorvale-tmp: "
                     "Read-only file system",
                     "INFO " + script_backup_dir + " Created",
                     "ERROR Stopped: Couldn't remove \"/jci/opera/opera_dir/userjs/fps.js\": "
                     "remove fps.js: Read-only file system"}));
    tree now = snapshot(unit);
    // The backup tree is expected to change, so the two snapshots cannot be compared as a whole;
    // the entries under /jci are looked up one by one. The count comes first because at() throws
    // for a path that is gone.
    for (auto& [path, e] : before)
        if (path.rfind("/jci/", 0) == 0) {
            EXPECT_TRUE(now.count(path) && now.at(path) == e) << path;
        }
    EXPECT_EQ(read_text(unit.backup() / "jci/sm/sm.conf"), sample_sm);
    EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_dir/userjs/fps.js"), sample_script);
}

// The same read-only medium gives three outcomes, depending on what it holds already: without a
// backup root the run ends at once with 255, with an empty root each step fails on its own and the
// run returns 0, and with complete copies there is nothing left to write.
TEST(read_only_media, the_backup_tree) {
    {
        SCOPED_TRACE("backup root missing");
        head_unit unit;
        run_result run = run_installer(unit, {"--ro-bind", unit.mnt().string(), "/mnt"});
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(messages(run.out),
                  lines{"ERROR Couldn't create \"/mnt/data_persist/dev/backup/\": Read-only file system"});
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
    }
    {
        SCOPED_TRACE("backup root present, empty");
        head_unit unit;
        // With the root in place the run gets past its first check and fails at the directory of
        // each step instead. The opera step gives up at its first directory, so the script's
        // directory has no line of its own.
        fs::create_directories(unit.backup());
        const tree before = snapshot(unit);
        run_result run = run_installer(unit, {"--ro-bind", unit.mnt().string(), "/mnt"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages(run.out),
                  (lines{"ERROR Couldn't create " + bds_backup_dir + ": Read-only file system", "ERROR Failed install_bds",
                         "ERROR Couldn't create " + sm_backup_dir + ": Read-only file system", "ERROR Failed setup_sm",
                         "ERROR Couldn't create " + prefs_backup_dir + ": Read-only file system",
                         "ERROR Failed configure_opera"}));
        EXPECT_EQ(differences(before, snapshot(unit)), lines{}) << "nothing changed without its copy";
    }
    {
        SCOPED_TRACE("copies made by an earlier run");
        head_unit unit;
        // This first run has a writable medium and leaves copies of all files and their record.
        // The second then needs no write there. Its "Created" lines appear even so, although the
        // directories exist already.
        ASSERT_EQ(run_installer(unit).status, 0);
        const tree before = snapshot(unit);
        run_result run = run_installer(unit, {"--ro-bind", unit.mnt().string(), "/mnt"});
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages(run.out),
                  (lines{"INFO " + bds_backup_dir + " Created", "INFO /jci/bds/BdsConfiguration.xml already configured",
                         "INFO " + sm_backup_dir + " Created", "DEBUG 2", "INFO /jci/sm/sm.conf already configured",
                         "INFO " + prefs_backup_dir + " Created"}));
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
    }
}

TEST(platform_links, dangling_loops_and_read_only_targets) {
    const std::string copy_bds = "ERROR Stopped: Couldn't copy \"/jci/bds/BdsConfiguration.xml\" to "
                                 "\"/mnt/data_persist/dev/backup/jci/bds/BdsConfiguration.xml\": ";
    struct link_case {
        const char* name;
        std::string target;  // where /jci/bds/BdsConfiguration.xml leads
        // True where the link ends at a file that can be read. Those rows must end up with a copy
        // of the file's bytes, and their installed file is checked as well.
        bool target_is_file;
        int status;
        lines log;
    };
    // The targets are relative to /jci/bds, where the link lies. A target of
    // "BdsConfiguration.xml" therefore leads the link to itself, which makes the loop, while
    // "second-link" is one more link on the way to real.xml.
    const link_case cases[] = {
        {"dangling", "missing.xml", false, 1,
         {"INFO " + bds_backup_dir + " Created", copy_bds + "\"/jci/bds/BdsConfiguration.xml\" is missing"}},
        {"a loop", "BdsConfiguration.xml", false, 1,
         {"INFO " + bds_backup_dir + " Created", copy_bds + "\"/jci/bds/BdsConfiguration.xml\" cannot be read: Too many levels of symbolic links"}},
        {"two links to a file", "second-link", true, 0, joined(fresh_bds, after_bds)},
        {"a file on a read-only medium", "../ro/bds.xml", true, 0,
         joined({"INFO " + bds_backup_dir + " Created",
                 "ERROR Couldn't save /jci/bds/BdsConfiguration.xml: create .bds.xml.dorvale-tmp: Read-only file system"},
                after_bds)},
    };
    for (const link_case& row : cases) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        const fs::path link = unit.jci() / "bds/BdsConfiguration.xml";
        fs::remove(link);
        fs::create_symlink(row.target, link);
        std::vector<std::string> extra;
        if (row.target == "second-link") {
            write_text(unit.jci() / "bds/real.xml", sample_bds);
            fs::create_symlink("real.xml", unit.jci() / "bds/second-link");
        } else if (row.target == "../ro/bds.xml") {
            write_text(unit.jci() / "ro/bds.xml", sample_bds);
            // Just the target's directory is made read-only; the link's own directory stays
            // writable. The expected error names .bds.xml.dorvale-tmp, so the temporary file is
            // made beside the target and under the target's name, not beside the link.
            extra = {"--ro-bind", (unit.jci() / "ro").string(), "/jci/ro"};
        }
        run_result run = run_installer(unit, extra);
        EXPECT_EQ(run.status, row.status);
        EXPECT_EQ(messages(run.out), row.log);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(fs::read_symlink(link), row.target) << "the link stays as it was";
        // A stopped run has made the directory for the copy but nothing in it. The other rows hold
        // one copy under the link's name, and it is a file with the bytes the link led to.
        EXPECT_EQ(names_in(unit.backup() / "jci/bds"), row.status == 1 ? lines{} : lines{"BdsConfiguration.xml"});
        if (row.target_is_file) {
            const fs::path file = row.target == "second-link" ? unit.jci() / "bds/real.xml" : unit.jci() / "ro/bds.xml";
            EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), sample_bds);
            // Both rows that get here have status 0, so the target decides: real.xml has been
            // configured, while the file on the read-only medium still holds the sample's bytes.
            EXPECT_EQ(configured(file, "AndroidAuto"), row.status == 0 && row.target == "second-link");
        }
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf") == sample_sm, row.status == 1) << "a stopped run goes no further";
    }
}

// A copy's name is never followed: a link there would put the copy outside the backup tree, or
// let a linked file (which may go away) stand for the kept original.
TEST(backup_links, a_link_at_a_copy_s_name_stops_the_run) {
    struct link_case {
        const char* name;
        std::string target;  // where the copy's name leads
    };
    const link_case cases[] = {
        {"a link to a file outside the backup tree holding the original", "/mnt/usb/bds.xml"},
        {"a dangling link", "/mnt/usb/missing.xml"},
    };
    for (const link_case& row : cases) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        write_text(unit.mnt() / "usb/bds.xml", sample_bds);
        const fs::path copy = unit.backup() / "jci/bds/BdsConfiguration.xml";
        fs::create_directories(copy.parent_path());
        // The target is a path inside the sandbox, where the unit's mnt directory is /mnt. On the
        // host it would lead somewhere else, so the checks below read the link's text and look at
        // usb/ directly instead of following the link.
        fs::create_symlink(row.target, copy);
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(messages(run.out),
                  (lines{"INFO " + bds_backup_dir + " Created",
                         "ERROR Stopped: Couldn't copy \"/jci/bds/BdsConfiguration.xml\" to "
                         "\"/mnt/data_persist/dev/backup/jci/bds/BdsConfiguration.xml\": "
                         "the copy's name is taken by something else"}));
        EXPECT_EQ(fs::read_symlink(copy), row.target);
        EXPECT_EQ(names_in(unit.mnt() / "usb"), lines{"bds.xml"}) << "nothing written where the link leads";
        EXPECT_EQ(read_text(unit.mnt() / "usb/bds.xml"), sample_bds);
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds) << "not edited without its copy";
    }
}

TEST(unusual_modes, are_kept_or_reported) {
    if (::geteuid() != 0) GTEST_SKIP() << "modes mean what they mean to root, as the installer runs";
    struct mode_case {
        const char* name;
        mode_t file_mode;  // of /jci/sm/sm.conf
        mode_t dir_mode;   // of /jci/sm
        // Root passes over permission bits by means of its capabilities. Dropping them all makes
        // the bits count, so mode 0000 cannot be read and a 0555 directory takes no new file.
        bool without_capabilities;
        int status;
        std::string sm_line;  // the step's line after "DEBUG 2", or the Stopped line
    };
    const std::string copy_sm = "ERROR Stopped: Couldn't copy \"/jci/sm/sm.conf\" to "
                                "\"/mnt/data_persist/dev/backup/jci/sm/sm.conf\": ";
    const mode_case cases[] = {
        {"no permissions at all, as root", 0000, 0755, false, 0, "INFO /jci/sm/sm.conf configured"},
        {"set-id and sticky bits", 07755, 0755, false, 0, "INFO /jci/sm/sm.conf configured"},
        {"read-only file", 0444, 0755, false, 0, "INFO /jci/sm/sm.conf configured"},
        {"unreadable without capabilities", 0000, 0755, true, 1, copy_sm + "\"/jci/sm/sm.conf\" cannot be read: Permission denied"},
        {"read-only directory without capabilities", 0644, 0555, true, 0,
         "ERROR Couldn't save /jci/sm/sm.conf: create .sm.conf.dorvale-tmp: Permission denied"},
    };
    for (const mode_case& row : cases) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        const fs::path sm = unit.jci() / "sm/sm.conf";
        ASSERT_EQ(::chmod(sm.c_str(), row.file_mode), 0);
        ASSERT_EQ(::chmod(sm.parent_path().c_str(), row.dir_mode), 0);
        run_result run = run_installer(unit, row.without_capabilities ? lines{"--cap-drop", "ALL"} : lines{});
        EXPECT_EQ(run.status, row.status);
        // The expected log is built up the way the run goes. A row with status 0 gets "DEBUG 2",
        // its own line and then the opera lines; the unreadable file stops the run at its copy, so
        // its Stopped line follows the "Created" line directly and ends the log.
        lines expected = joined(fresh_bds, {"INFO " + sm_backup_dir + " Created"});
        if (row.status == 0) expected.push_back("DEBUG 2");
        expected.push_back(row.sm_line);
        if (row.status == 0) expected = joined(expected, fresh_opera);
        EXPECT_EQ(messages(run.out), expected);
        struct stat st;
        ASSERT_EQ(::stat(sm.c_str(), &st), 0);
        // A save puts a new file in the old one's place, so the bits have to be carried over to
        // it. The mask 07777 keeps set-id, sticky and permission bits and drops the file type; for
        // the second row all of 07755 must come back.
        EXPECT_EQ(st.st_mode & 07777, row.file_mode);
        const bool changed = row.sm_line == "INFO /jci/sm/sm.conf configured";
        EXPECT_EQ(read_text(sm) == sample_sm, !changed);
        EXPECT_EQ(names_in(sm.parent_path()), lines{"sm.conf"});
        if (row.status == 0) {
            EXPECT_EQ(read_text(unit.backup() / "jci/sm/sm.conf"), sample_sm);
        }
    }
}

// Each dry run foresees the failure its real run then meets: one ERROR for each, naming the
// path and the reason, exit 1, and nothing changed, no log file written.
TEST(dry_runs, foresee_where_the_real_run_would_fail) {
    struct row {
        const char* name;
        bool uninstall;     // the uninstaller after an install, or the installer on the sample
        lines extra;        // bwrap arguments, given both runs
        std::function<void(const head_unit&)> prepare;
        lines errors;       // the dry run's ERROR lines, in order
        int real_status;    // what the real run then returns
    };
    const auto nothing = [](const head_unit&) {};
    const std::string ro = "cannot be written: Read-only file system";
    const lines ro_jci = {"ERROR Would fail: \"/jci/bds\" " + ro, "ERROR Would fail: \"/jci/sm\" " + ro,
                          "ERROR Would fail: \"/jci/opera/opera_home\" " + ro,
                          "ERROR Would fail: \"/jci/opera/opera_dir/userjs\" " + ro};
    const std::string backup = "/mnt/data_persist/dev/backup";
    const row rows[] = {
        {"installer, read-only /jci", false, {"--ro-bind", "JCI", "/jci"}, nothing, ro_jci, 1},
        {"installer, full backup medium", false, small_tmpfs(4096, backup),
         [](const head_unit& u) { fs::create_directories(u.backup()); },  // the mount point
         // Four copies and the record of them, a page each, and the record before its last
         // rewrite, which stays until the new one is in place.
         {"ERROR Would fail: \"" + backup + "\" has too little room: 24576 bytes needed, 4096 free"}, 1},
        {"installer, full backup medium, a copy one byte past a page", false, small_tmpfs(4096, backup),
         [](const head_unit& u) {
             fs::create_directories(u.backup());
             write_text(u.jci() / "sm/sm.conf", sample_sm + std::string(4097 - sample_sm.size(), '\n'));
         },
         // sm.conf's copy takes two pages.
         {"ERROR Would fail: \"" + backup + "\" has too little room: 28672 bytes needed, 4096 free"}, 1},
        {"installer, platform file missing", false, {},
         [](const head_unit& u) { fs::remove(u.jci() / "sm/sm.conf"); },
         {"ERROR Would fail: \"/jci/sm/sm.conf\" is missing"}, 1},
        {"installer, a copy's name taken", false, {},
         [&](const head_unit& u) { fs::create_directories(u.backup() / "jci/sm/sm.conf"); },
         {"ERROR Would fail: \"" + backup + "/jci/sm/sm.conf\" is taken by something that is not a regular file"}, 1},
        {"installer, backup root's parent read-only", false, {"--ro-bind", "MNT", "/mnt"}, nothing,
         {"ERROR Would fail: \"/mnt/data_persist/dev\" " + ro}, 255},
        {"uninstaller, read-only /jci", true, {"--ro-bind", "JCI", "/jci"}, nothing, ro_jci, 1},
        {"uninstaller, read-only backup tree", true, {"--ro-bind", "MNT", "/mnt"}, nothing,
         // The record's removal (from the backup root) comes first among the paths removed.
         {"ERROR Would fail: \"" + backup + "\" " + ro, "ERROR Would fail: \"" + backup + "/jci/bds\" " + ro,
          "ERROR Would fail: \"" + backup + "/jci/opera/opera_dir/userjs\" " + ro,
          "ERROR Would fail: \"" + backup + "/jci/opera/opera_home\" " + ro,
          "ERROR Would fail: \"" + backup + "/jci/sm\" " + ro,
          "ERROR Would fail: \"" + backup + "/jci/opera/opera_dir\" " + ro,
          "ERROR Would fail: \"" + backup + "/jci/opera\" " + ro, "ERROR Would fail: \"" + backup + "/jci\" " + ro,
          "ERROR Would fail: \"/mnt/data_persist/dev\" " + ro},
         1},
        // A second run writes nothing in the backup tree but the removal of what a killed run left there.
        {"installer, read-only backup tree, a temporary file left there", false, {"--ro-bind", "MNT", "/mnt"},
         [](const head_unit& u) {
             ASSERT_EQ(run_installer(u).status, 0);
             write_text(u.backup() / "jci/sm/.sm.conf.dorvale-tmp", "half");
         },
         {"ERROR Would fail: \"" + backup + "/jci/sm\" " + ro}, 1},
        // Nothing to undo, but the removal of what a killed run left.
        {"uninstaller, read-only /jci, a temporary file left there", true, {"--ro-bind", "JCI", "/jci"},
         [](const head_unit& u) {
             ASSERT_EQ(run_uninstaller(u).status, 0);
             write_text(u.jci() / "sm/.sm.conf.dorvale-tmp", "half");
         },
         {"ERROR Would fail: \"/jci/sm\" " + ro}, 1},
        {"uninstaller, platform file missing", true, {},
         [](const head_unit& u) { fs::remove(u.jci() / "sm/sm.conf"); },
         {"ERROR Couldn't restore /jci/sm/sm.conf: stat /jci/sm/sm.conf: No such file or directory"}, 1},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        head_unit unit;
        if (r.uninstall) {
            ASSERT_EQ(run_installer(unit).status, 0);
        }
        r.prepare(unit);
        fs::remove(unit.cwd() / "myeasylog.log");
        lines extra = r.extra;
        for (std::string& a : extra) a = a == "JCI" ? unit.jci().string() : a == "MNT" ? unit.mnt().string() : a;
        const tree before = snapshot(unit);
        run_result dry = r.uninstall ? run_uninstaller(unit, extra, {"--dry-run"}) : run_installer(unit, extra, {"--dry-run"});
        EXPECT_EQ(dry.status, 1) << dry.out;
        lines errors;
        std::istringstream out(dry.out);
        for (std::string line; std::getline(out, line);)
            if (line.rfind("ERROR ", 0) == 0) errors.push_back(line);
        EXPECT_EQ(errors, r.errors) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        EXPECT_FALSE(fs::exists(unit.cwd() / "myeasylog.log"));
        run_result real = r.uninstall ? run_uninstaller(unit, extra) : run_installer(unit, extra);
        EXPECT_EQ(real.status, r.real_status) << real.out;
    }
}
