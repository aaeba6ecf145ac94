// The uninstaller's plan printed (--dry-run) or carried out, and the run around it.
#include <easylogging++.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/log.h"
#include "common/preview.h"
#include "common/record.h"
#include "common/run.h"
#include "common/stale_temps.h"
#include "common/stop.h"
#include "fs/file_ops.h"
#include "fs/run_lock.h"
#include "platform/layout.h"
#include "platform/trust.h"
#include "uninstaller/uninstaller.h"

namespace fs = std::filesystem;

namespace uninstaller {

namespace {

// Why a copy holds our work, and what the person may do about a file that keeps it.
const std::string copy_with_ours =
    " (they were there before the install, or the copy was made after the backup tree was lost)";
const std::string take_out_hint = std::string("; run dorvale-uninstaller ") + take_out_option + " to take them out";

message outcome_of(const char* file, const undo& outcome) {
    const std::string name = file;
    switch (outcome.what) {
        case verdict::not_configured: return {el::Level::Info, name + " not configured"};
        case verdict::restored: return {el::Level::Info, name + " restored"};
        case verdict::unconfigured: return {el::Level::Info, name + " unconfigured"};
        case verdict::original_unknown:
            return {el::Level::Warning, name + " holds dorvale's settings, but its original is unknown (no copy in the "
                                               "backup tree): left as it is" + take_out_hint};
        case verdict::restored_with_ours:
            return {el::Level::Warning, name + " restored, and still holds dorvale's settings: its copy held them too" +
                                            copy_with_ours + take_out_hint};
        case verdict::kept_with_ours:
            return {el::Level::Warning, name + " left as it is, and still holds dorvale's settings, as its copy did" +
                                            copy_with_ours + take_out_hint};
        case verdict::taken_out:
            return {el::Level::Info, name + " unconfigured without a copy (" + take_out_option +
                                         "): dorvale's settings taken out, the rest left as it was"};
        case verdict::missing: return {el::Level::Info, name + " missing"};
        case verdict::unreadable:
            return {el::Level::Warning, name + " cannot be read: " + outcome.reason +
                                            " (no copy in the backup tree): left as it is"};
        case verdict::failed: break;
    }
    return {el::Level::Error, "Couldn't restore " + name + ": " + outcome.reason};
}

bool changes(const file_step& step, const undo& plan) {
    if (step.back) return false;  // put back already, by an interrupted run
    return plan.what == verdict::restored || plan.what == verdict::unconfigured ||
           plan.what == verdict::restored_with_ours || plan.what == verdict::taken_out;
}

// Whether the copy goes once the file is put back.
bool copy_done(const file_step& step, const undo& outcome) {
    return step.has_copy && !step.copy_stays && outcome.what != verdict::failed &&
           outcome.what != verdict::original_unknown;
}

message script_back(const script_step& script) { return {el::Level::Info, std::string(script.file->path) + " restored"}; }

// A script there as its copy is, which this run does not write: the install never removed it
// (a read-only /jci), or an interrupted uninstall put it back.
message script_there(const script_step& script) {
    return {el::Level::Info, std::string(script.file->path) + " there: left as it is"};
}

// A script that is there again is the head unit's own: it stays, and its copy goes.
message script_kept(const script_step& script) {
    return {el::Level::Info, std::string(script.file->path) + " is there again: left as it is, its copy removed"};
}

message script_failed(const script_step& script, const std::string& reason) {
    return {el::Level::Error, "Couldn't restore " + std::string(script.file->path) + ": " + reason};
}

// What the plan says of the script, for both the dry run and the real one: the line a run logs
// when all goes as planned (none without a copy), and whether its copy then goes.
std::optional<message> script_line(const script_step& script) {
    switch (script.state) {
        case script_state::missing: return script_back(script);
        case script_state::already_back: return script_there(script);
        case script_state::there_again: return script_kept(script);
        case script_state::unreadable: return script_failed(script, script.reason);
        case script_state::no_copy: break;
    }
    return std::nullopt;
}

// Without a copy a run does nothing with the script and logs nothing of it; the dry run names
// it all the same, as it is.
std::string script_as_it_is(const script_step& script) {
    bool there = false;
    if (const file_ops::fs_result error = file_ops::presence(script.file->path, there)) throw run_stopped(*error);
    return std::string(script.file->path) + (there ? " there: left as it is" : " absent, with no copy to put back");
}

bool script_copy_goes(const script_step& script) {
    return script.state == script_state::missing || script.state == script_state::already_back ||
           script.state == script_state::there_again;
}

// A file's removal, made to last (the entry, then its directory's sync); a failure stops the run.
void remove_durably(const std::string& path) {
    if (const file_ops::fs_result error = file_ops::remove_file(path))
        throw run_stopped(couldnt_remove(path, *error));
}

// Makes the removal of `path`, which this run did not make, last: its directory synced, unless
// that is gone too. A failure stops the run.
void sync_removal(const std::string& path) {
    const std::string dir = file_ops::parent_of(path);
    bool there = false;
    if (const file_ops::fs_result error = file_ops::presence(dir, there)) throw run_stopped(*error);
    if (!there) return;
    if (const file_ops::fs_result error = file_ops::sync_directory(dir))
        throw run_stopped("Couldn't make the removal of " + path + " last: " + error->text());
}

// Carries out the plan for the script, one whose copy goes. The outcome: the line to log, and
// whether the copy goes.
std::pair<message, bool> put_script_back(const script_step& script) {
    const char* path = script.file->path;
    if (script.state == script_state::there_again) return {script_kept(script), true};
    if (script.state == script_state::missing) {
        bool written = false;
        if (const file_ops::copy_result error = file_ops::copy_file(script.copy, path, file_ops::copy_option::skip_existing,
                                                                    &written, file_ops::copy_kind::file_or_link))
            return {script_failed(script, error->text()), false};
        // Not written: a script appeared meanwhile, the head unit's own, as one there at the plan.
        return {written ? script_back(script) : script_kept(script), true};
    }
    // A link is its entry alone, never followed.
    if (const file_ops::fs_result error = script.link ? file_ops::sync_parent(path) : file_ops::make_target_lasting(path))
        return {script_failed(script, error->text()), false};
    return {script_there(script), true};
}

}  // namespace

int dry_run(const uninstall_plan& plan, const fs::path& backup_root, const std::vector<temp_place>& stale) {
    std::set<std::string> removed;
    std::vector<planned_write> writes;
    int status = 0;
    // Gone first, as in a real run; a directory that holds one is empty once it is.
    std::set<std::string> emptied;
    for (const temp_place& place : stale) {
        std::cout << stale_temp_would_go(place) << "\n";
        writes.push_back({file_ops::parent_of(place.temp), 0});
        emptied.insert(place.temp);
    }
    if (plan.no_record) print(*plan.no_record);
    for (const file_step& step : plan.files) {
        if (step.gone) print(*step.gone);
        if (step.mended && step.plan.what != verdict::failed) print(*step.mended);
        print(outcome_of(step.file->path, step.plan));
        if (step.copy_stays) print(*step.copy_stays);
        if (changes(step, step.plan)) {
            std::cout << unified_diff(step.file->path, step.now, step.plan.text);
            writes.push_back({file_ops::parent_of(file_ops::final_target(step.file->path)), step.plan.text.size()});
        }
        if (step.plan.what == verdict::failed) status = 1;
        if (copy_done(step, step.plan)) removed.insert(step.copy);
    }
    for (const script_step& script : plan.scripts) {
        if (script.gone) print(*script.gone);
        if (script.mended) print(*script.mended);
        if (const std::optional<message> line = script_line(script)) {
            print(*line);
            if (line->level == el::Level::Error) status = 1;
        } else if (script.state == script_state::no_copy) {
            std::cout << script_as_it_is(script) << "\n";
        }
        if (script.state == script_state::missing) {
            // A link comes back as a link: its text, not the bytes of what it leads to.
            if (script.link) std::cout << "would link " << script.file->path << " -> " << script.bytes << "\n";
            else std::cout << unified_diff(script.file->path, "", script.bytes, true);
            writes.push_back({file_ops::parent_of(script.file->path), script.bytes.size()});
        }
        if (script_copy_goes(script)) removed.insert(script.copy);
    }
    if (plan.record.there) {
        const std::optional<copy_record> left = record_left(plan.record, backup_root, removed);
        if (!left) {
            removed.insert(plan.record.path);
        } else if (*left != plan.record.read) {
            std::cout << "would write " << plan.record.path << "\n";
            writes.push_back({file_ops::parent_of(plan.record.path), record_text(*left).size()});
        }
    }
    for (const std::string& path : removed) {
        std::cout << "would remove " << path << "\n";
        writes.push_back({file_ops::parent_of(path), 0});
    }
    emptied.insert(removed.begin(), removed.end());
    const std::vector<std::string> dirs = dirs_left_empty(backup_root, emptied);
    for (const std::string& dir : dirs) {
        std::cout << "would remove directory " << dir << "\n";
        writes.push_back({file_ops::parent_of(dir), 0});
    }
    emptied.insert(dirs.begin(), dirs.end());
    for (const std::string& path : not_ours_in_tree(backup_root, emptied)) print(tree_kept_for(path));
    for (const message& m : foreseen_failures(writes)) {
        print(m);
        status = 1;
    }
    return status;
}

namespace {

// Carries out one file's plan and gives its outcome. The copy goes only once the file's new state
// is on the medium, even where this run did not write it: an interrupted earlier run may have
// left it in the page cache alone. `changed`: the file was no longer the one the plan read
// (another process changed it meanwhile), and nothing was written.
undo carried_out(const file_step& step, bool& changed) {
    file_ops::fs_result error;
    file_ops::expected_target expected{step.read_as};
    if (step.mend && step.plan.what != verdict::failed)
        if (const file_ops::fs_result e = put_back_status(step.copy.string(), *step.mend)) return {verdict::failed, {}, e->text()};
    if (changes(step, step.plan)) error = file_ops::replace_file(step.file->path, step.plan.text, &expected);
    else if (copy_done(step, step.plan)) error = file_ops::make_target_lasting(step.file->path);
    changed = expected.changed;
    if (error) return {verdict::failed, {}, error->text()};
    return {step.plan.what, {}, step.plan.reason};  // the outcome, not a second copy of the bytes
}

}  // namespace

int uninstall(uninstall_plan plan, const fs::path& backup_root) {
    int status = 0;
    std::vector<std::string> done;
    if (plan.no_record) log_message(*plan.no_record);
    for (file_step& step : plan.files) {
        if (step.gone) log_message(*step.gone);
        bool changed = false;
        undo outcome = carried_out(step, changed);
        if (changed) {
            // What that process wrote is the file now: judged again against the copy, so that
            // none of it is lost; changed once more, the file stays as it was left, with its copy.
            log_message({el::Level::Info, std::string(step.file->path) + " changed while this run read it: read again"});
            step = examine(*step.file, backup_root, plan.record, plan.take_out);
            outcome = carried_out(step, changed);
            if (changed) outcome = {verdict::failed, {}, "another process changed it meanwhile"};
        }
        if (step.mended && outcome.what != verdict::failed) log_message(*step.mended);
        log_message(outcome_of(step.file->path, outcome));
        if (step.copy_stays) log_message(*step.copy_stays);
        if (outcome.what == verdict::failed) status = 1;
        if (copy_done(step, outcome)) done.push_back(step.copy);
        std::string().swap(step.now);
        std::string().swap(step.plan.text);
    }
    for (const script_step& script : plan.scripts) {
        if (script.gone) log_message(*script.gone);
        if (script.state == script_state::there_again) {
            // Its line says the copy is removed: said once it is.
            remove_durably(script.copy);
            log_message(script_kept(script));
        } else if (script_copy_goes(script)) {
            // It comes back with its copy's mode and owner: the record's, given back first.
            file_ops::fs_result mend_failed;
            if (script.mend) mend_failed = put_back_status(script.copy, *script.mend);
            if (script.mended && !mend_failed) log_message(*script.mended);
            const auto [line, copy_goes] =
                mend_failed ? std::pair<message, bool>{script_failed(script, mend_failed->text()), false} : put_script_back(script);
            log_message(line);
            if (line.level == el::Level::Error) status = 1;
            if (copy_goes) done.push_back(script.copy);
        } else if (const std::optional<message> line = script_line(script)) {
            log_message(*line);
            if (line->level == el::Level::Error) status = 1;
        }
    }
    for (const std::string& copy : done) remove_durably(copy);
    // A copy the record names that is gone was removed by an interrupted earlier run, which may
    // not have synced its removal: made to last before the record goes, so that it cannot come
    // back with no record to judge it.
    for (const file_step& step : plan.files)
        if (step.named_gone) sync_removal(step.copy);
    for (const script_step& script : plan.scripts)
        if (script.named_gone) sync_removal(script.copy);
    // The record goes with the last copy; while some stay, it names those alone. Its removal
    // lasts with the backup root's sync after the directories beside it go, every copy's removal
    // lasting already.
    bool record_removed = false;
    if (plan.record.there) {
        const std::optional<copy_record> left = record_left(plan.record, backup_root, {});
        if (!left) {
            if (const file_ops::fs_result error = file_ops::remove_file(plan.record.path, false))
                throw run_stopped(couldnt_remove(plan.record.path, *error));
            record_removed = true;
        } else if (*left != plan.record.read)
            if (const file_ops::fs_result error = write_record(plan.record.path, *left))
                throw run_stopped(couldnt_write_record(plan.record.path, *error));
    }
    const std::vector<std::string> emptied = dirs_left_empty(backup_root, {});
    std::string failed;
    if (const file_ops::fs_result error = file_ops::remove_directories(emptied, failed))
        throw run_stopped(couldnt_remove(failed, *error));
    const std::string top = backup_top(backup_root);
    // Where no directory in the root went (one kept by a file not ours), the root's sync
    // that makes the record's removal last is still to come.
    if (record_removed && std::none_of(emptied.begin(), emptied.end(), [&](const std::string& dir) {
            return file_ops::parent_of(dir) == top;
        }))
        sync_removal(plan.record.path);
    // A backup root already gone may be an interrupted earlier run's removal, never synced.
    bool there = false;
    if (const file_ops::fs_result error = file_ops::presence(top, there)) throw run_stopped(*error);
    if (!there && std::find(emptied.begin(), emptied.end(), top) == emptied.end()) sync_removal(top);
    for (const std::string& path : not_ours_in_tree(backup_root, {})) log_message(tree_kept_for(path));
    return status;
}

int run(bool dry, bool take_out) {
    return run_until_stopped(dry, [dry, take_out] {
        // The tree is looked at only once no other run changes it. Where the lock's directory
        // is missing there is no backup tree either, and so nothing the run would write.
        run_lock lock;
        const file_ops::fs_result error = lock_for_run(dry, run_lock_dir, run_lock_wait, lock);
        if (error && error->error != ENOENT && error->error != ENOTDIR) throw run_stopped(lock_failure(run_lock_dir, run_lock_wait, *error));
        const fs::path backup_root = fs::absolute(backup_root_path);
        // Before anything changes: a run as root acts on nothing another user could have led it to.
        if (const std::optional<std::string> problem = untrusted(backup_root)) throw run_stopped(*problem);
        // The run's first change, before the plan, which then sees none of them.
        const std::vector<temp_place> stale = stale_temps(backup_root);
        if (!dry) remove_stale_temps(stale);
        uninstall_plan plan = plan_uninstall(backup_root, take_out);
        return dry ? dry_run(plan, backup_root, stale) : uninstall(std::move(plan), backup_root);
    });
}

}  // namespace uninstaller
