// The uninstaller and the record of the copies: only a copy that matches its line goes back; a
// record it cannot read stops it; an older release's record, a lost backup tree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sample_unit.h"
#include "tree.h"
#include "uninstall_fixtures.h"

namespace fs = std::filesystem;

// An uninstaller of a release that keeps no record puts every file back from its copy, keeping
// the file's mode and owner, and removes the copies and their directories; the record, which it
// does not know, stays with the backup root. This release's next uninstall removes it, without a
// WARNING, where every file it names is its recorded original again; so too where a firmware
// replaced one since: the others are their recorded originals, and that one holds nothing of
// ours, so no copy gone lost anything.
TEST(uninstaller, clears_the_record_an_older_uninstaller_left) {
    auto older_uninstall = [](const head_unit& u) {
        for (const char* file : platform_files) write_text(u.dir.path / file, read_text(u.backup() / file));
        fs::copy_file(u.backup() / "jci/opera/opera_dir/userjs/fps.js", u.jci() / "opera/opera_dir/userjs/fps.js");
        fs::remove_all(u.backup() / "jci");
        ASSERT_EQ(names_in(u.backup()), lines{"dorvale-copies"});
    };
    const lines not_configured = {"INFO /jci/bds/BdsConfiguration.xml not configured", "INFO /jci/sm/sm.conf not configured",
                                  "INFO /jci/opera/opera_home/opera.ini not configured"};
    {
        SCOPED_TRACE("every file its original");
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        older_uninstall(unit);
        const tree before = snapshot(unit);
        run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0);
        EXPECT_EQ(said_by(dry), not_configured) << dry.out;
        EXPECT_NE(dry.out.find("\nwould remove directory /mnt/data_persist/dev/backup\n"), std::string::npos) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        run_result run = run_uninstaller(unit);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages(run.out), not_configured);
        EXPECT_FALSE(fs::exists(unit.backup()));
        for (const char* file : platform_files) EXPECT_EQ(read_text(unit.dir.path / file), sample_file(file)) << file;
        EXPECT_EQ(read_text(unit.jci() / "opera/opera_dir/userjs/fps.js"), sample_script);
    }
    {
        SCOPED_TRACE("a firmware's sm.conf since, of the same size");
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        older_uninstall(unit);
        edit(unit, "jci/sm/sm.conf", [](std::string text) { return replaced(text, "dependency order", "dependency ORDER"); });
        run_result run = run_uninstaller(unit);
        EXPECT_EQ(run.status, 0);
        const std::string backup = "\"/mnt/data_persist/dev/backup";
        auto gone = [&](const std::string& file) {
            return "WARNING " + file + ": its copy " + backup + file + "\", named in the record " + backup +
                   "/dorvale-copies\", is gone: judged as a file without a copy";
        };
        EXPECT_EQ(messages(run.out), not_configured);
        EXPECT_EQ(run.out.find(gone("/jci/sm/sm.conf")), std::string::npos);
        EXPECT_FALSE(fs::exists(unit.backup()));

        // A copy gone from a file that still holds our work is said, as after a lost tree.
        head_unit lost;
        ASSERT_EQ(run_installer(lost).status, 0);
        const std::string configured = read_text(lost.jci() / "sm/sm.conf");
        older_uninstall(lost);
        write_text(lost.jci() / "sm/sm.conf", configured);
        run_result warned = run_uninstaller(lost);
        EXPECT_EQ(warned.status, 0);
        EXPECT_EQ(messages(warned.out),
                  (lines{not_configured[0], gone("/jci/sm/sm.conf"),
                         "WARNING /jci/sm/sm.conf holds dorvale's settings, but its original is unknown (no copy in the "
                         "backup tree): left as it is; run dorvale-uninstaller --force-unconfigure to take them out",
                         not_configured[2]}));
    }
}

// The record of the copies: only a copy that matches its line goes back. A copy it does not
// name, or that differs from its line, stays with its platform file as it is (one ERROR names
// both, exit 1); a named copy that is gone leaves its file judged as one without a copy (one
// WARNING); a tree without a record, as release 1.0.0 left it, is judged as before (one
// WARNING). The dry run says the same lines and exit status first.
TEST(uninstaller, puts_back_only_a_copy_that_matches_its_record) {
    const std::string backup = "/mnt/data_persist/dev/backup";
    const std::string record = "\"" + backup + "/dorvale-copies\"";
    auto copy_of = [&](const std::string& file) { return "\"" + backup + file + "\""; };
    const std::string both = ": both stay as they are";
    // The way out such an ERROR names.
    auto out_of = [&](const std::string& file) {
        return both + "; run dorvale-uninstaller --force-unconfigure to take dorvale's settings out of " + file +
               " as it stands, its copy left where it is";
    };
    const std::string unknown = " holds dorvale's settings, but its original is unknown (no copy in the backup tree): left "
                                "as it is; run dorvale-uninstaller --force-unconfigure to take them out";
    struct record_case {
        const char* name;
        std::function<void(const head_unit&)> after_install;
        int status;
        lines log;
        std::vector<const char*> left_installed;  // platform files the run leaves as installed
        lines backup_left;                        // what stays in the backup root
    };
    const record_case rows[] = {
        {"a copy the record does not name",
         [&](const head_unit& u) { drop_line(u, "/jci/sm/sm.conf"); }, 1,
         {"INFO /jci/bds/BdsConfiguration.xml restored",
          "ERROR Couldn't restore /jci/sm/sm.conf: its copy " + copy_of("/jci/sm/sm.conf") + " is not in the record " + record + out_of("/jci/sm/sm.conf"),
          "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"sm/sm.conf"}, {"dorvale-copies", "jci"}},
        // An install stopped between the copy and its line (killed, or the medium full) before
        // sm.conf changed: the copy is the file byte for byte, which holds nothing of ours.
        {"a copy the record does not name, its file the copy",
         [&](const head_unit& u) {
             drop_line(u, "/jci/sm/sm.conf");
             fs::copy_file(u.backup() / "jci/sm/sm.conf", u.jci() / "sm/sm.conf", fs::copy_options::overwrite_existing);
         },
         0,
         {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf not configured",
          "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {}, {}},
        // An install after a firmware update, stopped once it had replaced the stale copy and
        // before the record's line followed: the copy is the file, unlike its line.
        {"a copy unlike its line, its file the copy",
         [&](const head_unit& u) {
             const std::string firmware = replaced(sample_sm, "<services>", "<services>\n        <service name=\"gps\"/>");
             write_text(u.jci() / "sm/sm.conf", firmware);
             write_text(u.backup() / "jci/sm/sm.conf", firmware);
         },
         0,
         {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf not configured",
          "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"sm/sm.conf"}, {}},
        // The same bytes, but a file that holds our entry: whatever the copy is, the record does
        // not vouch for it.
        {"a copy the record does not name, the file the copy with our entry",
         [&](const head_unit& u) {
             drop_line(u, "/jci/sm/sm.conf");
             write_text(u.backup() / "jci/sm/sm.conf", read_text(u.jci() / "sm/sm.conf"));
         },
         1,
         {"INFO /jci/bds/BdsConfiguration.xml restored",
          "ERROR Couldn't restore /jci/sm/sm.conf: its copy " + copy_of("/jci/sm/sm.conf") + " is not in the record " + record + out_of("/jci/sm/sm.conf"),
          "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"sm/sm.conf"}, {"dorvale-copies", "jci"}},
        {"a copy whose bytes differ from its line",
         [&](const head_unit& u) { same_size_other_bytes(u.backup() / "jci/sm/sm.conf"); }, 1,
         {"INFO /jci/bds/BdsConfiguration.xml restored",
          "ERROR Couldn't restore /jci/sm/sm.conf: its copy " + copy_of("/jci/sm/sm.conf") +
              " differs from its line in the record " + record + " (SHA-256)" + out_of("/jci/sm/sm.conf"),
          "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"sm/sm.conf"}, {"dorvale-copies", "jci"}},
        {"a copy longer than its line says",
         [&](const head_unit& u) {
             write_text(u.backup() / "jci/bds/BdsConfiguration.xml", read_text(u.backup() / "jci/bds/BdsConfiguration.xml") + " ");
         },
         1,
         {"ERROR Couldn't restore /jci/bds/BdsConfiguration.xml: its copy " + copy_of("/jci/bds/BdsConfiguration.xml") +
              " differs from its line in the record " + record + " (size, SHA-256)" + out_of("/jci/bds/BdsConfiguration.xml"),
          "INFO /jci/sm/sm.conf restored", "INFO /jci/opera/opera_home/opera.ini restored",
          "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"bds/BdsConfiguration.xml"}, {"dorvale-copies", "jci"}},
        // The record vouches for the bytes: the mode and owner it names are given back (a
        // "chmod -R" of the tree), and the script comes back with them.
        {"a script copy of another mode and owner",
         [&](const head_unit& u) {
             const fs::path copy = u.backup() / "jci/opera/opera_dir/userjs/fps.js";
             ::chmod(copy.c_str(), 0666);
             if (::geteuid() == 0) ::chown(copy.c_str(), 1000, 1000);
         },
         0,
         {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf restored",
          "INFO /jci/opera/opera_home/opera.ini restored",
          "INFO " + copy_of("/jci/opera/opera_dir/userjs/fps.js") + " put back to mode 0644 and owner 0:0, as the record " +
              record + " names them (its " + (::geteuid() == 0 ? "mode, owner" : "mode") + " had changed)",
          "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {}, {}},
        {"a platform file's copy of another mode",
         [&](const head_unit& u) { ::chmod((u.backup() / "jci/sm/sm.conf").c_str(), 0666); },
         0,
         {"INFO /jci/bds/BdsConfiguration.xml restored",
          "INFO " + copy_of("/jci/sm/sm.conf") + " put back to mode 0644 and owner 0:0, as the record " + record +
              " names them (its mode had changed)",
          "INFO /jci/sm/sm.conf restored", "INFO /jci/opera/opera_home/opera.ini restored",
          "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {}, {}},
        {"a script copy the record does not name",
         [&](const head_unit& u) { drop_line(u, "/jci/opera/opera_dir/userjs/fps.js"); }, 1,
         {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf restored",
          "INFO /jci/opera/opera_home/opera.ini restored",
          "ERROR Couldn't restore /jci/opera/opera_dir/userjs/fps.js: its copy " + copy_of("/jci/opera/opera_dir/userjs/fps.js") +
              " is not in the record " + record + both},
         {}, {"dorvale-copies", "jci"}},
        {"a recorded copy that is gone",
         [&](const head_unit& u) { fs::remove(u.backup() / "jci/bds/BdsConfiguration.xml"); }, 0,
         {"WARNING /jci/bds/BdsConfiguration.xml: its copy " + copy_of("/jci/bds/BdsConfiguration.xml") +
              ", named in the record " + record + ", is gone: judged as a file without a copy",
          "WARNING /jci/bds/BdsConfiguration.xml" + unknown, "INFO /jci/sm/sm.conf restored",
          "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"bds/BdsConfiguration.xml"}, {}},
        // An uninstall interrupted once it put the file back and removed its copy: the file is
        // what the record names, its original.
        {"a recorded copy that is gone, its file put back",
         [&](const head_unit& u) {
             fs::copy_file(u.backup() / "jci/bds/BdsConfiguration.xml", u.jci() / "bds/BdsConfiguration.xml",
                           fs::copy_options::overwrite_existing);
             fs::remove(u.backup() / "jci/bds/BdsConfiguration.xml");
         },
         0, all_restored, {}, {}},
        {"a recorded script copy that is gone, the script put back",
         [&](const head_unit& u) {
             fs::copy_file(u.backup() / "jci/opera/opera_dir/userjs/fps.js", u.jci() / "opera/opera_dir/userjs/fps.js");
             fs::remove(u.backup() / "jci/opera/opera_dir/userjs/fps.js");
         },
         0, lines(all_restored.begin(), all_restored.end() - 1), {}, {}},
        {"no record, as release 1.0.0 left the tree",
         [&](const head_unit& u) { fs::remove(u.backup() / "dorvale-copies"); }, 0,
         joined({"WARNING The backup tree has no record of its copies (" + record +
                 "): made by release 1.0.0, which kept none, or by an install stopped "
                 "before it wrote one; its copies are used as they are"},
                all_restored),
         {}, {}},
        // The first install by this version over such a tree records the copies it keeps, the
        // script's too though the script is gone: the uninstall is then an ordinary one.
        {"no record, then an install by this version",
         [&](const head_unit& u) {
             fs::remove(u.backup() / "dorvale-copies");
             const run_result again = run_installer(u);
             ASSERT_EQ(again.status, 0) << again.out;
             EXPECT_EQ(messages(again.out), joined(joined({"INFO " + bds_backup_dir + " Created", "INFO /jci/bds/BdsConfiguration.xml already configured"},
                                                          {"INFO " + sm_backup_dir + " Created", "DEBUG 2", "INFO /jci/sm/sm.conf already configured"}),
                                                   later_opera))
                 << "an ordinary second run's lines";
             ASSERT_TRUE(fs::exists(u.backup() / "dorvale-copies"));
         },
         0, all_restored, {}, {}},
    };
    for (const record_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        row.after_install(unit);
        // The platform files as the run finds them: those it leaves stay so.
        std::map<std::string, std::string> installed;
        for (const char* file : platform_files) installed[file] = read_text(unit.dir.path / file);
        const std::map<std::string, std::string> copies = [&] {
            std::map<std::string, std::string> out;
            for (const char* file : {platform_files[0], platform_files[1], platform_files[2], "jci/opera/opera_dir/userjs/fps.js"})
                if (fs::exists(unit.backup() / file)) out[file] = read_text(unit.backup() / file);
            return out;
        }();

        const tree before = snapshot(unit);
        run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, row.status) << dry.out;
        lines said;
        std::istringstream out(dry.out);
        for (std::string line; std::getline(out, line);)
            if (line.rfind("INFO ", 0) == 0 || line.rfind("WARNING ", 0) == 0 || line.rfind("ERROR ", 0) == 0) said.push_back(line);
        EXPECT_EQ(said, row.log) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});

        run_result run = run_uninstaller(unit);
        EXPECT_EQ(run.status, row.status) << run.out;
        EXPECT_EQ(messages(run.out), row.log);
        for (const char* file : platform_files) {
            const bool left = std::find_if(row.left_installed.begin(), row.left_installed.end(), [&](const char* f) {
                                  return "jci/" + std::string(f) == file;
                              }) != row.left_installed.end();
            EXPECT_EQ(read_text(unit.dir.path / file), left ? installed[file] : sample_file(file)) << file;
        }
        const bool script_back = row.status == 0 || std::string(row.log.back()).find("fps.js restored") != std::string::npos;
        EXPECT_EQ(fs::exists(unit.jci() / "opera/opera_dir/userjs/fps.js"), script_back);
        if (script_back) {
            EXPECT_EQ(read_text(unit.jci() / "opera/opera_dir/userjs/fps.js"), sample_script);
        }
        // What stays in the tree: the refused copy, as it was, and the record with it.
        EXPECT_EQ(fs::exists(unit.backup()) ? names_in(unit.backup()) : lines{}, row.backup_left);
        for (const auto& [file, bytes] : copies) {
            const bool refused = row.status == 1 && run.out.find("its copy " + copy_of("/" + file)) != std::string::npos;
            EXPECT_EQ(fs::exists(unit.backup() / file), refused) << file;
            if (refused) {
                EXPECT_EQ(read_text(unit.backup() / file), bytes) << file;
            }
        }
        if (row.status == 1) {
            // Run again, it refuses the same copy the same way, and changes nothing.
            const tree after = snapshot(unit);
            run_result again = run_uninstaller(unit);
            EXPECT_EQ(again.status, 1);
            lines errors;
            for (const std::string& m : messages(again.out))
                if (m.rfind("ERROR ", 0) == 0) errors.push_back(m);
            lines expected_errors;
            for (const std::string& m : row.log)
                if (m.rfind("ERROR ", 0) == 0) expected_errors.push_back(m);
            EXPECT_EQ(errors, expected_errors) << again.out;
            EXPECT_EQ(differences(after, snapshot(unit)), lines{});
        }
    }
}

// A record that is not what the installer writes is not guessed at: the run stops before it
// changes anything, its dry run first. One that a later release wrote (a format this one does
// not read) says so, naming that release as the one to run.
TEST(uninstaller, a_malformed_record_stops_it_before_any_change) {
    const std::string cannot = "ERROR Stopped: The record of the copies \"/mnt/data_persist/dev/backup/dorvale-copies\" "
                               "cannot be used: ";
    const struct {
        const char* name;
        std::function<std::string(const std::string&)> record;  // the record made of the installer's
        std::string stopped;
    } rows[] = {
        {"torn", [](const std::string& text) { return text.substr(0, text.size() - 10); },
         cannot + "line 5: it does not end with a newline"},
        {"a later release's",
         [](const std::string& text) { return replaced(text, "(format 1)", "(format 3)"); },
         cannot + "line 1: it is in format 3, which a release after " DORVALE_VERSION " wrote (this one reads formats 1 "
                  "and 2): run that release's programs"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        const fs::path record = unit.backup() / "dorvale-copies";
        write_text(record, row.record(read_text(record)));
        const tree before = snapshot(unit);
        const std::string& stopped = row.stopped;
        run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 1);
        EXPECT_NE(dry.out.find(stopped + "\n"), std::string::npos) << dry.out;
        run_result run = run_uninstaller(unit);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(messages(run.out), lines{stopped});
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        run_result install = run_installer(unit);
        EXPECT_EQ(install.status, 1);
        EXPECT_EQ(messages(install.out).back(), stopped) << install.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{}) << "the installer stops too, before any file changes";
    }
}

// After the backup tree is lost, no line says a file holds nothing of ours while it does: the
// uninstaller warns, whether it runs at once or after another install kept the configured files
// as copies, and leaves the files; asked to, it takes our work out of them as they stand.
TEST(lost_backup_tree, the_uninstaller_warns_and_takes_our_work_out_only_when_asked) {
    const std::string xml_files[] = {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf"};
    const std::string prefs = "/jci/opera/opera_home/opera.ini";
    const std::string hint = "; run dorvale-uninstaller --force-unconfigure to take them out";
    const std::string held = " (they were there before the install, or the copy was made after the backup tree was lost)";
    const struct {
        const char* name;
        bool install_again;
        std::string warning;  // each file's WARNING, after its path
    } rows[] = {
        {"uninstalled at once", false,
         " holds dorvale's settings, but its original is unknown (no copy in the backup tree): left as it is" + hint},
        {"installed again first", true, " left as it is, and still holds dorvale's settings, as its copy did" + held + hint},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        fs::remove_all(unit.backup());
        if (row.install_again) {
            ASSERT_EQ(run_installer(unit).status, 0);
            ASSERT_TRUE(fs::exists(unit.backup() / "jci/sm/sm.conf"));
        }
        const std::string installed_prefs = read_text(unit.jci() / "opera/opera_home/opera.ini");
        const lines warnings = {"WARNING " + xml_files[0] + row.warning, "WARNING " + xml_files[1] + row.warning,
                                "WARNING " + prefs + row.warning};
        const tree before = snapshot(unit);
        const run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0);
        EXPECT_EQ(said_by(dry), warnings) << dry.out;
        const run_result run = run_uninstaller(unit);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(messages(run.out), warnings);
        // The platform files as they were; the copies, made of configured files, go with the tree.
        for (const std::string& d : differences(before, snapshot(unit))) EXPECT_EQ(d.rfind("missing /mnt/", 0), 0u) << d;
        EXPECT_FALSE(fs::exists(unit.backup()));

        // Asked to, our work goes: everything else stays byte for byte.
        const lines taken = {"INFO " + xml_files[0] + " unconfigured without a copy (--force-unconfigure): dorvale's "
                                                      "settings taken out, the rest left as it was",
                             "INFO " + xml_files[1] + " unconfigured without a copy (--force-unconfigure): dorvale's "
                                                      "settings taken out, the rest left as it was",
                             "INFO " + prefs + " unconfigured without a copy (--force-unconfigure): dorvale's "
                                               "settings taken out, the rest left as it was"};
        const tree kept = snapshot(unit);
        const run_result dry_out = run_uninstaller(unit, {}, {"--dry-run", "--force-unconfigure"});
        EXPECT_EQ(dry_out.status, 0);
        EXPECT_EQ(said_by(dry_out), taken) << dry_out.out;
        EXPECT_NE(dry_out.out.find("-User JavaScript=1\n"), std::string::npos) << dry_out.out;
        EXPECT_EQ(differences(kept, snapshot(unit)), lines{});
        const run_result out = run_uninstaller(unit, {}, {"--force-unconfigure"});
        EXPECT_EQ(out.status, 0) << out.out;
        EXPECT_EQ(messages(out.out), taken);
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), sample_sm);
        std::string without_ours = installed_prefs;
        for (const char* line : {"User JavaScript=1\n", "Allow File XMLHttpRequest=1\n"})
            without_ours = replaced(without_ours, line, "");
        EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), without_ours);
        EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), replaced(sample_opera, "User JavaScript=0\n", ""));

        // Then nothing of ours is left to say anything of.
        const run_result last = run_uninstaller(unit, {}, {"--force-unconfigure"});
        EXPECT_EQ(last.status, 0);
        EXPECT_EQ(messages(last.out), (lines{"INFO " + xml_files[0] + " not configured", "INFO " + xml_files[1] + " not configured",
                                              "INFO " + prefs + " not configured"}));
    }
}

// --force-unconfigure over a copy the record does not vouch for: the file is judged as one
// without a copy (our part taken out, every other byte kept), and the copy stays, named.
TEST(uninstaller, force_unconfigure_sets_aside_a_copy_the_record_does_not_vouch_for) {
    const std::string copy = "\"/mnt/data_persist/dev/backup/jci/sm/sm.conf\"";
    const std::string record = "\"/mnt/data_persist/dev/backup/dorvale-copies\"";
    const struct {
        const char* name;
        std::function<void(const head_unit&)> change;
        std::string standing;
    } rows[] = {
        {"a copy whose bytes differ from its line",
         [](const head_unit& u) { same_size_other_bytes(u.backup() / "jci/sm/sm.conf"); },
         "differs from its line in the record " + record + " (SHA-256)"},
        {"a copy the record does not name", [](const head_unit& u) { drop_line(u, "/jci/sm/sm.conf"); },
         "is not in the record " + record},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        row.change(unit);
        const std::string kept = read_text(unit.backup() / "jci/sm/sm.conf");
        const lines log = {"INFO /jci/bds/BdsConfiguration.xml restored",
                           "INFO /jci/sm/sm.conf unconfigured without a copy (--force-unconfigure): dorvale's settings "
                           "taken out, the rest left as it was",
                           "INFO " + copy + " stays where it is: it " + row.standing,
                           "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"};
        const tree before = snapshot(unit);
        const run_result dry = run_uninstaller(unit, {}, {"--dry-run", "--force-unconfigure"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        EXPECT_EQ(said_by(dry), log) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        const run_result run = run_uninstaller(unit, {}, {"--force-unconfigure"});
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(messages(run.out), log);
        for (const char* file : platform_files) EXPECT_EQ(read_text(unit.dir.path / file), sample_file(file)) << file;
        EXPECT_EQ(read_text(unit.backup() / "jci/sm/sm.conf"), kept);
        EXPECT_EQ(names_in(unit.backup()), (lines{"dorvale-copies", "jci"}));
    }
}
