// The installer's plan: what each row's copy becomes and what its edit gives, decided from the
// files as they stand, with nothing written (the real run and the dry run act on the same plan).
#include "installer/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "installer/installer.h"
#include "platform/layout.h"
#include "platform/opera.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const std::string bds_fresh =
    "<bdsConfig>\n    <serviceConfiguration>\n        <hfp id=\"1\" name=\"HandsFree\"/>\n"
    "    </serviceConfiguration>\n</bdsConfig>\n";
const std::string bds_ours =
    "<bdsConfig>\n    <serviceConfiguration>\n        <serialPort id=\"2\" name=\"AndroidAuto\"/>\n"
    "    </serviceConfiguration>\n</bdsConfig>\n";
const std::string bds_no_list = "<bdsConfig>\n    <other/>\n</bdsConfig>\n";
const std::string sm_fresh = "<?xml version=\"1.0\"?>\n<sm_config>\n    <services>\n        <service name=\"bds\"/>\n"
                             "    </services>\n</sm_config>\n";

// Every entry under `dir`: its kind, bytes (a link: its text), mode and modification time, so
// that a plan that wrote, removed, touched or chmod'ed anything shows.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        ::lstat(it->path().c_str(), &st);
        std::string facts = std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
                            std::to_string(st.st_mtim.tv_nsec) + " ";
        if (S_ISLNK(st.st_mode)) facts += fs::read_symlink(it->path()).string();
        else if (S_ISREG(st.st_mode)) facts += read_text(it->path());
        out[it->path().string()] = facts;
    }
    return out;
}

// A copy of `row` whose file lives at `path`, in a temporary directory.
struct moved_row {
    std::string path;
    edited_file edited_copy{};
    removed_file removed_copy{};
    head_unit_file row = &bds_file;

    moved_row(const head_unit_file& of, std::string at) : path(std::move(at)) {
        if (const edited_file* e = edited(of)) {
            edited_copy = *e;
            edited_copy.path = path.c_str();
            row = &edited_copy;
        } else {
            removed_copy = *removed(of);
            removed_copy.path = path.c_str();
            row = &removed_copy;
        }
    }
    moved_row(const moved_row&) = delete;
};

enum class copy_there { none, same, other_bytes, other_mode };

struct copy_case {
    const char* name;
    head_unit_file of;
    std::string file;  // the platform file's bytes
    copy_there copy;
    bool write;                    // the plan writes a copy
    const char* replaced_because;  // the end of its "Replaced" line; null: none
};

TEST(installer_plan, a_copy_is_kept_made_or_replaced_as_the_file_and_its_copy_stand) {
    const copy_case cases[] = {
        {"no copy: one is made", &bds_file, bds_fresh, copy_there::none, true, nullptr},
        {"a copy of the file as it is: kept", &bds_file, bds_fresh, copy_there::same, false, nullptr},
        {"a stale copy (the file holds nothing of ours): replaced", &bds_file, bds_fresh, copy_there::other_bytes, true,
         " holds nothing of ours"},
        {"a stale copy whose mode alone differs: replaced", &bds_file, bds_fresh, copy_there::other_mode, true,
         " holds nothing of ours"},
        {"the file holds our work: the copy is the original, kept", &bds_file, bds_ours, copy_there::other_bytes, false,
         nullptr},
        {"our work, the copy's mode unlike the file's: kept", &bds_file, bds_ours, copy_there::other_mode, false, nullptr},
        {"the script, no copy: one is made", &user_script, "// fps\n", copy_there::none, true, nullptr},
        {"the script, its copy the same: kept", &user_script, "// fps\n", copy_there::same, false, nullptr},
        {"the script, its copy other bytes: replaced", &user_script, "// fps\n", copy_there::other_bytes, true,
         " differs from it"},
        {"the script, its copy another mode: replaced", &user_script, "// fps\n", copy_there::other_mode, true,
         " differs from it"},
    };
    for (const copy_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const moved_row moved(c.of, (dir.path / "unit" / fs::path(path_of(c.of)).filename()).string());
        const fs::path backup_root = dir.path / "backup";
        write_text(moved.path, c.file);
        fs::permissions(moved.path, fs::perms(0644));
        const fs::path copy = backup_copy(backup_root, moved.path);
        if (c.copy != copy_there::none) {
            write_text(copy, c.copy == copy_there::other_bytes ? c.file + "<!-- -->\n" : c.file);
            fs::permissions(copy, fs::perms(c.copy == copy_there::other_mode ? 0600 : 0644));
        }
        const auto before = snapshot(dir.path);
        installer::row_plan plan;
        ASSERT_FALSE(installer::plan_row(moved.row, backup_root, plan));
        EXPECT_EQ(snapshot(dir.path), before) << "a plan writes nothing";
        EXPECT_EQ(plan.backup.copy, copy.string());
        EXPECT_EQ(plan.backup.source.bytes, c.file);
        EXPECT_EQ(plan.backup.write, c.write);
        ASSERT_EQ(plan.backup.replaced.has_value(), c.replaced_because != nullptr);
        if (c.replaced_because) {
            EXPECT_EQ(plan.backup.replaced->text, quoted_path(copy) + " Replaced: " + moved.path + c.replaced_because);
        }
        EXPECT_FALSE(plan.backup.refused);
        EXPECT_FALSE(plan.backup.gone) << "no record, so no copy it names is gone";
        EXPECT_FALSE(plan.backup.mend);
    }
}

struct edit_case {
    const char* name;
    head_unit_file of;
    std::string file;
    edit_outcome outcome;
    std::vector<std::pair<el::Level, std::string>> lines;  // `<path>` stands for the file's path
    bool says_configured;  // the line "<path> configured" follows the save
};

TEST(installer_plan, an_edit_is_decided_with_the_lines_a_run_logs_before_its_save) {
    const edit_case cases[] = {
        {"a fresh service list", &bds_file, bds_fresh, edit_outcome::changed, {}, true},
        {"our entry there", &bds_file, bds_ours, edit_outcome::already_there,
         {{el::Level::Info, "<path> already configured"}}, false},
        {"no service list", &bds_file, bds_no_list, edit_outcome::no_container,
         {{el::Level::Debug, "Couldn't find serviceConfiguration in <path>"}}, false},
        {"a fresh service table: its container's line first", &sm_file, sm_fresh, edit_outcome::changed,
         {{el::Level::Debug, "2"}}, true},
        {"the preferences, set on every run, with no line of their own", &opera_file, "[User Prefs]\nHome=x\n",
         edit_outcome::changed, {}, false},
    };
    for (const edit_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const moved_row moved(c.of, (dir.path / "unit" / fs::path(path_of(c.of)).filename()).string());
        write_text(moved.path, c.file);
        const auto before = snapshot(dir.path);
        installer::row_plan plan;
        ASSERT_FALSE(installer::plan_row(moved.row, dir.path / "backup", plan));
        EXPECT_EQ(snapshot(dir.path), before) << "a plan writes nothing";
        EXPECT_EQ(plan.edit.outcome, c.outcome);
        std::vector<std::pair<el::Level, std::string>> lines;
        for (const message& m : plan.lines) {
            std::string text = m.text;
            if (const std::size_t at = text.find(moved.path); at != std::string::npos)
                text.replace(at, moved.path.size(), "<path>");
            lines.push_back({m.level, text});
        }
        EXPECT_EQ(lines, c.lines);
        ASSERT_EQ(plan.saved.has_value(), c.says_configured);
        if (c.says_configured) {
            EXPECT_EQ(plan.saved->text, moved.path + " configured");
        }
    }
}

TEST(installer_plan, the_script_has_no_edit_and_its_copy_keeps_a_link_as_a_link) {
    temp_dir dir;
    const moved_row moved(&user_script, (dir.path / "unit/fps.js").string());
    write_text(dir.path / "unit/real.js", "// real\n");
    fs::create_symlink("real.js", moved.path);
    const auto before = snapshot(dir.path);
    installer::row_plan plan;
    ASSERT_FALSE(installer::plan_row(moved.row, dir.path / "backup", plan));
    EXPECT_EQ(snapshot(dir.path), before);
    EXPECT_EQ(plan.backup.source.bytes, "real.js") << "the link's text, not its target's bytes";
    EXPECT_TRUE(plan.backup.write);
    EXPECT_TRUE(plan.lines.empty());
    EXPECT_FALSE(plan.saved);
    EXPECT_EQ(installer::copy_kind_of(moved.row), file_ops::copy_kind::file_or_link);
    EXPECT_EQ(installer::copy_kind_of(&bds_file), file_ops::copy_kind::regular_file);
}

TEST(installer_plan, a_removed_file_takes_its_backup_dir_only_when_it_is_there) {
    temp_dir dir;
    const moved_row script(&user_script, (dir.path / "unit/fps.js").string());
    const moved_row prefs(&opera_file, (dir.path / "unit/opera.ini").string());
    EXPECT_FALSE(installer::takes_backup_dir(script.row));
    EXPECT_TRUE(installer::takes_backup_dir(prefs.row)) << "an edited file's step makes it whatever is there";
    fs::create_directories(dir.path / "unit");
    fs::create_symlink("gone.js", script.path);
    EXPECT_FALSE(installer::takes_backup_dir(script.row)) << "a dangling link is no script";
    fs::remove(script.path);
    write_text(script.path, "// fps\n");
    EXPECT_TRUE(installer::takes_backup_dir(script.row));
    // No record, and no copy: nothing to mend, nothing lost.
    const installer::absent_plan absent = installer::plan_absent(script.removed_copy, dir.path / "backup");
    EXPECT_FALSE(absent.mend);
    EXPECT_FALSE(absent.mended);
    EXPECT_FALSE(absent.unvouched);
    EXPECT_FALSE(absent.lost);
}

TEST(installer_plan, what_stops_a_row_before_its_file_is_read) {
    struct check_case {
        const char* name;
        head_unit_file of;
        bool file_there;
        bool copy_is_dir;
        bool copy_is_link;
        const char* problem;  // the end of the ERROR; null: none
    };
    const check_case cases[] = {
        {"all well", &bds_file, true, false, false, nullptr},
        {"the file missing", &bds_file, false, false, false, "is missing"},
        {"a directory at the copy's name", &bds_file, true, true, false,
         "is taken by something that is not a regular file"},
        {"a link at an edited file's copy's name", &bds_file, true, false, true,
         "is taken by something that is not a regular file"},
        {"a link at the script's copy's name: the copy of a link", &user_script, true, false, true, nullptr},
    };
    for (const check_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const moved_row moved(c.of, (dir.path / "unit" / fs::path(path_of(c.of)).filename()).string());
        const fs::path backup_root = dir.path / "backup";
        fs::create_directories(dir.path / "unit");
        if (c.file_there) write_text(moved.path, bds_fresh);
        const fs::path copy = backup_copy(backup_root, moved.path);
        fs::create_directories(copy.parent_path());
        if (c.copy_is_dir) fs::create_directory(copy);
        if (c.copy_is_link) fs::create_symlink("elsewhere", copy);
        const std::optional<message> problem = installer::row_check(moved.row, backup_root);
        ASSERT_EQ(problem.has_value(), c.problem != nullptr);
        if (!problem) continue;
        EXPECT_EQ(problem->level, el::Level::Error);
        EXPECT_NE(problem->text.find(c.problem), std::string::npos) << problem->text;
    }
}

TEST(installer_plan, every_row_names_a_step_of_the_installer_that_takes_it) {
    // A row naming no step would never be taken, or its failure line would name a step that
    // does not exist.
    for (const head_unit_file& row : head_unit_files) {
        SCOPED_TRACE(path_of(row));
        EXPECT_NE(installer::step_named(step_of(row)), nullptr) << step_of(row);
    }
    EXPECT_EQ(installer::step_named("install_bds"), &install_bds);
    EXPECT_EQ(installer::step_named("configure_opera"), &configure_opera);
    EXPECT_EQ(installer::step_named("mkdir"), nullptr);
}

TEST(installer_plan, a_file_that_cannot_be_read_fails_the_plan_as_the_copy_would) {
    temp_dir dir;
    const moved_row moved(&sm_file, (dir.path / "unit/sm.conf").string());
    fs::create_directories(dir.path / "unit");
    installer::row_plan plan;
    const file_ops::copy_result missing = installer::plan_row(moved.row, dir.path / "backup", plan);
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->text().find(moved.path), std::string::npos) << missing->text();
}

}  // namespace
