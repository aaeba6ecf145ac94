#include "common/preview.h"

#include <dtl/dtl.hpp>

#include <algorithm>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include "fs/file_ops.h"
#include "fs/medium.h"
#include "fs/walk.h"

namespace {

// The lines of `text` for a diff; a last line without its line feed says so, as diff does.
std::vector<std::string> diff_lines(const std::string& text) {
    std::vector<std::string> out;
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string::npos) {
            out.push_back(text.substr(begin) + "\n\\ No newline at end of file");
            break;
        }
        out.push_back(text.substr(begin, end - begin));
        begin = end + 1;
    }
    return out;
}

message would_fail(const std::string& path, const std::string& reason) {
    return {el::Level::Error, "Would fail: " + quoted_path(path) + " " + reason};
}

// The directory a write into `dir` lands in now: `dir`, or the nearest one above it that
// exists (where the missing ones would be made). Sets `st` to its status, and returns 0 or
// the errno of the query that failed.
int nearest_existing(std::string& dir, struct stat& st) {
    while (file_ops::status_of(dir, st, true) != 0) {
        if (errno != ENOENT || dir == "/" || dir == ".") return errno;
        dir = file_ops::parent_of(dir);
    }
    return 0;
}

}  // namespace

std::string unified_diff(const std::string& label, const std::string& before, const std::string& after, bool created) {
    if (before == after) return {};
    const std::vector<std::string> a = diff_lines(before), b = diff_lines(after);
    std::ostringstream out;
    out << "--- " << (created ? "/dev/null" : label) << "\n+++ " << label << "\n";
    if (created) {  // one hunk of additions, numbered as diff numbers them
        out << "@@ -0,0 +1," << b.size() << " @@\n";
        for (const std::string& line : b) out << "+" << line << "\n";
        return out.str();
    }
    dtl::Diff<std::string, std::vector<std::string>> diff(a, b);
    diff.onHuge();
    diff.compose();
    // The hunks are numbered here from the edit script itself: the library's own numbering goes
    // astray on a large file, and patch then applies a hunk only by searching for it, or at the
    // wrong place.
    struct line_edit {
        dtl::edit_t type;
        const std::string* text;
    };
    const auto sequence = diff.getSes().getSequence();
    std::vector<line_edit> script;
    for (const auto& [text, info] : sequence) script.push_back({info.type, &text});
    constexpr std::size_t context = 3;
    std::size_t a_line = 0, b_line = 0;  // lines of `before` and `after` passed so far
    for (std::size_t i = 0; i < script.size();) {
        if (script[i].type == dtl::SES_COMMON) {
            ++i, ++a_line, ++b_line;
            continue;
        }
        // A hunk: from `context` common lines before this change to `context` after the last
        // change that is no more than twice the context away from the one before it.
        const std::size_t lead = std::min<std::size_t>(context, a_line < b_line ? a_line : b_line);
        std::size_t first = i - lead, end = i;
        for (std::size_t gap = 0; end < script.size() && gap <= 2 * context; ++end)
            gap = script[end].type == dtl::SES_COMMON ? gap + 1 : 0;
        // `end` is past the change and up to 2 * context + 1 common lines: keep `context` of them.
        std::size_t trailing = 0;
        while (end > i && script[end - 1].type == dtl::SES_COMMON) --end, ++trailing;
        end += std::min(trailing, context);
        std::size_t a_count = 0, b_count = 0;
        for (std::size_t k = first; k < end; ++k) {
            if (script[k].type != dtl::SES_ADD) ++a_count;
            if (script[k].type != dtl::SES_DELETE) ++b_count;
        }
        const std::size_t a_start = a_line - lead, b_start = b_line - lead;
        // diff -u names an empty range by the line before it.
        out << "@@ -" << (a_count ? a_start + 1 : a_start) << "," << a_count << " +" << (b_count ? b_start + 1 : b_start)
            << "," << b_count << " @@\n";
        for (std::size_t k = first; k < end; ++k)
            out << (script[k].type == dtl::SES_ADD ? "+" : script[k].type == dtl::SES_DELETE ? "-" : " ") << *script[k].text
                << "\n";
        for (std::size_t k = i; k < end; ++k) {
            if (script[k].type != dtl::SES_ADD) ++a_line;
            if (script[k].type != dtl::SES_DELETE) ++b_line;
        }
        i = end;
    }
    return out.str();
}

std::vector<message> foreseen_failures(const std::vector<planned_write>& writes) {
    std::vector<message> out;
    std::set<std::string> judged;
    struct medium {
        std::string dir;  // the first directory met on it, to name it by
        std::uintmax_t needed = 0;
        std::uintmax_t free = 0;
    };
    std::map<dev_t, medium> media;
    for (const planned_write& write : writes) {
        struct stat st;
        std::string dir = write.dir;
        std::optional<message> problem;
        if (const int err = nearest_existing(dir, st); err != 0)
            problem = would_fail(dir, std::string("cannot be looked at: ") + std::strerror(err));
        else if (!S_ISDIR(st.st_mode))
            problem = would_fail(dir, "is not a directory");
        else if (const int err = file_ops::writable(dir); err != 0)
            problem = would_fail(dir, std::string("cannot be written: ") + std::strerror(err));
        if (problem) {
            if (judged.insert(dir).second) out.push_back(*problem);
            continue;
        }
        file_ops::room room;
        if (write.bytes == 0 || file_ops::room_of(dir, room) != 0 || room.block == 0) continue;
        auto [it, fresh] = media.try_emplace(st.st_dev);
        if (fresh) {
            it->second.dir = dir;
            it->second.free = room.free_blocks * room.block;
        }
        it->second.needed += (write.bytes + room.block - 1) / room.block * room.block;
    }
    for (const auto& [dev, m] : media)
        if (m.needed > m.free)
            out.push_back(would_fail(m.dir, "has too little room: " + std::to_string(m.needed) + " bytes needed, " +
                                                std::to_string(m.free) + " free"));
    return out;
}

std::optional<message> unless_regular_file(const std::string& path) {
    struct stat st;
    if (file_ops::status_of(path, st, true) == 0) {
        if (S_ISREG(st.st_mode)) return std::nullopt;
        return would_fail(path, "is not a regular file");
    }
    if (errno == ENOENT) return would_fail(path, "is missing");
    return would_fail(path, std::string("cannot be looked at: ") + std::strerror(errno));
}

std::optional<message> unless_free_or_regular(const std::string& path) {
    struct stat st;
    if (file_ops::status_of(path, st, false) == 0) {
        if (S_ISREG(st.st_mode)) return std::nullopt;
        return would_fail(path, "is taken by something that is not a regular file");
    }
    if (errno == ENOENT) return std::nullopt;
    return would_fail(path, std::string("cannot be looked at: ") + std::strerror(errno));
}
