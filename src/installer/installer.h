// The installer: its steps, in the order a run takes them (mkdir for each backup directory,
// install_bds, setup_sm, configure_opera), and the run itself. main.cpp parses the arguments
// and calls installer::run. Exit status of a run:
//   0    the steps ran (each logged its own outcome, failures included);
//   255  the backup root could not be created, nothing else was done;
//   1    a file-system operation failed and the run stopped there (one ERROR line says which),
//        or another run held the head unit for longer than a run waits, or a temporary file's
//        name holds what no run made (nothing was done).
// A dry run writes nothing, no log file either, and exits 1 when it foresees a step failing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/stale_temps.h"

// Creates a backup directory with its missing parents, each synced into its parent, and logs the
// outcome. Returns 0 when the directory is present afterwards, -1 (after an ERROR line) otherwise,
// a type that cannot be queried included.
int mkdir(std::filesystem::path path);

// The configuration steps, each taking its rows of the head unit's table (platform_file.h) in
// the table's order, and ending at the first row that ends it. Each logs its outcome; a failure
// that ends the run is thrown as run_stopped.
void install_bds(std::filesystem::path backup_root);
void setup_sm(std::filesystem::path backup_root);
void configure_opera(std::filesystem::path backup_root);

namespace installer {

// mkdir, telling in `made` (when given) the outermost directory it made (empty when none): the
// entries above it are as the run found them.
int made_backup_dir(std::filesystem::path path, std::string* made);

// The step function that takes the rows naming `step` ("install_bds"...); null for a name that
// is none of the installer's steps.
void (*step_named(const char* step))(std::filesystem::path);

// A whole run over the head unit, after the log is open (or, for a dry run, without one): the
// run lock, then one pass over the head unit's table, taking each step at its first row, or for
// `dry` printing what each row would do. Returns the exit status.
int run(bool dry);

// What a run would do now, printed, with nothing written: the temporary files in `stale` it
// would remove, the lines it would log, a line for each file whose step logs none (the
// preferences set or already 1, the script to remove or absent), each platform file's change as
// a diff, each copy it would make; then an ERROR for each failure that can be foreseen. 1 when a
// step would fail, else 0. Called with the lock held.
int dry_run(const std::filesystem::path& backup_root, const std::vector<temp_place>& stale);

}  // namespace installer
