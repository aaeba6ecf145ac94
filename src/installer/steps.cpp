// The installer's steps, top-down in the order a run takes them: mkdir (for each backup
// directory), install_bds, setup_sm, configure_opera. Each step takes its rows of the head
// unit's table and carries out each row's plan (plan.h), decided there once for the real run and
// the dry run; the writes a plan asks for are made here.
#include <easylogging++.h>

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/record.h"
#include "common/stop.h"
#include "fs/file_ops.h"
#include "fs/walk.h"
#include "installer/installer.h"
#include "installer/plan.h"
#include "platform/layout.h"

#if defined(ELPP_DISABLE_DEBUG_LOGS) || defined(ELPP_DISABLE_LOGS)
#error "The installer's DEBUG lines are part of its output: do not disable them"
#endif

namespace fs = std::filesystem;

namespace installer {
namespace {

// Carries out a row's copy: writes it when the plan says so (then its INFO line), then makes it
// and the directories above it up to the one below the backup root last: a copy (or a
// directory) that an interrupted earlier run left unsynced would otherwise be lost with the
// power while the platform file's new version stays. What this run made lasts already: a copy
// it wrote, with its entry, and each directory it made (`made`: the outermost one the row's
// mkdir made, empty when none), with its entry; so do the backup root's own entries
// (make_backup_root, or the mkdir that made each). Throws run_stopped when it cannot, naming the
// backup root where its medium cannot hold a file's owner or mode. `written`, when given, gets
// what a copy written was (file_ops::copy_written), for name_in_record.
void keep_copy(const backup_plan& plan, const fs::path& backup_root, const std::string& made = {},
               file_ops::copy_written* written = nullptr) {
    const std::string root = backup_top(backup_root);
    // The directory right below the root on the way to the copy: the syncs stop there.
    std::string below_root = plan.copy;
    while (below_root.size() > root.size() && file_ops::parent_of(below_root) != root)
        below_root = file_ops::parent_of(below_root);
    if (plan.mend) {
        if (const file_ops::fs_result e = put_back_status(plan.copy, *plan.mend))
            throw run_stopped("Couldn't put back the mode and owner of " + quoted_path(plan.copy) + ": " + e->text());
        log_message(*plan.mended);
    }
    if (plan.write) {
        if (const file_ops::copy_result e = file_ops::write_copy(plan.source, plan.copy, written)) {
            // No copy on such a medium could give the file back as it was: the medium is at fault.
            const bool owner = e->fault == file_ops::copy_fault::owner_refused;
            if (owner || e->fault == file_ops::copy_fault::mode_refused)
                throw run_stopped(e->text_with("the backup root " + quoted_path(root) + " cannot hold a file's " +
                                               (owner ? "owner: " : "mode: ") + std::strerror(e->cause.error)));
            throw run_stopped(*e);
        }
        if (plan.replaced) log_message(*plan.replaced);
        if (plan.gone) log_message(*plan.gone);
    }
    // Written, the copy and its directory's entries last; of the directories above, those this
    // row made do; the deepest of the others is `unsure`, whose entry its parent's sync keeps.
    // A link is made to last by its directory alone: an fsync would follow it.
    const std::string unsure = file_ops::parent_of(made.empty() ? plan.copy : made);
    file_ops::fs_result e;
    if (!plan.write)
        e = file_ops::is_link(plan.source) ? file_ops::make_link_lasting(plan.copy, below_root)
                                           : file_ops::make_lasting(plan.copy, below_root);
    else if (unsure.size() > below_root.size())
        e = file_ops::sync_directories(file_ops::parent_of(unsure), below_root);
    if (e) throw run_stopped("Couldn't make the copy " + quoted_path(plan.copy) + " last: " + e->text());
}

// Names the row's copy in the tree's record (common/record.h) as the copy is on the medium
// now: rewritten, and so made to last, when that changes it. Called once a row's copy is kept
// and before its platform file changes, so that the record names every copy whose file may have
// changed. A record this run leaves as it is lasts already: one an earlier run left was made to
// last at this run's start (make_backup_root). A copy that is not there is not named; nor is a
// link at its name, unless `kind` is copy_kind::file_or_link: where this run has just kept it as
// a removed file's copy (no release made a link copy that the record does not name already, so
// a link found there otherwise is none of ours). Throws run_stopped when the record cannot be
// read, is malformed, or cannot be written. With `written` (keep_copy's), a copy that is still
// the file written is named by the hash taken as it was written, without reading it back.
void name_in_record(const head_unit_file& row, const fs::path& backup_root,
                    file_ops::copy_kind kind = file_ops::copy_kind::regular_file,
                    const file_ops::copy_written* written = nullptr) {
    const std::string copy = backup_copy(backup_root, path_of(row));
    struct stat st;
    if (file_ops::status_of(copy, st, false) != 0) {
        if (errno == ENOENT) return;
        throw run_stopped(file_ops::fs_error{"lstat", copy, errno});
    }
    // Anything else at a copy's name is no copy (the uninstaller says so), and is not followed.
    if (!S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && kind == file_ops::copy_kind::file_or_link)) return;
    const std::string path = record_path(backup_root);
    copy_record record;
    const bool there = read_record(path, record);
    record_line entry;
    if (written && !written->sha256.empty() && file_ops::same_identity(written->identity, file_ops::identity_of(st)))
        entry = {path_of(row), static_cast<std::uintmax_t>(st.st_size), static_cast<unsigned>(st.st_mode & 07777),
                 static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid), written->sha256};
    else if (const file_ops::fs_result e = entry_of_copy(path_of(row), copy, entry))
        throw run_stopped(couldnt_record(copy, *e));
    const copy_record updated = with_copy(record, entry);
    if (there && updated == record) return;
    if (const file_ops::fs_result e = write_record(path, updated))
        throw run_stopped(couldnt_write_record(path, *e));
}


// What becomes of a row at its step's start.
enum class row_start {
    ends_step,  // its backup directory is not there ("Failed <step>"), or its copy is refused
    done,       // a removed file absent already: nothing more to do for it
    goes_on,    // planned, its copy kept and named in the record: the plan's lines come next
};

// A removed file that is absent already: its copy from an earlier run (by a release that kept no
// record, say) stays, named, and only as the record vouches for it.
void take_absent(const removed_file& file, const fs::path& backup_root) {
    const absent_plan absent = plan_absent(file, backup_root);
    if (absent.mend) {
        const std::string copy = backup_copy(backup_root, file.path);
        if (const file_ops::fs_result e = put_back_status(copy, *absent.mend))
            throw run_stopped("Couldn't put back the mode and owner of " + quoted_path(copy) + ": " + e->text());
        log_message(*absent.mended);
    }
    if (!absent.unvouched) name_in_record(&file, backup_root);
    if (absent.lost) log_message(*absent.lost);
    // Its removal by an interrupted earlier run may not have reached the medium yet.
    const std::string folder = file_ops::parent_of(file.path);
    if (const file_ops::fs_result error = file_ops::sync_directory(folder); error && present(folder))
        log_message(couldnt_save(folder, error->text()));
}

// A row's first half: its backup directory (after mkdir's own line, "Failed <step>" when it is
// not there), then its file read once and its copy kept; what keep_copy wrote goes to `written`,
// for the step to name the copy in the record before the file changes.
row_start start_row(const head_unit_file& row, const fs::path& backup_root, row_plan& plan,
                    file_ops::copy_written& written) {
    if (!takes_backup_dir(row)) {
        take_absent(*removed(row), backup_root);
        return row_start::done;
    }
    std::string made;
    if (made_backup_dir(backup_dir(backup_root, path_of(row)), &made) != 0) {
        LOG(ERROR) << "Failed " << step_of(row);
        return row_start::ends_step;
    }
    if (const file_ops::copy_result e = plan_row(row, backup_root, plan)) throw run_stopped(*e);
    if (plan.backup.refused) {
        log_message(*plan.backup.refused);
        return row_start::ends_step;
    }
    keep_copy(plan.backup, backup_root, made, &written);
    return row_start::goes_on;
}

// A removed file's second half: it goes once its copy holds what gives it back. It comes back
// with its copy's mode and owner, so it stays until they hold. A link's copy is a link (never
// followed); removed, the link goes and its target stays.
void remove_row(const removed_file& file, const backup_plan& backup) {
    struct stat copy;
    if (file_ops::status_of(backup.copy, copy, false) != 0) throw run_stopped(file_ops::fs_error{"lstat", backup.copy, errno});
    if (const std::string lost = file.not_kept(backup.source.status, copy); !lost.empty())
        throw run_stopped("The copy " + quoted_path(backup.copy) + " did not keep " + lost + " of " + file.path +
                          ": its medium cannot give the script back as it is");
    if (const file_ops::fs_result error = file_ops::remove_file(file.path))
        throw run_stopped(couldnt_remove(quoted_path(file.path), *error));
}

// An edited file's second half, once its lines are logged: an edit is saved atomically, so that
// a full medium or a power loss leaves the old file whole; a file it leaves as it found it is
// made to last (an interrupted earlier run may have renamed it into place and never synced it,
// and on FAT a power cut would then leave its name pointing at clusters already freed). A
// failure is the step's own: logged, and the run goes on. Returns false, having saved nothing,
// when the file is no longer the one the plan read (another process changed it meanwhile, and
// its change would be lost under the edit); on the `last` try, that is the step's ERROR.
bool save_edit(const edited_file& file, row_plan& plan, bool last) {
    const char* path = file.path;
    if (plan.edit.outcome == edit_outcome::already_there) {
        if (const file_ops::fs_result error = file_ops::make_target_lasting(path)) {
            stop_if_out_of_descriptors(*error, "saving " + std::string(path));
            log_message(couldnt_save(path, error->text()));
        }
    } else if (plan.edit.outcome == edit_outcome::changed) {
        std::string reason;
        file_ops::expected_target expected{file_ops::identity_of(plan.backup.source.status)};
        if (!file.save(path, std::move(plan.backup.source.bytes), plan.edit, reason, &expected))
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

// A row's second half: its edit saved or its file removed. False as save_edit's.
bool finish_row(row_plan& plan, bool last = false) {
    if (const removed_file* file = removed(plan.row)) {
        remove_row(*file, plan.backup);
        return true;
    }
    return save_edit(*edited(plan.row), plan, last);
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
    const head_unit_file row = plan.row;
    log_message({el::Level::Info, std::string(path_of(row)) + " changed while this run read it: read again"});
    row_plan again;
    if (const file_ops::copy_result e = plan_row(row, backup_root, again)) throw run_stopped(*e);
    if (again.backup.refused) throw run_stopped(again.backup.refused->text);
    if (plan.backup.write) again.backup.replaced.reset();
    keep_copy(again.backup, backup_root);
    name_in_record(row, backup_root);
    std::vector<message> lines;
    if (!same_lines(again.lines, plan.lines)) lines = again.lines;
    plan = std::move(again);
    return lines;
}

// The rows a step takes, in the table's order.
std::vector<head_unit_file> rows_of(const char* step) {
    std::vector<head_unit_file> out;
    for (const head_unit_file& row : head_unit_files)
        if (std::strcmp(step_of(row), step) == 0) out.push_back(row);
    return out;
}

// A row's first half: planned, its copy kept and then named in the record, before its file
// changes (the uninstaller trusts no copy the record does not name).
row_start started_row(const head_unit_file& row, const fs::path& backup_root, row_plan& plan) {
    file_ops::copy_written written;
    const row_start start = start_row(row, backup_root, plan, written);
    if (start == row_start::goes_on) name_in_record(row, backup_root, copy_kind_of(row), &written);
    return start;
}

// The installer's steps by the names the rows give them.
struct step {
    const char* name;
    void (*take)(fs::path backup_root);
};
const step steps[] = {
    {.name = "install_bds", .take = install_bds},
    {.name = "setup_sm", .take = setup_sm},
    {.name = "configure_opera", .take = configure_opera},
};

}  // namespace

void (*step_named(const char* name))(fs::path) {
    for (const step& s : steps)
        if (std::strcmp(s.name, name) == 0) return s.take;
    return nullptr;
}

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

}  // namespace installer

int mkdir(fs::path path) { return installer::made_backup_dir(std::move(path), nullptr); }

// Each step takes its rows one after the other: a row's copy and its line in the record, then
// the lines its plan logs (a DEBUG line names the step that logs it, so they are logged here),
// then its file, once more where the file changed under the run.
void install_bds(fs::path backup_root) {
    using namespace installer;
    for (const head_unit_file& row : rows_of("install_bds")) {
        row_plan plan;
        const row_start start = started_row(row, backup_root, plan);
        if (start == row_start::ends_step) return;
        if (start == row_start::done) continue;
        for (const message& m : plan.lines) LOG_MESSAGE(m);
        if (finish_row(plan)) continue;
        for (const message& m : read_again(plan, backup_root)) LOG_MESSAGE(m);
        finish_row(plan, true);
    }
}

void setup_sm(fs::path backup_root) {
    using namespace installer;
    for (const head_unit_file& row : rows_of("setup_sm")) {
        row_plan plan;
        const row_start start = started_row(row, backup_root, plan);
        if (start == row_start::ends_step) return;
        if (start == row_start::done) continue;
        for (const message& m : plan.lines) LOG_MESSAGE(m);
        if (finish_row(plan)) continue;
        for (const message& m : read_again(plan, backup_root)) LOG_MESSAGE(m);
        finish_row(plan, true);
    }
}

void configure_opera(fs::path backup_root) {
    using namespace installer;
    for (const head_unit_file& row : rows_of("configure_opera")) {
        row_plan plan;
        const row_start start = started_row(row, backup_root, plan);
        if (start == row_start::ends_step) return;
        if (start == row_start::done) continue;
        for (const message& m : plan.lines) LOG_MESSAGE(m);
        if (finish_row(plan)) continue;
        for (const message& m : read_again(plan, backup_root)) LOG_MESSAGE(m);
        finish_row(plan, true);
    }
}
