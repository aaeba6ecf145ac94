// dorvale uninstaller: puts the head unit back as the installer found it (see uninstaller.h).
// Run as root: dorvale-uninstaller [--dry-run] [--force-unconfigure] | --help | --version.
#include <easylogging++.h>

#include <csignal>
#include <string>

#include "commit.h"
#include "common/arguments.h"
#include "common/log.h"
#include "uninstaller/uninstaller.h"

// Parses the command line into two flags, picks the log to match, hands both flags to
// run_uninstaller and returns its status. The log is set up after parsing and before the run.
INITIALIZE_EASYLOGGINGPP

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    CLI::App app{"Puts the head unit's platform files back as they were before dorvale-installer ran, and "
                 "clears the backup tree.",
                 "dorvale-uninstaller"};
    bool dry = false;
    app.add_flag("--dry-run", dry, "change nothing: print what a real run would log, a line for each file, the "
                                   "changes as diffs, and what it would remove");
    bool take_out = false;
    app.add_flag(uninstaller::take_out_option, take_out,
                 "also take dorvale's settings out of a file that has no copy, or whose copy holds them too (the "
                 "WARNING lines name each such file: after a lost backup tree, say), as the file stands; everything "
                 "else in it stays. Without it such a file is left as it is: nothing tells dorvale's settings from "
                 "ones that were there before");
    // The version, and the commit built (a release of either names its changes in NEWS).
    app.set_version_flag("--version",
                         std::string("dorvale-uninstaller ") + DORVALE_VERSION + " (commit " + DORVALE_COMMIT + ")");
    if (const auto status = parse_arguments(app, argc, argv)) return *status;
    if (dry) foresee_log();
    else open_log();
    const int status = uninstaller::run(dry, take_out);
    if (!dry) check_log_written();
    return status;
}
