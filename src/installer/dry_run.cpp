// The installer's dry run: every decision of the real run, with the writes left out.
#include <easylogging++.h>

#include <sys/stat.h>

#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "common/preview.h"
#include "fs/file_ops.h"
#include "installer/installer.h"
#include "installer/xml_step.h"
#include "platform/layout.h"
#include "platform/opera_ini.h"
#include "platform/user_script.h"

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
// line, and the copy it would write. False, after an ERROR, when the real run would stop there.
bool preview_copy(const char* file, const fs::path& backup_root, file_ops::copy_option option, preview& p) {
    const std::string copy = backup_copy(backup_root, file);
    p.show({el::Level::Info, quoted_path(file_ops::parent_of(copy)) + " Created"});
    for (const auto& problem : {unless_regular_file(file), unless_free_or_regular(copy)})
        if (problem) {
            p.show(*problem);
            return false;
        }
    struct stat source;
    bool would = false;
    if (const file_ops::fs_result error = file_ops::copy_would_write(file, copy, option, would, &source)) {
        p.show({el::Level::Error, "Stopped: " + error->text()});
        return false;
    }
    if (!would) return true;
    std::cout << "would copy " << file << " to " << copy << "\n";
    p.writes.push_back({file_ops::parent_of(copy), static_cast<std::uintmax_t>(source.st_size)});
    return true;
}

}  // namespace

int dry_run(const fs::path& backup_root) {
    preview p;
    for (const auto& [file, rules] : {std::pair<const char*, const xml_rules*>{bds_file, &bds_rules},
                                      std::pair<const char*, const xml_rules*>{sm_file, &sm_rules}}) {
        if (!preview_copy(file, backup_root, file_ops::copy_option::skip_existing, p)) continue;
        std::string text;
        const xml_edit edit = load(file, *rules, text);
        for (const message& m : xml_report(file, *rules, edit)) p.show(m);
        if (edit.outcome == xml_outcome::unsaveable) p.show({el::Level::Error, "Couldn't save " + std::string(file) + ": " + edit.problem});
        if (edit.outcome != xml_outcome::added) continue;
        p.show({el::Level::Info, std::string(file) + " configured"});
        std::cout << unified_diff(file, text, edit.text);
        p.writes.push_back({file_ops::parent_of(file_ops::final_target(file)), edit.text.size()});
    }
    if (preview_copy(opera_file, backup_root, file_ops::copy_option::skip_existing, p)) {
        std::string text;
        if (const file_ops::fs_result error = file_ops::read_file(opera_file, text)) {
            p.show({el::Level::Error, std::string("Couldn't save ") + opera_file + ": cannot read the existing file: " +
                                          std::strerror(error->error)});
        } else {
            const std::string after = prefs_set(text);
            std::cout << unified_diff(opera_file, text, after);
            p.writes.push_back({file_ops::parent_of(file_ops::final_target(opera_file)), after.size()});
        }
    }
    if (present(user_script) && preview_copy(user_script, backup_root, user_script_copy, p)) {
        std::cout << "would remove " << user_script << "\n";
        p.writes.push_back({file_ops::parent_of(user_script), 0});
    }
    for (const message& m : foreseen_failures(p.writes)) p.show(m);
    return p.failed ? 1 : 0;
}
