// Where dorvale's work lives on the head unit: the backup tree laid out like the platform, and
// the run lock. The head unit's own files are the rows of platform_file.h.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

// The backup root, as the programs have always named it (with its "/": a log line that names
// the root itself shows it so).
inline const char* const backup_root_path = "/mnt/data_persist/dev/backup/";

// The application the service manager's entry starts.
inline const char* const application_path = "/mnt/data_persist/dev/bin/dorvale";

// The mode of every directory of the backup tree, the root included, whatever the umask: the
// tree is its user's alone, since the uninstaller puts back as root what it finds there.
inline constexpr mode_t backup_dir_mode = 0700;

// The record of the copies (common/record.h), directly in the backup root beside "jci". The
// layout below the root is the platform's own; this one file is a deliberate addition.
inline const char* const copies_record_name = "dorvale-copies";

// The directory whose lock a run holds from its start to its end (see fs/run_lock.h): the
// backup root's parent, which no dorvale program creates or removes (the uninstaller removes an
// emptied backup root). And how long a run waits for another to finish: an ordinary run takes
// well under a second, one over a large preference file on a slow medium a few seconds; a run
// stuck longer than this is not worth waiting for, and the waiting one stops, changing nothing.
inline const char* const run_lock_dir = "/mnt/data_persist/dev";
inline constexpr std::chrono::milliseconds run_lock_wait{30000};

// `backup_root` without a trailing "/": the directory itself.
std::string backup_top(const std::filesystem::path& backup_root);

// Where the copy of the platform file at `path` ("/jci/...") lives: the same path under
// `backup_root`.
std::filesystem::path backup_copy(const std::filesystem::path& backup_root, const std::string& path);

// The directory that holds that copy: the installer makes it, the uninstaller removes it.
std::filesystem::path backup_dir(const std::filesystem::path& backup_root, const std::string& path);

// Every directory the installer makes for its copies, deepest first, the backup root last.
std::vector<std::string> backup_dirs(const std::filesystem::path& backup_root);
