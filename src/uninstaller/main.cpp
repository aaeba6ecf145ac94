// dorvale uninstaller: puts the head unit back as the installer found it (see uninstaller.h).
// Run as root: dorvale-uninstaller [--dry-run | --help | --version].
#include <easylogging++.h>

#include <csignal>
#include <string>

#include "common/arguments.h"
#include "common/log.h"
#include "uninstaller/uninstaller.h"

INITIALIZE_EASYLOGGINGPP

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Puts the head unit's platform files back as they were before dorvale-installer ran, and "
                 "clears the backup tree.",
                 "dorvale-uninstaller"};
    bool dry = false;
    app.add_flag("--dry-run", dry, "change nothing: print what a real run would log, a line for each file, the "
                                   "changes as diffs, and what it would remove");
    app.set_version_flag("--version", std::string("dorvale-uninstaller ") + DORVALE_VERSION);
    if (const auto status = parse_arguments(app, argc, argv)) return *status;
    if (dry) foresee_log();
    else open_log();
    const int status = run_uninstaller(dry);
    if (!dry) check_log_written();
    return status;
}
