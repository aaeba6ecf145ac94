// The installer's arguments and its dry run: --help, --version and bad arguments touch nothing;
// the dry run says what the real run then does.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commit.h"
#include "installer_fixtures.h"
#include "sample_unit.h"
#include "sandbox.h"
#include "tree.h"

namespace fs = std::filesystem;

// --help, --version and --dry-run answer and change nothing: no file, no log file.
TEST(installer_arguments, help_version_and_dry_run_touch_nothing) {
    struct row {
        lines args;
        int status;
        std::string out_has;  // a text standard output must hold
        std::string err;      // standard error, exactly
    };
    const row rows[] = {
        {{"--help"}, 0, "--dry-run", ""},
        {{"-h"}, 0, "Usage: dorvale-installer", ""},
        {{"--version"}, 0,
         std::string("dorvale-installer ") + DORVALE_VERSION + " (commit " + DORVALE_COMMIT + ")\n", ""},
        {{"--help", "-x"}, 0, "Usage: dorvale-installer", ""},
        {{"--dry-run"}, 0, "would copy /jci/sm/sm.conf to /mnt/data_persist/dev/backup/jci/sm/sm.conf\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
        head_unit unit;
        const tree before = snapshot(unit);
        run_result run = run_installer(unit, {}, r.args);
        EXPECT_EQ(run.status, r.status) << run.out << run.err;
        EXPECT_NE(run.out.find(r.out_has), std::string::npos) << run.out;
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        EXPECT_FALSE(fs::exists(unit.cwd() / "myeasylog.log"));
    }
}

// An argument the installer does not know, an option or a word, is most likely a mistyped
// option (a dry run above all): it stops the run before anything is touched, with the usage, as
// the uninstaller does. A word that looks like an option, pasted with a Unicode dash or typed
// without its hyphens, gets a line naming that option; "--" makes what follows words, refused.
TEST(installer_arguments, unknown_arguments_stop_before_anything_is_touched) {
    struct row {
        lines args;
        std::string looks_like;  // the lines naming an option, exactly
    };
    const std::string line = "dorvale-installer: ";
    const row rows[] = {
        {{"--dryrun"}, ""},
        {{"-n"}, ""},
        {{"-V"}, ""},
        {{"--verbose"}, ""},
        {{"-x", "--dry-run"}, ""},
        {{"--dry-run", "-x"}, ""},
        {{"word", "-x"}, ""},
        {{"-1"}, ""},
        {{"---dry-run"}, line + "\"---dry-run\" is not --dry-run: an option begins with \"--\"\n"},
        {{"-x", "--", "word"}, ""},
        {{"word"}, ""},
        {{"-"}, ""},
        {{"word", "--dry-run"}, ""},
        {{"-", "--dry-run"}, ""},
        {{"--", "--dry-run"}, ""},
        {{"--", "-x", "--", "word"}, ""},
        {{"dry-run"}, line + "\"dry-run\" is not --dry-run: an option begins with \"--\"\n"},
        {{"-dry-run"}, line + "\"-dry-run\" is not --dry-run: an option begins with \"--\"\n"},
        {{"\u2013dry-run"}, line + "\"\u2013dry-run\" is not --dry-run: it begins with an en dash (U+2013), not \"-\"\n"},
        {{"\u2014dry-run"}, line + "\"\u2014dry-run\" is not --dry-run: it begins with an em dash (U+2014), not \"-\"\n"},
        {{"\u2212\u2212dry-run"},
         line + "\"\u2212\u2212dry-run\" is not --dry-run: it begins with a minus sign (U+2212), not \"-\"\n"},
        {{"-\u2013dry-run"}, line + "\"-\u2013dry-run\" is not --dry-run: it begins with an en dash (U+2013), not \"-\"\n"},
        {{"--dry-run", "\u2013version"},
         line + "\"\u2013version\" is not --version: it begins with an en dash (U+2013), not \"-\"\n"},
        {{"\u2013force-unconfigure"}, ""},
        {{"\u2013"}, ""},
        {{"\u2013dry-runs"}, ""},
    };
    for (const row& r : rows) {
        std::string trace;
        for (const std::string& a : r.args) trace += a + " ";
        SCOPED_TRACE(trace);
        head_unit unit;
        const tree before = snapshot(unit);
        run_result run = run_installer(unit, {}, r.args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("The following argument", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("\nUsage: dorvale-installer"), std::string::npos) << run.err;
        std::string looks_like;
        std::istringstream err(run.err);
        for (std::string l; std::getline(err, l);)
            if (l.rfind(line, 0) == 0) looks_like += l + "\n";
        EXPECT_EQ(looks_like, r.looks_like) << run.err;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        EXPECT_FALSE(fs::exists(unit.cwd() / "myeasylog.log"));
    }
}

// "--" alone ends the options and names no word: the ordinary run.
TEST(installer_arguments, the_mark_alone_is_the_ordinary_run) {
    head_unit unit;
    run_result run = run_installer(unit, {}, {"--"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(unit.jci() / "opera/opera_dir/userjs/fps.js")) << "the real run";
}

// The dry run says what the real run then does: the same lines, the copies (and the record of
// them) it lists, the changes as diffs; on a fresh unit and on one already configured.
TEST(installer_dry_run, says_what_the_real_run_then_does) {
    head_unit unit;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "fresh unit" : "configured unit");
        const tree before = snapshot(unit);
        struct stat bds_before;
        ASSERT_EQ(::stat((unit.jci() / "bds/BdsConfiguration.xml").c_str(), &bds_before), 0);
        run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        struct stat bds_after;
        ASSERT_EQ(::stat((unit.jci() / "bds/BdsConfiguration.xml").c_str(), &bds_after), 0);
        EXPECT_EQ(bds_after.st_ino, bds_before.st_ino);
        EXPECT_EQ(bds_after.st_mtim.tv_nsec, bds_before.st_mtim.tv_nsec);
        if (run == 0) {
            EXPECT_NE(dry.out.find("--- /jci/bds/BdsConfiguration.xml\n+++ /jci/bds/BdsConfiguration.xml\n@@ "),
                      std::string::npos) << dry.out;
            EXPECT_NE(dry.out.find("\n+" + sm_entry.substr(0, sm_entry.find('\n')) + "\n"), std::string::npos) << dry.out;
            EXPECT_NE(dry.out.find("\n+User JavaScript=1\n"), std::string::npos) << dry.out;
        } else {
            EXPECT_EQ(dry.out.find("--- "), std::string::npos) << "nothing left to change: " << dry.out;
        }

        lines said, copies;
        std::istringstream out(dry.out);
        for (std::string line; std::getline(out, line);) {
            for (const char* level : {"INFO ", "WARNING ", "ERROR ", "DEBUG "})
                if (line.rfind(level, 0) == 0) said.push_back(line);
            // The record of the copies is one more file it makes.
            if (line.rfind("would copy ", 0) == 0 || line.rfind("would write ", 0) == 0)
                copies.push_back(line.substr(line.rfind(' ') + 1));
        }
        run_result real = run_installer(unit);
        EXPECT_EQ(real.status, 0);
        EXPECT_EQ(messages(real.out), said);
        const tree after = snapshot(unit);
        lines made;
        for (const std::string& d : differences(before, after))
            if (d.rfind("left over /mnt/", 0) == 0 && after.at(d.substr(10)).kind == 'f') made.push_back(d.substr(10));
        std::sort(made.begin(), made.end());
        std::sort(copies.begin(), copies.end());
        EXPECT_EQ(made, copies);
        EXPECT_EQ(dry.out.find("would remove /jci/opera/opera_dir/userjs/fps.js") != std::string::npos, run == 0);
        fs::remove(unit.cwd() / "myeasylog.log");
    }
}

// Both dry runs name every file: the installer's, one line for each, all four to do on a fresh
// unit, all four done on an installed one. What each line says is done is what the real run
// then leaves as it is, and what it says is to do, the real run does.
TEST(installer_dry_run, names_every_file_with_what_the_real_run_then_does) {
    const std::string prefs = "/jci/opera/opera_home/opera.ini", script = "/jci/opera/opera_dir/userjs/fps.js";
    const lines installed = {"INFO /jci/bds/BdsConfiguration.xml already configured", "INFO /jci/sm/sm.conf already configured",
                             prefs + ": User JavaScript and Allow File XMLHttpRequest already 1", script + " absent"};
    const lines both_to_do = {"INFO /jci/bds/BdsConfiguration.xml configured", "INFO /jci/sm/sm.conf configured",
                              "would set User JavaScript and Allow File XMLHttpRequest to 1 in " + prefs};
    struct row {
        const char* name;
        bool install;                                 // installed first
        std::function<void(const head_unit&)> then;   // what changes after that
        lines said;                                   // the four lines
    };
    const row rows[] = {
        {"a fresh unit: all four to do", false, [](const head_unit&) {}, joined(both_to_do, {"would remove " + script})},
        {"an installed unit: all four done", true, [](const head_unit&) {}, installed},
        {"a fresh unit without the script", false,
         [](const head_unit& u) { fs::remove(u.jci() / "opera/opera_dir/userjs/fps.js"); },
         joined(both_to_do, {script + " absent"})},
        {"installed, the script back", true,
         [](const head_unit& u) { write_text(u.jci() / "opera/opera_dir/userjs/fps.js", "// fps overlay, version 2\n"); },
         {installed[0], installed[1], installed[2], "would remove " + script}},
        {"installed, User JavaScript at 0 again", true,
         [](const head_unit& u) {
             std::string t = configured_opera;
             write_text(u.jci() / "opera/opera_home/opera.ini", t.replace(t.find("User JavaScript=1"), 17, "User JavaScript=0"));
         },
         {installed[0], installed[1], "would set User JavaScript to 1 in " + prefs + " (Allow File XMLHttpRequest already 1)",
          installed[3]}},
        // Both at 1, yet a run would still drop the carriage returns: said, with the diff.
        {"installed, the preferences with carriage returns", true,
         [](const head_unit& u) {
             std::string crlf;
             for (char c : configured_opera) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             write_text(u.jci() / "opera/opera_home/opera.ini", crlf);
         },
         {installed[0], installed[1], installed[2] + "; other bytes would change", installed[3]}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        head_unit unit;
        if (r.install) {
            ASSERT_EQ(run_installer(unit).status, 0);
        }
        r.then(unit);
        fs::remove(unit.cwd() / "myeasylog.log");
        const tree before = snapshot(unit);
        run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        const lines said = file_lines(dry.out);
        EXPECT_EQ(said, r.said) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        EXPECT_EQ(dry.out.find("--- " + prefs) != std::string::npos, said.size() == 4 && said[2] != installed[2])
            << "a diff where the bytes would change: " << dry.out;

        // The real run changes exactly the files the dry run said it would.
        if (said.size() != 4) continue;
        run_result real = run_installer(unit);
        EXPECT_EQ(real.status, 0) << real.out;
        const tree after = snapshot(unit);
        const char* const files[] = {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                                     "/jci/opera/opera_dir/userjs/fps.js"};
        for (int i = 0; i < 4; ++i) {
            const std::string file = files[i];
            const bool done = said[i] == installed[i];
            const bool changed = before.count(file) != after.count(file) ||
                                 (before.count(file) && before.at(file).bytes != after.at(file).bytes);
            EXPECT_EQ(changed, !done) << said[i];
            const lines log = messages(real.out);
            EXPECT_EQ(std::find(log.begin(), log.end(), said[i]) != log.end(), i < 2) << "the log names the XML files alone";
        }
        // And then all four are done.
        fs::remove(unit.cwd() / "myeasylog.log");
        EXPECT_EQ(file_lines(run_installer(unit, {}, {"--dry-run"}).out), installed);
    }
}
