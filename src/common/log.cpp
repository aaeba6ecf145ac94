#include "common/log.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "fs/file_ops.h"  // quoted_path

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

void say_unopened(int err) {
    std::cerr << "WARNING Couldn't open the log file " << log_path() << ": " << std::strerror(err)
              << " (the log goes to the screen only)\n";
}

// Why open_log's open would fail here, or 0. The file is written if it is there, else created
// in the working directory, which must then be written and searched.
int log_open_error() {
    struct stat st;
    const bool there = ::stat(log_name, &st) == 0;
    if (!there && errno != ENOENT) return errno;
    if (there && S_ISDIR(st.st_mode)) return EISDIR;
    // Asked for writing, access answers EROFS for a read-only mount, as open does.
    const char* const target = there ? log_name : ".";
    return ::faccessat(AT_FDCWD, target, there ? W_OK : W_OK | X_OK, AT_EACCESS) == 0 ? 0 : errno;
}

}  // namespace

void foresee_log() {
    if (const int err = log_open_error()) say_unopened(err);
}

void open_log() {
    const char* const name = log_name;
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Filename, name);
    const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
    } else {
        say_unopened(errno);
        conf.setGlobally(el::ConfigurationType::ToFile, "false");
    }
    el::Loggers::reconfigureLogger("default", conf);
}

void check_log_written() {
    el::Logger* logger = el::Loggers::getLogger("default", false);
    if (!logger || !logger->typedConfigurations()->toFile(el::Level::Info)) return;
    el::base::type::fstream_t* file = logger->typedConfigurations()->fileStream(el::Level::Info);
    if (!file) return;
    errno = 0;
    file->flush();
    if (!file->fail()) return;
    int err = errno;
    // The write that failed may lie lines back, its errno gone: the medium says why.
    struct statvfs medium;
    if (err == 0 && ::statvfs(".", &medium) == 0) {
        if (medium.f_flag & ST_RDONLY) err = EROFS;
        else if ((::geteuid() == 0 ? medium.f_bfree : medium.f_bavail) == 0) err = ENOSPC;
    }
    std::cerr << "WARNING Couldn't write the log file " << log_path() << ": "
              << (err != 0 ? std::strerror(err) : "a write failed") << " (the screen shows the whole log)\n";
}
