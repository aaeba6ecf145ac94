// The log of both programs: one line as the log shows it (and as a dry run prints it), its
// level to the logging library's call, and the log file of a real run.
//
// Both programs link the logging library built without the file that its start-up would open,
// so that --help, --version, a bad argument or a dry run leave no log file behind; a real run
// opens it first thing (open_log), before it looks at the head unit, and the library never
// opens it at all.
#pragma once

#include <easylogging++.h>

#include <string>

// One line as the log shows it, and as a dry run prints it.
struct message {
    el::Level level;
    std::string text;
};

// "ERROR", "WARNING", "INFO" or "DEBUG".
const char* level_name(el::Level level);

// Prints `m` on standard output as "LEVEL text": a dry run's line, since it writes no log.
void print(const message& m);

// Logs `m` through the default logger at its level. A DEBUG line names the function that
// writes it, so DEBUG lines go through LOG_MESSAGE in the function they belong to.
void log_message(const message& m);

// Logs `m` from within the calling function: a DEBUG line names it (its signature and place).
#define LOG_MESSAGE(m)                                                  \
    do {                                                                \
        const message& logged_ = (m);                                   \
        if (logged_.level == el::Level::Debug) LOG(DEBUG) << logged_.text; \
        else log_message(logged_);                                      \
    } while (false)

// `m` printed by a dry run, logged by a real one.
void say(bool dry, const message& m);

// The default logger's own configuration, its lines on the screen and appended to
// "myeasylog.log" in the working directory. That file is opened once, here, without following
// a link and without blocking, never on descriptors 0 to 2 (those that are closed get
// /dev/null first), and kept only when it is a regular file with one link that the running
// user owns (on a medium that keeps no owners, such as FAT, any regular file): another user
// may have put anything at that name in a shared folder. The lines are then written through
// that descriptor, never by the library reopening the name. Otherwise one WARNING on standard
// error names what is there and whose it is, and the log goes to the screen alone: a person
// would otherwise look for a log that was never written.
void open_log();

// A dry run's open_log: when a real run here would not write its log file, the same WARNING on
// standard error, so that the remedy (another working directory) comes before the install. It
// looks without opening, so that it creates and changes nothing.
void foresee_log();

// When the log file's lines could not all be written (a full medium), says so in one WARNING on
// standard error: the log on the screen is then the whole of it.
void check_log_written();
