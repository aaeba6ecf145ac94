// The real uninstaller, run in a sandbox after the real installer on fixture head units: what it
// logs, what its dry run says, what it keeps and what it refuses.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commit.h"
#include "sample_unit.h"
#include "tree.h"
#include "uninstall_fixtures.h"

namespace fs = std::filesystem;

TEST(uninstaller, logs_each_file_and_the_script_as_it_puts_them_back) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    run_result run = run_uninstaller(unit);
    EXPECT_EQ(run.status, 0);
    const lines& expected = all_restored;
    EXPECT_EQ(messages(run.out), expected);
    // The log file gets the same lines, after the installer's.
    const lines file = messages(read_text(unit.cwd() / "myeasylog.log"));
    // The file holds the installer's lines first, so just the last four are compared, one for each
    // platform file and one for the script. The size is asserted beforehand because stepping back
    // from the end of a shorter list would be undefined.
    ASSERT_GE(file.size(), expected.size());
    EXPECT_EQ(lines(file.end() - 4, file.end()), expected);
    EXPECT_FALSE(fs::exists(unit.backup()));
}

// Changes made after the install stay; only our part goes.
TEST(uninstaller, keeps_the_changes_made_after_the_install) {
    struct later_case {
        const char* name;
        // Shapes the original, before the installer copies it; the change in "later" falls on the
        // configured file instead. The difference between the two is what the uninstaller has to
        // keep.
        std::function<void(const head_unit&)> before_install;
        std::function<void(const head_unit&)> later;  // after the install
        lines log;
        std::vector<std::pair<const char*, std::string>> files;  // under /jci, as the uninstall leaves them
    };
    // The whole service table on one line, with our service among the others. The expected result
    // below is indented by four spaces, so a file changed in this way is written anew after our
    // entry is taken out, and its layout is not kept.
    const std::string sm_later =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sm_config><services>"
        "<service type=\"process\" name=\"bds\" path=\"/jci/bds/bds\"/>"
        "<service type=\"process\" name=\"dorvale\" path=\"/mnt/data_persist/dev/bin/dorvale\"/>"
        "</services></sm_config>\n";
    const later_case rows[] = {
        // Another service, the service table rewritten in another layout, another preference
        // changed and one of ours changed by hand.
        {"another service, another layout, another preference", [](const head_unit&) {},
         [&](const head_unit& u) {
             edit(u, "jci/bds/BdsConfiguration.xml", [](std::string t) {
                 return replaced(t, "    </serviceConfiguration>", "        <map id=\"7\" name=\"Maps\"/>\n    </serviceConfiguration>");
             });
             write_text(u.jci() / "sm/sm.conf", sm_later);
             edit(u, "jci/opera/opera_home/opera.ini", [](std::string t) {
                 // Our second preference was changed by hand to 2. The expected file has no such
                 // line at all, as in the sample: the key goes although its value is no longer
                 // ours, while the other preference, which is not ours, keeps its new value.
                 return replaced(replaced(t, "Enable Cookies=1", "Enable Cookies=0"), "Allow File XMLHttpRequest=1",
                                 "Allow File XMLHttpRequest=2");
             });
         },
         {"INFO /jci/bds/BdsConfiguration.xml unconfigured", "INFO /jci/sm/sm.conf unconfigured",
          "INFO /jci/opera/opera_home/opera.ini unconfigured", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {{"bds/BdsConfiguration.xml",
           replaced(sample_bds, "    </serviceConfiguration>", "        <map id=\"7\" name=\"Maps\"/>\n    </serviceConfiguration>")},
          {"sm/sm.conf", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<sm_config>\n    <services>\n"
                         "        <service type=\"process\" name=\"bds\" path=\"/jci/bds/bds\"/>\n    </services>\n</sm_config>\n"},
          {"opera/opera_home/opera.ini", replaced(sample_opera, "Enable Cookies=1", "Enable Cookies=0")},
          {"opera/opera_dir/userjs/fps.js", sample_script}}},
        // The section we appended goes; a section appended after it stays, byte for byte.
        {"a section after the one we appended",
         [](const head_unit& u) { write_text(u.jci() / "opera/opera_home/opera.ini", "[Install]\nv=1\n"); },
         [](const head_unit& u) {
             // The added text starts with an empty line. The expected file still has that line and
             // the spaces around the equals sign, so what follows our section is kept as it stands
             // and not printed again.
             edit(u, "jci/opera/opera_home/opera.ini", [](std::string t) { return t + "\n[Later]\nkey = a value\n"; });
         },
         {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf restored",
          "INFO /jci/opera/opera_home/opera.ini unconfigured", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {{"opera/opera_home/opera.ini", "[Install]\nv=1\n\n[Later]\nkey = a value\n"}}},
        // A file that was empty, given a blank line after our section: the section goes with
        // the line, and nothing is left.
        {"an empty file, a blank line added",
         [](const head_unit& u) { write_text(u.jci() / "opera/opera_home/opera.ini", ""); },
         [](const head_unit& u) {
             edit(u, "jci/opera/opera_home/opera.ini", [](std::string t) { return t + "\n\n"; });
         },
         {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf restored",
          "INFO /jci/opera/opera_home/opera.ini unconfigured", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {{"opera/opera_home/opera.ini", ""}}},
    };
    for (const later_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        row.before_install(unit);
        ASSERT_EQ(run_installer(unit).status, 0);
        row.later(unit);
        run_result run = run_uninstaller(unit);
        EXPECT_EQ(run.status, 0);
        // The words in the log tell the two ways apart: "restored" for a file that gets its copy
        // back, "unconfigured" for one that was changed since the install and has our part taken
        // out.
        EXPECT_EQ(messages(run.out), row.log);
        for (const auto& [file, bytes] : row.files) EXPECT_EQ(read_text(unit.jci() / file), bytes) << file;
        EXPECT_FALSE(fs::exists(unit.backup()));
    }
}

// The dry run says what the real run then does, changing nothing; an ERROR it prints gives
// exit 1, as the real run's does.
TEST(uninstaller, a_dry_run_prints_the_changes_and_changes_nothing) {
    struct dry_case {
        const char* name;
        std::function<void(const head_unit&)> after_install;
        int status;
        lines out_has;  // texts the dry run's output holds
    };
    // The hunk "-9,9 +9,5" says that nine lines become five, so our service entry takes up four
    // lines of sm.conf. The script's diff starts from /dev/null, and "+1,8" means that all of its
    // eight lines come back.
    const dry_case rows[] = {
        {"an installed head unit", [](const head_unit&) {}, 0,
         {"--- /jci/sm/sm.conf\n+++ /jci/sm/sm.conf\n@@ -9,9 +9,5 @@\n", "-User JavaScript=1\n+User JavaScript=0\n",
          "--- /dev/null\n+++ /jci/opera/opera_dir/userjs/fps.js\n@@ -0,0 +1,8 @@\n"}},
        // As root an unreadable mode does not make it fail: bytes that do not parse do.
        {"an XML file that no longer loads",
         [](const head_unit& u) { write_text(u.jci() / "bds/BdsConfiguration.xml", "<bdsConfig>"); }, 1,
         {"ERROR Couldn't restore /jci/bds/BdsConfiguration.xml: it does not load: "}},
    };
    for (const dry_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        row.after_install(unit);
        // The install has just written this file. It is removed so that its absence after the dry
        // run proves something.
        fs::remove(unit.cwd() / "myeasylog.log");
        const tree before = snapshot(unit);
        struct stat bds_before;
        ASSERT_EQ(::stat((unit.jci() / "bds/BdsConfiguration.xml").c_str(), &bds_before), 0);

        run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, row.status) << dry.out << dry.err;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        EXPECT_FALSE(fs::exists(unit.cwd() / "myeasylog.log")) << "a dry run writes no log";
        struct stat bds_after;
        ASSERT_EQ(::stat((unit.jci() / "bds/BdsConfiguration.xml").c_str(), &bds_after), 0);
        // A file replaced by an identical one would pass the comparison of the trees. Its inode
        // would differ, since a save puts a new file in place, so this check shows that the dry
        // run did not write the file at all.
        EXPECT_EQ(bds_after.st_ino, bds_before.st_ino);
        EXPECT_EQ(bds_after.st_mtim.tv_nsec, bds_before.st_mtim.tv_nsec);
        for (const std::string& text : row.out_has) EXPECT_NE(dry.out.find(text), std::string::npos) << text << dry.out;

        // The real run logs what the dry run said, and removes what it listed.
        lines said, removed;
        std::istringstream out(dry.out);
        for (std::string line; std::getline(out, line);) {
            if (line.rfind("INFO ", 0) == 0 || line.rfind("WARNING ", 0) == 0 || line.rfind("ERROR ", 0) == 0)
                said.push_back(line);
            // Turns "would remove directory /mnt/x" into "missing /mnt/x", the form in which
            // differences() reports a path that is gone. The path is taken after the last space,
            // so it must not contain one.
            if (line.rfind("would remove ", 0) == 0) removed.push_back("missing " + line.substr(line.rfind(' ') + 1));
        }
        run_result real = run_uninstaller(unit);
        EXPECT_EQ(real.status, row.status);
        EXPECT_EQ(messages(real.out), said);
        lines gone;
        // The platform files change in the real run too, so only entries gone from /mnt are
        // collected. Both lists are sorted next, because the dry run prints its removals in its
        // own order.
        for (const std::string& d : differences(before, snapshot(unit)))
            if (d.rfind("missing /mnt/", 0) == 0) gone.push_back(d);
        std::sort(removed.begin(), removed.end());
        std::sort(gone.begin(), gone.end());
        EXPECT_EQ(gone, removed);
    }
}

// Both dry runs name every file: the uninstaller's says of the script, where it has no copy of
// it and so a run does nothing with it nor logs a line, whether it is there. Its log lines are
// the real run's; the script then is as the line says.
TEST(uninstaller, a_dry_run_names_every_file) {
    const std::string script = "/jci/opera/opera_dir/userjs/fps.js";
    const std::string unknown = " holds dorvale's settings, but its original is unknown (no copy in the backup tree): left "
                                "as it is; run dorvale-uninstaller --force-unconfigure to take them out";
    const lines nothing = {"INFO /jci/bds/BdsConfiguration.xml not configured", "INFO /jci/sm/sm.conf not configured",
                           "INFO /jci/opera/opera_home/opera.ini not configured"};
    const lines warned = {"WARNING /jci/bds/BdsConfiguration.xml" + unknown, "WARNING /jci/sm/sm.conf" + unknown,
                          "WARNING /jci/opera/opera_home/opera.ini" + unknown};
    struct row {
        const char* name;
        std::function<void(head_unit&)> make;
        // Three for the platform files and one for the script. The last has no level where a run
        // would do nothing with the script, and it is then missing from the real run's log.
        lines said;  // the four lines
    };
    // Leaves files that are configured and no copy of them, with the script gone as well. The last
    // row starts from the same state and then puts a newer script there.
    auto tree_lost = [](head_unit& u) {
        ASSERT_EQ(run_installer(u).status, 0);
        fs::remove_all(u.backup());
    };
    const row rows[] = {
        {"a fresh unit", [](head_unit&) {}, joined(nothing, {script + " there: left as it is"})},
        {"an installed unit", [](head_unit& u) { ASSERT_EQ(run_installer(u).status, 0); }, all_restored},
        {"installed, the backup tree lost", tree_lost, joined(warned, {script + " absent, with no copy to put back"})},
        {"installed, the backup tree lost, the script back",
         [&](head_unit& u) {
             tree_lost(u);
             write_text(u.jci() / "opera/opera_dir/userjs/fps.js", "// fps overlay, version 2\n");
         },
         joined(warned, {script + " there: left as it is"})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        head_unit unit;
        r.make(unit);
        fs::remove(unit.cwd() / "myeasylog.log");
        const tree before = snapshot(unit);
        run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        const lines said = file_lines(dry.out);
        EXPECT_EQ(said, r.said) << dry.out;
        run_result real = run_uninstaller(unit);
        EXPECT_EQ(real.status, 0) << real.out;
        lines logged;
        // The script's line without a level is left out here, because the real run does not log
        // it; the rest must match the log exactly.
        for (const std::string& line : said)
            if (line.rfind("INFO ", 0) == 0 || line.rfind("WARNING ", 0) == 0) logged.push_back(line);
        EXPECT_EQ(messages(real.out), logged);
        const tree after = snapshot(unit);
        // A line that begins with the path itself, without INFO in front, is the one for a script
        // that a run leaves alone. Its claim is then checked against the disk: present or absent
        // as before, "there" exactly when it is, and unchanged if so.
        if (said.size() == 4 && said[3].rfind(script + " ", 0) == 0) {
            EXPECT_EQ(after.count(script), before.count(script)) << said[3];
            EXPECT_EQ(said[3] == script + " there: left as it is", after.count(script) == 1);
            if (after.count(script)) {
                EXPECT_TRUE(after.at(script) == before.at(script)) << "left as it is";
            }
        }
    }
}

// Without copies the uninstaller cannot know what the files held before, so it touches none of
// them and still returns 0. The script is gone and has nothing to come back from, and the log has
// no line for it.
TEST(uninstaller, without_copies_it_leaves_everything_and_warns) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    fs::remove_all(unit.backup());
    const tree before = snapshot(unit);
    run_result run = run_uninstaller(unit);
    EXPECT_EQ(run.status, 0);
    const std::string unknown = " holds dorvale's settings, but its original is unknown (no copy in the backup tree): left "
                                "as it is; run dorvale-uninstaller --force-unconfigure to take them out";
    EXPECT_EQ(messages(run.out), (lines{"WARNING /jci/bds/BdsConfiguration.xml" + unknown, "WARNING /jci/sm/sm.conf" + unknown,
                                        "WARNING /jci/opera/opera_home/opera.ini" + unknown}));
    EXPECT_EQ(differences(before, snapshot(unit)), lines{});
}

TEST(uninstaller, an_original_entry_by_our_name_stays_through_two_uninstalls) {
    head_unit unit;
    edit(unit, "jci/sm/sm.conf", [](std::string t) {
        return replaced(t, "    </services>", "        <service name=\"dorvale\" path=\"/old\"/>\n    </services>");
    });
    const std::string original = read_text(unit.jci() / "sm/sm.conf");
    ASSERT_EQ(run_installer(unit).status, 0);
    // The first round puts the original back from its copy. The second has no copy any more and
    // finds an entry with our name and another path; it must not take that entry out.
    for (int run = 0; run < 2; ++run) {
        run_result r = run_uninstaller(unit);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), original);
    }
}

TEST(uninstaller, a_copy_it_cannot_use_stays_and_is_reported) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    const std::string installed_sm = read_text(unit.jci() / "sm/sm.conf");
    fs::remove(unit.backup() / "jci/sm/sm.conf");
    // A directory at the copy's name can be neither read as a copy nor taken for a missing one.
    // The file is reported and left configured, and the run goes on with the others before it
    // returns 1.
    fs::create_directory(unit.backup() / "jci/sm/sm.conf");

    run_result run = run_uninstaller(unit);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(messages(run.out),
              (lines{"INFO /jci/bds/BdsConfiguration.xml restored",
                     "ERROR Couldn't restore /jci/sm/sm.conf: the copy's name /mnt/data_persist/dev/backup/jci/sm/sm.conf "
                     "is taken by something else",
                     "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"}));
    EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), installed_sm);
    EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
    EXPECT_TRUE(fs::is_directory(unit.backup() / "jci/sm/sm.conf"));
    // The directories of the copies that were used are gone; the one that still holds something
    // stays, with its parent.
    EXPECT_EQ(names_in(unit.backup() / "jci"), lines{"sm"});
}

// A copy may go only once its file is back. Here nothing can be put back, so all four steps report
// an error and the whole tree, copies and record included, must equal the one before.
TEST(uninstaller, a_read_only_platform_tree_keeps_every_copy) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    const tree before = snapshot(unit);
    run_result run = run_uninstaller(unit, {"--ro-bind", unit.jci().string(), "/jci"});
    EXPECT_EQ(run.status, 1);
    const lines log = messages(run.out);
    ASSERT_EQ(log.size(), 4u) << run.out;
    EXPECT_EQ(log[0], "ERROR Couldn't restore /jci/bds/BdsConfiguration.xml: create .BdsConfiguration.xml.dorvale-tmp: "
                      "Read-only file system");
    EXPECT_EQ(log[3].rfind("ERROR Couldn't restore /jci/opera/opera_dir/userjs/fps.js: ", 0), 0u) << log[3];
    EXPECT_EQ(differences(before, snapshot(unit)), lines{});
}

TEST(uninstaller, bad_arguments_touch_nothing) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    fs::remove(unit.cwd() / "myeasylog.log");
    const tree before = snapshot(unit);
    for (const lines& args : {lines{"--bogus"}, lines{"extra"}, lines{"--dry-run", "-x"}, lines{"-n"},
                              lines{"\u2013\u2013force-unconfigure"}, lines{"dry-run"}}) {
        run_result run = run_uninstaller(unit, {}, args);
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_NE(run.err.find("Usage: dorvale-uninstaller"), std::string::npos) << run.err;
    }
    // A word that looks like one of its options names it, as the installer's does.
    EXPECT_NE(run_uninstaller(unit, {}, {"\u2013\u2013force-unconfigure"})
                  .err.find("\ndorvale-uninstaller: \"\u2013\u2013force-unconfigure\" is not --force-unconfigure: it "
                            "begins with an en dash (U+2013), not \"-\"\n"),
              std::string::npos);
    EXPECT_EQ(differences(before, snapshot(unit)), lines{});
    EXPECT_FALSE(fs::exists(unit.cwd() / "myeasylog.log"));

    run_result version = run_uninstaller(unit, {}, {"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out,
              std::string("dorvale-uninstaller ") + DORVALE_VERSION + " (commit " + DORVALE_COMMIT + ")\n");
    run_result help = run_uninstaller(unit, {}, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("--dry-run"), std::string::npos);
    EXPECT_FALSE(fs::exists(unit.cwd() / "myeasylog.log"));
}

// What an uninstall says of a file with no copy that is missing or does not parse, of a tree
// kept by a file that is not ours, and of a script whose copy cannot be removed: each line
// true once it is written.
TEST(uninstaller, says_what_each_file_is_once_it_is_so) {
    const std::string backup = "/mnt/data_persist/dev/backup";
    const struct {
        const char* name;
        bool install;
        lines extra;  // bwrap arguments
        std::function<void(const head_unit&)> change;
        int status;
        lines log;
    } rows[] = {
        {"a fresh unit without sm.conf", false, {}, [](const head_unit& u) { fs::remove(u.jci() / "sm/sm.conf"); }, 0,
         {"INFO /jci/bds/BdsConfiguration.xml not configured", "INFO /jci/sm/sm.conf missing",
          "INFO /jci/opera/opera_home/opera.ini not configured"}},
        {"a fresh unit whose sm.conf is not XML", false, {},
         [](const head_unit& u) { write_text(u.jci() / "sm/sm.conf", "<sm_config><services>\n"); }, 0,
         {"INFO /jci/bds/BdsConfiguration.xml not configured",
          "WARNING /jci/sm/sm.conf cannot be read: Error=XML_ERROR_PARSING ErrorID=15 (0xf) Line number=1 (no copy in "
          "the backup tree): left as it is",
          "INFO /jci/opera/opera_home/opera.ini not configured"}},
        {"a file not ours in the backup tree", true, {},
         [&](const head_unit& u) { write_text(u.backup() / "jci/sm/notes.txt", "mine\n"); }, 0,
         joined(all_restored, {"INFO The backup tree stays: \"" + backup + "/jci/sm/notes.txt\" in it is not dorvale's"})},
        // A firmware brought the script back, and the backup medium is read-only: its copy
        // cannot go, so no line says it went.
        {"the script there again, its copy on a read-only medium", true, {"--ro-bind", "MNT", "/mnt"},
         [](const head_unit& u) { firmware_update(u.jci()); }, 1,
         {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf not configured",
          "INFO /jci/opera/opera_home/opera.ini not configured",
          "ERROR Stopped: Couldn't remove " + backup + "/jci/opera/opera_dir/userjs/fps.js: remove fps.js: Read-only file system"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        if (row.install) {
            ASSERT_EQ(run_installer(unit).status, 0);
        }
        row.change(unit);
        lines extra = row.extra;
        for (std::string& a : extra) a = a == "MNT" ? unit.mnt().string() : a;
        const run_result dry = run_uninstaller(unit, extra, {"--dry-run"});
        if (row.status == 0) {
            EXPECT_EQ(dry.status, 0) << dry.out;
            EXPECT_EQ(said_by(dry), row.log) << dry.out;
        }
        const run_result run = run_uninstaller(unit, extra);
        EXPECT_EQ(run.status, row.status) << run.out;
        EXPECT_EQ(messages(run.out), row.log);
    }
}
