// dorvale installer: registers the dorvale application with the head unit's Bluetooth service
// daemon and service manager, and prepares the browser for it (two preferences set, a user
// script removed), after keeping a copy of each file it changes under the backup root.
// Run once, as root, with no arguments: dorvale-installer [--dry-run | --help | --version].
// A word (no leading "-", or "-" alone, or anything after "--") is ignored with a note on
// standard error; any other option is refused before anything is touched. The run is installer.h's.
#include <easylogging++.h>

#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "common/arguments.h"
#include "common/log.h"
#include "fs/file_ops.h"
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
    app.set_version_flag("--version", std::string("dorvale-installer ") + DORVALE_VERSION);
    // Callers that pass words rely on the run that follows, as before. An unknown option is most
    // likely a mistyped --dry-run: it must not change the car.
    std::vector<std::string> words;
    if (const auto status = parse_arguments(app, argc, argv, &words)) return *status;
    if (dry) foresee_log();
    else open_log();
    for (const std::string& arg : words)
        std::cerr << "dorvale-installer: ignoring the argument " << quoted_path(arg) << "\n";
    const int status = run_installer(dry);
    if (!dry) check_log_written();
    return status;
}
