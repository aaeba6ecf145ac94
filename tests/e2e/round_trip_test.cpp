// Install, then uninstall, on fixture head units and across firmware updates: every original
// comes back, with its owner and mode, and a second uninstall changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sample_unit.h"
#include "tree.h"
#include "uninstall_fixtures.h"

namespace fs = std::filesystem;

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
