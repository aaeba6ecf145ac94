// The real uninstaller, run in a sandbox after the real installer on fixture head units.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "commit.h"
#include "tree.h"
#include "sample_unit.h"

namespace fs = std::filesystem;

namespace {

const char* const platform_files[] = {"jci/bds/BdsConfiguration.xml", "jci/sm/sm.conf", "jci/opera/opera_home/opera.ini"};

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in the fixture");
    return text.replace(at, from.size(), to);
}

// A head unit made from the sample by `change`.
struct unit_case {
    const char* name;
    std::function<void(const head_unit&)> change;
};

void edit(const head_unit& unit, const char* file, const std::function<std::string(std::string)>& f) {
    write_text(unit.dir.path / file, f(read_text(unit.dir.path / file)));
}

std::string crlf(std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Owner and mode of each platform file and of the user script, for the check that they come
// back too.
std::string owners(const head_unit& unit) {
    std::string out;
    for (const char* file : {platform_files[0], platform_files[1], platform_files[2], "jci/opera/opera_dir/userjs/fps.js"}) {
        struct stat st;
        if (::stat((unit.dir.path / file).c_str(), &st) != 0) {
            out += "missing " + std::string(file) + "\n";
            continue;
        }
        out += std::string(file) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               std::to_string(st.st_mode & 07777);
        // A link's own owner too.
        if (::lstat((unit.dir.path / file).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            out += " link " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        out += "\n";
    }
    return out;
}

lines levels_of(const run_result& run) { return messages(run.out); }

// The record of the copies without its line for `file`.
void drop_line(const head_unit& u, const std::string& file) {
    std::string text = read_text(u.backup() / "dorvale-copies");
    const std::size_t at = text.find("\n\"" + file + "\" ");
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at + 1, text.find('\n', at + 1) - at);
    write_text(u.backup() / "dorvale-copies", text);
}

void same_size_other_bytes(const fs::path& copy) {
    std::string text = read_text(copy);
    text[text.size() / 2] = text[text.size() / 2] == 'x' ? 'y' : 'x';
    write_text(copy, text);
}

// The lines of a dry run's output that a real run would log.
lines said_by(const run_result& dry) {
    lines said;
    std::istringstream out(dry.out);
    for (std::string line; std::getline(out, line);)
        if (line.rfind("INFO ", 0) == 0 || line.rfind("WARNING ", 0) == 0 || line.rfind("ERROR ", 0) == 0) said.push_back(line);
    return said;
}

}  // namespace

TEST(round_trip, install_then_uninstall_gives_back_every_original) {
    const unit_case cases[] = {
        {"the sample", [](const head_unit&) {}},
        {"preferences with CR LF ends", [](const head_unit& u) { edit(u, "jci/opera/opera_home/opera.ini", crlf); }},
        {"preferences with a byte order mark",
         [](const head_unit& u) { edit(u, "jci/opera/opera_home/opera.ini", [](std::string t) { return "\xEF\xBB\xBF" + t; }); }},
        {"no User Prefs section",
         [](const head_unit& u) {
             write_text(u.jci() / "opera/opera_home/opera.ini", "[Install]\nNewest Used Version=9.80\n");
         }},
        {"both preferences already 1",
         [](const head_unit& u) {
             edit(u, "jci/opera/opera_home/opera.ini", [](std::string t) {
                 return replaced(replaced(t, "User JavaScript=0", "User JavaScript=1"), "Show Scrollbars=0",
                                 "Show Scrollbars=0\nAllow File XMLHttpRequest=1");
             });
         }},
        {"a key spelled with other case",
         [](const head_unit& u) {
             edit(u, "jci/opera/opera_home/opera.ini",
                  [](std::string t) { return replaced(t, "User JavaScript=0", "user javascript=0"); });
         }},
        {"XML with a declaration, comments, tabs and single quotes",
         [](const head_unit& u) {
             write_text(u.jci() / "bds/BdsConfiguration.xml",
                        "<?xml version='1.0'?>\n<bdsConfig version='3'>\n\t<!-- services -->\n\t<serviceConfiguration>\n"
                        "\t\t<hfp id='1' name='HandsFree'/>\n\t</serviceConfiguration>\n</bdsConfig>\n");
             edit(u, "jci/sm/sm.conf", [](std::string t) { return replaced(t, "    <services>", "\t<services>\t<!-- x -->"); });
         }},
        {"entries of ours that predate the install",
         [](const head_unit& u) {
             edit(u, "jci/bds/BdsConfiguration.xml", [](std::string t) {
                 return replaced(t, "    </serviceConfiguration>", "        <spp id=\"9\" name=\"AndroidAuto\"/>\n    </serviceConfiguration>");
             });
             edit(u, "jci/sm/sm.conf", [](std::string t) {
                 return replaced(t, "    </services>", "        <service name=\"dorvale\" path=\"/old\"/>\n    </services>");
             });
         }},
        {"the id 2147483647",
         [](const head_unit& u) {
             edit(u, "jci/bds/BdsConfiguration.xml", [](std::string t) { return replaced(t, "id=\"5\"", "id=\"2147483647\""); });
         }},
        {"no user script", [](const head_unit& u) { fs::remove(u.jci() / "opera/opera_dir/userjs/fps.js"); }},
        {"preferences behind an absolute link",
         [](const head_unit& u) {
             fs::create_directories(u.jci() / "real");
             fs::rename(u.jci() / "opera/opera_home/opera.ini", u.jci() / "real/opera.ini");
             fs::create_symlink("/jci/real/opera.ini", u.jci() / "opera/opera_home/opera.ini");
         }},
        {"unusual modes and owners",
         [](const head_unit& u) {
             ::chmod((u.jci() / "sm/sm.conf").c_str(), 0640);
             ::chmod((u.jci() / "opera/opera_home/opera.ini").c_str(), 0600);
             if (::geteuid() == 0) ::chown((u.jci() / "bds/BdsConfiguration.xml").c_str(), 1234, 5678);
         }},
        // The link comes back as that link, its target untouched all along.
        {"a user script that is a link to a file beside its folder",
         [](const head_unit& u) {
             const fs::path script = u.jci() / "opera/opera_dir/userjs/fps.js", real = u.jci() / "opera/opera_dir/fps-real.js";
             fs::rename(script, real);
             ::chmod(real.c_str(), 0600);
             fs::create_symlink("../fps-real.js", script);
             if (::geteuid() == 0) {
                 ::chown(real.c_str(), 1004, 1005);
                 ::lchown(script.c_str(), 0, 1234);
             }
         }},
        {"a user script that is an absolute link",
         [](const head_unit& u) {
             const fs::path script = u.jci() / "opera/opera_dir/userjs/fps.js";
             fs::rename(script, u.jci() / "real.js");
             fs::create_symlink("/jci/real.js", script);
         }},
        // Counted by its target, it is no script: the install leaves it, the uninstall too.
        {"a user script that is a dangling link",
         [](const head_unit& u) {
             const fs::path script = u.jci() / "opera/opera_dir/userjs/fps.js";
             fs::remove(script);
             fs::create_symlink("../nowhere.js", script);
         }},
        {"a user script only its owner may read",
         [](const head_unit& u) {
             ::chmod((u.jci() / "opera/opera_dir/userjs/fps.js").c_str(), 0400);
             if (::geteuid() == 0) ::chown((u.jci() / "opera/opera_dir/userjs/fps.js").c_str(), 1004, 1004);
         }},
    };
    for (const unit_case& c : cases) {
        for (int installs : {1, 2}) {
            SCOPED_TRACE(std::string(c.name) + ", installed " + std::to_string(installs) + " time(s)");
            head_unit unit;
            c.change(unit);
            const tree original = snapshot(unit);
            const std::string original_owners = owners(unit);
            for (int i = 0; i < installs; ++i) ASSERT_EQ(run_installer(unit).status, 0);
            ASSERT_NE(snapshot(unit), original);

            run_result run = run_uninstaller(unit);
            EXPECT_EQ(run.status, 0) << run.out << run.err;
            // A copy that held our work already gives its bytes back, and says the file keeps it.
            const std::string c_name = c.name;
            const std::set<std::string> ours_before =
                c_name == "both preferences already 1"                ? std::set<std::string>{"/jci/opera/opera_home/opera.ini"}
                : c_name == "entries of ours that predate the install" ? std::set<std::string>{"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf"}
                                                                        : std::set<std::string>{};
            std::set<std::string> warned;
            for (const std::string& m : levels_of(run)) {
                if (m.rfind("INFO ", 0) == 0) continue;
                const std::string file = m.substr(8, m.find(' ', 8) - 8);
                EXPECT_EQ(m.rfind("WARNING ", 0), 0u) << m;
                EXPECT_NE(m.find(" still holds dorvale's settings"), std::string::npos) << m;
                warned.insert(file);
            }
            EXPECT_EQ(warned, ours_before);
            EXPECT_EQ(differences(original, snapshot(unit)), lines{});
            EXPECT_EQ(owners(unit), original_owners);

            // A second run finds nothing of ours and changes nothing.
            const tree after = snapshot(unit);
            run_result again = run_uninstaller(unit);
            EXPECT_EQ(again.status, 0);
            // Without copies an original that looks like our work gets a warning, nothing more.
            const lines log = levels_of(again);
            ASSERT_EQ(log.size(), 3u) << again.out;
            for (std::size_t i = 0; i < 3; ++i) {
                const std::string file = "/" + std::string(platform_files[i]);
                EXPECT_TRUE(log[i] == "INFO " + file + " not configured" || log[i].rfind("WARNING " + file + " ", 0) == 0)
                    << log[i];
            }
            EXPECT_EQ(differences(after, snapshot(unit)), lines{});
        }
    }
}

// A firmware update between an install and an uninstall puts new platform files in place; the
// backup tree survives it. Each row installs, then updates as a firmware would; then the
// uninstaller runs (a) at once, (b) after another install, (c) before and after another install.
// Whatever the way, each file ends as it was before the last install: the firmware's where it
// replaced one, the first original elsewhere; and a second uninstall changes nothing.
TEST(round_trip, firmware_updates_between_installs) {
    // Laid out as no XML printer would: rewritten by tinyxml2, it would not come back as it was.
    const std::string firmware_sm =
        "<?xml version='1.0' encoding='UTF-8'?>\n<sm_config>\n\t<services>\n"
        "\t\t<service type='process' name='bds' path='/jci/bds/bds' autorun='yes'/>\n"
        "\t\t<service type='process' name='navigation' path='/jci/nav/nav' autorun='yes'/>\n"
        "\t</services>\n</sm_config>\n";
    struct firmware_row {
        const char* name;
        std::function<void(const head_unit&)> update;
        bool brings_the_script_back;
    };
    const firmware_row rows[] = {
        {"new bytes that hold nothing of ours",
         [&](const head_unit& u) {
             write_text(u.jci() / "sm/sm.conf", firmware_sm);
             write_text(u.jci() / "bds/BdsConfiguration.xml",
                        "<bdsConfig version=\"4\">\n    <serviceConfiguration>\n"
                        "        <hfp id=\"1\" name=\"HandsFree\"/>\n    </serviceConfiguration>\n</bdsConfig>\n");
             write_text(u.jci() / "opera/opera_home/opera.ini",
                        "[User Prefs]\nHome URL=file:///jci/gui/index.html\nAllow File XMLHttpRequest=0\n");
         },
         false},
        {"the same content in another layout",
         [](const head_unit& u) {
             write_text(u.jci() / "sm/sm.conf", crlf(read_text(fs::path(DORVALE_SAMPLES) / "jci/sm/sm.conf")));
             write_text(u.jci() / "opera/opera_home/opera.ini",
                        crlf(read_text(fs::path(DORVALE_SAMPLES) / "jci/opera/opera_home/opera.ini")));
         },
         false},
        {"one file changed, the others not", [&](const head_unit& u) { write_text(u.jci() / "sm/sm.conf", firmware_sm); },
         false},
        {"fps.js back in a newer version",
         [](const head_unit& u) { write_text(u.jci() / "opera/opera_dir/userjs/fps.js", "// fps overlay, version 2\n"); },
         true},
    };
    const std::string backup = "/mnt/data_persist/dev/backup";
    auto without_backup = [&](tree t) {
        for (auto it = t.begin(); it != t.end();) it = it->first.rfind(backup, 0) == 0 ? t.erase(it) : std::next(it);
        return t;
    };
    for (const firmware_row& row : rows) {
        // Each file as it was before the last install: the sample, updated as the firmware does.
        head_unit reference;
        row.update(reference);
        const tree expected = snapshot(reference);
        for (char way : {'a', 'b', 'c'}) {
            SCOPED_TRACE(std::string(row.name) + ", way (" + way + ")");
            head_unit unit;
            ASSERT_EQ(run_installer(unit).status, 0);
            row.update(unit);
            if (way == 'c') {
                ASSERT_EQ(run_uninstaller(unit).status, 0);
            }
            if (way != 'a') {
                const run_result install = run_installer(unit);
                ASSERT_EQ(install.status, 0) << install.out;
            }
            const run_result uninstall = run_uninstaller(unit);
            EXPECT_EQ(uninstall.status, 0) << uninstall.out;
            EXPECT_EQ(differences(expected, without_backup(snapshot(unit))), lines{}) << uninstall.out;
            EXPECT_EQ(owners(unit), owners(reference));
            // A script the firmware brought back, uninstalled at once, is the head unit's own: it
            // stays, its copy goes with the tree.
            const std::string kept = "INFO /jci/opera/opera_dir/userjs/fps.js is there again: left as it is, its copy removed";
            const lines log = messages(uninstall.out);
            EXPECT_EQ(std::count(log.begin(), log.end(), kept), row.brings_the_script_back && way == 'a' ? 1 : 0)
                << uninstall.out;
            EXPECT_FALSE(fs::exists(unit.backup())) << "the backup tree is gone";
            const tree after = snapshot(unit);
            const run_result again = run_uninstaller(unit);
            EXPECT_EQ(again.status, 0);
            EXPECT_EQ(differences(after, snapshot(unit)), lines{}) << again.out;
        }
    }
}

TEST(uninstaller, logs_each_file_and_the_script_as_it_puts_them_back) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    run_result run = run_uninstaller(unit);
    EXPECT_EQ(run.status, 0);
    const lines& expected = all_restored;
    EXPECT_EQ(messages(run.out), expected);
    // The log file gets the same lines, after the installer's.
    const lines file = messages(read_text(unit.cwd() / "myeasylog.log"));
    ASSERT_GE(file.size(), expected.size());
    EXPECT_EQ(lines(file.end() - 4, file.end()), expected);
    EXPECT_FALSE(fs::exists(unit.backup()));
}

// Changes made after the install stay; only our part goes.
TEST(uninstaller, keeps_the_changes_made_after_the_install) {
    struct later_case {
        const char* name;
        std::function<void(const head_unit&)> before_install;
        std::function<void(const head_unit&)> later;  // after the install
        lines log;
        std::vector<std::pair<const char*, std::string>> files;  // under /jci, as the uninstall leaves them
    };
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
        EXPECT_EQ(bds_after.st_ino, bds_before.st_ino);
        EXPECT_EQ(bds_after.st_mtim.tv_nsec, bds_before.st_mtim.tv_nsec);
        for (const std::string& text : row.out_has) EXPECT_NE(dry.out.find(text), std::string::npos) << text << dry.out;

        // The real run logs what the dry run said, and removes what it listed.
        lines said, removed;
        std::istringstream out(dry.out);
        for (std::string line; std::getline(out, line);) {
            if (line.rfind("INFO ", 0) == 0 || line.rfind("WARNING ", 0) == 0 || line.rfind("ERROR ", 0) == 0)
                said.push_back(line);
            if (line.rfind("would remove ", 0) == 0) removed.push_back("missing " + line.substr(line.rfind(' ') + 1));
        }
        run_result real = run_uninstaller(unit);
        EXPECT_EQ(real.status, row.status);
        EXPECT_EQ(messages(real.out), said);
        lines gone;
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
        lines said;  // the four lines
    };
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
        for (const std::string& line : said)
            if (line.rfind("INFO ", 0) == 0 || line.rfind("WARNING ", 0) == 0) logged.push_back(line);
        EXPECT_EQ(messages(real.out), logged);
        const tree after = snapshot(unit);
        if (said.size() == 4 && said[3].rfind(script + " ", 0) == 0) {
            EXPECT_EQ(after.count(script), before.count(script)) << said[3];
            EXPECT_EQ(said[3] == script + " there: left as it is", after.count(script) == 1);
            if (after.count(script)) {
                EXPECT_TRUE(after.at(script) == before.at(script)) << "left as it is";
            }
        }
    }
}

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
    EXPECT_EQ(names_in(unit.backup() / "jci"), lines{"sm"});
}

TEST(uninstaller, a_script_copy_it_cannot_use_is_reported_alike_by_a_dry_run_and_a_real_run) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    fs::remove(unit.backup() / "jci/opera/opera_dir/userjs/fps.js");
    fs::create_directory(unit.backup() / "jci/opera/opera_dir/userjs/fps.js");
    const std::string error = "ERROR Couldn't restore /jci/opera/opera_dir/userjs/fps.js: the copy's name "
                              "/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs/fps.js is taken by something else";
    run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
    EXPECT_EQ(dry.status, 1);
    EXPECT_NE(dry.out.find("\n" + error + "\n"), std::string::npos) << dry.out;
    run_result real = run_uninstaller(unit);
    EXPECT_EQ(real.status, 1);
    EXPECT_EQ(messages(real.out), (lines{"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf restored",
                                         "INFO /jci/opera/opera_home/opera.ini restored", error}));
    EXPECT_TRUE(fs::is_directory(unit.backup() / "jci/opera/opera_dir/userjs/fps.js"));
}

// A script that is there at the uninstall is the head unit's own (a firmware brought it back):
// our work, its absence, is undone already. It stays as it is, untouched; its copy goes, and
// from the record, whatever the record says of it, since nothing is put back from it; the tree
// then goes. One INFO line says so. A copy's name held by something else than a regular file is
// never followed nor removed: an ERROR, as before. The dry run says the same lines first.
TEST(uninstaller, a_script_brought_back_is_the_head_unit_s_own) {
    const std::string script = "jci/opera/opera_dir/userjs/fps.js";
    const std::string backup = "/mnt/data_persist/dev/backup";
    const std::string kept = "INFO /" + script + " is there again: left as it is, its copy removed";
    const lines three_restored(all_restored.begin(), all_restored.end() - 1);
    auto brought_back = [script](const head_unit& u) { write_text(u.dir.path / script, "// fps overlay, version 2\n"); };
    struct back_case {
        const char* name;
        std::function<void(const head_unit&)> after_install;
        int status;
        lines log;
        lines backup_left;  // what stays in the backup root
    };
    const back_case rows[] = {
        {"a newer script", brought_back, 0, joined(three_restored, {kept}), {}},
        {"the script as a link to a newer one",
         [](const head_unit& u) {
             write_text(u.jci() / "opera/opera_dir/fps-2.js", "// fps overlay, version 2\n");
             fs::create_symlink("../fps-2.js", u.jci() / "opera/opera_dir/userjs/fps.js");
         },
         0, joined(three_restored, {kept}), {}},
        {"the script as a dangling link",
         [](const head_unit& u) { fs::create_symlink("../nowhere.js", u.jci() / "opera/opera_dir/userjs/fps.js"); }, 0,
         joined(three_restored, {kept}), {}},
        {"the script, its copy unlike its line in the record",
         [&](const head_unit& u) {
             brought_back(u);
             same_size_other_bytes(u.backup() / script);
         },
         0, joined(three_restored, {kept}), {}},
        {"the script, its copy not in the record",
         [&](const head_unit& u) {
             brought_back(u);
             drop_line(u, "/" + script);
         },
         0, joined(three_restored, {kept}), {}},
        {"the script, no record",
         [&](const head_unit& u) {
             brought_back(u);
             fs::remove(u.backup() / "dorvale-copies");
         },
         0,
         joined({"WARNING The backup tree has no record of its copies (\"" + backup +
                 "/dorvale-copies\"): made by release 1.0.0, which kept none, or by an install stopped "
                 "before it wrote one; its copies are used as they are"},
                joined(three_restored, {kept})),
         {}},
        {"the script as its copy byte for byte: put back by an interrupted run",
         [&](const head_unit& u) { fs::copy_file(u.backup() / script, u.dir.path / script); }, 0, all_restored, {}},
        {"the script, a directory at its copy's name",
         [&](const head_unit& u) {
             brought_back(u);
             fs::remove(u.backup() / script);
             fs::create_directory(u.backup() / script);
         },
         1,
         joined(three_restored, {"ERROR Couldn't restore /" + script + ": the copy's name " + backup + "/" + script +
                                 " is taken by something else"}),
         {"dorvale-copies", "jci"}},
    };
    for (const back_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        row.after_install(unit);
        const tree before = snapshot(unit);
        struct stat script_before;
        ASSERT_EQ(::lstat((unit.dir.path / script).c_str(), &script_before), 0);

        const run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, row.status) << dry.out;
        EXPECT_EQ(said_by(dry), row.log) << dry.out;
        EXPECT_EQ(dry.out.find("would remove " + backup + "/" + script + "\n") != std::string::npos, row.status == 0)
            << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});

        const run_result run = run_uninstaller(unit);
        EXPECT_EQ(run.status, row.status) << run.out;
        EXPECT_EQ(messages(run.out), row.log);
        // The script is as it was, the very entry, and what a link of it leads to as well.
        const tree after = snapshot(unit);
        for (const auto& [path, entry] : before)
            if (path.rfind("/jci/opera/opera_dir", 0) == 0) {
                EXPECT_EQ(after.count(path) ? after.at(path) : tree_entry{}, entry) << path;
            }
        struct stat script_after;
        ASSERT_EQ(::lstat((unit.dir.path / script).c_str(), &script_after), 0);
        EXPECT_EQ(script_after.st_ino, script_before.st_ino);
        EXPECT_EQ(fs::exists(unit.backup()) ? names_in(unit.backup()) : lines{}, row.backup_left);
        if (row.status != 0) continue;

        // Nothing of ours is left: a second run says so of each file, and changes nothing.
        const run_result again = run_uninstaller(unit);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(messages(again.out), (lines{"INFO /jci/bds/BdsConfiguration.xml not configured", "INFO /jci/sm/sm.conf not configured",
                                              "INFO /jci/opera/opera_home/opera.ini not configured"}));
        EXPECT_EQ(differences(after, snapshot(unit)), lines{});
    }
}

// A script that was a link comes back as that link, from a copy that is the link: only as the
// record names it (its text and owner), never followed. A link of that text there already is
// back; a file or another link there is the head unit's own, as any script there. A link copy
// the record does not name as such is never put back nor removed: an ERROR, the copy stays.
TEST(uninstaller, a_script_that_was_a_link_comes_back_as_the_record_names_it) {
    const std::string script = "jci/opera/opera_dir/userjs/fps.js";
    const std::string backup = "/mnt/data_persist/dev/backup";
    const std::string copy = "\"" + backup + "/" + script + "\"", record = "\"" + backup + "/dorvale-copies\"";
    const lines three_restored(all_restored.begin(), all_restored.end() - 1);
    const std::string kept = "INFO /" + script + " is there again: left as it is, its copy removed";
    const std::string both = ": both stay as they are";
    auto error = [&](const std::string& why) { return "ERROR Couldn't restore /" + script + ": its copy " + copy + " " + why + both; };
    auto relink = [script](const std::string& text) {
        return [script, text](const head_unit& u) {
            fs::remove(u.backup() / script);
            fs::create_symlink(text, u.backup() / script);
        };
    };
    // The record without the link's line: of format 1 then, as the installer would write it.
    auto unnamed = [script](const head_unit& u) {
        drop_line(u, "/" + script);
        const fs::path path = u.backup() / "dorvale-copies";
        write_text(path, replaced(read_text(path), "(format 2)", "(format 1)"));
    };
    enum class after { the_link, untouched, missing };
    struct link_case {
        const char* name;
        std::function<void(const head_unit&)> after_install;
        int status;
        lines log;
        after script;
    };
    const link_case rows[] = {
        {"as the install left it", [](const head_unit&) {}, 0, all_restored, after::the_link},
        {"the same link brought back",
         [script](const head_unit& u) { fs::create_symlink("../fps-real.js", u.dir.path / script); }, 0, all_restored,
         after::untouched},
        {"a file brought back", [script](const head_unit& u) { write_text(u.dir.path / script, "// version 2\n"); }, 0,
         joined(three_restored, {kept}), after::untouched},
        {"another link brought back", [script](const head_unit& u) { fs::create_symlink("../fps-2.js", u.dir.path / script); },
         0, joined(three_restored, {kept}), after::untouched},
        {"the copy's text changed", relink("../other.js"), 1,
         joined(three_restored, {error("differs from its line in the record " + record + " (link text)")}), after::missing},
        {"a file in place of the copy",
         [script](const head_unit& u) {
             fs::remove(u.backup() / script);
             write_text(u.backup() / script, sample_script);
         },
         1, joined(three_restored, {error("differs from its line in the record " + record + " (type)")}), after::missing},
        {"the copy not in the record", unnamed, 1,
         joined(three_restored, {error("is not in the record " + record)}), after::missing},
        // Whatever the script there, a link the record does not name is not removed.
        {"the copy not in the record, a file brought back",
         [&](const head_unit& u) {
             unnamed(u);
             write_text(u.dir.path / script, "// version 2\n");
         },
         1, joined(three_restored, {error("is not in the record " + record)}), after::untouched},
        {"no record",
         [](const head_unit& u) { fs::remove(u.backup() / "dorvale-copies"); }, 1,
         joined(joined({"WARNING The backup tree has no record of its copies (" + record +
                        "): made by release 1.0.0, which kept none, or by an install stopped "
                        "before it wrote one; its copies are used as they are"},
                       three_restored),
                {"ERROR Couldn't restore /" + script + ": its copy " + copy + " is a link, and there is no record of the copies (" +
                 record + ") to name it" + both}),
         after::missing},
    };
    for (const link_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        fs::rename(unit.dir.path / script, unit.jci() / "opera/opera_dir/fps-real.js");
        fs::create_symlink("../fps-real.js", unit.dir.path / script);
        ASSERT_EQ(run_installer(unit).status, 0);
        ASSERT_TRUE(fs::is_symlink(unit.backup() / script));
        row.after_install(unit);
        const tree before = snapshot(unit);
        struct stat script_before {};
        const bool was_there = ::lstat((unit.dir.path / script).c_str(), &script_before) == 0;

        const run_result dry = run_uninstaller(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, row.status) << dry.out;
        EXPECT_EQ(said_by(dry), row.log) << dry.out;
        // The link as a link, not the bytes it leads to.
        EXPECT_EQ(dry.out.find("\nwould link /" + script + " -> ../fps-real.js\n") != std::string::npos,
                  row.script == after::the_link)
            << dry.out;
        EXPECT_EQ(dry.out.find("+++ /" + script), std::string::npos) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});

        const run_result run = run_uninstaller(unit);
        EXPECT_EQ(run.status, row.status) << run.out;
        EXPECT_EQ(messages(run.out), row.log);
        EXPECT_EQ(read_text(unit.jci() / "opera/opera_dir/fps-real.js"), sample_script) << "the target as it was";
        struct stat st;
        const bool there = ::lstat((unit.dir.path / script).c_str(), &st) == 0;
        switch (row.script) {
            case after::the_link:
                ASSERT_TRUE(there);
                EXPECT_TRUE(S_ISLNK(st.st_mode));
                EXPECT_EQ(fs::read_symlink(unit.dir.path / script).string(), "../fps-real.js");
                break;
            case after::untouched:
                ASSERT_TRUE(there && was_there);
                EXPECT_EQ(st.st_ino, script_before.st_ino);
                EXPECT_EQ(snapshot(unit).at("/" + script), before.at("/" + script));
                break;
            case after::missing: EXPECT_FALSE(there); break;
        }
        if (row.status != 0) {
            // The refused copy stays as it was, the record with it.
            EXPECT_EQ(snapshot(unit).at(backup + "/" + script), before.at(backup + "/" + script));
            continue;
        }
        EXPECT_FALSE(fs::exists(unit.backup()));
        const run_result again = run_uninstaller(unit);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(messages(again.out), (lines{"INFO /jci/bds/BdsConfiguration.xml not configured", "INFO /jci/sm/sm.conf not configured",
                                              "INFO /jci/opera/opera_home/opera.ini not configured"}));
    }
}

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

// An uninstaller of a release that keeps no record puts every file back from its copy, keeping
// the file's mode and owner, and removes the copies and their directories; the record, which it
// does not know, stays with the backup root. This release's next uninstall removes it, without a
// WARNING, where every file it names is its recorded original again; a file that is not (a
// firmware's since) keeps the WARNINGs for copies gone, as after a lost tree.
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
        EXPECT_EQ(messages(run.out), (lines{gone("/jci/bds/BdsConfiguration.xml"), not_configured[0], gone("/jci/sm/sm.conf"),
                                            not_configured[1], gone("/jci/opera/opera_home/opera.ini"), not_configured[2],
                                            gone("/jci/opera/opera_dir/userjs/fps.js")}));
        EXPECT_FALSE(fs::exists(unit.backup()));
    }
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
          "ERROR Couldn't restore /jci/sm/sm.conf: its copy " + copy_of("/jci/sm/sm.conf") + " is not in the record " + record + both,
          "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"sm/sm.conf"}, {"dorvale-copies", "jci"}},
        {"a copy whose bytes differ from its line",
         [&](const head_unit& u) { same_size_other_bytes(u.backup() / "jci/sm/sm.conf"); }, 1,
         {"INFO /jci/bds/BdsConfiguration.xml restored",
          "ERROR Couldn't restore /jci/sm/sm.conf: its copy " + copy_of("/jci/sm/sm.conf") +
              " differs from its line in the record " + record + " (SHA-256)" + both,
          "INFO /jci/opera/opera_home/opera.ini restored", "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"sm/sm.conf"}, {"dorvale-copies", "jci"}},
        {"a copy longer than its line says",
         [&](const head_unit& u) {
             write_text(u.backup() / "jci/bds/BdsConfiguration.xml", read_text(u.backup() / "jci/bds/BdsConfiguration.xml") + " ");
         },
         1,
         {"ERROR Couldn't restore /jci/bds/BdsConfiguration.xml: its copy " + copy_of("/jci/bds/BdsConfiguration.xml") +
              " differs from its line in the record " + record + " (size, SHA-256)" + both,
          "INFO /jci/sm/sm.conf restored", "INFO /jci/opera/opera_home/opera.ini restored",
          "INFO /jci/opera/opera_dir/userjs/fps.js restored"},
         {"bds/BdsConfiguration.xml"}, {"dorvale-copies", "jci"}},
        {"a script copy of another mode and owner",
         [&](const head_unit& u) {
             const fs::path copy = u.backup() / "jci/opera/opera_dir/userjs/fps.js";
             ::chmod(copy.c_str(), 0666);
             if (::geteuid() == 0) ::chown(copy.c_str(), 1000, 1000);
         },
         1,
         {"INFO /jci/bds/BdsConfiguration.xml restored", "INFO /jci/sm/sm.conf restored",
          "INFO /jci/opera/opera_home/opera.ini restored",
          "ERROR Couldn't restore /jci/opera/opera_dir/userjs/fps.js: its copy " + copy_of("/jci/opera/opera_dir/userjs/fps.js") +
              " differs from its line in the record " + record + (::geteuid() == 0 ? " (mode, owner)" : " (mode)") + both},
         {}, {"dorvale-copies", "jci"}},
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
        std::map<std::string, std::string> installed;
        for (const char* file : platform_files) installed[file] = read_text(unit.dir.path / file);
        row.after_install(unit);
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

// ---- temporary files an interrupted run left ----

namespace {

const std::string backup_path = "/mnt/data_persist/dev/backup";

// A temporary file at `temp` ("/jci/..." or "/mnt/...") as a run killed before its rename
// leaves it: written, 0600; the backup directories on its way made as a run makes them (0700).
void leave_temp(const head_unit& unit, const std::string& temp) {
    const fs::path at = unit.dir.path / temp.substr(1);
    fs::create_directories(at.parent_path());
    for (fs::path dir = at.parent_path(); dir != unit.dir.path; dir = dir.parent_path())
        if (("/" + fs::relative(dir, unit.dir.path).string()).rfind(backup_path, 0) == 0) ::chmod(dir.c_str(), 0700);
    write_text(at, "half of a new vers");
    ::chmod(at.c_str(), 0600);
}

// What a run prints or logs, with the removals' lines the dry run prints.
struct run_seen {
    int status;
    lines out;
};

run_seen seen(const run_result& run, bool dry) {
    if (!dry) return {run.status, messages(run.out)};
    lines out;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return {run.status, out};
}

const char* const stale_sm = "/jci/sm/.sm.conf.dorvale-tmp";
const char* const stale_prefs = "/jci/opera/opera_home/.opera.ini.dorvale-tmp";
const char* const stale_bds = "/jci/bds/.BdsConfiguration.xml.dorvale-tmp";
const char* const stale_script = "/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp";
const char* const stale_bds_copy = "/mnt/data_persist/dev/backup/jci/bds/.BdsConfiguration.xml.dorvale-tmp";
const char* const stale_prefs_copy = "/mnt/data_persist/dev/backup/jci/opera/opera_home/.opera.ini.dorvale-tmp";
const char* const stale_record = "/mnt/data_persist/dev/backup/.dorvale-copies.dorvale-tmp";

void prefs_behind_a_link(const head_unit& u) {
    fs::create_directories(u.jci() / "real");
    fs::rename(u.jci() / "opera/opera_home/opera.ini", u.jci() / "real/opera.ini");
    fs::create_symlink("/jci/real/opera.ini", u.jci() / "opera/opera_home/opera.ini");
}

}  // namespace

// A temporary file left at each place a run writes through one, by an interrupted first
// install or by an interrupted run after an install: each program's next run, whichever it
// is, removes it first thing with one INFO line and is otherwise the very run it would be
// without it (its lines, its tree); its dry run lists it first and changes nothing. After the
// uninstall nothing of ours is left.
TEST(round_trip, a_temporary_file_an_interrupted_run_left_goes_with_the_next_run) {
    struct temp_row {
        const char* name;
        std::function<void(const head_unit&)> layout;  // the sample's own layout, before any run
        lines temps;                                   // left by the interrupted run
    };
    const auto as_it_is = [](const head_unit&) {};
    const temp_row rows[] = {
        {"beside sm.conf", as_it_is, {stale_sm}},
        {"beside opera.ini", as_it_is, {stale_prefs}},
        {"beside BdsConfiguration.xml", as_it_is, {stale_bds}},
        {"beside fps.js", as_it_is, {stale_script}},
        {"beside a copy in the backup tree", as_it_is, {stale_bds_copy}},
        {"beside the record of the copies", as_it_is, {stale_record}},
        {"beside opera.ini's target, opera.ini a link", prefs_behind_a_link, {"/jci/real/.opera.ini.dorvale-tmp"}},
        // Left while opera.ini was a file; a firmware made it a link since.
        {"beside opera.ini, since made a link", prefs_behind_a_link, {stale_prefs}},
        {"one at every place", as_it_is,
         {stale_bds, stale_bds_copy, stale_sm, stale_prefs, stale_prefs_copy, stale_script, stale_record}},
    };
    for (const temp_row& row : rows) {
        for (const bool installed : {false, true}) {
            for (const std::string program : {"/opt/dorvale-installer", "/opt/dorvale-uninstaller"}) {
                for (const bool dry : {true, false}) {
                    SCOPED_TRACE(std::string(row.name) + (installed ? ", after an install, " : ", on a fresh unit, ") +
                                 program + (dry ? " --dry-run" : ""));
                    head_unit pristine;
                    row.layout(pristine);
                    const tree sample = snapshot(pristine);
                    head_unit reference(false), unit(false);
                    copy_tree(pristine, reference);
                    if (installed) {
                        ASSERT_EQ(run_installer(reference).status, 0);
                    }
                    // The backup directories an interrupted first install made on the way.
                    for (const std::string& temp : row.temps)
                        if (!installed && temp.rfind(backup_path, 0) == 0) {
                            leave_temp(reference, temp);
                            fs::remove(reference.dir.path / temp.substr(1));
                        }
                    copy_tree(reference, unit);
                    for (const std::string& temp : row.temps) leave_temp(unit, temp);
                    const tree before = snapshot(unit);
                    const lines args = dry ? lines{"--dry-run"} : lines{};

                    const run_seen expected = seen(run_program(program, reference, {}, args), dry);
                    const run_seen got = seen(run_program(program, unit, {}, args), dry);
                    lines first;
                    for (const std::string& temp : row.temps)
                        first.push_back(dry ? "would remove " + temp : "INFO Removed " + temp + ", left by an interrupted run");
                    EXPECT_EQ(got.status, expected.status);
                    EXPECT_EQ(got.out, joined(first, expected.out));
                    if (dry) {
                        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
                        continue;
                    }
                    EXPECT_EQ(differences(snapshot(reference), snapshot(unit)), lines{});
                    if (program == "/opt/dorvale-uninstaller") {
                        EXPECT_EQ(got.status, 0);
                        EXPECT_EQ(differences(sample, snapshot(unit)), lines{}) << "nothing of ours is left";
                    }
                }
            }
        }
    }
}

// Anything but a regular file at such a name no run made: every run stops before any change,
// its dry run first, with one ERROR naming it and the file a run writes through it.
TEST(round_trip, what_no_run_makes_at_a_temporary_name_stops_every_run) {
    struct odd_row {
        const char* name;
        std::string temp, written;
        std::function<void(const fs::path&)> make;
        const char* kind;
    };
    const odd_row rows[] = {
        {"a directory beside sm.conf", stale_sm, "/jci/sm/sm.conf",
         [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
        {"a FIFO beside opera.ini", stale_prefs, "/jci/opera/opera_home/opera.ini",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"a directory beside a copy", stale_bds_copy, backup_path + "/jci/bds/BdsConfiguration.xml",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
         },
         "is a directory"},
        {"a link of root's beside the record", stale_record, backup_path + "/dorvale-copies",
         [](const fs::path& p) { fs::create_symlink("dorvale-copies", p); }, "is a symbolic link"},
    };
    for (const odd_row& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        row.make(unit.dir.path / row.temp.substr(1));
        fs::remove(unit.cwd() / "myeasylog.log");
        const tree before = snapshot(unit);
        const std::string stop = "ERROR Stopped: \"" + row.temp + "\" " + row.kind +
                                 ", not a temporary file that a run left: a run writes \"" + row.written +
                                 "\" through that name; remove it, then run again";
        for (const std::string program : {"/opt/dorvale-installer", "/opt/dorvale-uninstaller"}) {
            const run_result dry = run_program(program, unit, {}, {"--dry-run"});
            EXPECT_EQ(dry.status, 1) << program;
            EXPECT_EQ(dry.out, stop + "\n") << program;
            const run_result real = run_program(program, unit, {}, {});
            EXPECT_EQ(real.status, 1) << program;
            EXPECT_EQ(messages(real.out), lines{stop}) << program;
            EXPECT_EQ(differences(before, snapshot(unit)), lines{}) << program;
        }
    }
}
