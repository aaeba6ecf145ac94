#include "fs/walk.h"
#include "installer/plan.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/preview.h"
#include "common/stop.h"
#include "platform/layout.h"

namespace fs = std::filesystem;

namespace installer {

file_ops::copy_kind copy_kind_of(const head_unit_file& row) {
    return edited(row) ? file_ops::copy_kind::regular_file : file_ops::copy_kind::file_or_link;
}

namespace {

// The line for a copy that the record names and the tree no longer holds, found by a run that
// makes it again (`held`: what the file holds of ours).
message gone_line(const std::string& path, const std::string& copy, const std::string& record, ours held) {
    const std::string named = path + ": its copy " + quoted_path(copy) + ", named in the record " +
                              quoted_path(record) + ", is gone";
    if (held == ours::none) return {el::Level::Info, named + ": copied again, as " + path + " holds nothing of ours"};
    return {el::Level::Warning, named + " while " + path + " holds dorvale's settings: its original is lost, and "
                                                           "the copy made now holds them too"};
}

// Reads the row's file and looks at its copy: kept, made, or replaced and why; kept only as
// the record names it. An edited file's edit is made from the same read (`edit`): its parse
// says what the file holds of ours.
file_ops::copy_result plan_backup(const head_unit_file& row, const fs::path& backup_root, backup_plan& plan,
                                  install_edit& edit) {
    plan = backup_plan{};
    const char* path = path_of(row);
    plan.copy = backup_copy(backup_root, path);
    const edited_file* file = edited(row);
    const file_ops::copy_kind kind = copy_kind_of(row);
    if (file_ops::copy_result e = file_ops::read_copy_source(path, plan.copy, plan.source, kind)) return e;
    bool exists = false, same = false;
    struct stat status;
    if (file_ops::copy_result e = file_ops::examine_copy(plan.source, plan.copy, exists, &status, kind)) return e;
    const std::string record = record_path(backup_root);
    copy_record lines;
    const record_line* line = read_record(record, lines) ? lines.find(path) : nullptr;
    // A removed file there is the original: it holds nothing of ours.
    if (file) edit = file->install(plan.source.bytes);
    const ours held = file ? edit.held : ours::none;
    plan.write = !exists;
    if (!exists) {
        if (line) plan.gone = gone_line(path, plan.copy, record, held);
        return {};
    }
    if (held != ours::none) {
        if (!line) return {};
        record_line found;
        if (const file_ops::fs_result e = entry_of_copy(path, plan.copy, found)) throw run_stopped(couldnt_record(plan.copy, *e));
        const copy_judgement judged = judge_copy(lines, record, plan.copy, found);
        if (!judged.vouched) {
            plan.refused = message{el::Level::Error, "Couldn't configure " + std::string(path) + ": " + judged.reason};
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
    plan.replaced = message{el::Level::Info, quoted_path(plan.copy) + " Replaced: " + path +
                                                 (file ? " holds nothing of ours" : " differs from it")};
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

absent_plan plan_absent(const removed_file& file, const fs::path& backup_root) {
    absent_plan out;
    const std::string copy = backup_copy(backup_root, file.path), record = record_path(backup_root);
    copy_record lines;
    const record_line* line = read_record(record, lines) ? lines.find(file.path) : nullptr;
    if (!line) return out;
    struct stat st;
    if (file_ops::status_of(copy, st, false) != 0) {
        if (errno != ENOENT) throw run_stopped(file_ops::fs_error{"lstat", copy, errno});
        out.lost = message{el::Level::Warning, std::string(file.path) + ": its copy " + quoted_path(copy) +
                                                   ", named in the record " + quoted_path(record) +
                                                   ", is gone, and so is the script: its original is lost"};
        return out;
    }
    if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return out;
    record_line found;
    if (const file_ops::fs_result e = entry_of_copy(file.path, copy, found)) throw run_stopped(couldnt_record(copy, *e));
    const copy_judgement judged = judge_copy(lines, record, copy, found);
    out.unvouched = !judged.vouched;
    if (judged.vouched && !judged.differs.empty()) {
        out.mend = *line;
        out.mended = status_put_back(copy, *line, record, judged.differs);
    }
    return out;
}

bool present(const fs::path& path) {
    bool there = false;
    if (const file_ops::fs_result error = file_ops::presence(path, there))
        // The words std::filesystem used for this failure, which the run's last line has always had.
        throw run_stopped("filesystem error: cannot query the type of: " + std::string(std::strerror(error->error)) +
                          " [" + error->path + "]");
    return there;
}

bool takes_backup_dir(const head_unit_file& row) { return edited(row) || present(path_of(row)); }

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

std::string couldnt_record(const std::string& copy, const file_ops::fs_error& why) {
    return "Couldn't record the copy " + quoted_path(copy) + ": " + why.text();
}

std::optional<message> row_check(const head_unit_file& row, const fs::path& backup_root) {
    const std::string copy = backup_copy(backup_root, path_of(row));
    // The script's copy may be a link, the copy of a link: replaced or kept, never followed.
    struct stat st;
    const bool link_copy = copy_kind_of(row) == file_ops::copy_kind::file_or_link && file_ops::status_of(copy, st, false) == 0 &&
                           S_ISLNK(st.st_mode);
    for (const auto& problem : {unless_regular_file(path_of(row)), link_copy ? std::nullopt : unless_free_or_regular(copy)})
        if (problem) return problem;
    return std::nullopt;
}

file_ops::copy_result plan_row(const head_unit_file& row, const fs::path& backup_root, row_plan& plan) {
    plan = row_plan{};
    plan.row = row;
    if (file_ops::copy_result e = plan_backup(row, backup_root, plan.backup, plan.edit)) return e;
    const edited_file* file = edited(row);
    if (!file) return {};
    plan.lines = edit_lines(file->path, plan.edit);
    if (plan.edit.outcome == edit_outcome::changed && plan.edit.says_configured)
        plan.saved = message{el::Level::Info, std::string(file->path) + " configured"};
    return {};
}

record_line planned_entry(const head_unit_file& row, const backup_plan& plan) {
    if (plan.mend) return *plan.mend;
    if (plan.write) {
        // write_copy gives the copy the file's owner only when it runs as root.
        struct stat status = plan.source.status;
        if (::geteuid() != 0) status.st_uid = ::geteuid(), status.st_gid = ::getegid();
        return copy_entry(path_of(row), plan.source.bytes, status);
    }
    record_line entry;
    if (const file_ops::fs_result e = entry_of_copy(path_of(row), plan.copy, entry)) throw run_stopped(couldnt_record(plan.copy, *e));
    return entry;
}

}  // namespace installer
