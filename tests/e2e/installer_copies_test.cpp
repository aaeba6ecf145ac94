// The installer's backup copies: each follows its file as it was before each install, and a kept
// copy is the one its record names.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installer_fixtures.h"
#include "sample_unit.h"
#include "sandbox.h"
#include "tree.h"

namespace fs = std::filesystem;

// A copy already in the backup tree is kept, unless it is stale: its platform file holds
// nothing of ours (a firmware update replaced it, or our work was taken out by hand), so the
// file as it is now is the original of this install. A user script that is there replaces a
// copy that differs from it, whatever the two files' times.
TEST(installer, copies_follow_the_file_as_it_was_before_each_install) {
    const std::string backup = "/mnt/data_persist/dev/backup";
    struct copy_case {
        const char* name;
        const char* file;  // under /jci
        std::string now;   // the platform file when the installer runs; "" for the sample's
        std::string copy;  // the copy already there
        long copy_age;     // seconds before the platform file's time
        bool replaced;
    };
    const std::string entry = "<x name=\"AndroidAuto\"/>";
    const copy_case rows[] = {
        {"XML without our entry", "bds/BdsConfiguration.xml", "", "<old/>\n", 3600, true},
        {"XML with our entry", "bds/BdsConfiguration.xml",
         "<bdsConfig><serviceConfiguration>" + entry + "</serviceConfiguration></bdsConfig>\n", "<old/>\n", 3600, false},
        {"XML that does not parse", "sm/sm.conf", "<sm_config><services>", "<old/>\n", 3600, false},
        {"XML, the copy the same", "sm/sm.conf", "", sample_sm, 3600, false},
        {"preferences with neither of ours at 1", "opera/opera_home/opera.ini", "", "[Old]\n", 3600, true},
        {"preferences with one of ours at 1", "opera/opera_home/opera.ini", "[User Prefs]\nUser JavaScript=1\n", "[Old]\n",
         3600, false},
        {"a script, the copy older", "opera/opera_dir/userjs/fps.js", "", "// an older script\n", 3600, true},
        {"a script, the copy newer", "opera/opera_dir/userjs/fps.js", "", "// a newer script\n", -3600, true},
        {"a script, the copy of the same time", "opera/opera_dir/userjs/fps.js", "", "// other bytes\n", 0, true},
        {"a script, the copy the same", "opera/opera_dir/userjs/fps.js", "", sample_script, 3600, false},
    };
    for (const copy_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        const fs::path file = unit.jci() / row.file, copy = unit.backup() / "jci" / row.file;
        if (!row.now.empty()) write_text(file, row.now);
        const std::string original = read_text(file);
        write_text(copy, row.copy);
        set_mtime(file, -7200);
        set_mtime(copy, -7200 - row.copy_age);
        run_result run = run_installer(unit);
        const lines log = messages(run.out);
        const std::string line = "INFO \"" + backup + "/jci/" + row.file + "\" Replaced: /jci/" + row.file +
                                 (std::string(row.file).find("fps.js") != std::string::npos ? " differs from it"
                                                                                             : " holds nothing of ours");
        EXPECT_EQ(std::count(log.begin(), log.end(), line), row.replaced ? 1 : 0) << run.out;
        EXPECT_EQ(read_text(copy), row.replaced ? original : row.copy);
        // The line comes after the step's directory line, before the file's own.
        if (row.replaced) {
            const auto at = std::find(log.begin(), log.end(), line);
            ASSERT_NE(at, log.begin());
            EXPECT_EQ(*std::prev(at), "INFO \"" + backup + "/jci/" + fs::path(row.file).parent_path().string() + "\" Created");
        }
    }
}

// Over a tree with a record, a kept copy is the one its line names: a copy whose mode alone
// changed gets the recorded one back, one whose bytes changed is never recorded anew (its row
// stops with the uninstaller's words and the way out), a copy gone is said, and a stale copy is
// replaced when its bytes, mode or owner are not the file's. Then the uninstaller gives back
// what the record names.
TEST(installer, a_kept_copy_is_the_one_its_record_names) {
    const std::string backup = "/mnt/data_persist/dev/backup";
    const std::string record = "\"" + backup + "/dorvale-copies\"";
    const std::string sm_copy = "\"" + backup + "/jci/sm/sm.conf\"";
    const std::string script_copy = "\"" + backup + "/jci/opera/opera_dir/userjs/fps.js\"";
    const lines second_bds = {"INFO " + bds_backup_dir + " Created", "INFO /jci/bds/BdsConfiguration.xml already configured"};
    const lines sm_dir = {"INFO " + sm_backup_dir + " Created"};
    const lines sm_again = {"DEBUG 2", "INFO /jci/sm/sm.conf already configured"};
    const lines sm_fresh = {"DEBUG 2", "INFO /jci/sm/sm.conf configured"};
    auto sm_to_sample = [](const head_unit& u) { write_text(u.jci() / "sm/sm.conf", sample_sm); };
    auto drop_sm_line = [](const head_unit& u) {
        std::string text = read_text(u.backup() / "dorvale-copies");
        const std::size_t at = text.find("\n\"/jci/sm/sm.conf\" ");
        ASSERT_NE(at, std::string::npos);
        text.erase(at + 1, text.find('\n', at + 1) - at);
        write_text(u.backup() / "dorvale-copies", text);
    };
    struct row {
        const char* name;
        std::function<void(const head_unit&)> change;
        lines log;
        bool sm_configured;  // sm.conf holds our entry after the run
        std::string sm_back; // what the uninstall then leaves in sm.conf ("" when it does not run clean)
        bool record_kept = false;  // the record is as before the run
        bool script_stays = false;  // fps.js is there after the run, its step ended before it
    };
    const fs::path script = "jci/opera/opera_dir/userjs/fps.js";
    const row rows[] = {
        {"the copy's mode changed",
         [](const head_unit& u) { ::chmod((u.backup() / "jci/sm/sm.conf").c_str(), 0666); },
         joined(joined(second_bds, sm_dir),
                joined({"INFO " + sm_copy + " put back to mode 0644 and owner 0:0, as the record " + record +
                        " names them (its mode had changed)"},
                       joined(sm_again, later_opera))),
         true, sample_sm},
        {"the copy's bytes changed",
         [](const head_unit& u) {
             std::string text = read_text(u.backup() / "jci/sm/sm.conf");
             text[text.size() / 2] = text[text.size() / 2] == 'x' ? 'y' : 'x';
             write_text(u.backup() / "jci/sm/sm.conf", text);
         },
         joined(joined(second_bds, sm_dir),
                joined({"ERROR Couldn't configure /jci/sm/sm.conf: its copy " + sm_copy + " differs from its line in the record " +
                        record + " (SHA-256): both stay as they are; run dorvale-uninstaller --force-unconfigure to take "
                                 "dorvale's settings out of /jci/sm/sm.conf as it stands, its copy left where it is"},
                       later_opera)),
         true, ""},
        // A firmware update: the file as it is now is the original, whatever the copy was.
        {"the copy's bytes changed, and sm.conf holds nothing of ours",
         [&](const head_unit& u) {
             write_text(u.backup() / "jci/sm/sm.conf", "<edited/>\n");
             sm_to_sample(u);
         },
         joined(joined(second_bds, sm_dir),
                joined({"INFO " + sm_copy + " Replaced: /jci/sm/sm.conf holds nothing of ours"}, joined(sm_fresh, later_opera))),
         true, sample_sm},
        {"a stale copy of the file's bytes but another mode",
         [&](const head_unit& u) {
             sm_to_sample(u);
             ::chmod((u.jci() / "sm/sm.conf").c_str(), 0600);
         },
         joined(joined(second_bds, sm_dir),
                joined({"INFO " + sm_copy + " Replaced: /jci/sm/sm.conf holds nothing of ours"}, joined(sm_fresh, later_opera))),
         true, sample_sm},
        // An install stopped between the copy and its line: the copy it would make now.
        {"a copy the record does not name, its file the copy", [&](const head_unit& u) {
             drop_sm_line(u);
             sm_to_sample(u);
         },
         joined(joined(second_bds, sm_dir), joined(sm_fresh, later_opera)), true, sample_sm},
        {"a recorded copy gone, sm.conf holding nothing of ours",
         [&](const head_unit& u) {
             fs::remove(u.backup() / "jci/sm/sm.conf");
             sm_to_sample(u);
         },
         joined(joined(second_bds, sm_dir),
                joined({"INFO /jci/sm/sm.conf: its copy " + sm_copy + ", named in the record " + record +
                        ", is gone: copied again, as /jci/sm/sm.conf holds nothing of ours"},
                       joined(sm_fresh, later_opera))),
         true, sample_sm},
        {"a recorded copy gone, sm.conf configured",
         [&](const head_unit& u) { fs::remove(u.backup() / "jci/sm/sm.conf"); },
         joined(joined(second_bds, sm_dir),
                joined({"WARNING /jci/sm/sm.conf: its copy " + sm_copy + ", named in the record " + record +
                        ", is gone while /jci/sm/sm.conf holds dorvale's settings: its original is lost, and the copy "
                        "made now holds them too"},
                       joined(sm_again, later_opera))),
         true, ""},
        // The browser's step ends at its refused copy, before the script (a firmware brought it
        // back), which stays; its dry run says so.
        {"the preferences' copy changed, the script there again",
         [&](const head_unit& u) {
             write_text(u.backup() / "jci/opera/opera_home/opera.ini", "[Edited]\n");
             fs::copy_file(u.backup() / script, u.dir.path / script);
         },
         joined(joined(second_bds, sm_dir),
                joined(sm_again, joined(later_opera, {"ERROR Couldn't configure /jci/opera/opera_home/opera.ini: its copy \"" +
                                                      backup + "/jci/opera/opera_home/opera.ini\" differs from its line in "
                                                      "the record " + record + " (size, SHA-256): both stay as they are; run "
                                                      "dorvale-uninstaller --force-unconfigure to take dorvale's settings out "
                                                      "of /jci/opera/opera_home/opera.ini as it stands, its copy left where it is"}))),
         true, "", true, true},
        // The script gone, its copy of another mode: the record's given back, and the script
        // comes back with it.
        {"the script's copy of another mode",
         [&](const head_unit& u) { ::chmod((u.backup() / script).c_str(), 0755); },
         joined(joined(second_bds, sm_dir),
                joined(sm_again, joined(later_opera, {"INFO " + script_copy + " put back to mode 0644 and owner 0:0, as the "
                                                      "record " + record + " names them (its mode had changed)"}))),
         true, sample_sm},
        // Edited: never recorded as it is (the uninstaller then refuses it, naming it).
        {"the script's copy edited",
         [&](const head_unit& u) { write_text(u.backup() / script, "// edited\n"); },
         joined(joined(second_bds, sm_dir), joined(sm_again, later_opera)), true, "", true},
        {"the script's recorded copy gone, and the script",
         [&](const head_unit& u) { fs::remove(u.backup() / "jci/opera/opera_dir/userjs/fps.js"); },
         joined(joined(second_bds, sm_dir),
                joined(sm_again, joined(later_opera, {"WARNING /jci/opera/opera_dir/userjs/fps.js: its copy " + script_copy +
                                                      ", named in the record " + record +
                                                      ", is gone, and so is the script: its original is lost"}))),
         true, sample_sm},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        struct stat script_before;
        ASSERT_EQ(::stat((unit.backup() / script).c_str(), &script_before), 0);
        r.change(unit);
        const std::string record_before = read_text(unit.backup() / "dorvale-copies");
        const bool refused = std::any_of(r.log.begin(), r.log.end(), [](const std::string& l) { return l.rfind("ERROR", 0) == 0; });
        const tree before = snapshot(unit);
        const run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, refused ? 1 : 0) << dry.out;
        EXPECT_EQ(said_lines(dry), r.log) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        const run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(messages(run.out), r.log);
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf").find("name=\"dorvale\"") != std::string::npos, r.sm_configured);
        EXPECT_EQ(fs::exists(unit.dir.path / script), r.script_stays);
        if (r.script_stays) {
            EXPECT_NE(dry.out.find("\n/" + script.string() + " left as it is: its step ends before it\n"), std::string::npos)
                << dry.out;
        }
        if (refused || r.record_kept) {
            EXPECT_EQ(read_text(unit.backup() / "dorvale-copies"), record_before) << "the changed copy is not recorded";
        }
        struct stat st;
        ASSERT_EQ(::stat((unit.backup() / "jci/sm/sm.conf").c_str(), &st), 0);
        struct stat file;
        ASSERT_EQ(::stat((unit.jci() / "sm/sm.conf").c_str(), &file), 0);
        EXPECT_EQ(st.st_mode & 07777, r.sm_back.empty() ? st.st_mode & 07777 : file.st_mode & 07777);
        if (r.sm_back.empty()) continue;
        const run_result undo = run_uninstaller(unit);
        EXPECT_EQ(undo.status, 0) << undo.out;
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), r.sm_back);
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
        // The script comes back with its mode, where its copy is there to give it back.
        struct stat script_after;
        if (::stat((unit.dir.path / script).c_str(), &script_after) == 0) {
            EXPECT_EQ(script_after.st_mode & 07777, script_before.st_mode & 07777);
        }
    }
}
