/*
 * Splits a backup into a decision and an act. plan_copy fills a copy_plan without writing the
 * copy, and keep_copy later writes from the source held in that plan, so it needs a plan that
 * plan_copy filled without error. The first half returns its errors; the second throws them.
 */
#include "installer/copies.h"

#include <easylogging++.h>

#include <cstring>

#include "common/stop.h"
#include "platform/layout.h"

file_ops::fs_result plan_copy(const platform_file* file, const char* path, const std::filesystem::path& backup_root,
                              copy_plan& plan) {
    // Clears a reused plan, so no earlier write flag or message survives an early return.
    plan = copy_plan{};
    plan.copy = backup_copy(backup_root, path);
    if (file_ops::fs_result e = file_ops::read_copy_source(path, plan.copy, plan.source)) return e;
    bool exists = false, same = false;
    struct stat status;
    if (file_ops::fs_result e = file_ops::examine_copy(plan.source, plan.copy, exists, &status)) return e;
    plan.write = !exists;
    if (!exists || (file && file->ours_in(plan.source.bytes) != ours::none)) return {};
    // The script's copy must keep its mode and owner too; a platform file's, its bytes alone.
    if (file || file_ops::same_mode_and_owner(plan.source.status, status)) {
        // A script of mode 0755 whose copy has 0644 skips this comparison and is replaced even
        // when the bytes match.
        if (file_ops::fs_result e = file_ops::copy_holds_source(plan.source, plan.copy, status, same)) return e;
        if (same) return {};
    }
    plan.write = true;
    plan.replaced = message{el::Level::Info, quoted_path(plan.copy) + " Replaced: " + path +
                                                 (file ? " holds nothing of ours" : " differs from it")};
    return {};
}

void keep_copy(const copy_plan& plan, const std::filesystem::path& backup_root) {
    const std::string top = backup_top(backup_root);
    if (plan.write) {
        if (file_ops::fs_result e = file_ops::write_copy(plan.source, plan.copy)) {
            // No copy on such a medium could give the file back as it was: the medium is at fault.
            if (e->call == "chown" || e->call == "chmod")
                e->reason = "the backup root " + quoted_path(top) + " cannot hold a file's " +
                            (e->call == "chown" ? "owner: " : "mode: ") + std::strerror(e->error);
            throw run_stopped(*e);
        }
        // Logged only once write_copy has succeeded: a failed write throws first, so no
        // replacement is announced that did not happen.
        if (plan.replaced) LOG(INFO) << plan.replaced->text;
    }
    if (const file_ops::fs_result e = file_ops::make_lasting(plan.copy, top))
        throw run_stopped("Couldn't make the copy " + quoted_path(plan.copy) + " last: " + e->text(), *e);
}
