#include "fs/walk.h"
#include "common/record.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/stop.h"
#include "fs/sha256.h"
#include "platform/layout.h"
#include "platform/platform_file.h"

namespace fs = std::filesystem;

namespace {

// Compared byte for byte with a record's first line, so any change to this text makes records
// already written unreadable.
const std::string_view first_line = "# dorvale: the backup copies in this tree (format 1)";
// Format 1 and link lines (see record.h).
const std::string_view first_line_with_links = "# dorvale: the backup copies in this tree (format 2)";

// A link's text longer than this is no link's: the kernel's limit, less its final NUL.
constexpr std::size_t longest_link = 4095;

// A record is a few hundred bytes; anything near this is not one.
constexpr std::uintmax_t largest_record = 1u << 20;

std::string escaped(const std::string& path) {
    std::string out = "\"";
    for (const char c : path) {
        // Where char is signed, a byte such as 0xc3 is negative and would pass the test for below
        // 0x20; the cast keeps it unescaped.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7f) {
            // Room for the backslash, the x, two digits and the final NUL; a line feed becomes
            // \x0a.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", byte);
            out += hex;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string owner_of(const record_line& c) { return std::to_string(c.uid) + ":" + std::to_string(c.gid); }

std::string line_of(const record_line& c) {
    if (c.link) return escaped(c.file) + " link=" + escaped(c.text) + " owner=" + owner_of(c);
    return escaped(c.file) + " size=" + std::to_string(c.size) + " mode=" + mode_text(c.mode) + " owner=" + owner_of(c) +
           " sha256=" + c.sha256;
}

// Uppercase digits give -1, so \x0A is refused while \x0a is read. read_number uses this for its
// digits too and applies the base itself.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Reads the quoted text at `at` in `line` into `path` and moves `at` past it.
bool read_quoted(std::string_view line, std::size_t& at, std::string& path) {
    // Characters are appended, so `path` must come in empty; after a false return both `path` and
    // `at` may be left partway.
    if (at >= line.size() || line[at] != '"') return false;
    for (++at; at < line.size(); ++at) {
        const char c = line[at];
        if (c == '"') return ++at, true;
        if (c != '\\') {
            path += c;
            continue;
        }
        // A backslash as the last character has nothing to escape, and reading on would go past
        // the end of the line.
        if (++at >= line.size()) return false;
        if (line[at] == '"' || line[at] == '\\') {
            path += line[at];
        } else if (line[at] == 'x' && at + 2 < line.size() && hex_digit(line[at + 1]) >= 0 && hex_digit(line[at + 2]) >= 0) {
            // For \x1f this gives 1 * 16 + 15 = 31. An escape the writer would not use, such as
            // \x41 for A, also passes here and is refused later, when the line is written back.
            path += static_cast<char>(hex_digit(line[at + 1]) * 16 + hex_digit(line[at + 2]));
            at += 2;
        } else {
            return false;
        }
    }
    return false;
}

// Reads " <key>=<value>" at `at` (the value up to the next blank or the end).
bool read_field(std::string_view line, std::size_t& at, std::string_view key, std::string_view& value) {
    const std::string prefix = " " + std::string(key) + "=";
    // substr throws when `at` is beyond the end of the line; read_quoted and this function leave
    // it at most at line.size(), where the comparison simply fails.
    if (line.substr(at, prefix.size()) != prefix) return false;
    at += prefix.size();
    // With no blank left, find gives npos and the minimum turns that into the line's end. The
    // value may be empty, which the callers' own checks refuse.
    const std::size_t end = std::min(line.find(' ', at), line.size());
    value = line.substr(at, end - at);
    at = end;
    return true;
}

// A number in `base` that fits `limit`; the canonical form is checked by writing the line back.
bool read_number(std::string_view text, int base, std::uintmax_t limit, std::uintmax_t& out) {
    // The largest 64-bit value, 18446744073709551615, has 20 digits, so a longer text cannot be a
    // canonical number.
    if (text.empty() || text.size() > 20) return false;
    out = 0;
    for (const char c : text) {
        const int d = hex_digit(c);
        // Tested before multiplying, so `out` cannot wrap. With base 8 and limit 07777 (4095), 511
        // followed by 7 passes, since (4095 - 7) / 8 is 511, and gives exactly 4095. The
        // subtraction needs a limit no smaller than a digit, which holds for the limits used here.
        if (d < 0 || d >= base || out > (limit - static_cast<unsigned>(d)) / static_cast<unsigned>(base)) return false;
        out = out * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    return true;
}

// Reads "uid:gid" into `c`.
bool read_owner(std::string_view owner, record_line& c) {
    std::uintmax_t uid = 0, gid = 0;
    const std::size_t colon = owner.find(':');
    if (colon == std::string_view::npos || !read_number(owner.substr(0, colon), 10, 0xffffffffu, uid) ||
        !read_number(owner.substr(colon + 1), 10, 0xffffffffu, gid))
        return false;
    c.uid = static_cast<unsigned>(uid);
    c.gid = static_cast<unsigned>(gid);
    return true;
}

// The rest of a link's line, from " link=" at `at`; why not, when it is not one.
std::optional<std::string> parse_link(std::string_view line, std::size_t at, record_line& c) {
    c.link = true;
    at += std::string_view(" link=").size();
    if (!read_quoted(line, at, c.text)) return std::string("no quoted text after link=");
    if (c.text.empty() || c.text.size() > longest_link || c.text.find('\0') != std::string::npos)
        return "the link text " + escaped(c.text) + " is no link's";
    std::string_view owner;
    if (!read_field(line, at, "owner", owner) || at != line.size()) return std::string("not the field owner= after the link's text");
    if (!read_owner(owner, c)) return "the owner " + std::string(owner) + " is not uid:gid";
    if (line_of(c) != line) return std::string("not written as the installer writes it");
    return std::nullopt;
}

// One copy's line; why not, when it is not one.
std::optional<std::string> parse_line(std::string_view line, record_line& c) {
    std::size_t at = 0;
    if (!read_quoted(line, at, c.file)) return "no quoted path at its start";
    if (c.file.empty() || c.file[0] != '/' || c.file.find('\0') != std::string::npos)
        return "the path " + escaped(c.file) + " is not an absolute path";
    if (line.substr(at, 6) == " link=") return parse_link(line, at, c);
    std::string_view size, mode, owner, hash;
    if (!read_field(line, at, "size", size) || !read_field(line, at, "mode", mode) ||
        !read_field(line, at, "owner", owner) || !read_field(line, at, "sha256", hash) || at != line.size())
        return std::string("not the fields size=, mode=, owner=, sha256= after the path");
    std::uintmax_t n = 0;
    if (!read_number(size, 10, UINTMAX_MAX, n)) return "the size " + std::string(size) + " is no number";
    c.size = n;
    if (mode.size() != 4 || !read_number(mode, 8, 07777, n)) return "the mode " + std::string(mode) + " is not four octal digits";
    c.mode = static_cast<unsigned>(n);
    if (!read_owner(owner, c)) return "the owner " + std::string(owner) + " is not uid:gid";
    if (hash.size() != 64 || hash.find_first_not_of("0123456789abcdef") != std::string_view::npos)
        return "the SHA-256 " + std::string(hash) + " is not 64 lowercase hexadecimal digits";
    c.sha256 = std::string(hash);
    if (line_of(c) != line) return std::string("not written as the installer writes it");
    return std::nullopt;
}

// The number N of a first line "# dorvale: the backup copies in this tree (format N)" with N
// above 2, in decimal without a leading zero; none for any other line.
std::optional<std::string> later_format(std::string_view line) {
    const std::string_view head = first_line.substr(0, first_line.size() - 2);  // up to "format "
    if (line.substr(0, head.size()) != head || line.size() < head.size() + 2 || line.back() != ')') return std::nullopt;
    const std::string_view n = line.substr(head.size(), line.size() - head.size() - 1);
    if (n.size() > 9 || n[0] == '0') return std::nullopt;
    for (char c : n)
        if (c < '0' || c > '9') return std::nullopt;
    if (n.size() == 1 && n[0] <= '2') return std::nullopt;
    return std::string(n);
}

[[noreturn]] void stop_reading(const std::string& path, const std::string& why) {
    throw run_stopped("The record of the copies " + quoted_path(path) + " cannot be used: " + why);
}

}  // namespace

const record_line* copy_record::find(const std::string& file) const {
    for (const record_line& c : copies)
        if (c.file == file) return &c;
    return nullptr;
}

std::string record_text(const copy_record& record) {
    bool links = false;
    for (const record_line& c : record.copies) links = links || c.link;
    std::string out = std::string(links ? first_line_with_links : first_line) + "\n";
    for (const record_line& c : record.copies) out += line_of(c) + "\n";
    return out;
}

std::optional<std::string> parse_record(std::string_view text, copy_record& record) {
    record = copy_record{};
    copy_record read;
    std::size_t number = 0;
    bool format_2 = false, links = false;
    for (std::size_t at = 0; at < text.size();) {
        ++number;
        const std::size_t end = text.find('\n', at);
        auto problem = [&](const std::string& what) { return "line " + std::to_string(number) + ": " + what; };
        if (end == std::string_view::npos) return problem("it does not end with a newline");
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        if (number == 1) {
            format_2 = line == first_line_with_links;
            if (line != first_line && !format_2) {
                // A later release's format: refused whole, naming what reads it.
                if (const std::optional<std::string> later = later_format(line))
                    return problem("it is in format " + *later + ", which a release after " DORVALE_VERSION
                                   " wrote (this one reads formats 1 and 2): run that release's programs");
                return problem("it is not \"" + std::string(first_line) + "\"");
            }
            continue;
        }
        record_line c;
        if (std::optional<std::string> why = parse_line(line, c)) return problem(*why);
        if (c.link && !format_2) return problem("a link's line, which a record of format 1 does not hold");
        links = links || c.link;
        if (read.find(c.file)) return problem(escaped(c.file) + " is named twice");
        read.copies.push_back(std::move(c));
    }
    if (number == 0) return std::string("line 1: the record is empty");
    if (format_2 && !links)
        return "line 1: it is not \"" + std::string(first_line) + "\", the first line of a record that names no link";
    record = std::move(read);
    return std::nullopt;
}

record_line copy_entry(const std::string& file, std::string_view bytes, const struct stat& status) {
    if (S_ISLNK(status.st_mode))
        return record_line::of_link(file, std::string(bytes), static_cast<unsigned>(status.st_uid),
                                      static_cast<unsigned>(status.st_gid));
    return {file,
            bytes.size(),
            static_cast<unsigned>(status.st_mode & 07777),
            static_cast<unsigned>(status.st_uid),
            static_cast<unsigned>(status.st_gid),
            file_ops::sha256_hex(bytes)};
}

std::string what_differs(const record_line& recorded, const record_line& found) {
    std::string out;
    auto add = [&](bool differs, const char* what) {
        if (differs) out += (out.empty() ? "" : ", ") + std::string(what);
    };
    const bool owner = recorded.uid != found.uid || recorded.gid != found.gid;
    if (recorded.link || found.link) {
        add(recorded.link != found.link, "type");
        add(recorded.link && found.link && recorded.text != found.text, "link text");
        add(owner, "owner");
        return out;
    }
    add(recorded.size != found.size, "size");
    add(recorded.mode != found.mode, "mode");
    add(owner, "owner");
    add(recorded.sha256 != found.sha256, "SHA-256");
    return out;
}

std::string record_path(const fs::path& backup_root) { return backup_top(backup_root) + "/" + copies_record_name; }

bool read_record(const std::string& path, copy_record& record) {
    record = copy_record{};
    struct stat st;
    if (file_ops::status_of(path, st, false) != 0) {
        if (errno == ENOENT) return false;
        stop_reading(path, file_ops::fs_error{"lstat", path, errno}.text());
    }
    if (!S_ISREG(st.st_mode)) stop_reading(path, "its name is taken by something that is not a regular file");
    std::string text;
    if (const file_ops::fs_result e = file_ops::read_regular_file(path, text, nullptr, largest_record))
        stop_reading(path, e->text());
    if (const std::optional<std::string> why = parse_record(text, record)) stop_reading(path, *why);
    for (const record_line& c : record.copies) {
        bool ours = false;
        for (const head_unit_file& row : head_unit_files) ours = ours || c.file == path_of(row);
        if (!ours) stop_reading(path, "it names " + quoted_path(c.file) + ", which is none of the head unit's files");
    }
    return true;
}

file_ops::fs_result entry_of_copy(const std::string& file, const std::string& copy, record_line& entry) {
    struct stat st {};
    if (file_ops::status_of(copy, st, false) == 0 && S_ISLNK(st.st_mode)) {
        std::string text;
        if (file_ops::fs_result e = file_ops::read_link(copy, text)) return e;
        entry = copy_entry(file, text, st);
        return {};
    }
    std::string hex;
    if (file_ops::fs_result e = file_ops::sha256_file(copy, hex, &st)) return e;
    entry = {file, static_cast<std::uintmax_t>(st.st_size), static_cast<unsigned>(st.st_mode & 07777),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid), hex};
    return {};
}

copy_record with_copy(const copy_record& record, const record_line& entry) {
    copy_record out;
    for (const head_unit_file& row : head_unit_files) {
        if (entry.file == path_of(row)) out.copies.push_back(entry);
        else if (const record_line* c = record.find(path_of(row))) out.copies.push_back(*c);
    }
    return out;
}

file_ops::fs_result write_record(const std::string& path, const copy_record& record) {
    // write_copy is the commit with a given mode and owner, renamed over the name itself.
    file_ops::copy_source source;
    source.path = path;
    source.bytes = record_text(record);
    // Mode and owner are set by hand because no source file exists whose status could be taken;
    // the effective ids are those of the running user.
    source.status.st_mode = S_IFREG | 0600;
    source.status.st_uid = ::geteuid();
    source.status.st_gid = ::getegid();
    if (const file_ops::copy_result e = file_ops::write_copy(source, path)) return e->cause;
    return {};
}

bool same_bytes(const record_line& recorded, const record_line& found) {
    if (recorded.link || found.link) return recorded.link == found.link && recorded.text == found.text;
    return recorded.size == found.size && recorded.sha256 == found.sha256;
}

file_ops::fs_result put_back_status(const std::string& copy, const record_line& recorded) {
    // Reached without following a link, so that what was judged is what changes.
    return file_ops::give_status(copy, recorded.uid, recorded.gid, recorded.mode, recorded.link);
}

message status_put_back(const std::string& copy, const record_line& recorded, const std::string& record,
                        const std::string& what) {
    const std::string owner = "owner " + owner_of(recorded);
    return {el::Level::Info, quoted_path(copy) + " put back to " +
                                 (recorded.link ? owner : "mode " + mode_text(recorded.mode) + " and " + owner) +
                                 ", as the record " + quoted_path(record) + " names them (its " + what + " had changed)"};
}

copy_judgement judge_copy(const copy_record& record, const std::string& record_path, const std::string& copy,
                          const record_line& found) {
    copy_judgement out;
    out.line = record.find(found.file);
    if (!out.line) {
        out.unrecorded = true;
        out.standing = "is not in the record " + quoted_path(record_path);
    } else {
        out.differs = what_differs(*out.line, found);
        out.vouched = same_bytes(*out.line, found);
        out.standing = "differs from its line in the record " + quoted_path(record_path) + " (" + out.differs + ")";
    }
    if (!out.vouched)
        out.reason = "its copy " + quoted_path(copy) + " " + out.standing + ": both stay as they are" + way_out_for(found.file);
    return out;
}

std::string way_out_for(const std::string& file) {
    // The script's work is its absence: nothing to take out of it.
    for (const head_unit_file& row : head_unit_files)
        if (file == path_of(row) && removed(row)) return {};
    return "; run dorvale-uninstaller --force-unconfigure to take dorvale's settings out of " + file +
           " as it stands, its copy left where it is";
}

std::string couldnt_write_record(const std::string& path, const file_ops::fs_error& why) {
    return "Couldn't write the record of the copies " + quoted_path(path) + ": " + why.text();
}
