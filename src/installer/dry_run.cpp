// The installer's dry run: every decision of the real run, with the writes left out.
#include <easylogging++.h>

#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/preview.h"
#include "fs/file_ops.h"
#include "installer/copies.h"
#include "installer/installer.h"
#include "installer/xml_step.h"
#include "platform/layout.h"
#include "platform/opera_ini.h"
#include "platform/xml_file.h"

namespace fs = std::filesystem;

namespace {

// What a dry run has found so far: the writes a real run would make, and whether it printed an
// ERROR (a step that would fail).
struct preview {
    std::vector<planned_write> writes;
    bool failed = false;

    void show(const message& m) {
        print(m);
        failed = failed || m.level == el::Level::Error;
    }
};

// A step's backup directory and copy, as mkdir and the step would make them: the directory's
// line, and the copy it would write. The file's bytes, for the step's edit; none, after an
// ERROR, when the real run would stop there.
std::optional<std::string> preview_copy(const platform_file* file, const char* path, const fs::path& backup_root,
                                        preview& p) {
    const std::string copy = backup_copy(backup_root, path);
    p.show({el::Level::Info, quoted_path(file_ops::parent_of(copy)) + " Created"});
    for (const auto& problem : {unless_regular_file(path), unless_free_or_regular(copy)})
        if (problem) {
            p.show(*problem);
            return std::nullopt;
        }
    copy_plan plan;
    if (const file_ops::fs_result error = plan_copy(file, path, backup_root, plan)) {
        p.show({el::Level::Error, "Stopped: " + error->text()});
        return std::nullopt;
    }
    if (!plan.write) return std::move(plan.source.bytes);
    if (plan.replaced) p.show(*plan.replaced);
    std::cout << "would copy " << path << " to " << copy << "\n";
    p.writes.push_back({file_ops::parent_of(copy), static_cast<std::uintmax_t>(plan.source.bytes.size())});
    return std::move(plan.source.bytes);
}

}  // namespace

int dry_run(const fs::path& backup_root) {
    preview p;
    struct xml_step {
        const platform_file& file;
        const xml_rules& rules;
    };
    for (const xml_step& step : {xml_step{bds_configuration, bds_rules}, xml_step{service_table, sm_rules}}) {
        const char* file = step.file.path;
        const std::optional<std::string> text = preview_copy(&step.file, file, backup_root, p);
        if (!text) continue;
        const xml_edit edit = registered(step.rules, *text);
        for (const message& m : xml_report(file, step.rules, edit)) p.show(m);
        if (edit.outcome == xml_outcome::unsaveable) p.show({el::Level::Error, "Couldn't save " + std::string(file) + ": " + edit.problem});
        if (edit.outcome != xml_outcome::added) continue;
        p.show({el::Level::Info, std::string(file) + " configured"});
        std::cout << unified_diff(file, *text, edit.text);
        p.writes.push_back({file_ops::parent_of(file_ops::final_target(file)), edit.text.size()});
    }
    if (const std::optional<std::string> text = preview_copy(&browser_prefs, opera_file, backup_root, p)) {
        const std::string after = prefs_set(*text);
        std::cout << unified_diff(opera_file, *text, after);
        p.writes.push_back({file_ops::parent_of(file_ops::final_target(opera_file)), after.size()});
    }
    if (present(user_script) && preview_copy(nullptr, user_script, backup_root, p)) {
        std::cout << "would remove " << user_script << "\n";
        p.writes.push_back({file_ops::parent_of(user_script), 0});
    }
    for (const message& m : foreseen_failures(p.writes)) p.show(m);
    return p.failed ? 1 : 0;
}
