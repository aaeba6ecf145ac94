// The uninstaller and the user script: a copy it cannot use, a script a firmware brought back,
// a script that was a link.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "sample_unit.h"
#include "tree.h"
#include "uninstall_fixtures.h"

namespace fs = std::filesystem;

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
        // Put back by an interrupted run, or never removed (an install on a read-only /jci): this
        // run writes nothing, and says so.
        {"the script as its copy byte for byte",
         [&](const head_unit& u) { fs::copy_file(u.backup() / script, u.dir.path / script); }, 0,
         joined(three_restored, {"INFO /" + script + " there: left as it is"}), {}},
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
         [script](const head_unit& u) { fs::create_symlink("../fps-real.js", u.dir.path / script); }, 0,
         joined(three_restored, {"INFO /" + script + " there: left as it is"}),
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
