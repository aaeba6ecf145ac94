// The uninstaller's plan: each platform file judged against its copy by the file's own rules
// (src/platform/), and the user script's state, all before anything is written.
#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "common/record.h"
#include "common/stop.h"
#include "fs/file_ops.h"
#include "fs/sha256.h"
#include "platform/layout.h"
#include "uninstaller/uninstaller.h"

namespace fs = std::filesystem;

namespace {

// The kind of entry at `path`, not following a final link; 0 when there is none.
mode_t entry_type(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return st.st_mode & S_IFMT;
    if (errno == ENOENT || errno == ENOTDIR) return 0;
    throw run_stopped("cannot query " + path + ": " + std::strerror(errno));
}

// Why the copy `bytes` at `copy` is not the one the record names for `file`; empty when it is.
std::string unlike_record(const record_found& record, const platform_file& file, const std::string& copy,
                          const std::string& bytes) {
    const std::string both = ": both stay as they are";
    const recorded_copy* line = record.record.find(file.path);
    if (!line) return "its copy " + quoted_path(copy) + " is not in the record " + quoted_path(record.path) + both;
    struct stat st;
    if (::lstat(copy.c_str(), &st) != 0) throw run_stopped(file_ops::fs_error{"lstat", copy, errno});
    const std::string what = what_differs(*line, copy_entry(file.path, bytes, st));
    if (what.empty()) return {};
    return "its copy " + quoted_path(copy) + " differs from its line in the record " + quoted_path(record.path) + " (" +
           what + ")" + both;
}

// The WARNING for a copy that the record names and the tree no longer holds; none otherwise.
std::optional<message> gone_line(const record_found& record, const platform_file& file, const std::string& copy) {
    if (!record.there || !record.record.find(file.path)) return std::nullopt;
    return message{el::Level::Warning, std::string(file.path) + ": its copy " + quoted_path(copy) + ", named in the record " +
                                           quoted_path(record.path) + ", is gone: judged as a file without a copy"};
}

// Whether every file the record names holds its line's bytes (a link: its text) as found: the
// originals back. Bytes only, as an uninstaller that knows no record keeps each file's mode and
// owner.
bool all_recorded_originals(const uninstall_plan& plan) {
    for (const recorded_copy& line : plan.record.record.copies) {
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

undo plan_undo(const platform_file& file, const std::string& now, const std::string* copy, bool take_out) {
    // Nothing proves what is ours: say so when it looks like our work, and leave it unless asked.
    if (!copy) {
        if (!file.looks_installed(now)) return {};
        return take_out ? file.take_out(now) : undo{verdict::original_unknown, {}, {}};
    }
    // The copy holds our work too: what it holds of ours cannot be told from the original's.
    if (file.looks_installed(*copy) && file.ours_in(now) == ours::some) {
        if (take_out) return file.take_out(now);
        if (now != *copy)
            for (const std::string& form : file.installed_forms(*copy))
                if (now == form) return {verdict::restored_with_ours, *copy, {}};
        return {verdict::kept_with_ours, {}, {}};
    }
    if (now == *copy) return {};
    // The copy is stale: the file holds nothing of ours (a firmware replaced it), so it stays.
    if (file.ours_in(now) == ours::none) return {};
    for (const std::string& form : file.installed_forms(*copy))
        if (now == form) return {verdict::restored, *copy, {}};
    undo out = file.without_ours(now, *copy);
    if (out.what == verdict::unconfigured && out.text == now) return {};
    return out;
}

file_step examine(const platform_file& file, const fs::path& backup_root, const record_found& record, bool take_out) {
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
    if (step.has_copy) {
        if (const file_ops::fs_result error = file_ops::read_regular_file(step.copy, copy, &status)) {
            step.plan = {verdict::failed, {}, file_ops::unread_text(step.copy, *error, status)};
            return step;
        }
        if (record.there)
            if (std::string why = unlike_record(record, file, step.copy, copy); !why.empty()) {
                step.plan = {verdict::failed, {}, std::move(why)};
                return step;
            }
    } else {
        step.gone = gone_line(record, file, step.copy);
        step.named_gone = step.gone.has_value();
    }
    if (const file_ops::fs_result error = file_ops::read_regular_file(file.path, step.now, &status)) {
        // No file and no copy: nothing of ours anywhere. With a copy, the original waits.
        if (!step.has_copy && entry_type(file.path) == 0) step.plan = {verdict::not_configured, {}, {}};
        else step.plan = {verdict::failed, {}, file_ops::unread_text(file.path, *error, status)};
        return step;
    }
    // Its status as read: a change after it, during the read, then shows at the restore.
    step.read_as = file_ops::identity_of(status);
    step.plan = plan_undo(file, step.now, step.has_copy ? &copy : nullptr, take_out);
    return step;
}

script_step examine_script(const platform_file& script, const fs::path& backup_root, const record_found& record) {
    script_step step;
    step.file = &script;
    step.copy = backup_copy(backup_root, script.path);
    const mode_t copy_type = entry_type(step.copy);
    if (copy_type == 0) {
        step.gone = gone_line(record, script, step.copy);
        step.named_gone = step.gone.has_value();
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
    const std::string unlike = record.there ? unlike_record(record, script, step.copy, step.bytes) : std::string();
    if (step.link && !unlike.empty()) {
        step.reason = unlike;
        return step;
    }
    const mode_t type = entry_type(script.path);
    if (type == 0) {
        // Put back only as the record names it.
        if (unlike.empty()) step.state = script_state::missing;
        else step.reason = unlike;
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
    if (::lstat(script.path, &status) != 0) throw run_stopped(file_ops::fs_error{"lstat", script.path, errno});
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
    plan.record.there = read_record(plan.record.path, plan.record.record);
    bool copies = false;
    for (const platform_file* file : head_unit_files) {
        // The script comes back only where it is missing: one that is there is the head unit's.
        if (file->work == our_work::absence) {
            plan.script = examine_script(*file, backup_root, plan.record);
            copies = copies || plan.script.state != script_state::no_copy;
            continue;
        }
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
        plan.script.gone.reset();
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
    for (const platform_file* file : head_unit_files) any = any || stays(file->path);
    if (!any) return std::nullopt;
    copy_record left;
    for (const recorded_copy& c : record.record.copies)
        if (stays(c.file)) left.copies.push_back(c);
    return left;
}

std::vector<std::string> dirs_left_empty(const fs::path& backup_root, std::set<std::string> removed) {
    std::vector<std::string> out;
    for (const std::string& dir : backup_dirs(backup_root)) {
        if (entry_type(dir) != S_IFDIR) continue;
        DIR* d = ::opendir(dir.c_str());
        if (!d) throw run_stopped("cannot open directory " + dir + ": " + std::strerror(errno));
        bool empty = true;
        errno = 0;
        while (dirent* e = ::readdir(d)) {
            const std::string name = e->d_name;
            if (name != "." && name != ".." && !removed.count(dir + "/" + name)) empty = false;
        }
        const int err = errno;
        ::closedir(d);
        if (err != 0) throw run_stopped("cannot read directory " + dir + ": " + std::strerror(err));
        if (!empty) continue;
        out.push_back(dir);
        removed.insert(dir);
    }
    return out;
}
