// A run of the installer: the lock over the head unit, the backup root, then the steps or, for
// a dry run, what they would do.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "common/stop.h"

#include "common/log.h"
#include "common/record.h"
#include "common/run.h"
#include "common/stale_temps.h"
#include "fs/file_ops.h"
#include "fs/walk.h"
#include "installer/installer.h"
#include "installer/plan.h"
#include "platform/layout.h"
#include "platform/platform_file.h"
#include "platform/trust.h"

namespace fs = std::filesystem;

namespace installer {
namespace {

// Creates the backup root itself (not its parents: a missing /mnt/data_persist/dev means
// this is not the head unit we expect), synced into its parent before any copy goes in.
// One that is there is made to last as an interrupted earlier run may have left it, unsynced:
// its own entry in its parent and, when it is a directory (anything else fails each step's
// mkdir), the record of the copies in it (a regular file: anything else is name_in_record's to
// refuse) and the root's entries; a power loss would otherwise take a copy, or every copy,
// away while a platform file's new version stays. The steps rely on it. Returns false after an
// ERROR line when it is absent; throws run_stopped when the one there cannot be made to last.
bool make_backup_root(const fs::path& backup_root) {
    bool there = false, created = false;
    file_ops::fs_result error = file_ops::presence(backup_root, there);
    if (!error && there) {
        const std::string top = backup_top(backup_root), record = record_path(backup_root);
        struct stat st;
        file_ops::fs_result e;
        if (file_ops::status_of(top, st, true) == 0 && S_ISDIR(st.st_mode)) {
            if (file_ops::status_of(record, st, false) == 0 && S_ISREG(st.st_mode)) e = file_ops::sync_file(record);
            if (!e) e = file_ops::sync_directory(top);
        }
        if (!e) e = file_ops::sync_parent(top);
        if (e) throw run_stopped("Couldn't make the backup root " + quoted_path(backup_root) + " last: " + e->text());
        return true;
    }
    if (!error) error = file_ops::make_directory(backup_root, false, backup_dir_mode, created);
    if (!error && created) return true;
    if (error)
        stop_if_out_of_descriptors(*error, "making the backup root " + quoted_path(backup_root) +
                                               (error->in_place ? ", which is made" : ""));
    log_message(couldnt_create(backup_root, error));
    return false;
}

// Runs one step. A file too large for the memory left ends the run as any file that cannot be
// read does, naming the step's first file rather than the allocator.
void take(void (*step)(fs::path), const head_unit_file& first, const fs::path& backup_root) {
    try {
        step(backup_root);
    } catch (const std::bad_alloc&) {
        throw run_stopped(std::string(path_of(first)) + ": not enough memory to handle it");
    }
}

// The steps, in the order of their first rows in the head unit's table, each once: a step takes
// every row that names it.
void take_steps(const fs::path& backup_root) {
    std::vector<const char*> taken;
    for (const head_unit_file& row : head_unit_files) {
        const char* step = step_of(row);
        if (std::any_of(taken.begin(), taken.end(), [&](const char* s) { return std::strcmp(s, step) == 0; })) continue;
        taken.push_back(step);
        take(step_named(step), row, backup_root);
    }
}

// The service manager's entry starts the application: when it is not there to start, a
// WARNING says so, since nothing else would until the car is started.
std::optional<message> application_warning() {
    const std::string path = application_path;
    struct stat st;
    const bool there = file_ops::status_of(application_path, st, true) == 0;
    if (!there && (errno == ENOENT || errno == ENOTDIR))
        return message{el::Level::Warning, path + " is missing: the service manager will start a program that is not there"};
    if (there && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) return std::nullopt;
    return message{el::Level::Warning, path + " is not an executable regular file: the service manager will start a "
                                              "program that cannot run"};
}

// The first platform file too large to be read whole, as its stop says it; none when all fit.
// Looked at before anything changes: met at its own step, it would stop the run with the files
// before it configured already, and the uninstaller would then give up a file it never changed.
std::optional<std::string> too_large() {
    for (const head_unit_file& row : head_unit_files) {
        const char* path = path_of(row);
        struct stat st;
        // A removed file's link is copied as the link, whatever it leads to.
        if (removed(row) && (file_ops::status_of(path, st, false) != 0 || S_ISLNK(st.st_mode))) continue;
        if (file_ops::status_of(path, st, true) != 0 || !S_ISREG(st.st_mode)) continue;  // met, and said, at its step
        if (static_cast<std::uintmax_t>(st.st_size) > file_ops::largest_file)
            return file_ops::unread_text(path, file_ops::fs_error{"read", path, EFBIG}, st);
    }
    return std::nullopt;
}

}  // namespace

int run(bool dry) {
    // Once the steps (or their preview) have begun, the application's WARNING is the run's last
    // line, after a stop's ERROR too: the service may be registered by then.
    bool steps_begun = false;
    const int status = run_until_stopped(dry, [dry, &steps_begun] {
        const fs::path backup_root = fs::absolute(backup_root_path);
        // Taken before the tree is looked at: what a run sees must not change under it.
        run_lock lock;
        if (const file_ops::fs_result error = lock_for_run(dry, run_lock_dir, run_lock_wait, lock)) {
            if (error->error != ENOENT && error->error != ENOTDIR) {
                say_stopped(dry, lock_failure(run_lock_dir, run_lock_wait, *error));
                return 1;
            }
            // Without the backup root's parent no backup root can be made, so this run could
            // change nothing: it ends as the creation of the root always has, before anything else.
            say(dry, couldnt_create(backup_root, error));
            return dry ? 1 : -1;
        }
        // Before anything changes: a run as root acts on nothing another user could have led it to.
        if (const std::optional<std::string> problem = untrusted(backup_root)) throw run_stopped(*problem);
        if (const std::optional<std::string> problem = too_large()) throw run_stopped(*problem);
        // The run's first change: what an interrupted run left goes, whatever this run writes.
        const std::vector<temp_place> stale = stale_temps(backup_root);
        if (dry) {
            steps_begun = true;
            return dry_run(backup_root, stale);
        }
        remove_stale_temps(stale);
        if (!make_backup_root(backup_root)) return -1;
        steps_begun = true;
        take_steps(backup_root);
        return 0;
    });
    if (steps_begun)
        if (const std::optional<message> warning = application_warning()) say(dry, *warning);
    return status;
}

}  // namespace installer
