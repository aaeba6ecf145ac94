// A run of the installer: the lock over the head unit, the backup root, then the steps or, for
// a dry run, what they would do.
#include <easylogging++.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "common/preview.h"
#include "common/stop.h"
#include "fs/file_ops.h"
#include "fs/run_lock.h"
#include "installer/installer.h"
#include "installer/xml_step.h"
#include "platform/layout.h"
#include "platform/opera_ini.h"

namespace fs = std::filesystem;

namespace {

// Creates the backup root itself (not its parents: a missing /mnt/data_persist/dev means
// this is not the head unit we expect), synced into its parent before any copy goes in.
// Returns false after an ERROR line when it is absent.
bool make_backup_root(const fs::path& backup_root) {
    try {
        if (present(backup_root)) return true;
        if (::mkdir(backup_root.c_str(), 0777) == 0) {
            const file_ops::fs_result error = file_ops::sync_parent(backup_root);
            if (!error) return true;
            LOG(ERROR) << "Couldn't create " << quoted_path(backup_root) << ": " << error->text();
            return false;
        }
        const int err = errno;
        if (err != EEXIST || !is_a_directory(backup_root)) {
            LOG(ERROR) << "Couldn't create " << quoted_path(backup_root) << ": " << std::strerror(err);
            return false;
        }
        LOG(ERROR) << "Couldn't create " << quoted_path(backup_root);
    } catch (const run_stopped& e) {
        LOG(ERROR) << "Couldn't create " << quoted_path(backup_root) << ": " << std::strerror(e.error.error);
    }
    return false;
}

// An ERROR that ends the run: printed by a dry run, which writes no log, logged otherwise.
void stop_line(bool dry, const std::string& text) {
    if (dry) print({el::Level::Error, text});
    else LOG(ERROR) << text;
}

// Waits for any other run over this head unit to end, then holds it off until this run ends;
// a dry run shares the lock with other dry runs. Returns 0 with `lock` held, or the run's exit
// status after an ERROR line (printed, for a dry run).
int lock_the_head_unit(run_lock& lock, const fs::path& backup_root, bool dry) {
    const message waiting{el::Level::Info, waiting_note(run_lock_wait)};
    auto say_waiting = [&] {
        if (dry) print(waiting);
        else LOG(INFO) << waiting.text;
    };
    const file_ops::fs_result error =
        (dry ? lock_head_unit_shared : lock_head_unit)(run_lock_dir, lock, run_lock_wait, say_waiting);
    if (!error) return 0;
    if (error->error == ENOENT || error->error == ENOTDIR) {
        // Without the backup root's parent no backup root can be made, so this run could change
        // nothing: it ends as the creation of the root always has, before anything else.
        stop_line(dry, "Couldn't create " + quoted_path(backup_root) + ": " + std::strerror(error->error));
        return -1;
    }
    stop_line(dry, "Stopped: Couldn't lock " + quoted_path(run_lock_dir) + ": " + error->text());
    return 1;
}

}  // namespace

int run_installer(bool dry) {
    try {
        const fs::path backup_root = fs::absolute(backup_root_path);
        // Taken before the tree is looked at: what a run sees must not change under it.
        run_lock lock;
        if (int status = lock_the_head_unit(lock, backup_root, dry); status != 0) return dry ? 1 : status;
        if (dry) return dry_run(backup_root);
        if (!make_backup_root(backup_root)) return -1;
        install_bds(backup_root);
        setup_sm(backup_root);
        configure_opera(backup_root);
        return 0;
    } catch (const std::exception& e) {
        stop_line(dry, std::string("Stopped: ") + e.what());
    } catch (...) {
        stop_line(dry, "Stopped: unexpected error");
    }
    return 1;
}
