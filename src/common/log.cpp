#include "common/log.h"

#include <fcntl.h>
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

void open_log() {
    const char* const name = "myeasylog.log";
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Filename, name);
    const int fd = ::open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) {
        ::close(fd);
    } else {
        const int err = errno;
        std::error_code ec;
        const std::filesystem::path where = std::filesystem::absolute(name, ec);
        std::cerr << "WARNING Couldn't open the log file " << quoted_path(ec ? name : where.string()) << ": "
                  << std::strerror(err) << " (the log goes to the screen only)\n";
        conf.setGlobally(el::ConfigurationType::ToFile, "false");
    }
    el::Loggers::reconfigureLogger("default", conf);
}
