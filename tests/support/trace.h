// The one reader of strace's output, for every test that traces a run: the crash and error
// walks (which calls to kill or fail) and the power-loss check (what each call did). The runs
// are traced with "strace -f -y -xx -s 16777216": every descriptor with its path, every string
// whole and hex-escaped.
#pragma once

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace trace {

// One argument of a traced call: its text, and what -y and -xx let us read from it.
struct argument {
    std::string text;
    std::optional<std::string> string;  // a quoted string, decoded
    std::optional<std::string> path;    // the path of a descriptor ("3</jci/x>", "AT_FDCWD</cwd>")
    long number = 0;                    // a descriptor or a number (octal when it starts with 0)
};

// One traced call, as strace printed it.
struct call {
    std::string name;
    std::vector<argument> args;
    long result = -1;
    std::optional<std::string> result_path;  // the file a returned descriptor is
    std::string line;
    int pid = 0;
};

// The bytes of a C-style escaped string (strace's \xHH, \n, \", \\, octal...).
inline std::string unescape(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c != '\\' || i + 1 == text.size()) {
            out += c;
            continue;
        }
        char e = text[++i];
        switch (e) {
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case 'v': out += '\v'; break;
            case 'f': out += '\f'; break;
            case 'x': {
                out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
                i += 2;
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    size_t n = 1;
                    while (n < 3 && i + n < text.size() && text[i + n] >= '0' && text[i + n] <= '7') ++n;
                    out += static_cast<char>(std::stoi(text.substr(i, n), nullptr, 8));
                    i += n - 1;
                } else {
                    out += e;
                }
        }
    }
    return out;
}

// Splits "a, "b, c", [{x=1}, {y=2}]" at its top-level commas.
inline std::vector<std::string> split_arguments(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted) {
            current += c;
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '[' || c == '{' || c == '(') ++depth;
        if (c == ']' || c == '}' || c == ')') --depth;
        if (c == ',' && depth == 0) {
            out.push_back(current);
            current.clear();
            if (i + 1 < text.size() && text[i + 1] == ' ') ++i;
            continue;
        }
        current += c;
    }
    if (!current.empty()) out.push_back(current);
    return out;
}

// Reads one argument: a quoted string, a descriptor with its -y path, or a number.
inline argument parse_argument(const std::string& text) {
    static const std::regex descriptor(R"(^(-?\d+|AT_FDCWD)<(.*)>$)");
    argument a;
    a.text = text;
    std::smatch m;
    if (text.size() >= 2 && text.front() == '"') {
        if (text.back() != '"') throw std::runtime_error("a string strace cut short: " + text.substr(0, 80));
        a.string = unescape(text.substr(1, text.size() - 2));
    } else if (std::regex_match(text, m, descriptor)) {
        a.path = unescape(m[2]);
        a.number = m[1] == "AT_FDCWD" ? -100 : std::stol(m[1]);
    } else if (!text.empty() && (std::isdigit(static_cast<unsigned char>(text[0])) || text[0] == '-')) {
        a.number = std::strtol(text.c_str(), nullptr, 0);
    }
    return a;
}

// The calls of an "strace -f -y -xx" output, with interrupted calls ("<unfinished ...>",
// "<... name resumed>") joined again.
inline std::vector<call> parse(const std::string& text) {
    static const std::regex line_re(R"(^(?:(\d+)\s+)?([a-z0-9_]+)\((.*)\)\s+=\s+(-?\d+|\?)(?:<([^>]*)>)?.*$)");
    static const std::regex unfinished(R"(^(?:(\d+)\s+)?(.*) <unfinished \.\.\.>$)");
    static const std::regex resumed(R"(^(?:(\d+)\s+)?<\.\.\. [a-z0-9_]+ resumed>(.*)$)");
    std::vector<call> out;
    std::map<std::string, std::string> pending;
    std::istringstream lines(text);
    std::string line;
    std::smatch m;
    while (std::getline(lines, line)) {
        if (std::regex_match(line, m, unfinished)) {
            pending[m[1]] = m[2];
            continue;
        }
        if (std::regex_match(line, m, resumed)) {
            std::string pid = m[1];
            line = (pid.empty() ? "" : pid + " ") + pending[pid] + std::string(m[2]);
            pending.erase(pid);
        }
        if (!std::regex_match(line, m, line_re)) continue;
        call c;
        c.pid = m[1].matched ? std::stoi(m[1]) : 0;
        c.name = m[2];
        for (const std::string& a : split_arguments(m[3])) c.args.push_back(parse_argument(a));
        c.result = m[4] == "?" ? -1 : std::stol(m[4]);
        if (m[5].matched) c.result_path = unescape(m[5]);
        c.line = line.substr(0, 300);
        out.push_back(std::move(c));
    }
    return out;
}

// The calls a trace records: every one that changes a file or a directory entry, makes
// changes durable, or makes, copies or drops a descriptor. A walk, which fails reads too,
// traces those as well (with_reads).
inline const std::string traced =
    "open,openat,creat,close,dup,dup2,dup3,fcntl,write,writev,pwrite64,pwritev,fsync,fdatasync,sync,syncfs,"
    "rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,link,linkat,symlink,symlinkat,fchmod,fchmodat,"
    "chmod,ftruncate,truncate,fchown,fchownat,chown,lchown";
inline const std::string traced_with_reads = traced + ",read";

}  // namespace trace
