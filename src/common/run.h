// The run around either program's steps, written once for both: the lock over the head unit
// with its waiting line, and the ERROR line that ends a run. Which failures end a run and
// which become an outcome is stop.h's.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "fs/file_ops.h"
#include "fs/run_lock.h"

// Waits up to `wait` for any other run over the head unit whose lock is directory `dir` to end,
// then holds it off until `lock` is released; a dry run shares the lock with other dry runs.
// Says the waiting line, naming the holder (printed by a dry run, logged otherwise), once it
// has waited a while.
// The lock's error when it is not held.
[[nodiscard]] file_ops::fs_result lock_for_run(bool dry, const std::string& dir, std::chrono::milliseconds wait,
                                               run_lock& lock);

// Who holds the lock on `dir`, as a run names it: "another run (dorvale-installer, pid 42)",
// "another process (flock, pid 77)" when it is not one of our programs, or "a process this run
// cannot see" (one in another pid namespace, which /proc/locks does not show); "another run"
// when /proc cannot tell.
std::string lock_holder_text(const std::string& dir);

// The text of a run's stop for the lock on `dir` that it did not get within `wait`:
// 'Couldn't lock "<dir>": another run (...) still held it after 30 s', or the failure's own text.
std::string lock_failure(const std::string& dir, std::chrono::milliseconds wait, const file_ops::fs_error& error);

// The ERROR line that ends a run, "Stopped: <text>": printed by a dry run, logged otherwise.
void say_stopped(bool dry, const std::string& text);

// Runs `body` and returns its exit status; a failure that ends the run (run_stopped, or any
// other exception: memory, say) is said with say_stopped, and the status is then 1.
int run_until_stopped(bool dry, const std::function<int()>& body);
