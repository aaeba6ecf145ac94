// The log file of a real run. Both programs link the logging library built without the file
// that its start-up would open, so that --help, --version, a bad argument or a dry run leave
// no log file behind; a real run opens it first thing, before it looks at the head unit.
#pragma once

#include <easylogging++.h>

// The default logger's own configuration, with its log file "myeasylog.log" in the working
// directory, as the library's default build would have it from start-up.
inline void open_log() {
    el::Configurations conf;
    conf.setToDefault();
    conf.setGlobally(el::ConfigurationType::Filename, "myeasylog.log");
    el::Loggers::reconfigureLogger("default", conf);
}
