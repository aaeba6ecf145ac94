// The installer's browser step: the preferences it sets, their saves and failures, and the
// user script it removes, a link among them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "installer_fixtures.h"
#include "platform/opera.h"
#include "sample_unit.h"
#include "sandbox.h"
#include "tree.h"

namespace fs = std::filesystem;

struct prefs_case {
    const char* name;
    std::string before;
    std::string after;
};

TEST(installer, browser_preferences_rules) {
    const std::string both = "User JavaScript=1\nAllow File XMLHttpRequest=1";
    const prefs_case cases[] = {
        {"0 becomes 1 on the same lines", "[User Prefs]\nUser JavaScript=0\nAllow File XMLHttpRequest=0\n",
         "[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n"},
        {"already 1", "[User Prefs]\nAllow File XMLHttpRequest=1\nUser JavaScript=1\n",
         "[User Prefs]\nAllow File XMLHttpRequest=1\nUser JavaScript=1\n"},
        {"only the value changes", "[User Prefs]\nUser JavaScript = 0 \n  Allow File XMLHttpRequest  =  no ; x\n",
         "[User Prefs]\nUser JavaScript = 1\n  Allow File XMLHttpRequest  =  1\n"},
        {"carriage returns go", "[User Prefs]\r\nUser JavaScript=0\r\n[Other]\r\nk=v\r\n",
         "[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n[Other]\nk=v\n"},
        {"no section: appended at the end", "[Network]\nProxy=\n", "[Network]\nProxy=\n\n[User Prefs]\n" + both},
        {"section with neither key", "[User Prefs]\nHome URL=x\n\n[B]\n",
         "[User Prefs]\nHome URL=x\n" + both + "\n\n[B]\n"},
        {"only the second key", "[User Prefs]\nAllow File XMLHttpRequest=0\nOther=2\n",
         "[User Prefs]\nAllow File XMLHttpRequest=1\nOther=2\nUser JavaScript=1\n"},
        {"only the first key", "[User Prefs]\nUser JavaScript=7\nA=1\nB=2\n; end\n",
         "[User Prefs]\nUser JavaScript=1\nA=1\nB=2\nAllow File XMLHttpRequest=1\n; end\n"},
        {"a case-different key is another key", "[User Prefs]\nuser javascript=0\n",
         "[User Prefs]\nuser javascript=0\n" + both + "\n"},
        {"padded key on its own line", "[User Prefs]\n  User JavaScript  =0\nAllow File XMLHttpRequest=0",
         "[User Prefs]\n  User JavaScript  =1\nAllow File XMLHttpRequest=1"},
        {"banner and stray lines stay", "Opera Preferences version 2.1\nstray=before sections\n[User Prefs]\nnot a key\n",
         "Opera Preferences version 2.1\nstray=before sections\n[User Prefs]\n" + both + "\nnot a key\n"},
        {"empty file", "", "[User Prefs]\n" + both},
        // One key to the model, with its last line's value, which the writer gives each of its lines.
        {"a key written twice in a section", "[User Prefs]\nUser JavaScript=0\n[Network]\nMax Connections Server=8\n"
                                              "Max Connections Server=4\n",
         "[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n[Network]\nMax Connections Server=4\n"
         "Max Connections Server=4\n"},
    };
    for (const prefs_case& row : cases) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        const fs::path prefs = unit.jci() / "opera/opera_home/opera.ini";
        write_text(prefs, row.before);
        fs::remove(unit.jci() / "opera/opera_dir/userjs/fps.js");
        struct stat old_file;
        ASSERT_EQ(::stat(prefs.c_str(), &old_file), 0);

        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages(run.out), joined(joined(fresh_bds, fresh_sm), later_opera));
        EXPECT_EQ(read_text(prefs), row.after);
        EXPECT_EQ(opera_set(row.before), row.after) << "in memory, the bytes the installer writes";
        EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_home/opera.ini"), row.before);
        struct stat new_file;
        ASSERT_EQ(::stat(prefs.c_str(), &new_file), 0);
        EXPECT_NE(new_file.st_ino, old_file.st_ino) << "rewritten on every run, by replacement";
        EXPECT_EQ(names_in(unit.jci() / "opera/opera_home"), lines{"opera.ini"});
        EXPECT_FALSE(fs::exists(unit.backup() / "jci/opera/opera_dir")) << "no script, no backup directory for it";
    }
}

TEST(installer, browser_preferences_that_cannot_be_saved_stay_whole) {
    head_unit unit;
    run_result run = run_installer(unit, {"--ro-bind", (unit.jci() / "opera/opera_home").string(), "/jci/opera/opera_home"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out),
              joined(joined(fresh_bds, fresh_sm),
                     {"INFO " + prefs_backup_dir + " Created",
                      "ERROR Couldn't save /jci/opera/opera_home/opera.ini: create .opera.ini.dorvale-tmp: "
                      "Read-only file system",
                      "INFO " + script_backup_dir + " Created"}));
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), sample_opera);
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_home"), lines{"opera.ini"});
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_dir/userjs"), lines{}) << "the script step still runs";
}

TEST(installer, browser_file_system_failures_stop_the_run) {
    {
        SCOPED_TRACE("the user script cannot be removed");
        head_unit unit;
        run_result run = run_installer(unit, {"--ro-bind", (unit.jci() / "opera/opera_dir").string(), "/jci/opera/opera_dir"});
        EXPECT_EQ(run.status, 1);
        lines log = messages(run.out);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(lines(log.begin(), log.end() - 1), fresh_run);
        EXPECT_EQ(log.back(), "ERROR Stopped: Couldn't remove \"/jci/opera/opera_dir/userjs/fps.js\": "
                              "remove fps.js: Read-only file system");
        EXPECT_EQ(read_text(unit.jci() / "opera/opera_dir/userjs/fps.js"), sample_script);
        EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_dir/userjs/fps.js"), sample_script);
    }
    {
        SCOPED_TRACE("no preference file");
        head_unit unit;
        fs::remove(unit.jci() / "opera/opera_home/opera.ini");
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(messages(run.out),
                  joined(joined(fresh_bds, fresh_sm),
                         {"INFO " + prefs_backup_dir + " Created",
                          "ERROR Stopped: Couldn't copy \"/jci/opera/opera_home/opera.ini\" to "
                          "\"/mnt/data_persist/dev/backup/jci/opera/opera_home/opera.ini\": "
                          "\"/jci/opera/opera_home/opera.ini\" is missing"}));
        EXPECT_FALSE(fs::exists(unit.jci() / "opera/opera_home/opera.ini"));
        EXPECT_EQ(read_text(unit.jci() / "opera/opera_dir/userjs/fps.js"), sample_script);
    }
}

TEST(installer, browser_preferences_keep_their_link_and_mode) {
    head_unit unit;
    const fs::path home = unit.jci() / "opera/opera_home";
    fs::rename(home / "opera.ini", home / "profile.ini");
    fs::create_symlink("profile.ini", home / "opera.ini");
    fs::permissions(home / "profile.ini", fs::perms(0604));

    run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_TRUE(fs::is_symlink(home / "opera.ini"));
    EXPECT_EQ(read_text(home / "profile.ini"), configured_opera);
    EXPECT_EQ(fs::status(home / "profile.ini").permissions(), fs::perms(0604));
    EXPECT_EQ(names_in(home), (lines{"opera.ini", "profile.ini"}));
}

// A user script that is a link is the link itself, as the platform files keep theirs: its copy
// is a link with the same text and owner, named so in the record; the link goes, its target
// (which is not fps.js) stays as it is. A copy already there is kept when it is that link and
// replaced otherwise. A dangling link counts by its target, as a missing script: left alone.
TEST(installer, a_user_script_that_is_a_link_goes_as_a_link) {
    const bool root = ::geteuid() == 0;
    const std::string backup = "/mnt/data_persist/dev/backup";
    const std::string copy_line = "INFO \"" + backup + "/jci/opera/opera_dir/userjs/fps.js\" Replaced: "
                                  "/jci/opera/opera_dir/userjs/fps.js differs from it";
    struct link_case {
        const char* name;
        std::string text;  // fps.js -> text
        std::function<void(const fs::path& copy)> copy_before;
        bool replaced;  // a copy there is replaced
    };
    const auto none = [](const fs::path&) {};
    auto link_copy = [root](std::string text) {
        return [root, text](const fs::path& c) {
            fs::create_directories(c.parent_path());
            fs::create_symlink(text, c);
            if (root && ::lchown(c.c_str(), 0, 1234) != 0) ADD_FAILURE() << "lchown";
        };
    };
    const link_case rows[] = {
        {"a relative link", "../fps-real.js", none, false},
        {"an absolute link", "/jci/opera/opera_dir/fps-real.js", none, false},
        {"a link, a copy of an older script there", "../fps-real.js",
         [](const fs::path& c) { write_text(c, "// an older script\n"); }, true},
        {"a link, the same link's copy there", "../fps-real.js", link_copy("../fps-real.js"), false},
        {"a link, another link's copy there", "../fps-real.js", link_copy("../fps-old.js"), true},
    };
    for (const link_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        const fs::path script = unit.jci() / "opera/opera_dir/userjs/fps.js", real = unit.jci() / "opera/opera_dir/fps-real.js";
        const fs::path copy = unit.backup() / "jci/opera/opera_dir/userjs/fps.js";
        fs::rename(script, real);
        ::chmod(real.c_str(), 0640);
        fs::create_symlink(row.text, script);
        if (root) {
            ASSERT_EQ(::chown(real.c_str(), 1004, 1005), 0);
            ASSERT_EQ(::lchown(script.c_str(), 0, 1234), 0);
        }
        row.copy_before(copy);
        struct stat real_before;
        ASSERT_EQ(::stat(real.c_str(), &real_before), 0);

        const run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        EXPECT_EQ(dry.out.find("ERROR"), std::string::npos) << dry.out;
        EXPECT_NE(dry.out.find("\nwould remove /jci/opera/opera_dir/userjs/fps.js\n"), std::string::npos) << dry.out;
        const bool written = row.replaced || !fs::is_symlink(copy);
        EXPECT_EQ(dry.out.find("\nwould copy /jci/opera/opera_dir/userjs/fps.js to ") != std::string::npos, written) << dry.out;

        const run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0) << run.out;
        lines expected = fresh_run;
        if (row.replaced) expected.push_back(copy_line);
        EXPECT_EQ(messages(run.out), expected);
        EXPECT_EQ(said_lines(dry), expected) << "the dry run said the same lines";
        // The link is gone, its target as it was.
        struct stat st;
        EXPECT_NE(::lstat(script.c_str(), &st), 0);
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(read_text(real), sample_script);
        EXPECT_EQ(st.st_ino, real_before.st_ino);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Its copy is that link, owned as it was, and the record names it so.
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(copy).string(), row.text);
        const std::string owner = root ? "0:1234" : std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (root) {
            EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t{0}, gid_t{1234}));
        }
        const std::string record = read_text(unit.backup() / "dorvale-copies");
        EXPECT_EQ(record.rfind("# dorvale: the backup copies in this tree (format 2)\n", 0), 0u) << record;
        EXPECT_NE(record.find("\n\"/jci/opera/opera_dir/userjs/fps.js\" link=\"" + row.text + "\" owner=" + owner + "\n"),
                  std::string::npos)
            << record;
        EXPECT_EQ(names_in(copy.parent_path()), lines{"fps.js"});

        // A second run leaves the copy as it is.
        const run_result again = run_installer(unit);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(messages(again.out), joined({"INFO " + bds_backup_dir + " Created", "INFO /jci/bds/BdsConfiguration.xml already configured",
                                               "INFO " + sm_backup_dir + " Created", "DEBUG 2", "INFO /jci/sm/sm.conf already configured"},
                                              later_opera));
        EXPECT_EQ(fs::read_symlink(copy).string(), row.text);
        EXPECT_EQ(read_text(unit.backup() / "dorvale-copies"), record);
    }
    // A dangling link counts by its target: no script, nothing to copy or remove.
    head_unit unit;
    const fs::path script = unit.jci() / "opera/opera_dir/userjs/fps.js";
    fs::remove(script);
    fs::create_symlink("../nowhere.js", script);
    const run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), joined(joined(fresh_bds, fresh_sm), later_opera));
    EXPECT_EQ(fs::read_symlink(script).string(), "../nowhere.js");
    EXPECT_FALSE(fs::exists(unit.backup() / "jci/opera/opera_dir"));
}
