// Shared by the INI fuzz targets: a scratch file for the file-based calls, the INI model in a
// plain, comparable form, and the check that stops a run.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/file_ops.h"
#include "fuzz_check.h"
#include "ini/ini.h"
#include "ini_test_support.h"

// A directory of the process's own, made once; files in it are rewritten by every input.
inline const std::string& scratch_dir() {
    static const std::string dir = [] {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/dorvale-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data())) std::abort();
        return pattern;
    }();
    return dir;
}

// Puts `bytes` into the scratch file `name` and returns its path; aborts when it cannot.
inline std::string scratch_file(const char* name, std::string_view bytes) {
    const std::string path = scratch_dir() + "/" + name;
    if (const file_ops::fs_result error = file_ops::replace_file(path, bytes)) {
        std::fprintf(stderr, "scratch file: %s\n", error->text().c_str());
        std::abort();
    }
    return path;
}

inline std::string read_or_abort(const std::string& path) {
    std::string bytes;
    if (file_ops::read_file(path, bytes)) std::abort();
    return bytes;
}

