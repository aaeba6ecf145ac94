// The installer's steps, top-down in the order a run takes them: mkdir (for each backup
// directory), install_bds, setup_sm, configure_opera. Each step is a short call into its
// platform file's rules (src/platform/); what a step does with the file is here.
#include <easylogging++.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/stop.h"
#include "fs/file_ops.h"
#include "installer/copies.h"
#include "installer/installer.h"
#include "installer/xml_step.h"
#include "platform/layout.h"
#include "platform/opera_ini.h"

#if defined(ELPP_DISABLE_DEBUG_LOGS) || defined(ELPP_DISABLE_LOGS)
#error "The installer's DEBUG lines are part of its output: do not disable them"
#endif

namespace fs = std::filesystem;

std::vector<message> xml_report(const char* file, const xml_rules& rules, const xml_edit& edit) {
    if (edit.outcome == xml_outcome::unloadable)
        return {{el::Level::Error, "Couldn't load " + std::string(file) + ": " + edit.problem}};
    std::vector<message> out;
    if (edit.container_line != 0) out.push_back({el::Level::Debug, std::to_string(edit.container_line)});
    if (edit.outcome == xml_outcome::no_container) {
        out.push_back({el::Level::Debug, "Couldn't find " + std::string(rules.container) + " in " + file});
        return out;
    }
    for (int i = 0; i < edit.entries; ++i) out.push_back({el::Level::Info, std::string(file) + " already configured"});
    return out;
}

namespace {

// Logs `m` from within the calling step: a DEBUG line names the function it was written in.
#define LOG_MESSAGE(m)                                          \
    do {                                                        \
        switch ((m).level) {                                    \
            case el::Level::Debug: LOG(DEBUG) << (m).text; break; \
            case el::Level::Error: LOG(ERROR) << (m).text; break; \
            default: LOG(INFO) << (m).text; break;              \
        }                                                       \
    } while (false)

// Creates `path` and its missing parents, outermost first, each synced into its parent before
// the next is made: unsynced, a power loss could keep a platform file's new version and lose
// the directory holding its copy. `created`: whether any was made. Fails with the errno alone
// when one cannot be created, with the sync's error when one cannot be synced.
file_ops::fs_result make_directories(const fs::path& path, bool& created) {
    const std::string& text = path.native();
    created = false;
    for (std::size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
        const std::string level = text.substr(0, end);
        if (!level.empty() && level.back() != '/') {
            if (::mkdir(level.c_str(), 0777) == 0) {
                if (file_ops::fs_result error = file_ops::sync_parent(level)) return error;
                created = true;
            } else if (errno != EEXIST) {
                return file_ops::fs_error{{}, level, errno};
            } else if (end == std::string::npos && !is_a_directory(level)) {
                // A file or a dangling link holds the name; a deeper level fails by itself.
                return file_ops::fs_error{{}, level, EEXIST};
            }
        }
        if (end == std::string::npos) return {};
    }
}

// Reads `file` once and keeps its copy (see copies.h); the bytes read, for the step's edit.
std::string back_up(const platform_file& file, const fs::path& backup_root) {
    copy_plan plan;
    if (const file_ops::fs_result e = plan_copy(&file, file.path, backup_root, plan)) throw run_stopped(*e);
    keep_copy(plan, backup_root);
    return std::move(plan.source.bytes);
}

// What the medium of a copy did not keep of its file's mode and owner, as an ERROR says it;
// empty when it kept both. Some media (exFAT among them) drop a mode without an error.
std::string not_kept(const struct stat& file, const struct stat& copy) {
    auto mode = [](const struct stat& st) {
        char text[8];
        std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return std::string(text);
    };
    auto owner = [](const struct stat& st) { return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid); };
    std::string out;
    if ((file.st_mode & 07777) != (copy.st_mode & 07777)) out = "the mode " + mode(file) + " (it has " + mode(copy) + ")";
    if (file.st_uid != copy.st_uid || file.st_gid != copy.st_gid)
        out += (out.empty() ? "the owner " : " and the owner ") + owner(file) + " (it has " + owner(copy) + ")";
    return out;
}

// The rest of an XML step once its lines are logged: a file it leaves as it found it is made
// to last (an interrupted earlier run may have renamed it into place and never synced it, and
// on FAT a power cut would then leave its name pointing at clusters already freed); an edit is
// saved atomically, so that a full medium or a power loss leaves the old file whole. A failure
// is the step's own: logged, and the run goes on.
void finish_xml_step(const char* file, const xml_edit& edit) {
    file_ops::fs_result error;
    if (edit.outcome == xml_outcome::already_there) error = file_ops::make_target_lasting(file);
    else if (edit.outcome == xml_outcome::unsaveable) error = file_ops::fs_error{{}, file, 0, edit.problem};
    else if (edit.outcome == xml_outcome::added) error = file_ops::replace_file(file, edit.text);
    else return;
    if (error) LOG(ERROR) << "Couldn't save " << file << ": " << error->text();
    else if (edit.outcome == xml_outcome::added) LOG(INFO) << file << " configured";
}

}  // namespace

bool is_a_directory(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool present(const fs::path& path) {
    // "backup/" names a regular file "backup" just as well; with the slash the system
    // would answer "not a directory", taken for absence.
    const fs::path entry = path.has_filename() ? path : path.parent_path();
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0 && (!S_ISLNK(st.st_mode) || ::stat(entry.c_str(), &st) == 0))
        return true;
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return false;
    // The words std::filesystem used for this failure, which the run's last line has always had.
    throw run_stopped("filesystem error: cannot query the type of: " + std::string(std::strerror(err)) + " [" +
                          entry.string() + "]",
                      file_ops::fs_error{"cannot query the type of", entry, err});
}

int mkdir(fs::path path) {
    try {
        bool created = false;
        if (!present(path)) {
            if (const file_ops::fs_result error = make_directories(path, created)) {
                LOG(ERROR) << "Couldn't create " << quoted_path(path) << ": " << error->text();
                return -1;
            }
            if (!created) {
                LOG(ERROR) << "Couldn't create " << quoted_path(path);
                return -1;
            }
        }
    } catch (const run_stopped& e) {
        LOG(ERROR) << "Couldn't create " << quoted_path(path) << ": " << std::strerror(e.error.error);
        return -1;
    }
    LOG(INFO) << quoted_path(path) << " Created";
    return 0;
}

void install_bds(fs::path backup_root) {
    if (mkdir(backup_dir(backup_root, bds_file)) != 0) {
        LOG(ERROR) << "Failed install_bds";
        return;
    }
    const xml_edit edit = registered(bds_rules, back_up(bds_configuration, backup_root));
    for (const message& m : xml_report(bds_file, bds_rules, edit)) LOG_MESSAGE(m);
    finish_xml_step(bds_file, edit);
}

void setup_sm(fs::path backup_root) {
    if (mkdir(backup_dir(backup_root, sm_file)) != 0) {
        LOG(ERROR) << "Failed setup_sm";
        return;
    }
    const xml_edit edit = registered(sm_rules, back_up(service_table, backup_root));
    for (const message& m : xml_report(sm_file, sm_rules, edit)) LOG_MESSAGE(m);
    finish_xml_step(sm_file, edit);
}

void configure_opera(fs::path backup_root) {
    if (mkdir(backup_dir(backup_root, opera_file)) != 0) {
        LOG(ERROR) << "Failed configure_opera";
        return;
    }
    std::string reason;
    if (!save_prefs_set(opera_file, back_up(browser_prefs, backup_root), reason))
        LOG(ERROR) << "Couldn't save " << opera_file << ": " << reason;

    if (!present(user_script)) {
        // Its removal by an interrupted earlier run may not have reached the medium yet.
        const std::string folder = file_ops::parent_of(user_script);
        if (const file_ops::fs_result error = file_ops::sync_directory(folder); error && present(folder))
            LOG(ERROR) << "Couldn't save " << folder << ": " << error->text();
        return;
    }
    if (mkdir(backup_dir(backup_root, user_script)) != 0) {
        LOG(ERROR) << "Failed configure_opera";
        return;
    }
    copy_plan plan;
    if (const file_ops::fs_result e = plan_copy(nullptr, user_script, backup_root, plan)) throw run_stopped(*e);
    keep_copy(plan, backup_root);
    // The script comes back with its copy's mode and owner: the script stays until they hold.
    struct stat copy;
    if (::stat(plan.copy.c_str(), &copy) != 0)
        throw run_stopped(file_ops::fs_error{"stat", plan.copy, errno});
    if (const std::string lost = not_kept(plan.source.status, copy); !lost.empty())
        throw run_stopped("The copy " + quoted_path(plan.copy) + " did not keep " + lost + " of " + user_script +
                              ": its medium cannot give the script back as it is",
                          file_ops::fs_error{"keep", plan.copy, EPERM});
    if (const file_ops::fs_result error = file_ops::remove_file(user_script))
        throw run_stopped("Couldn't remove " + quoted_path(user_script) + ": " + error->text(), *error);
}
