// The installer's dry run: each row's decisions (plan.h) printed, with the writes left out.
#include <sys/stat.h>

#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/preview.h"
#include "common/record.h"
#include "fs/file_ops.h"
#include "fs/walk.h"
#include "installer/installer.h"
#include "installer/plan.h"
#include "platform/layout.h"

namespace fs = std::filesystem;

namespace {

// What a dry run has found so far: the writes a real run would make, and whether it printed an
// ERROR (a step that would fail).
struct preview {
    std::vector<planned_write> writes;
    bool failed = false;
    copy_record record;  // the record as the run would leave it
    // The record's size before the run's last rewrite of it, while both are on the medium:
    // each rewrite holds the old record and the new one at once.
    std::uintmax_t record_before = 0;
    bool record_on_disk = false;  // there, or written by a row already

    // The record as a row leaves it.
    void record_row(const copy_record& updated) {
        if (record_on_disk && updated == record) return;
        if (record_on_disk) record_before = record_text(record).size();
        record = updated;
        record_on_disk = true;
    }

    void show(const message& m) {
        print(m);
        failed = failed || m.level == el::Level::Error;
    }
};

// One row as a real run would take it: its backup directory's line, then, unless the run would
// stop there, its copy, the lines about its edit (the row's dry-run line where a run logs
// none), and the change itself as a diff.
// False when the row's copy is refused, which ends its step there.
bool preview_row(const platform_file& file, const fs::path& backup_root, preview& p) {
    const std::string path = file.path;
    p.show(created_line(backup_dir(backup_root, path)));
    if (const std::optional<message> problem = row_check(file, backup_root)) {
        p.show(*problem);
        return true;
    }
    row_plan plan;
    if (const file_ops::copy_result error = plan_row(file, backup_root, plan)) {
        p.show({el::Level::Error, "Stopped: " + error->text()});
        return true;
    }
    if (plan.copy.refused) {
        p.show(*plan.copy.refused);
        return false;
    }
    const std::string& text = plan.copy.source.bytes;
    p.record_row(with_copy(p.record, planned_entry(file, plan.copy)));
    if (plan.copy.mended) p.show(*plan.copy.mended);
    if (plan.copy.write) {
        if (plan.copy.replaced) p.show(*plan.copy.replaced);
        if (plan.copy.gone) p.show(*plan.copy.gone);
        std::cout << "would copy " << path << " to " << plan.copy.copy << "\n";
        p.writes.push_back({file_ops::parent_of(plan.copy.copy), static_cast<std::uintmax_t>(text.size())});
    }
    if (file.work == our_work::absence) {
        std::cout << "would remove " << path << "\n";
        p.writes.push_back({file_ops::parent_of(path), 0});
        return true;
    }
    for (const message& m : plan.lines) p.show(m);
    if (plan.edit.outcome != edit_outcome::changed) return true;
    const std::string after = file.installed_text(text, plan.edit);
    if (const file_ops::fs_result e = file_ops::over_read_limit(after.size())) {
        p.show(couldnt_save(path, e->text()));
        return true;
    }
    if (plan.saved) p.show(*plan.saved);
    if (file.dry_run_line) std::cout << file.dry_run_line(text, after) << "\n";
    std::cout << unified_diff(path, text, after);
    p.writes.push_back({file_ops::parent_of(file_ops::final_target(path)), after.size()});
    return true;
}

// The record, when the run would rewrite it (a real run writes it once per row that changes
// it: said once).
void preview_record(const fs::path& backup_root, const copy_record& before, bool there, preview& p) {
    if (there ? p.record == before : p.record.copies.empty()) return;
    const std::string path = record_path(backup_root);
    std::cout << "would write " << path << "\n";
    // The old record's blocks are taken already where it is there; the new one's, and those of
    // each version a row writes before the last, are needed beside it.
    p.writes.push_back({file_ops::parent_of(path), record_text(p.record).size()});
    if (!there && p.record_before > 0) p.writes.push_back({file_ops::parent_of(path), p.record_before});
}

}  // namespace

int dry_run(const fs::path& backup_root, const std::vector<temp_place>& stale) {
    preview p;
    for (const temp_place& place : stale) {
        std::cout << stale_temp_would_go(place) << "\n";
        p.writes.push_back({file_ops::parent_of(place.temp), 0});
    }
    const bool there = read_record(record_path(backup_root), p.record);
    p.record_on_disk = there;
    const copy_record before = p.record;
    bool prefs_went_on = true;
    for (const platform_file* file : head_unit_files) {
        // The browser's step ends where its preferences' copy is refused, before the script.
        if (file->work == our_work::absence && !prefs_went_on) {
            std::cout << file->path << " left as it is: its step ends before it\n";
            continue;
        }
        if (takes_backup_dir(*file)) {
            const bool went_on = preview_row(*file, backup_root, p);
            if (file == &opera_file) prefs_went_on = went_on;
            continue;
        }
        // Its absence is our work: done. A copy left from an earlier run is named too.
        std::cout << file->path << " absent\n";
        if (const std::optional<message> lost = script_copy_lost(backup_root)) p.show(*lost);
        const std::string copy = backup_copy(backup_root, file->path);
        const kept_script_copy kept = judge_kept_script_copy(backup_root);
        if (kept.mended) p.show(*kept.mended);
        struct stat st;
        if (kept.mend) {
            p.record_row(with_copy(p.record, *kept.mend));
        } else if (!kept.unvouched && file_ops::status_of(copy, st, false) == 0 && S_ISREG(st.st_mode)) {
            recorded_copy entry;
            if (const file_ops::fs_result e = entry_of_copy(file->path, copy, entry))
                p.show({el::Level::Error, "Stopped: Couldn't record the copy " + quoted_path(copy) + ": " + e->text()});
            else
                p.record_row(with_copy(p.record, entry));
        }
    }
    preview_record(backup_root, before, there, p);
    for (const message& m : foreseen_failures(p.writes)) p.show(m);
    return p.failed ? 1 : 0;
}
