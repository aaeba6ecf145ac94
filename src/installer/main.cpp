// dorvale installer: registers the dorvale application with the head unit's Bluetooth service
// daemon and service manager, and prepares the browser for it (two preferences set, a user
// script removed), after keeping a copy of each file it changes under the backup root.
// Run once, as root: dorvale-installer [--dry-run | --help | --version]. Any other argument,
// a word included, is refused before anything is touched. The run is installer.h's.
#include <easylogging++.h>

#include <csignal>
#include <string>

#include "commit.h"
#include "common/arguments.h"
#include "common/log.h"
#include "installer/installer.h"
#include "platform/layout.h"

INITIALIZE_EASYLOGGINGPP

int main(int argc, char** argv) {
    // A log reader that went away (a closed pipe on standard output) would otherwise kill the
    // run at its next log line, between two steps; the log file still gets every line.
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Registers dorvale with the head unit's Bluetooth service daemon and service manager and sets up "
                 "its browser, keeping a copy of each file it changes under " + std::string(backup_root_path) +
                     ". Run as root, without arguments.",
                 "dorvale-installer"};
    bool dry = false;
    app.add_flag("--dry-run", dry, "change nothing: print what a real run would log, a line for each file, its "
                                   "changes as diffs, the copies it would make, and where it would fail");
    // The version, and the commit built (a release of either names its changes in NEWS).
    app.set_version_flag("--version",
                         std::string("dorvale-installer ") + DORVALE_VERSION + " (commit " + DORVALE_COMMIT + ")");
    // An argument it does not know, a word too, is most likely a mistyped --dry-run (pasted with
    // an en dash, say): it must not change the car.
    if (const auto status = parse_arguments(app, argc, argv)) return *status;
    if (dry) foresee_log();
    else open_log();
    const int status = installer::run(dry);
    if (!dry) check_log_written();
    return status;
}
