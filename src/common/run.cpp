/*
 * Frames a run with its lock and its ending: the dry flag picks a shared or exclusive lock, and an
 * exception leaving the body becomes a logged or printed stop. No state is kept here; the caller's
 * run_lock carries the lock, so it must outlive the work.
 */
#include "common/run.h"

#include <cerrno>
#include <exception>
#include <vector>

#include "common/log.h"
#include "common/stop.h"

std::string lock_holder_text(const std::string& dir) {
    std::vector<lock_holder> holders;
    if (lock_holders(dir, holders)) return "another run";
    for (const lock_holder& holder : holders) {
        if (holder.pid == 0) continue;
        // The name it was started by: comm is cut to 15 bytes, and under an emulator (qemu-user)
        // both name the emulator, whose next argument is the program.
        std::string name = holder.command;
        std::size_t at = 0;
        // With arguments "/usr/bin/qemu-arm", "/tmp/dorvale-installer", `at` becomes 1 and the
        // name "dorvale-installer"; with no argument left, the command name stands.
        if (at < holder.arguments.size() && file_ops::name_of(holder.arguments[at]).rfind("qemu-", 0) == 0) ++at;
        if (at < holder.arguments.size()) name = file_ops::name_of(holder.arguments[at]);
        const bool ours = name == "dorvale-installer" || name == "dorvale-uninstaller";
        return std::string(ours ? "another run" : "another process") + " (" + shown_text(name) + ", pid " + std::to_string(holder.pid) + ")";
    }
    // Reached when the list is empty or holds only entries with pid 0.
    return "a process this run cannot see";
}

file_ops::fs_result lock_for_run(bool dry, const std::string& dir, std::chrono::milliseconds wait, run_lock& lock) {
    return (dry ? lock_head_unit_shared : lock_head_unit)(dir, lock, wait, [&] {
        say(dry, {el::Level::Info, waiting_note(wait, lock_holder_text(dir))});
    });
}

std::string lock_failure(const std::string& dir, std::chrono::milliseconds wait, const file_ops::fs_error& error) {
    // The holder is looked up afresh, so it may differ from the one the waiting line named.
    return "Couldn't lock " + quoted_path(dir) + ": " + (error.error == EWOULDBLOCK ? held_too_long(wait, lock_holder_text(dir)) : error.text());
}

void say_stopped(bool dry, const std::string& text) { say(dry, {el::Level::Error, stopped_text(text)}); }

int run_until_stopped(bool dry, const std::function<int()>& body) {
    try {
        return body();
    } catch (const std::exception& e) {
        say_stopped(dry, e.what());
    } catch (...) {
        // A thrown value outside std::exception carries no text to show.
        say_stopped(dry, "unexpected error");
    }
    return 1;
}
