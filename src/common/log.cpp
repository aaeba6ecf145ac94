#include "common/log.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string_view>

#include "fs/file_ops.h"  // quoted_path
#include "fs/descriptor.h"
#include "fs/log_file.h"

const char* level_name(el::Level level) {
    switch (level) {
        case el::Level::Error: return "ERROR";
        case el::Level::Warning: return "WARNING";
        case el::Level::Debug: return "DEBUG";
        default: return "INFO";
    }
}

void print(const message& m) { std::cout << level_name(m.level) << " " << m.text << "\n"; }

void log_message(const message& m) {
    switch (m.level) {
        case el::Level::Error: LOG(ERROR) << m.text; break;
        case el::Level::Warning: LOG(WARNING) << m.text; break;
        case el::Level::Debug: LOG(DEBUG) << m.text; break;
        default: LOG(INFO) << m.text; break;
    }
}

void say(bool dry, const message& m) {
    if (dry) print(m);
    else log_message(m);
}

namespace {

const char* const log_name = "myeasylog.log";

// The log file's path as a person reads it: absolute, where that can be told.
std::string log_path() {
    std::error_code ec;
    const std::filesystem::path where = std::filesystem::absolute(log_name, ec);
    return quoted_path(ec ? log_name : where.string());
}

void say_unopened(const std::string& why) {
    std::cerr << "WARNING Couldn't open the log file " << log_path() << ": " << why
              << " (the log goes to the screen only)\n";
}

std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    if (S_ISDIR(mode)) return "a directory";
    return "a regular file";
}

// Whether the working directory's medium keeps owners: where it does not, the log's owner says
// nothing of who made it.
bool owners_kept_here() { return file_ops::keeps_owners(); }

// Why the entry at the log's name, `st` its status (not followed), is not one that this run may
// append its log to; none when it may. Root appending to whatever another user put there would
// write into any file that user chose (a link to /etc/shadow, a hard link of it), create one
// (a dangling link to /etc/nologin), or block for ever (a FIFO).
std::optional<std::string> refused(const struct stat& st, bool owners_kept) {
    if (S_ISREG(st.st_mode) && st.st_nlink == 1 && (st.st_uid == ::geteuid() || !owners_kept)) return std::nullopt;
    if (S_ISREG(st.st_mode) && st.st_nlink == 0) return std::string("another process replaced it as this run opened it");
    std::string what = "it is " + kind_of(st.st_mode);
    if (S_ISREG(st.st_mode) && st.st_nlink != 1) what += " with " + std::to_string(st.st_nlink) + " links";
    what += " owned by uid " + std::to_string(st.st_uid);
    if (S_ISLNK(st.st_mode)) {
        std::string text;
        if (!file_ops::read_link(log_name, text)) what += " to " + quoted_path(text);
    }
    return what + ", which a run does not write its log into";
}

// Why open_log would not write its log here, or none. The file is appended to if it is there
// and this run's own, else created in the working directory, which must then be written and
// searched.
std::optional<std::string> log_refusal() {
    struct stat st;
    const bool there = file_ops::status_here(log_name, st) == 0;
    if (!there && errno != ENOENT) return std::string(std::strerror(errno));
    if (there && S_ISDIR(st.st_mode)) return std::string(std::strerror(EISDIR));
    if (there)
        if (std::optional<std::string> why = refused(st, owners_kept_here())) return why;
    if (file_ops::writable_here(there ? log_name : nullptr) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
}

// The log file's lines, written through the descriptor that open_log checked: the logging
// library itself opens its file by name only, which another user can point anywhere between
// the check and the open. The screen's line is written here too, the same bytes. A subclass, as
// the library takes its callbacks.
class log_file_writer : public el::LogDispatchCallback {
public:
    int fd = -1;
    int error = 0;  // the first failed write's errno: the lines after it may be missing

protected:
    void handle(const el::LogDispatchData* data) override {
        if (fd < 0 || data->dispatchAction() != el::base::DispatchAction::NormalLog) return;
        const el::LogMessage* m = data->logMessage();
        const std::string line = m->logger()->logBuilder()->build(m, true);
        // The screen gets these same bytes: built twice, the two lines' times could differ.
        std::cout << line << std::flush;
        if (const int err = file_ops::write_all(fd, line); err != 0 && error == 0) error = err;
    }
};

const char* const log_file_writer_id = "log_file";

}  // namespace

void foresee_log() {
    if (const std::optional<std::string> why = log_refusal()) say_unopened(*why);
}

void open_log() {
    // With descriptors 0 to 2 closed, the log would take one of them, and the screen's lines
    // would go into it twice.
    file_ops::fill_standard_descriptors();
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::ToFile, "false");
    el::Loggers::reconfigureLogger("default", conf);
    // A device is never opened: opening one can act. One put there after this look is refused
    // by its status once open.
    struct stat seen;
    if (file_ops::status_here(log_name, seen) == 0 && !S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) {
        say_unopened(refused(seen, owners_kept_here()).value_or("not a regular file"));
        return;
    }
    // O_NOFOLLOW: a link is refused, never followed nor (dangling) created through; O_NONBLOCK:
    // a FIFO without a reader fails at once rather than hang the run before its first line.
    int fd = file_ops::open_append_here(log_name);
    std::optional<std::string> why;
    if (fd < 0) {
        const int err = errno;
        struct stat st;
        // ELOOP: a link; ENXIO: a FIFO without a reader. What is there is named first, as the
        // dry run names it (another user's file in a read-only folder, say).
        if (file_ops::status_here(log_name, st) == 0 && !S_ISDIR(st.st_mode)) why = refused(st, owners_kept_here());
        if (!why) why = std::strerror(err);
    } else {
        struct stat st;
        if (const int err = file_ops::status_of_open(fd, st); err != 0) why = std::strerror(err);
        else why = refused(st, file_ops::keeps_owners(fd));
        if (!why && fd <= 2) {
            fd = file_ops::above_standard(fd);
            if (fd < 0) why = std::strerror(errno);
        }
        if (why) {
            file_ops::close_descriptor(fd);
            fd = -1;
        }
    }
    if (why) {
        say_unopened(*why);
        return;
    }
    conf.setGlobally(el::ConfigurationType::ToStandardOutput, "false");
    el::Loggers::reconfigureLogger("default", conf);
    el::Helpers::installLogDispatchCallback<log_file_writer>(log_file_writer_id);
    el::Helpers::logDispatchCallback<log_file_writer>(log_file_writer_id)->fd = fd;
}

void check_log_written() {
    log_file_writer* writer = el::Helpers::logDispatchCallback<log_file_writer>(log_file_writer_id);
    if (!writer || writer->fd < 0) return;
    // Each line is one write(2), unbuffered: a full medium answers that write, not a flush.
    const int err = writer->error;
    if (err == 0) return;
    std::cerr << "WARNING Couldn't write the log file " << log_path() << ": " << std::strerror(err)
              << " (the screen shows the whole log)\n";
}
