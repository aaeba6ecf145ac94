// A failure that ends a run of either program: the run logs "Stopped: <what()>" and exits 1.
// The file-system helpers report failures as values (fs/file_ops.h); a step that cannot go on
// after one throws this, with that error, and nothing else.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "fs/file_ops.h"

struct run_stopped : std::runtime_error {
    file_ops::fs_error error;

    // `text` says what failed, in the run's own words; `error` is the failure behind it.
    run_stopped(const std::string& text, file_ops::fs_error e) : std::runtime_error(text), error(std::move(e)) {}
    explicit run_stopped(const file_ops::fs_error& e) : run_stopped(e.text(), e) {}
};
