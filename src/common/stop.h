// Which failures end a run, and which are outcomes of one file or step.
//
// A run ends, logging "Stopped: <what()>" and exiting 1, where going on could lose a file or
// say something untrue: a backup copy that cannot be read, examined, written or made to last
// (the platform file would then change without a copy), the script's removal or its copy's
// check, a type that cannot be queried where a step must know it, a removal by the
// uninstaller, a stale temporary file that cannot be removed or whose name holds something
// else (common/stale_temps.h). Those are thrown as run_stopped, with the run's own words, and
// nothing else is.
//
// Outcomes are returned and logged, and the run goes on: mkdir's -1 (a backup directory not
// made, or its type not known; its step ends), an XML file that does not load, holds no
// container or cannot be saved, a preference file that cannot be saved, a file the
// uninstaller cannot put back. The installer's backup root that cannot be made ends the run
// with -1 (exit 255) before anything is done, as the run always has.
#pragma once

#include <cerrno>
#include <stdexcept>
#include <string>

#include "fs/file_ops.h"

// A call that failed for want of file descriptors (EMFILE, ENFILE) fails the whole run, not one
// file: every later step would fail the same way, and a line blaming the file would be untrue.
inline bool out_of_descriptors(const file_ops::fs_error& e) { return e.error == EMFILE || e.error == ENFILE; }

struct run_stopped : std::runtime_error {
    // `text` says what failed, in the run's own words.
    explicit run_stopped(const std::string& text) : std::runtime_error(text) {}
    explicit run_stopped(const file_ops::fs_error& e) : run_stopped(e.text()) {}
    explicit run_stopped(const file_ops::copy_error& e) : run_stopped(e.text()) {}
};

// The words of the ERROR line that ends a run: "Stopped: <text>".
inline std::string stopped_text(const std::string& text) { return "Stopped: " + text; }

// The words of a removal that failed: "Couldn't remove <shown><where_from>: <why>", `shown` the
// path as the caller's line shows it.
inline std::string couldnt_remove(const std::string& shown, const file_ops::fs_error& e, const std::string& where_from = {}) {
    return "Couldn't remove " + shown + where_from + ": " + e.text();
}

// Throws run_stopped when `e` is out_of_descriptors, saying what ran out and what the run was
// `doing`; returns otherwise.
inline void stop_if_out_of_descriptors(const file_ops::fs_error& e, const std::string& doing) {
    if (out_of_descriptors(e))
        throw run_stopped("No file descriptor left while " + doing + " (" + e.text() +
                          "): the run stops here; raise the limit (ulimit -n) and run it again");
}
