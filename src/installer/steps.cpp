// The installer's steps, top-down in the order a run takes them: mkdir (for each backup
// directory), install_bds, setup_sm, configure_opera. Each step carries out its row's plan
// (plan.h): the decisions are made there, once for the real run and the dry run.
#include <easylogging++.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/stop.h"
#include "fs/file_ops.h"
#include "fs/walk.h"
#include "installer/installer.h"
#include "installer/plan.h"
#include "platform/layout.h"
#include "platform/user_script.h"

#if defined(ELPP_DISABLE_DEBUG_LOGS) || defined(ELPP_DISABLE_LOGS)
#error "The installer's DEBUG lines are part of its output: do not disable them"
#endif

namespace fs = std::filesystem;

namespace {

// A step's first half: its backup directory (after mkdir's own line, "Failed <step>" when it
// is not there), then its file read once, its copy kept and named in the record; with
// `unrecorded`, not named but what keep_copy wrote given there, for the caller to name it
// before the file changes. None when the step ends here.
std::optional<row_plan> backed_up(const platform_file& file, const fs::path& backup_root, const char* step,
                                  file_ops::copy_written* unrecorded = nullptr) {
    std::string made;
    if (made_backup_dir(backup_dir(backup_root, file.path), &made) != 0) {
        LOG(ERROR) << "Failed " << step;
        return std::nullopt;
    }
    row_plan plan;
    if (const file_ops::copy_result e = plan_row(file, backup_root, plan)) throw run_stopped(*e);
    if (plan.copy.refused) {
        log_message(*plan.copy.refused);
        return std::nullopt;
    }
    file_ops::copy_written written;
    keep_copy(plan.copy, backup_root, made, unrecorded ? unrecorded : &written);
    if (!unrecorded) record_copy(file, backup_root, copy_kind_of(file), &written);
    return plan;
}

// A step's second half, once its lines are logged: an edit is saved atomically, so that a full
// medium or a power loss leaves the old file whole; a file it leaves as it found it is made to
// last (an interrupted earlier run may have renamed it into place and never synced it, and on
// FAT a power cut would then leave its name pointing at clusters already freed). A failure is
// the step's own: logged, and the run goes on. Returns false, having saved nothing, when the
// file is no longer the one the plan read (another process changed it meanwhile, and its change
// would be lost under the edit); on the `last` try, that is the step's ERROR.
bool save_edit(row_plan& plan, bool last = false) {
    const char* path = plan.file->path;
    if (plan.edit.outcome == edit_outcome::already_there) {
        if (const file_ops::fs_result error = file_ops::make_target_lasting(path)) {
            stop_if_out_of_descriptors(*error, "saving " + std::string(path));
            log_message(couldnt_save(path, error->text()));
        }
    } else if (plan.edit.outcome == edit_outcome::changed) {
        std::string reason;
        file_ops::expected_target expected{file_ops::identity_of(plan.copy.source.status)};
        if (!plan.file->save(path, std::move(plan.copy.source.bytes), plan.edit, reason, &expected))
            log_message(couldnt_save(path, reason));
        else if (expected.changed && !last)
            return false;
        else if (expected.changed)
            log_message(couldnt_save(path, "another process changed it meanwhile"));
        else if (plan.saved)
            log_message(*plan.saved);
    }
    return true;
}

bool same_lines(const std::vector<message>& a, const std::vector<message>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const message& x, const message& y) { return x.level == y.level && x.text == y.text; });
}

// A file that changed under the run, once: it is read again and its row planned once more, its
// copy kept as that plan says. The file as the other process left it is now the original of
// this install, so its copy follows it where plan_row would replace a copy; a copy this run
// wrote itself is rewritten without a "Replaced" line of its own. Returns the new plan's lines
// for the step to log, none when they are the lines it logged already.
std::vector<message> read_again(row_plan& plan, const fs::path& backup_root) {
    const platform_file& file = *plan.file;
    log_message({el::Level::Info, std::string(file.path) + " changed while this run read it: read again"});
    row_plan again;
    if (const file_ops::copy_result e = plan_row(file, backup_root, again)) throw run_stopped(*e);
    if (again.copy.refused) throw run_stopped(again.copy.refused->text);
    if (plan.copy.write) again.copy.replaced.reset();
    keep_copy(again.copy, backup_root);
    record_copy(file, backup_root);
    std::vector<message> lines;
    if (!same_lines(again.lines, plan.lines)) lines = again.lines;
    plan = std::move(again);
    return lines;
}

}  // namespace

bool present(const fs::path& path) {
    bool there = false;
    if (const file_ops::fs_result error = file_ops::presence(path, there))
        // The words std::filesystem used for this failure, which the run's last line has always had.
        throw run_stopped("filesystem error: cannot query the type of: " + std::string(std::strerror(error->error)) +
                          " [" + error->path + "]");
    return there;
}

int mkdir(fs::path path) { return made_backup_dir(std::move(path), nullptr); }

int made_backup_dir(fs::path path, std::string* made) {
    bool there = false, created = false;
    if (made) made->clear();
    file_ops::fs_result error = file_ops::presence(path, there);
    if (!error && !there) {
        error = file_ops::make_directory(path, true, backup_dir_mode, created, made);
        if (!error && !created) {
            log_message(couldnt_create(path, {}));
            return -1;
        }
    }
    if (error) {
        stop_if_out_of_descriptors(*error, "making " + quoted_path(path) + (error->in_place ? ", which is made" : ""));
        log_message(couldnt_create(path, error));
        return -1;
    }
    log_message(created_line(path));
    return 0;
}

void install_bds(fs::path backup_root) {
    std::optional<row_plan> plan = backed_up(bds_file, backup_root, "install_bds");
    if (!plan) return;
    for (const message& m : plan->lines) LOG_MESSAGE(m);
    if (save_edit(*plan)) return;
    for (const message& m : read_again(*plan, backup_root)) LOG_MESSAGE(m);
    save_edit(*plan, true);
}

void setup_sm(fs::path backup_root) {
    std::optional<row_plan> plan = backed_up(sm_file, backup_root, "setup_sm");
    if (!plan) return;
    for (const message& m : plan->lines) LOG_MESSAGE(m);
    if (save_edit(*plan)) return;
    for (const message& m : read_again(*plan, backup_root)) LOG_MESSAGE(m);
    save_edit(*plan, true);
}

void configure_opera(fs::path backup_root) {
    file_ops::copy_written prefs_written, script_written;
    std::optional<row_plan> prefs = backed_up(opera_file, backup_root, "configure_opera", &prefs_written);
    if (!prefs) return;
    // The script's copy is kept before the preferences change, so that one rewrite of the record
    // names both copies before either file changes.
    const bool script_there = takes_backup_dir(user_script);
    std::optional<row_plan> plan;
    if (script_there) plan = backed_up(user_script, backup_root, "configure_opera", &script_written);
    std::vector<kept_row> rows = {{&opera_file, copy_kind_of(opera_file), &prefs_written}};
    if (plan) rows.push_back({&user_script, copy_kind_of(user_script), &script_written});
    record_copies(rows, backup_root);
    if (!save_edit(*prefs)) {
        for (const message& m : read_again(*prefs, backup_root)) LOG_MESSAGE(m);
        save_edit(*prefs, true);
    }

    if (!script_there) {
        // Its copy from an earlier run (by a release that kept no record, say) stays: named, and
        // only as the record vouches for it.
        const kept_script_copy kept = judge_kept_script_copy(backup_root);
        if (kept.mend) {
            const std::string copy = backup_copy(backup_root, user_script.path);
            if (const file_ops::fs_result e = put_back_status(copy, *kept.mend))
                throw run_stopped("Couldn't put back the mode and owner of " + quoted_path(copy) + ": " + e->text());
            log_message(*kept.mended);
        }
        if (!kept.unvouched) record_copy(user_script, backup_root);
        if (const std::optional<message> lost = script_copy_lost(backup_root)) log_message(*lost);
        // Its removal by an interrupted earlier run may not have reached the medium yet.
        const std::string folder = file_ops::parent_of(user_script.path);
        if (const file_ops::fs_result error = file_ops::sync_directory(folder); error && present(folder))
            log_message(couldnt_save(folder, error->text()));
        return;
    }
    if (!plan) return;
    // The script comes back with its copy's mode and owner: the script stays until they hold.
    // A link's copy is a link (never followed); removed, the link goes and its target stays.
    struct stat copy;
    if (file_ops::status_of(plan->copy.copy, copy, false) != 0) throw run_stopped(file_ops::fs_error{"lstat", plan->copy.copy, errno});
    if (const std::string lost = status_not_kept(plan->copy.source.status, copy); !lost.empty())
        throw run_stopped("The copy " + quoted_path(plan->copy.copy) + " did not keep " + lost + " of " +
                          user_script.path + ": its medium cannot give the script back as it is");
    if (const file_ops::fs_result error = file_ops::remove_file(user_script.path))
        throw run_stopped("Couldn't remove " + quoted_path(user_script.path) + ": " + error->text());
}
