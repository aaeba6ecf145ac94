#include "common/run.h"

#include <cerrno>
#include <exception>

#include "common/log.h"

file_ops::fs_result lock_for_run(bool dry, const std::string& dir, std::chrono::milliseconds wait, run_lock& lock) {
    const message waiting{el::Level::Info, waiting_note(wait)};
    return (dry ? lock_head_unit_shared : lock_head_unit)(dir, lock, wait, [&] { say(dry, waiting); });
}

std::string lock_failure(const std::string& dir, std::chrono::milliseconds wait, const file_ops::fs_error& error) {
    return "Couldn't lock " + quoted_path(dir) + ": " + (error.error == EWOULDBLOCK ? held_too_long(wait) : error.text());
}

void say_stopped(bool dry, const std::string& text) { say(dry, {el::Level::Error, "Stopped: " + text}); }

int run_until_stopped(bool dry, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        say_stopped(dry, e.what());
    } catch (...) {
        say_stopped(dry, "unexpected error");
    }
    return 1;
}
