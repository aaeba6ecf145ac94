// Whether a dry run's diff applies where it says: patch(1) over a copy of the file, which names
// a hunk it finds only by searching ("offset") or with its context loosened ("fuzz").
#pragma once

#include <cstdio>
#include <string>

#include "temp_dir.h"

// Empty when `diff` turns `before` into `after` with every hunk at its own line numbers; else
// what patch said.
inline std::string patch_misses(const std::string& before, const std::string& diff, const std::string& after) {
    temp_dir dir;
    write_text(dir.path / "file", before);
    write_text(dir.path / "diff", diff);
    const std::string command = "patch --dry-run -F0 -N '" + (dir.path / "file").string() + "' -i '" +
                                (dir.path / "diff").string() + "' 2>&1 && patch -s -F0 -N -o '" +
                                (dir.path / "patched").string() + "' '" + (dir.path / "file").string() + "' -i '" +
                                (dir.path / "diff").string() + "' 2>&1";
    std::string said;
    FILE* out = ::popen(command.c_str(), "r");
    if (!out) return "patch cannot be run";
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) said.append(buffer, n);
    const int status = ::pclose(out);
    if (status != 0 || said.find("offset") != std::string::npos || said.find("fuzz") != std::string::npos)
        return said.empty() ? "patch failed" : said;
    if (read_text(dir.path / "patched") != after) return "the patched file is not the new text";
    return {};
}

// A service table of `blocks` blocks of `entries` services each, indented by `indent`; every
// other block as the printer indents it, so that the diff has many hunks between lines it keeps.
inline std::string generated_table(const std::string& indent, int blocks, int entries) {
    std::string out = "<?xml version=\"1.0\"?>\n<sm_config>\n    <services>\n";
    for (int b = 0; b < blocks; ++b) {
        const std::string in = b % 2 ? "        " : indent + indent;
        out += in + "<!-- block " + std::to_string(b) + " -->\n";
        for (int i = 0; i < entries; ++i)
            out += in + "<service type=\"process\" name=\"s" + std::to_string(b) + "-" + std::to_string(i) +
                   "\" path=\"/bin/x\" autorun=\"yes\"/>\n";
    }
    return out + "    </services>\n</sm_config>\n";
}
