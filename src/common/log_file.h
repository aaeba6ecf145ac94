// The log file of a real run. Both programs link the logging library built without the file
// that its start-up would open, so that --help, --version, a bad argument or a dry run leave
// no log file behind; a real run opens it first thing, before it looks at the head unit.
#pragma once

#include <easylogging++.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "fs/file_ops.h"  // quoted_path

// The default logger's own configuration, with its log file "myeasylog.log" in the working
// directory, as the library's default build would have it from start-up. The library gives up
// on a file it cannot open without a word: a person would then look for a log that was never
// written, so one WARNING on standard error says so, and the log goes to the screen alone.
inline void open_log() {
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
