// Fixtures and readings shared by the uninstaller's end-to-end tests: a head unit edited from the
// sample, the owners a run must give back, the record tampered with, a dry run's logged lines.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>

#include "sample_unit.h"
#include "tree.h"

inline const char* const platform_files[] = {"jci/bds/BdsConfiguration.xml", "jci/sm/sm.conf", "jci/opera/opera_home/opera.ini"};

inline std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + from + " in the fixture");
    return text.replace(at, from.size(), to);
}

// A head unit made from the sample by `change`.
struct unit_case {
    const char* name;
    std::function<void(const head_unit&)> change;
};

inline void edit(const head_unit& unit, const char* file, const std::function<std::string(std::string)>& f) {
    write_text(unit.dir.path / file, f(read_text(unit.dir.path / file)));
}

inline std::string crlf(std::string text) {
    std::string out;
    for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
    return out;
}

// Owner and mode of each platform file and of the user script, for the check that they come
// back too.
inline std::string owners(const head_unit& unit) {
    std::string out;
    for (const char* file : {platform_files[0], platform_files[1], platform_files[2], "jci/opera/opera_dir/userjs/fps.js"}) {
        struct stat st;
        if (::stat((unit.dir.path / file).c_str(), &st) != 0) {
            out += "missing " + std::string(file) + "\n";
            continue;
        }
        out += std::string(file) + " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " +
               std::to_string(st.st_mode & 07777);
        // A link's own owner too.
        if (::lstat((unit.dir.path / file).c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            out += " link " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        out += "\n";
    }
    return out;
}

inline lines levels_of(const run_result& run) { return messages(run.out); }

// The record of the copies without its line for `file`.
inline void drop_line(const head_unit& u, const std::string& file) {
    std::string text = read_text(u.backup() / "dorvale-copies");
    const std::size_t at = text.find("\n\"" + file + "\" ");
    ASSERT_NE(at, std::string::npos) << text;
    text.erase(at + 1, text.find('\n', at + 1) - at);
    write_text(u.backup() / "dorvale-copies", text);
}

inline void same_size_other_bytes(const std::filesystem::path& copy) {
    std::string text = read_text(copy);
    text[text.size() / 2] = text[text.size() / 2] == 'x' ? 'y' : 'x';
    write_text(copy, text);
}

// The lines of a dry run's output that a real run would log.
inline lines said_by(const run_result& dry) {
    lines said;
    std::istringstream out(dry.out);
    for (std::string line; std::getline(out, line);)
        if (line.rfind("INFO ", 0) == 0 || line.rfind("WARNING ", 0) == 0 || line.rfind("ERROR ", 0) == 0) said.push_back(line);
    return said;
}
