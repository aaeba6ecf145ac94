// dorvale installer: registers the dorvale application with the head unit's Bluetooth service
// daemon and service manager, and prepares the browser for it (two preferences set, a user
// script removed), after keeping a copy of each file it changes under the backup root.
// Run once, as root, with no arguments: dorvale-installer [--dry-run | --help | --version];
// any other argument is ignored, with a note on standard error. Exit status of a run:
//   0    the steps ran (each logged its own outcome, failures included);
//   255  the backup root could not be created, nothing else was done;
//   1    a file-system operation failed and the run stopped there (one ERROR line says which),
//        or another run held the head unit for longer than a run waits (nothing was done).
// A dry run writes nothing, no log file either, and exits 1 when it foresees a step failing.
#include <easylogging++.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <csignal>
#include <exception>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/file_ops.h"
#include "common/log_file.h"
#include "common/preview.h"
#include "common/run_lock.h"
#include "installer/installer.h"

#if defined(ELPP_DISABLE_DEBUG_LOGS) || defined(ELPP_DISABLE_LOGS)
#error "The installer's DEBUG lines are part of its output: do not disable them"
#endif

INITIALIZE_EASYLOGGINGPP

namespace fs = std::filesystem;

namespace {

// Reads an XML platform file into `text` and computes the installer's edit of it; a file that
// cannot be read is unloadable, with the read's reason.
xml_edit load(const char* file, xml_edit (*edit)(const std::string&), std::string& text) {
    std::string reason;
    if (!file_ops::read_file(file, text, reason)) {
        xml_edit failed;
        failed.problem = reason;
        return failed;
    }
    return edit(text);
}

// What a step says of an XML file's edit before any save, in the order it says it: a file it
// cannot load, the service table's line, a missing container, the entries already there. The
// real run logs these lines and a dry run prints them, so the two cannot drift apart.
std::vector<message> xml_report(const char* file, const char* container, const xml_edit& edit) {
    if (edit.outcome == xml_outcome::unloadable)
        return {{el::Level::Error, "Couldn't load " + std::string(file) + ": " + edit.problem}};
    std::vector<message> out;
    if (edit.container_line != 0) out.push_back({el::Level::Debug, std::to_string(edit.container_line)});
    if (edit.outcome == xml_outcome::no_container) {
        out.push_back({el::Level::Debug, "Couldn't find " + std::string(container) + " in " + file});
        return out;
    }
    for (int i = 0; i < edit.entries; ++i) out.push_back({el::Level::Info, std::string(file) + " already configured"});
    return out;
}

bool saves(const xml_edit& edit) {
    return edit.outcome == xml_outcome::added || edit.outcome == xml_outcome::unsaveable;
}

// Logs `m` from within the calling step: a DEBUG line names the function it was written in.
#define LOG_MESSAGE(m)                                          \
    do {                                                        \
        switch ((m).level) {                                    \
            case el::Level::Debug: LOG(DEBUG) << (m).text; break; \
            case el::Level::Error: LOG(ERROR) << (m).text; break; \
            default: LOG(INFO) << (m).text; break;              \
        }                                                       \
    } while (false)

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

// Makes a platform file that this run leaves as it found it last: an interrupted earlier run
// may have renamed it into place and never synced it, and on FAT a power cut would then leave
// its name pointing at clusters already freed. A failure is the step's own, as a failed save.
void already_lasting(const char* file) {
    std::string reason;
    if (!file_ops::make_target_lasting(file, reason)) LOG(ERROR) << "Couldn't save " << file << ": " << reason;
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

// An ERROR that ends the run: printed by a dry run, which writes no log, logged otherwise.
void stop_line(bool dry, const std::string& text) {
    if (dry) print({el::Level::Error, text});
    else LOG(ERROR) << text;
}

// Waits for any other run over this head unit to end, then holds it off until this run ends;
// a dry run shares the lock with other dry runs. Returns 0 with `lock` held, or the run's exit
// status after an ERROR line (printed, for a dry run).
int lock_the_head_unit(run_lock& lock, const fs::path& backup_root, bool dry) {
    std::string reason;
    int error = 0;
    const message waiting{el::Level::Info, waiting_note(run_lock_wait)};
    auto say_waiting = [&] {
        if (dry) print(waiting);
        else LOG(INFO) << waiting.text;
    };
    if ((dry ? lock_head_unit_shared : lock_head_unit)(run_lock_dir, lock, run_lock_wait, reason, &error, say_waiting))
        return 0;
    if (error == ENOENT || error == ENOTDIR) {
        // Without the backup root's parent no backup root can be made, so this run could change
        // nothing: it ends as the creation of the root always has, before anything else.
        stop_line(dry, "Couldn't create " + quoted_path(backup_root) + ": " + std::strerror(error));
        return -1;
    }
    stop_line(dry, "Stopped: Couldn't lock " + quoted_path(run_lock_dir) + ": " + reason);
    return 1;
}

// What a dry run has found so far: the writes a real run would make, and whether it printed an
// ERROR (a step that would fail).
struct preview {
    std::vector<planned_write> writes;
    bool failed = false;

    void show(const message& m) {
        print(m);
        failed = failed || m.level == el::Level::Error;
    }
};

// A step's backup directory and copy, as mkdir and keep_copy would make them: the directory's
// line, and the copy it would write. False, after an ERROR, when the real run would stop there.
bool preview_copy(const char* file, const fs::path& backup_root, file_ops::copy_option option, preview& p) {
    const std::string copy = backup_copy(backup_root, file);
    p.show({el::Level::Info, quoted_path(file_ops::parent_of(copy)) + " Created"});
    for (const auto& problem : {unless_regular_file(file), unless_free_or_regular(copy)})
        if (problem) {
            p.show(*problem);
            return false;
        }
    struct stat source;
    try {
        if (!file_ops::copy_would_write(file, copy, option, &source)) return true;
    } catch (const file_ops::copy_error& e) {
        p.show({el::Level::Error, std::string("Stopped: ") + e.what()});
        return false;
    }
    std::cout << "would copy " << file << " to " << copy << "\n";
    p.writes.push_back({file_ops::parent_of(copy), static_cast<std::uintmax_t>(source.st_size)});
    return true;
}

// What a run would do now, printed, with nothing written: the lines it would log, each
// platform file's change as a diff, each copy it would make and the script's removal; then an
// ERROR for each failure that can be foreseen. 1 when a step would fail, else 0.
int dry_run(const fs::path& backup_root) {
    preview p;
    struct xml_step {
        const char* file;
        xml_edit (*edit_of)(const std::string&);
        const char* container;
    };
    for (const xml_step& step : {xml_step{bds_file, bds_registered, "serviceConfiguration"},
                                 xml_step{sm_file, sm_registered, "services"}}) {
        const char* file = step.file;
        if (!preview_copy(file, backup_root, file_ops::copy_option::skip_existing, p)) continue;
        std::string text;
        const xml_edit edit = load(file, step.edit_of, text);
        for (const message& m : xml_report(file, step.container, edit)) p.show(m);
        if (edit.outcome == xml_outcome::unsaveable) p.show({el::Level::Error, "Couldn't save " + std::string(file) + ": " + edit.problem});
        if (edit.outcome != xml_outcome::added) continue;
        p.show({el::Level::Info, std::string(file) + " configured"});
        std::cout << unified_diff(file, text, edit.text);
        p.writes.push_back({file_ops::parent_of(file_ops::final_target(file)), edit.text.size()});
    }
    if (preview_copy(opera_file, backup_root, file_ops::copy_option::skip_existing, p)) {
        std::string text, reason;
        int error = 0;
        if (!file_ops::read_file(opera_file, text, reason, &error)) {
            p.show({el::Level::Error, std::string("Couldn't save ") + opera_file + ": cannot read the existing file: " +
                                          std::strerror(error)});
        } else {
            const std::string after = prefs_set(text);
            std::cout << unified_diff(opera_file, text, after);
            p.writes.push_back({file_ops::parent_of(file_ops::final_target(opera_file)), after.size()});
        }
    }
    if (present(user_script) && preview_copy(user_script, backup_root, file_ops::copy_option::update_existing, p)) {
        std::cout << "would remove " << user_script << "\n";
        p.writes.push_back({file_ops::parent_of(user_script), 0});
    }
    for (const message& m : foreseen_failures(p.writes)) p.show(m);
    return p.failed ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that went away (a closed pipe on standard output) would otherwise kill the
    // run at its next log line, between two steps; the log file still gets every line.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Registers dorvale with the head unit's Bluetooth service daemon and service manager and sets up "
                 "its browser, keeping a copy of each file it changes under " + std::string(backup_root_path) +
                     ". Run as root, without arguments.",
                 "dorvale-installer"};
    bool dry = false;
    app.add_flag("--dry-run", dry, "change nothing: print what a real run would log, its changes as diffs, the "
                                   "copies it would make, and where it would fail");
    app.set_version_flag("--version", std::string("dorvale-installer ") + DORVALE_VERSION);
    // Callers that pass arguments rely on the run that follows, as before: others are ignored.
    app.allow_extras();
    if (const auto status = parse_arguments(app, argc, argv)) return *status;
    if (!dry) open_log();
    for (const std::string& arg : app.remaining())
        std::cerr << "dorvale-installer: ignoring the argument " << quoted_path(arg) << "\n";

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
#endif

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

    std::string text;
    const xml_edit edit = load(bds_file, bds_registered, text);
    for (const message& m : xml_report(bds_file, "serviceConfiguration", edit)) LOG_MESSAGE(m);
    if (edit.outcome == xml_outcome::already_there) already_lasting(bds_file);
    if (saves(edit) && save(bds_file, edit)) LOG(INFO) << "/jci/bds/BdsConfiguration.xml configured";
}

void setup_sm(fs::path backup_root) {
    const fs::path backup_dir = backup_root / "jci" / "sm";
    if (mkdir(backup_dir) != 0) {
        LOG(ERROR) << "Failed setup_sm";
        return;
    }
    back_up(sm_file, backup_root);

    std::string text;
    const xml_edit edit = load(sm_file, sm_registered, text);
    for (const message& m : xml_report(sm_file, "services", edit)) LOG_MESSAGE(m);
    if (edit.outcome == xml_outcome::already_there) already_lasting(sm_file);
    if (saves(edit) && save(sm_file, edit)) LOG(INFO) << "/jci/sm/sm.conf configured";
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

    if (!present(user_script)) {
        // Its removal by an interrupted earlier run may not have reached the medium yet.
        const std::string folder = file_ops::parent_of(user_script);
        if (!file_ops::sync_directory(folder, reason) && present(folder)) LOG(ERROR) << "Couldn't save " << folder << ": " << reason;
        return;
    }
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
