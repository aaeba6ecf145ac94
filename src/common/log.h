// The log of both programs: one line as the log shows it (and as a dry run prints it), its
// level to the logging library's call, and the log file of a real run.
//
// Both programs link the logging library built without the file that its start-up would open,
// so that --help, --version, a bad argument or a dry run leave no log file behind; a real run
// opens it first thing (open_log), before it looks at the head unit.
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

// The default logger's own configuration, with its log file "myeasylog.log" in the working
// directory, as the library's default build would have it from start-up. The library gives up
// on a file it cannot open without a word: a person would then look for a log that was never
// written, so one WARNING on standard error says so, and the log goes to the screen alone.
void open_log();

// A dry run's open_log: when a real run here could not open its log file, the same WARNING on
// standard error, so that the remedy (another working directory) comes before the install. It
// asks without opening, so that it creates and changes nothing.
void foresee_log();

// Flushes the log file and, when its lines could not all be written there (a full medium),
// says so in one WARNING on standard error: the log on the screen is then the whole of it.
void check_log_written();
