// Shared by the fuzz targets: a scratch file for the file-based INI calls, and the INI model
// in a plain, comparable form.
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

#include "common/file_ops.h"
#include "ini/ini.h"

using plain_entries = std::vector<std::pair<std::string, std::string>>;
using plain_model = std::vector<std::pair<std::string, plain_entries>>;

// The document's sections and items, in order.
inline plain_model plain(const ini_document& doc) {
    plain_model out;
    for (const auto& section : doc) {
        plain_entries items;
        for (const auto& entry : section.value) items.emplace_back(entry.key, entry.value);
        out.emplace_back(section.key, std::move(items));
    }
    return out;
}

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
    std::string path = scratch_dir() + "/" + name, reason;
    if (!file_ops::replace_file(path, bytes, reason)) {
        std::fprintf(stderr, "scratch file: %s\n", reason.c_str());
        std::abort();
    }
    return path;
}

inline std::string read_or_abort(const std::string& path) {
    std::string bytes, reason;
    if (!file_ops::read_file(path, bytes, reason)) std::abort();
    return bytes;
}

// Stops the run with the input kept as a crash artefact when `ok` is false.
#define FUZZ_CHECK(ok)                                                                  \
    do {                                                                                \
        if (!(ok)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #ok); \
            std::abort();                                                               \
        }                                                                               \
    } while (0)
