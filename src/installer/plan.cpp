#include "fs/walk.h"
#include "installer/plan.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/preview.h"
#include "common/stop.h"
#include "installer/installer.h"
#include "platform/layout.h"
#include "platform/user_script.h"

namespace fs = std::filesystem;

file_ops::copy_kind copy_kind_of(const platform_file& file) {
    return file.work == our_work::edit ? file_ops::copy_kind::regular_file : file_ops::copy_kind::file_or_link;
}

namespace {

// The line for a copy that the record names and the tree no longer holds, found by a run that
// makes it again (`held`: what the file holds of ours).
message gone_line(const platform_file& file, const std::string& copy, const std::string& record, ours held) {
    const std::string named = std::string(file.path) + ": its copy " + quoted_path(copy) + ", named in the record " +
                              quoted_path(record) + ", is gone";
    if (held == ours::none) return {el::Level::Info, named + ": copied again, as " + file.path + " holds nothing of ours"};
    return {el::Level::Warning, named + " while " + file.path + " holds dorvale's settings: its original is lost, and "
                                                                 "the copy made now holds them too"};
}

// Reads the row's file and looks at its copy: kept, made, or replaced and why; kept only as
// the record names it.
file_ops::copy_result plan_copy(const platform_file& file, const fs::path& backup_root, copy_plan& plan) {
    plan = copy_plan{};
    plan.copy = backup_copy(backup_root, file.path);
    const bool edited = file.work == our_work::edit;
    const file_ops::copy_kind kind = copy_kind_of(file);
    if (file_ops::copy_result e = file_ops::read_copy_source(file.path, plan.copy, plan.source, kind)) return e;
    bool exists = false, same = false;
    struct stat status;
    if (file_ops::copy_result e = file_ops::examine_copy(plan.source, plan.copy, exists, &status, kind)) return e;
    const std::string record = record_path(backup_root);
    copy_record lines;
    const recorded_copy* line = read_record(record, lines) ? lines.find(file.path) : nullptr;
    // The script there is the original: it holds nothing of ours.
    const ours held = edited ? file.ours_in(plan.source.bytes) : ours::none;
    plan.write = !exists;
    if (!exists) {
        if (line) plan.gone = gone_line(file, plan.copy, record, held);
        return {};
    }
    if (held != ours::none) {
        if (!line) return {};
        recorded_copy found;
        if (const file_ops::fs_result e = entry_of_copy(file.path, plan.copy, found))
            throw run_stopped("Couldn't record the copy " + quoted_path(plan.copy) + ": " + e->text());
        const copy_judgement judged = judge_copy(lines, record, plan.copy, found);
        if (!judged.vouched) {
            plan.refused = message{el::Level::Error, "Couldn't configure " + std::string(file.path) + ": " + judged.reason};
        } else if (!judged.differs.empty()) {
            plan.mend = *line;
            plan.mended = status_put_back(plan.copy, *line, record, judged.differs);
        }
        return {};
    }
    // Stale, or the script's: kept only where it is the file as it is now, bytes, mode and owner.
    if (file_ops::same_mode_and_owner(plan.source.status, status)) {
        if (file_ops::copy_result e = file_ops::copy_holds_source(plan.source, plan.copy, status, same)) return e;
        if (same) return {};
    }
    plan.write = true;
    plan.replaced = message{el::Level::Info, quoted_path(plan.copy) + " Replaced: " + file.path +
                                                 (edited ? " holds nothing of ours" : " differs from it")};
    return {};
}

// What a step logs of its edit before any save, in the order it logs it: a file it cannot
// load, the container's line, a missing container, the entries already there, a new text that
// would not load.
std::vector<message> edit_lines(const std::string& path, const install_edit& edit) {
    if (edit.outcome == edit_outcome::unloadable) return {{el::Level::Error, "Couldn't load " + path + ": " + edit.problem}};
    std::vector<message> out;
    if (edit.container_line != 0) out.push_back({el::Level::Debug, std::to_string(edit.container_line)});
    if (edit.outcome == edit_outcome::no_container)
        out.push_back({el::Level::Debug, "Couldn't find " + std::string(edit.container) + " in " + path});
    for (int i = 0; i < edit.entries; ++i) out.push_back({el::Level::Info, path + " already configured"});
    if (edit.outcome == edit_outcome::unsaveable) out.push_back(couldnt_save(path, edit.problem));
    return out;
}

}  // namespace

kept_script_copy judge_kept_script_copy(const fs::path& backup_root) {
    kept_script_copy out;
    const std::string copy = backup_copy(backup_root, user_script.path), record = record_path(backup_root);
    copy_record lines;
    const recorded_copy* line = read_record(record, lines) ? lines.find(user_script.path) : nullptr;
    struct stat st;
    if (!line || file_ops::status_of(copy, st, false) != 0 || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return out;
    recorded_copy found;
    if (const file_ops::fs_result e = entry_of_copy(user_script.path, copy, found))
        throw run_stopped("Couldn't record the copy " + quoted_path(copy) + ": " + e->text());
    const copy_judgement judged = judge_copy(lines, record, copy, found);
    out.unvouched = !judged.vouched;
    if (judged.vouched && !judged.differs.empty()) {
        out.mend = *line;
        out.mended = status_put_back(copy, *line, record, judged.differs);
    }
    return out;
}

std::optional<message> script_copy_lost(const fs::path& backup_root) {
    const std::string copy = backup_copy(backup_root, user_script.path), record = record_path(backup_root);
    copy_record lines;
    if (!read_record(record, lines) || !lines.find(user_script.path)) return std::nullopt;
    struct stat st;
    if (file_ops::status_of(copy, st, false) == 0) return std::nullopt;
    if (errno != ENOENT) throw run_stopped(file_ops::fs_error{"lstat", copy, errno});
    return message{el::Level::Warning, std::string(user_script.path) + ": its copy " + quoted_path(copy) +
                                           ", named in the record " + quoted_path(record) +
                                           ", is gone, and so is the script: its original is lost"};
}

bool takes_backup_dir(const platform_file& file) { return file.work == our_work::edit || present(file.path); }

message created_line(const fs::path& dir) { return {el::Level::Info, quoted_path(dir) + " Created"}; }

message couldnt_create(const fs::path& dir, const file_ops::fs_result& error) {
    std::string text = "Couldn't create " + quoted_path(dir);
    // A directory made whose sync failed says so; for one not made, the reason says enough.
    if (error) text += ": " + (error->in_place ? error->text() : std::string(std::strerror(error->error)));
    return {el::Level::Error, text};
}

message couldnt_save(const std::string& path, const std::string& why) {
    return {el::Level::Error, "Couldn't save " + path + ": " + why};
}

std::optional<message> row_check(const platform_file& file, const fs::path& backup_root) {
    const std::string copy = backup_copy(backup_root, file.path);
    // The script's copy may be a link, the copy of a link: replaced or kept, never followed.
    struct stat st;
    const bool link_copy = copy_kind_of(file) == file_ops::copy_kind::file_or_link && file_ops::status_of(copy, st, false) == 0 &&
                           S_ISLNK(st.st_mode);
    for (const auto& problem : {unless_regular_file(file.path), link_copy ? std::nullopt : unless_free_or_regular(copy)})
        if (problem) return problem;
    return std::nullopt;
}

file_ops::copy_result plan_row(const platform_file& file, const fs::path& backup_root, row_plan& plan) {
    plan = row_plan{};
    plan.file = &file;
    if (file_ops::copy_result e = plan_copy(file, backup_root, plan.copy)) return e;
    if (file.work != our_work::edit) return {};
    plan.edit = file.install(plan.copy.source.bytes);
    plan.lines = edit_lines(file.path, plan.edit);
    if (plan.edit.outcome == edit_outcome::changed && plan.edit.says_configured)
        plan.saved = message{el::Level::Info, std::string(file.path) + " configured"};
    return {};
}

void keep_copy(const copy_plan& plan, const fs::path& backup_root, const std::string& made,
               file_ops::copy_written* written) {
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

void record_copy(const platform_file& file, const fs::path& backup_root, file_ops::copy_kind kind,
                 const file_ops::copy_written* written) {
    record_copies({{&file, kind, written}}, backup_root);
}

void record_copies(const std::vector<kept_row>& rows, const fs::path& backup_root) {
    const std::string path = record_path(backup_root);
    copy_record record;
    const bool there = read_record(path, record);
    copy_record updated = record;
    bool named = false;
    for (const kept_row& row : rows) {
        const std::string copy = backup_copy(backup_root, row.file->path);
        struct stat st;
        if (file_ops::status_of(copy, st, false) != 0) {
            if (errno == ENOENT) continue;
            throw run_stopped(file_ops::fs_error{"lstat", copy, errno});
        }
        // Anything else at a copy's name is no copy (the uninstaller says so), and is not followed.
        if (!S_ISREG(st.st_mode) && !(S_ISLNK(st.st_mode) && row.kind == file_ops::copy_kind::file_or_link)) continue;
        recorded_copy entry;
        const file_ops::copy_written* written = row.written;
        if (written && !written->sha256.empty() && file_ops::same_identity(written->identity, file_ops::identity_of(st)))
            entry = {row.file->path, static_cast<std::uintmax_t>(st.st_size), static_cast<unsigned>(st.st_mode & 07777),
                     static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid), written->sha256};
        else if (const file_ops::fs_result e = entry_of_copy(row.file->path, copy, entry))
            throw run_stopped("Couldn't record the copy " + quoted_path(copy) + ": " + e->text());
        updated = with_copy(updated, entry);
        named = true;
    }
    if (!named || (there && updated == record)) return;
    if (const file_ops::fs_result e = write_record(path, updated))
        throw run_stopped("Couldn't write the record of the copies " + quoted_path(path) + ": " + e->text());
}

recorded_copy planned_entry(const platform_file& file, const copy_plan& plan) {
    if (plan.mend) return *plan.mend;
    if (plan.write) {
        // write_copy gives the copy the file's owner only when it runs as root.
        struct stat status = plan.source.status;
        if (::geteuid() != 0) status.st_uid = ::geteuid(), status.st_gid = ::getegid();
        return copy_entry(file.path, plan.source.bytes, status);
    }
    recorded_copy entry;
    if (const file_ops::fs_result e = entry_of_copy(file.path, plan.copy, entry))
        throw run_stopped("Couldn't record the copy " + quoted_path(plan.copy) + ": " + e->text());
    return entry;
}
