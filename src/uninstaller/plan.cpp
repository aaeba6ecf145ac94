// The uninstaller's plan: each platform file judged against its copy by the file's own rules
// (src/platform/), and the user script's state, all before anything is written.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/record.h"
#include "common/stop.h"
#include "fs/file_ops.h"
#include "fs/sha256.h"
#include "fs/walk.h"
#include "platform/layout.h"
#include "uninstaller/uninstaller.h"

namespace fs = std::filesystem;

namespace uninstaller {

namespace {

// The kind of entry at `path`, not following a final link; 0 when there is none.
mode_t entry_type(const std::string& path) {
    struct stat st;
    if (file_ops::status_of(path, st, false) == 0) return st.st_mode & S_IFMT;
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    throw run_stopped("cannot query " + path + ": " + std::strerror(errno));
}

// How the copy `bytes` at `copy` stands against the record's line for `file`.
copy_judgement judged_copy(const record_found& record, const std::string& file, const std::string& copy,
                           const std::string& bytes) {
    struct stat st;
    if (file_ops::status_of(copy, st, false) != 0) throw run_stopped(file_ops::fs_error{"lstat", copy, errno});
    return judge_copy(record.read, record.path, copy, copy_entry(file, bytes, st));
}

// Whether `now`, the file's bytes, are what the record's `line` names: a file already put back.
bool as_recorded(const record_line* line, const std::string& now) {
    return line && !line->link && line->size == now.size() && line->sha256 == file_ops::sha256_hex(now);
}

// The WARNING for a copy that the record names and the tree no longer holds; none otherwise.
std::optional<message> gone_line(const record_found& record, const std::string& file, const std::string& copy) {
    if (!record.there || !record.read.find(file)) return std::nullopt;
    return message{el::Level::Warning, file + ": its copy " + quoted_path(copy) + ", named in the record " +
                                           quoted_path(record.path) + ", is gone: judged as a file without a copy"};
}

// Whether every file the record names holds its line's bytes (a link: its text) as found: the
// originals back. Bytes only, as an uninstaller that knows no record keeps each file's mode and
// owner.
bool all_recorded_originals(const uninstall_plan& plan) {
    for (const record_line& line : plan.record.read.copies) {
        std::string now;
        if (line.link) {
            if (entry_type(line.file) != S_IFLNK || file_ops::read_link(line.file, now) || now != line.text) return false;
            continue;
        }
        const file_step* found = nullptr;
        for (const file_step& step : plan.files)
            if (step.file->path == line.file) found = &step;
        if (found) {
            // Read already, unless it could not be: then it is no original.
            if (found->plan.what == verdict::failed) return false;
            now = found->now;
        } else {
            struct stat status;
            if (entry_type(line.file) != S_IFREG || file_ops::read_regular_file(line.file, now, &status)) return false;
        }
        if (now.size() != line.size || file_ops::sha256_hex(now) != line.sha256) return false;
    }
    return true;
}

}  // namespace

undo plan_undo(const edited_file& file, const std::string& now, const std::string* copy, bool take_out) {
    // Nothing proves what is ours: say so when it looks like our work, and leave it unless asked.
    if (!copy) {
        if (!file.looks_installed(now)) return {};
        return take_out ? file.take_out(now) : undo{verdict::original_unknown, {}, {}};
    }
    // Asked together: each of the two texts parsed once.
    const against_copy judged = file.judge_against(now, *copy, take_out);
    // The copy holds our work too: what it holds of ours cannot be told from the original's.
    if (judged.copy_installed && judged.in_now == ours::some) {
        if (take_out) return file.take_out(now);
        if (now != *copy && judged.is_form) return {verdict::restored_with_ours, *copy, {}};
        return {verdict::kept_with_ours, {}, {}};
    }
    if (now == *copy) return {};
    // The copy is stale: the file holds nothing of ours (a firmware replaced it), so it stays.
    if (judged.in_now == ours::none) return {};
    if (judged.is_form) return {verdict::restored, *copy, {}};
    undo out = *judged.without;
    if (out.what == verdict::unconfigured && out.text == now) return {};
    return out;
}

file_step examine(const edited_file& file, const fs::path& backup_root, const record_found& record, bool take_out) {
    file_step step;
    step.file = &file;
    step.copy = backup_copy(backup_root, file.path);
    std::string copy;
    const mode_t copy_type = entry_type(step.copy);
    step.has_copy = copy_type != 0;
    if (copy_type != 0 && copy_type != S_IFREG) {
        step.plan = {verdict::failed, {}, "the copy's name " + step.copy.string() + " is taken by something else"};
        return step;
    }
    struct stat status;
    copy_judgement judged;
    judged.vouched = true;
    if (step.has_copy) {
        if (const file_ops::fs_result error = file_ops::read_regular_file(step.copy, copy, &status)) {
            step.plan = {verdict::failed, {}, file_ops::unread_text(step.copy, *error, status)};
            return step;
        }
        if (record.there) judged = judged_copy(record, file.path, step.copy, copy);
        if (judged.vouched && !judged.differs.empty()) {
            step.mend = *judged.line;
            step.mended = status_put_back(step.copy.string(), *judged.line, record.path, judged.differs);
        }
    } else if (record.there && record.read.find(file.path)) {
        step.named_gone = true;
        step.gone = gone_line(record, file.path, step.copy);
    }
    if (const file_ops::fs_result error = file_ops::read_regular_file(file.path, step.now, &status)) {
        // No file and no copy: nothing of ours anywhere. With a copy, the original waits.
        if (!judged.vouched && !take_out) step.plan = {verdict::failed, {}, judged.reason};
        else if (!step.has_copy && entry_type(file.path) == 0) step.plan = {verdict::missing, {}, {}};
        else step.plan = {verdict::failed, {}, file_ops::unread_text(file.path, *error, status)};
        return step;
    }
    // Its status as read: a change after it, during the read, then shows at the restore.
    step.read_as = file_ops::identity_of(status);
    bool use_copy = step.has_copy;
    if (!judged.vouched) {
        // An install stopped between this copy and its line (a kill, a full medium; its line
        // then missing, or naming the copy this one replaced as stale) before the file changed:
        // the copy is the file byte for byte, and the file holds nothing of ours. Nothing of it
        // is written into /jci.
        if (copy == step.now && file.ours_in(step.now) == ours::none) {
            step.plan = {verdict::not_configured, {}, {}};
            return step;
        }
        if (!take_out) {
            step.plan = {verdict::failed, {}, judged.reason};
            return step;
        }
        // Asked to: the file is judged as one without a copy, and the copy stays, named.
        use_copy = false;
        step.copy_stays = message{el::Level::Info, quoted_path(step.copy.string()) + " stays where it is: it " + judged.standing};
    }
    if (step.named_gone && as_recorded(record.read.find(file.path), step.now)) {
        // An interrupted uninstall put it back and removed its copy: it is its original.
        step.gone.reset();
        step.back = true;
        step.plan = {verdict::restored, step.now, {}};
        return step;
    }
    // Holding nothing of ours, it needs no copy: an interrupted uninstall took our part out of
    // it (it had changed since the install) and removed the copy. Nothing is lost.
    if (step.named_gone && file.ours_in(step.now) == ours::none) step.gone.reset();
    if (!use_copy && file.ours_in(step.now) == ours::unknown) {
        const install_edit edit = file.install(step.now);
        step.plan = {verdict::unreadable, {}, edit.problem};
        return step;
    }
    step.plan = plan_undo(file, step.now, use_copy ? &copy : nullptr, take_out);
    return step;
}

namespace {

// Whether the script as it is now is what the record's `line` names: a link of its text, or a
// regular file of its bytes.
bool script_as_recorded(const removed_file& script, const record_line& line) {
    const mode_t type = entry_type(script.path);
    std::string now;
    struct stat status;
    if (line.link) return type == S_IFLNK && !file_ops::read_link(script.path, now) && now == line.text;
    return type == S_IFREG && !file_ops::read_regular_file(script.path, now, &status) && as_recorded(&line, now);
}

}  // namespace

script_step examine_script(const removed_file& script, const fs::path& backup_root, const record_found& record) {
    script_step step;
    step.file = &script;
    step.copy = backup_copy(backup_root, script.path);
    const mode_t copy_type = entry_type(step.copy);
    if (copy_type == 0) {
        const record_line* line = record.there ? record.read.find(script.path) : nullptr;
        step.named_gone = line != nullptr;
        // A script the record's line names, there: an interrupted uninstall put it back, or
        // never had to, and removed its copy. Nothing is gone that a run needs.
        if (line && !script_as_recorded(script, *line)) step.gone = gone_line(record, script.path, step.copy);
        return step;
    }
    step.state = script_state::unreadable;
    struct stat status;
    if (copy_type == S_IFLNK) {
        // The copy of a link, by its text: the script's copy only as the record names it, never
        // followed, and otherwise neither put back nor removed.
        step.link = true;
        if (const file_ops::fs_result error = file_ops::read_link(step.copy, step.bytes)) {
            step.reason = error->text();
            return step;
        }
        if (!record.there) {
            step.reason = "its copy " + quoted_path(step.copy) + " is a link, and there is no record of the copies (" +
                          quoted_path(record.path) + ") to name it: both stay as they are";
            return step;
        }
    } else if (copy_type != S_IFREG) {
        // Never followed nor removed: it is no copy the installer made.
        step.reason = "the copy's name " + step.copy + " is taken by something else";
        return step;
    } else if (const file_ops::fs_result error = file_ops::read_regular_file(step.copy, step.bytes, &status)) {
        step.reason = file_ops::unread_text(step.copy, *error, status);
        return step;
    }
    const copy_judgement judged = record.there ? judged_copy(record, script.path, step.copy, step.bytes) : copy_judgement{};
    const std::string unlike = record.there ? judged.reason : std::string();
    if (step.link && !unlike.empty()) {
        step.reason = unlike;
        return step;
    }
    const mode_t type = entry_type(script.path);
    if (type == 0) {
        // Put back only as the record names it.
        if (!unlike.empty()) {
            step.reason = unlike;
            return step;
        }
        step.state = script_state::missing;
        // It comes back with its copy's mode and owner: those the record names.
        if (record.there && !judged.differs.empty()) {
            step.mend = *judged.line;
            step.mended = status_put_back(step.copy, *judged.line, record.path, judged.differs);
        }
        return step;
    }
    // There, it is the head unit's own: nothing is put back, so the copy goes whatever the
    // record says of it. It is "restored" only where it is the recorded copy byte for byte.
    step.state = script_state::there_again;
    if (!unlike.empty()) return step;
    if (step.link) {
        // Links compare by their texts.
        std::string now;
        if (type != S_IFLNK) return step;
        if (const file_ops::fs_result error = file_ops::read_link(script.path, now)) {
            step.state = script_state::unreadable;
            step.reason = error->text();
        } else if (now == step.bytes) {
            step.state = script_state::already_back;
        }
        return step;
    }
    if (type != S_IFREG) return step;
    if (file_ops::status_of(script.path, status, false) != 0) throw run_stopped(file_ops::fs_error{"lstat", script.path, errno});
    if (static_cast<std::uintmax_t>(status.st_size) != step.bytes.size()) return step;
    std::string now;
    if (const file_ops::fs_result error = file_ops::read_regular_file(script.path, now, &status)) {
        step.state = script_state::unreadable;
        step.reason = file_ops::unread_text(script.path, *error, status);
    } else if (now == step.bytes) {
        step.state = script_state::already_back;
    }
    return step;
}

uninstall_plan plan_uninstall(const fs::path& backup_root, bool take_out) {
    uninstall_plan plan;
    plan.take_out = take_out;
    plan.record.path = record_path(backup_root);
    plan.record.there = read_record(plan.record.path, plan.record.read);
    bool copies = false;
    for (const head_unit_file& row : head_unit_files) {
        // The script comes back only where it is missing: one that is there is the head unit's.
        if (const removed_file* script = removed(row)) {
            plan.scripts.push_back(examine_script(*script, backup_root, plan.record));
            copies = copies || plan.scripts.back().state != script_state::no_copy;
            continue;
        }
        const edited_file* file = edited(row);
        // A file too large for the memory left is that file's failure; the others go back.
        try {
            plan.files.push_back(examine(*file, backup_root, plan.record, take_out));
        } catch (const std::bad_alloc&) {
            file_step step;
            step.file = file;
            step.copy = backup_copy(backup_root, file->path);
            step.has_copy = true;
            step.plan = {verdict::failed, {}, "not enough memory to handle it"};
            plan.files.push_back(std::move(step));
        }
        copies = copies || plan.files.back().has_copy;
    }
    if (copies && !plan.record.there)
        plan.no_record =
            message{el::Level::Warning, "The backup tree has no record of its copies (" + quoted_path(plan.record.path) +
                                            "): made by release 1.0.0, which kept none, or by an install stopped before "
                                            "it wrote one; its copies are used as they are"};
    // An older release's uninstaller puts every file back from its copy and removes the copies,
    // but leaves the record it does not know: nothing of ours is lost, so no WARNING.
    if (!copies && plan.record.there && all_recorded_originals(plan)) {
        for (file_step& step : plan.files) step.gone.reset();
        for (script_step& script : plan.scripts) script.gone.reset();
    }
    // With no copy left this run puts nothing back: a file that is its recorded original holds
    // nothing of ours ("not configured"), as a second uninstall finds it.
    if (!copies)
        for (file_step& step : plan.files)
            if (step.back) {
                step.back = false;
                step.plan = {verdict::not_configured, {}, {}};
            }
    return plan;
}

std::optional<copy_record> record_left(const record_found& record, const fs::path& backup_root,
                                       const std::set<std::string>& removed) {
    auto stays = [&](const std::string& file) {
        const std::string copy = backup_copy(backup_root, file);
        return !removed.count(copy) && entry_type(copy) != 0;
    };
    bool any = false;
    for (const head_unit_file& row : head_unit_files) any = any || stays(path_of(row));
    if (!any) return std::nullopt;
    copy_record left;
    for (const record_line& c : record.read.copies)
        if (stays(c.file)) left.copies.push_back(c);
    return left;
}

std::vector<std::string> dirs_left_empty(const fs::path& backup_root, std::set<std::string> removed) {
    std::vector<std::string> out;
    for (const std::string& dir : backup_dirs(backup_root)) {
        if (entry_type(dir) != S_IFDIR) continue;
        std::vector<std::string> names;
        if (const file_ops::fs_result e = file_ops::list_directory(dir, names))
            throw run_stopped((e->operation == "read directory" ? "cannot read directory " : "cannot open directory ") + dir +
                              ": " + std::strerror(e->error));
        bool empty = true;
        for (const std::string& name : names)
            if (!removed.count(dir + "/" + name)) empty = false;
        if (!empty) continue;
        out.push_back(dir);
        removed.insert(dir);
    }
    return out;
}

std::vector<std::string> not_ours_in_tree(const fs::path& backup_root, const std::set<std::string>& removed) {
    const std::vector<std::string> dirs = backup_dirs(backup_root);
    std::set<std::string> ours(dirs.begin(), dirs.end());
    ours.insert(record_path(backup_root));
    for (const head_unit_file& row : head_unit_files) ours.insert(backup_copy(backup_root, path_of(row)).string());
    std::vector<std::string> out;
    for (const std::string& dir : dirs) {
        if (removed.count(dir) || entry_type(dir) != S_IFDIR) continue;
        std::vector<std::string> names, here;
        if (const file_ops::fs_result e = file_ops::list_directory(dir, names))
            throw run_stopped((e->operation == "read directory" ? "cannot read directory " : "cannot open directory ") +
                              shown_text(dir) + ": " + std::strerror(e->error));
        for (const std::string& name : names) {
            const std::string path = dir + "/" + name;
            if (!ours.count(path) && !removed.count(path)) here.push_back(path);
        }
        std::sort(here.begin(), here.end());
        out.insert(out.end(), here.begin(), here.end());
    }
    return out;
}

message tree_kept_for(const std::string& path) {
    return {el::Level::Info, "The backup tree stays: " + quoted_path(path) + " in it is not dorvale's"};
}

}  // namespace uninstaller
