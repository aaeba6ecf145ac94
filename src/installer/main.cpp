// dorvale installer: registers the dorvale application with the head unit's Bluetooth service
// daemon and service manager, and prepares the browser for it (two preferences set, a user
// script removed), after keeping a copy of each file it changes under the backup root.
// Run once, as root, with no arguments. Reports through its log and its exit status:
//   0    the steps ran (each logged its own outcome, failures included);
//   255  the backup root could not be created, nothing else was done;
//   1    a file-system operation failed and the run stopped there (one ERROR line says which),
//        or another run held the head unit for longer than a run waits (nothing was done).
#include <easylogging++.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "common/file_ops.h"
#include "common/run_lock.h"
#include "installer/installer.h"

#if defined(ELPP_DISABLE_DEBUG_LOGS) || defined(ELPP_DISABLE_LOGS)
#error "The installer's DEBUG lines are part of its output: do not disable them"
#endif

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;

namespace {

// Reads an XML platform file and computes the installer's edit of it; a file that cannot be
// read or parsed is reported, and left alone.
bool load(const char* file, xml_edit (*edit)(const std::string&), xml_edit& result) {
    std::string text, reason;
    if (!file_ops::read_file(file, text, reason)) {
        LOG(ERROR) << "Couldn't load " << file << ": " << reason;
        return false;
    }
    result = edit(text);
    if (result.outcome != xml_outcome::unloadable) return true;
    LOG(ERROR) << "Couldn't load " << file << ": " << result.problem;
    return false;
}

// Replaces a platform file with its edited text, atomically, so that a full medium or a power
// loss leaves the old file whole rather than a torn one.
bool save(const char* file, const xml_edit& edit) {
    std::string reason = edit.problem;
    if (edit.outcome == xml_outcome::added && file_ops::replace_file(file, edit.text, reason)) return true;
    LOG(ERROR) << "Couldn't save " << file << ": " << reason;
    return false;
}

// The file-system queries below use the system's calls rather than std::filesystem's: on the
// head unit's 32-bit ARM the library's own use 32-bit times and fail on any entry stamped
// after 2038.
[[noreturn]] void throw_fs_error(const char* what, const fs::path& path, int err) {
    throw fs::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

bool is_a_directory(const fs::path& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `path` and its missing parents, outermost first, each synced into its parent before
// the next is made: unsynced, a power loss could keep a platform file's new version and lose
// the directory holding its copy. Returns false when all of them were there already; throws
// fs::filesystem_error when one cannot be created, std::runtime_error when one cannot be synced.
bool make_directories(const fs::path& path) {
    const std::string& text = path.native();
    bool created = false;
    for (std::size_t end = text.find('/', 1);; end = text.find('/', end + 1)) {
        const std::string level = text.substr(0, end);
        if (!level.empty() && level.back() != '/') {
            if (::mkdir(level.c_str(), 0777) == 0) {
                std::string reason;
                if (!file_ops::sync_parent(level, reason)) throw std::runtime_error(reason);
                created = true;
            } else if (errno != EEXIST) {
                throw_fs_error("cannot create directories", level, errno);
            } else if (end == std::string::npos && !is_a_directory(level)) {
                // A file or a dangling link holds the name; a deeper level fails by itself.
                throw_fs_error("cannot create directories", level, EEXIST);
            }
        }
        if (end == std::string::npos) return created;
    }
}

// Copies `file` to `copy` as `option` says, then makes the copy and the directories above it up
// to the backup root last: a copy (or a directory) that an interrupted earlier run left
// unsynced would otherwise be lost with the power while the platform file's new version stays.
void keep_copy(const char* file, const fs::path& copy, const fs::path& backup_root, file_ops::copy_option option) {
    file_ops::copy_file(file, copy, option);
    std::string reason;
    const fs::path top = backup_root.has_filename() ? backup_root : backup_root.parent_path();
    if (!file_ops::make_lasting(copy, top, reason))
        throw std::runtime_error("Couldn't make the copy " + quoted_path(copy) + " last: " + reason);
}

// Keeps the platform file's original: a copy already in the backup tree is never replaced,
// or a second run would overwrite it with the installer's own output.
void back_up(const char* file, const fs::path& backup_root) {
    keep_copy(file, backup_copy(backup_root, file), backup_root, file_ops::copy_option::skip_existing);
}

}  // namespace

#ifndef DORVALE_NO_ENTRY
namespace {

// Creates the backup root itself (not its parents: a missing /mnt/data_persist/dev means
// this is not the head unit we expect), synced into its parent before any copy goes in.
// Returns false after an ERROR line when it is absent.
bool make_backup_root(const fs::path& backup_root) {
    try {
        if (present(backup_root)) return true;
        if (::mkdir(backup_root.c_str(), 0777) == 0) {
            std::string reason;
            if (file_ops::sync_parent(backup_root, reason)) return true;
            LOG(ERROR) << "Couldn't create " << quoted_path(backup_root) << ": " << reason;
            return false;
        }
        const int err = errno;
        if (err != EEXIST || !is_a_directory(backup_root)) throw_fs_error("cannot create directory", backup_root, err);
        LOG(ERROR) << "Couldn't create " << quoted_path(backup_root);
    } catch (const fs::filesystem_error& e) {
        LOG(ERROR) << "Couldn't create " << quoted_path(backup_root) << ": " << e.code().message();
    }
    return false;
}

// Waits for any other run over this head unit to end, then holds it off until this run ends.
// Returns 0 with `lock` held, or the run's exit status after an ERROR line.
int lock_the_head_unit(run_lock& lock, const fs::path& backup_root) {
    std::string reason;
    int error = 0;
    if (lock_head_unit(run_lock_dir, lock, run_lock_wait, reason, &error)) return 0;
    if (error == ENOENT || error == ENOTDIR) {
        // Without the backup root's parent no backup root can be made, so this run could change
        // nothing: it ends as the creation of the root always has, before anything else.
        LOG(ERROR) << "Couldn't create " << quoted_path(backup_root) << ": " << std::strerror(error);
        return -1;
    }
    LOG(ERROR) << "Stopped: Couldn't lock " << quoted_path(run_lock_dir) << ": " << reason;
    return 1;
}

}  // namespace

int main() {
    // A log reader that went away (a closed pipe on standard output) would otherwise kill the
    // run at its next log line, between two steps; the log file still gets every line.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        const fs::path backup_root = fs::absolute(backup_root_path);
        // Taken before the tree is looked at: what a run sees must not change under it.
        run_lock lock;
        if (int status = lock_the_head_unit(lock, backup_root); status != 0) return status;
        if (!make_backup_root(backup_root)) return -1;
        install_bds(backup_root);
        setup_sm(backup_root);
        configure_opera(backup_root);
        return 0;
    } catch (const std::exception& e) {
        LOG(ERROR) << "Stopped: " << e.what();
    } catch (...) {
        LOG(ERROR) << "Stopped: unexpected error";
    }
    return 1;
}
#endif

std::string quoted_path(const fs::path& path) {
    std::string out = "\"";
    for (char c : path.native()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

bool present(const fs::path& path) {
    // "backup/" names a regular file "backup" just as well; with the slash the system
    // would answer "not a directory", taken for absence.
    const fs::path entry = path.has_filename() ? path : path.parent_path();
    struct stat st;
    if (::lstat(entry.c_str(), &st) == 0 && (!S_ISLNK(st.st_mode) || ::stat(entry.c_str(), &st) == 0))
        return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_fs_error("cannot query the type of", entry, errno);
}

int mkdir(fs::path path) {
    try {
        if (!present(path) && !make_directories(path)) {
            LOG(ERROR) << "Couldn't create " << quoted_path(path);
            return -1;
        }
    } catch (const fs::filesystem_error& e) {
        LOG(ERROR) << "Couldn't create " << quoted_path(path) << ": " << e.code().message();
        return -1;
    } catch (const std::runtime_error& e) {  // a level made whose entry may not last
        LOG(ERROR) << "Couldn't create " << quoted_path(path) << ": " << e.what();
        return -1;
    }
    LOG(INFO) << quoted_path(path) << " Created";
    return 0;
}

void install_bds(fs::path backup_root) {
    const fs::path backup_dir = backup_root / "jci" / "bds";
    if (mkdir(backup_dir) != 0) {
        LOG(ERROR) << "Failed install_bds";
        return;
    }
    back_up(bds_file, backup_root);

    xml_edit edit;
    if (!load(bds_file, bds_registered, edit)) return;
    if (edit.outcome == xml_outcome::no_container) {
        LOG(DEBUG) << "Couldn't find serviceConfiguration in /jci/bds/BdsConfiguration.xml";
        return;
    }
    for (int i = 0; i < edit.entries; ++i) LOG(INFO) << "/jci/bds/BdsConfiguration.xml already configured";
    if (edit.outcome == xml_outcome::already_there) return;
    if (save(bds_file, edit)) LOG(INFO) << "/jci/bds/BdsConfiguration.xml configured";
}

void setup_sm(fs::path backup_root) {
    const fs::path backup_dir = backup_root / "jci" / "sm";
    if (mkdir(backup_dir) != 0) {
        LOG(ERROR) << "Failed setup_sm";
        return;
    }
    back_up(sm_file, backup_root);

    xml_edit edit;
    if (!load(sm_file, sm_registered, edit)) return;
    if (edit.container_line != 0) LOG(DEBUG) << edit.container_line;
    if (edit.outcome == xml_outcome::no_container) {
        LOG(DEBUG) << "Couldn't find services in /jci/sm/sm.conf";
        return;
    }
    for (int i = 0; i < edit.entries; ++i) LOG(INFO) << "/jci/sm/sm.conf already configured";
    if (edit.outcome == xml_outcome::already_there) return;
    if (save(sm_file, edit)) LOG(INFO) << "/jci/sm/sm.conf configured";
}

void configure_opera(fs::path backup_root) {
    const fs::path prefs_backup = backup_root / "jci" / "opera" / "opera_home";
    if (mkdir(prefs_backup) != 0) {
        LOG(ERROR) << "Failed configure_opera";
        return;
    }
    back_up(opera_file, backup_root);

    std::string text, reason;
    int error = 0;
    if (!file_ops::read_file(opera_file, text, reason, &error)) {
        // Saved now, the file would keep the two preferences and lose every other line.
        LOG(ERROR) << "Couldn't save " << opera_file << ": cannot read the existing file: " << std::strerror(error);
    } else if (!save_prefs_set(opera_file, std::move(text), reason)) {
        LOG(ERROR) << "Couldn't save " << opera_file << ": " << reason;
    }

    if (!present(user_script)) return;
    const fs::path script_backup = backup_root / "jci" / "opera" / "opera_dir" / "userjs";
    if (mkdir(script_backup) != 0) {
        LOG(ERROR) << "Failed configure_opera";
        return;
    }
    // The script is deleted, not edited: a newer script replaces an older copy.
    keep_copy(user_script, backup_copy(backup_root, user_script), backup_root, file_ops::copy_option::update_existing);
    if (!file_ops::remove_file(user_script, reason))
        throw std::runtime_error("Couldn't remove " + quoted_path(user_script) + ": " + reason);
}
