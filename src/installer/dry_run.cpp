// The installer's dry run: each row's decisions (plan.h) printed, with the writes left out.
#include <sys/stat.h>

#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/preview.h"
#include "common/record.h"
#include "common/stop.h"
#include "fs/file_ops.h"
#include "fs/walk.h"
#include "installer/installer.h"
#include "installer/plan.h"
#include "platform/layout.h"

namespace fs = std::filesystem;

namespace installer {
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
bool preview_row(const head_unit_file& row, const fs::path& backup_root, preview& p) {
    const std::string path = path_of(row);
    p.show(created_line(backup_dir(backup_root, path)));
    if (const std::optional<message> problem = row_check(row, backup_root)) {
        p.show(*problem);
        return true;
    }
    row_plan plan;
    if (const file_ops::copy_result error = plan_row(row, backup_root, plan)) {
        p.show({el::Level::Error, stopped_text(error->text())});
        return true;
    }
    const backup_plan& backup = plan.backup;
    if (backup.refused) {
        p.show(*backup.refused);
        return false;
    }
    const std::string& text = backup.source.bytes;
    p.record_row(with_copy(p.record, planned_entry(row, backup)));
    if (backup.mended) p.show(*backup.mended);
    if (backup.write) {
        if (backup.replaced) p.show(*backup.replaced);
        if (backup.gone) p.show(*backup.gone);
        std::cout << "would copy " << path << " to " << backup.copy << "\n";
        p.writes.push_back({file_ops::parent_of(backup.copy), static_cast<std::uintmax_t>(text.size())});
    }
    const edited_file* file = edited(row);
    if (!file) {
        std::cout << "would remove " << path << "\n";
        p.writes.push_back({file_ops::parent_of(path), 0});
        return true;
    }
    for (const message& m : plan.lines) p.show(m);
    if (plan.edit.outcome != edit_outcome::changed) return true;
    const std::string after = file->installed_text(text, plan.edit);
    if (const file_ops::fs_result e = file_ops::over_read_limit(after.size())) {
        p.show(couldnt_save(path, e->text()));
        return true;
    }
    if (plan.saved) p.show(*plan.saved);
    if (file->dry_run_line) std::cout << file->dry_run_line(text, after) << "\n";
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
    // The steps whose rows a refused copy ended: their later rows are left as they are.
    std::vector<std::string> ended;
    for (const head_unit_file& row : head_unit_files) {
        const char* path = path_of(row);
        if (std::find(ended.begin(), ended.end(), step_of(row)) != ended.end()) {
            std::cout << path << " left as it is: its step ends before it\n";
            continue;
        }
        if (takes_backup_dir(row)) {
            if (!preview_row(row, backup_root, p)) ended.push_back(step_of(row));
            continue;
        }
        // Its absence is our work: done. A copy left from an earlier run is named too.
        std::cout << path << " absent\n";
        const absent_plan absent = plan_absent(*removed(row), backup_root);
        if (absent.lost) p.show(*absent.lost);
        if (absent.mended) p.show(*absent.mended);
        const std::string copy = backup_copy(backup_root, path);
        struct stat st;
        if (absent.mend) {
            p.record_row(with_copy(p.record, *absent.mend));
        } else if (!absent.unvouched && file_ops::status_of(copy, st, false) == 0 && S_ISREG(st.st_mode)) {
            record_line entry;
            if (const file_ops::fs_result e = entry_of_copy(path, copy, entry))
                p.show({el::Level::Error, stopped_text(couldnt_record(copy, *e))});
            else
                p.record_row(with_copy(p.record, entry));
        }
    }
    preview_record(backup_root, before, there, p);
    for (const message& m : foreseen_failures(p.writes)) p.show(m);
    return p.failed ? 1 : 0;
}

}  // namespace installer
