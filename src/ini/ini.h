// The INI library: an ordered model of an INI file, its reader, and a writer that keeps the
// existing file's own lines (comments, blank lines, spacing, unknown lines) when it rewrites it.
//
// Texts are bytes: no character set is assumed and no case is folded. Nothing here logs or
// throws for a bad file; results say what happened. Runs on one thread.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/file_ops.h"

// ---------------------------------------------------------------------------------------------
// Shared texts and stripping

// The characters stripped from both ends of names and values.
inline const std::string blank_chars = " \t\n\r\f\v";
// What the writer puts between two lines; never after the last one.
inline const std::string line_break = "\n";

// True when `c` is one of blank_chars (tested against it; a switch because this runs per byte).
inline bool is_blank(char c) {
    switch (c) {
        case ' ': case '\t': case '\n': case '\r': case '\f': case '\v': return true;
        default: return false;
    }
}

// The part of `text` between its first and last non-blank character; empty when all blank.
inline std::string_view stripped(std::string_view text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) --end;
    std::size_t begin = 0;
    while (begin < end && is_blank(text[begin])) ++begin;
    return text.substr(begin, end - begin);
}

// Removes the trailing, then the leading run of blank_chars from `text`, in place.
inline void strip_blanks(std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) --end;
    text.erase(end);
    std::size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    text.erase(0, begin);
}

// Replaces every `pattern` in `text` by `replacement`, left to right, never rescanning inserted
// text; an empty pattern changes nothing. Linear: the result is built once, not edited in place.
inline void replace_every(std::string& text, std::string_view pattern, std::string_view replacement) {
    if (pattern.empty()) return;
    std::size_t hit = text.find(pattern);
    if (hit == std::string::npos) return;
    std::string out;
    out.reserve(text.size() + (replacement.size() > pattern.size() ? replacement.size() - pattern.size() : 0));
    std::size_t from = 0;
    while (hit != std::string::npos) {
        out.append(text, from, hit - from);
        out.append(replacement);
        from = hit + pattern.size();
        hit = text.find(pattern, from);
    }
    out.append(text, from, std::string::npos);
    text = std::move(out);
}

// ---------------------------------------------------------------------------------------------
// Ordered model

// Hash index from a key to its position in a keyed_list's items. Slots hold positions only; the
// key text lives once, in the item, so the index costs 8 bytes a slot instead of a key copy.
struct position_index {
    struct slot {
        std::uint32_t position_plus_one = 0;  // 0: empty slot
        std::uint32_t hash = 0;
    };
    std::vector<slot> slots;  // size is 0 or a power of two; at most 3/4 full
    std::size_t entries = 0;

    // The 32-bit hash that selects a key's slot.
    static std::uint32_t hash_of(std::string_view key) {
        std::uint64_t h = std::hash<std::string_view>{}(key);
        return static_cast<std::uint32_t>(h ^ (h >> 32));
    }

    // Number of keys indexed.
    std::size_t size() const { return entries; }

    // The position whose key (given by `key_at`) equals `key`, or none.
    template <typename KeyAt>
    std::optional<std::uint32_t> find(std::string_view key, std::uint32_t h, const KeyAt& key_at) const {
        if (slots.empty()) return std::nullopt;
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = h & mask;; i = (i + 1) & mask) {
            const slot& s = slots[i];
            if (s.position_plus_one == 0) return std::nullopt;
            if (s.hash == h && key_at(s.position_plus_one - 1) == key) return s.position_plus_one - 1;
        }
    }

    // Records `position` for a key of hash `h` that is not indexed yet.
    void add(std::uint32_t position, std::uint32_t h) {
        if ((entries + 1) * 4 > slots.size() * 3) grow();
        place(slot{position + 1, h});
        ++entries;
    }

private:
    void place(slot s) {
        const std::size_t mask = slots.size() - 1;
        std::size_t i = s.hash & mask;
        while (slots[i].position_plus_one != 0) i = (i + 1) & mask;
        slots[i] = s;
    }
    void grow() {
        std::vector<slot> old = std::move(slots);
        slots.assign(old.empty() ? 8 : old.size() * 2, slot{});
        for (const slot& s : old)
            if (s.position_plus_one != 0) place(s);
    }
};

// An ordered map from text keys to values: items stay in the order they were first added, and
// are only ever appended, so a position once given holds for the life of the map. Keys are
// stored stripped of blank_chars; values are stored exactly as given.
template <typename V>
struct keyed_list {
    struct item {
        std::string key;
        V value;
    };

    position_index index;
    std::vector<item> items;

    // The stored value for `key` (stripped), appended empty at the end when missing. The
    // reference lasts until the next append to this map.
    V& find_or_append(std::string_view key) {
        const std::string_view name = stripped(key);
        const std::uint32_t h = position_index::hash_of(name);
        if (auto p = index.find(name, h, key_of())) return items[*p].value;
        const auto p = static_cast<std::uint32_t>(items.size());
        items.push_back(item{std::string(name), V{}});
        index.add(p, h);
        return items.back().value;
    }

    // Whether `key`, stripped, is in the map; never adds.
    bool contains(std::string_view key) const { return position_of(stripped(key)).has_value(); }

    // The number of items.
    std::size_t item_count() const { return items.size(); }

    // The position of an already stripped `key`, or none.
    std::optional<std::uint32_t> position_of(std::string_view key) const {
        return index.find(key, position_index::hash_of(key), key_of());
    }

    // The value of an already stripped `key`, or null; lasts until the next append.
    const V* value_of(std::string_view key) const {
        auto p = position_of(key);
        return p ? &items[*p].value : nullptr;
    }

    // Traversal in insertion order, each item as its key and value.
    typename std::vector<item>::const_iterator begin() const { return items.begin(); }
    typename std::vector<item>::const_iterator end() const { return items.end(); }

private:
    auto key_of() const {
        return [this](std::uint32_t p) -> std::string_view { return items[p].key; };
    }
};

using ini_section = keyed_list<std::string>;
using ini_document = keyed_list<ini_section>;

// ---------------------------------------------------------------------------------------------
// Line syntax, shared by the reader and the writer

enum class line_kind { blank, comment, section_header, key_value, unrecognised };

namespace ini_detail {

// Position of the first "=" in `line` that is not the "=" of a "\=", or npos.
inline std::size_t unescaped_equals(std::string_view line) {
    for (std::size_t e = line.find('='); e != std::string_view::npos; e = line.find('=', e + 1))
        if (e == 0 || line[e - 1] != '\\') return e;
    return std::string_view::npos;
}

}  // namespace ini_detail

// What `line` is. Empties `key` and `value` first; a section header sets `key` to its name, a
// key line sets both (the key with "\=" turned into "="); other kinds leave both empty.
inline line_kind classify_line(std::string_view line, std::string& key, std::string& value) {
    key.clear();
    value.clear();
    std::string_view text = stripped(line);
    if (text.empty()) return line_kind::blank;
    if (text[0] == ';') return line_kind::comment;
    if (text[0] == '[') {
        text = text.substr(0, text.find(';'));
        const std::size_t close = text.rfind(']');
        if (close != std::string_view::npos) {
            key.assign(stripped(text.substr(1, close - 1)));
            return line_kind::section_header;
        }
    }
    const std::size_t e = ini_detail::unescaped_equals(text);
    if (e == std::string_view::npos) return line_kind::unrecognised;
    key.assign(stripped(text.substr(0, e)));
    if (key.find("\\=") != std::string::npos) replace_every(key, "\\=", "=");
    value.assign(stripped(text.substr(e + 1)));
    return line_kind::key_value;
}

// ---------------------------------------------------------------------------------------------
// Reader

// One line of a file as the reader kept it for the writer.
struct source_line {
    std::size_t end;   // offset just past the line in source_text::text
    line_kind kind;
    bool layout_only;  // unrecognised, or a key line before the first header: not in the model
};

// The lines of a file as read: its bytes without CR and NUL, lines separated by "\n", and where
// each line ends. Every line is kept, so a rewrite can put back even those the model ignores.
struct source_text {
    std::string text;
    std::vector<source_line> lines;

    // The number of lines.
    std::size_t size() const { return lines.size(); }
    // Whether the file had no lines (zero bytes).
    bool empty() const { return lines.empty(); }
    // Line `i` without its line feed; valid while this object lives.
    std::string_view line(std::size_t i) const {
        const std::size_t begin = i == 0 ? 0 : lines[i - 1].end + 1;
        return std::string_view(text).substr(begin, lines[i].end - begin);
    }
};

namespace ini_detail {

// Drops CR and NUL bytes in place, cuts lines at LF and puts each into the model, the lines into
// *source_lines when given. The text is compacted where it lies, so no line is copied into a
// string of its own.
inline void split_and_fill(std::string text, ini_document& structure, source_text* source_lines) {
    if (text.empty()) return;  // zero bytes: no lines at all
    const std::size_t n = text.size();
    std::vector<source_line>* kept = source_lines ? &source_lines->lines : nullptr;
    std::string key, value;
    std::optional<std::uint32_t> section;  // position of the current section
    char* bytes = text.data();
    std::size_t w = 0, line_begin = 0;
    auto take_line = [&](std::size_t end) {
        const std::string_view line(bytes + line_begin, end - line_begin);
        const line_kind kind = classify_line(line, key, value);
        bool layout_only = kind == line_kind::unrecognised;
        if (kind == line_kind::section_header) {
            structure.find_or_append(key);
            section = structure.position_of(key);
        } else if (kind == line_kind::key_value) {
            if (section) structure.items[*section].value.find_or_append(key) = value;
            else layout_only = true;
        }
        if (kept) kept->push_back(source_line{end, kind, layout_only});
    };
    for (std::size_t r = 0; r < n; ++r) {
        const char c = bytes[r];
        if (c == '\r' || c == '\0') continue;
        if (c == '\n') {
            take_line(w);
            bytes[w++] = c;
            line_begin = w;
            continue;
        }
        bytes[w++] = c;
    }
    take_line(w);
    // Growth leaves up to half of each section's storage unused; a large file would hold
    // that slack for as long as the model lives.
    for (auto& section : structure.items) section.value.items.shrink_to_fit();
    structure.items.shrink_to_fit();
    if (source_lines) {
        text.resize(w);
        source_lines->text = std::move(text);
    }
}

}  // namespace ini_detail

// Reads one file once into a model, optionally keeping its lines for the writer.
struct ini_scanner {
    int input = -1;  // the open file; -1 when it did not open or has been read
    std::shared_ptr<source_text> source_lines;  // present only with keep_source_lines
    std::string failure;  // why the file could not be read, once it could not

    // Opens `path` for reading; a failure shows later as read_into returning false.
    explicit ini_scanner(const std::string& path, bool keep_source_lines = false) {
        input = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (input < 0) failure = std::strerror(errno);
        struct stat st;
        // A directory opens but cannot be read as text.
        if (input >= 0 && ::fstat(input, &st) != 0) {
            failure = std::strerror(errno);
            close_input();
        } else if (input >= 0 && S_ISDIR(st.st_mode)) {
            failure = std::strerror(EISDIR);
            close_input();
        }
        if (keep_source_lines) source_lines = std::make_shared<source_text>();
    }
    ~ini_scanner() { close_input(); }
    ini_scanner(const ini_scanner&) = delete;
    ini_scanner& operator=(const ini_scanner&) = delete;

    // Adds the file's sections and keys to `structure` (which it does not empty first) and fills
    // source_lines. Returns true when the file was read; false when it did not open, was
    // already read, is too large to hold in memory, or a read failed (then neither `structure`
    // nor source_lines is touched).
    bool read_into(ini_document& structure) {
        if (input < 0) return false;
        std::string text;
        if (!read_all(text)) {
            failure = std::strerror(errno);
            close_input();
            return false;
        }
        close_input();
        ini_detail::split_and_fill(std::move(text), structure, source_lines.get());
        return true;
    }

private:
    void close_input() {
        if (input >= 0) ::close(input);
        input = -1;
    }

    // The whole file in one read of its size (a pipe, whose size is unknown, in chunks). A file
    // that shrank since its size was taken leaves zero bytes, which the split drops.
    bool read_all(std::string& text) {
        struct stat st;
        if (::fstat(input, &st) != 0) return false;
        if (S_ISREG(st.st_mode)) {
            // With a 32-bit size_t a larger size would wrap into a short read of the first bytes.
            if (static_cast<std::uintmax_t>(st.st_size) > text.max_size()) {
                errno = EFBIG;
                return false;
            }
            text.assign(static_cast<std::size_t>(st.st_size), '\0');
            std::size_t got = 0;
            while (got < text.size()) {
                ssize_t n = ::read(input, text.data() + got, text.size() - got);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return false;
                if (n == 0) break;
                got += static_cast<std::size_t>(n);
            }
            return true;
        }
        char chunk[65536];
        for (;;) {
            ssize_t n = ::read(input, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) return true;
            text.append(chunk, static_cast<std::size_t>(n));
        }
    }
};

// ---------------------------------------------------------------------------------------------
// Writer

// The lines of a new file, without line breaks: views into the old file's text or into
// `composed`, which holds the lines the writer made (deque: they never move).
struct output_lines {
    std::deque<std::string> composed;
    std::vector<std::string_view> lines;

    // All lines joined by line_break, none after the last.
    std::string joined() const {
        std::size_t total = lines.empty() ? 0 : lines.size() - 1;
        for (std::string_view l : lines) total += l.size();
        std::string out;
        out.reserve(total);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (i) out += line_break;
            out.append(lines[i]);
        }
        return out;
    }
};

// Writes one model to one file; made for one save.
struct ini_emitter {
    std::string path;
    bool spaced = false;

    // One key line: the key with "=" escaped as "\=", the separator, the stripped value.
    std::string format_key_line(std::string_view key, std::string_view value) const {
        std::string line(key);
        replace_every(line, "=", "\\=");
        // A key ending in a backslash would make "\=" of the separator: a blank keeps them apart.
        if (!spaced && !line.empty() && line.back() == '\\') line += ' ';
        line += spaced ? " = " : "=";
        line.append(stripped(value));
        return line;
    }

    // Key line `line` with its value replaced by `wanted` (stripped); indentation, key part and
    // the blanks around "=" stay as they were.
    std::string rewrite_key_line(std::string_view line, std::string_view wanted) const {
        const std::size_t e = ini_detail::unescaped_equals(line);
        std::size_t f = e == std::string_view::npos ? line.size() : e + 1;
        while (f < line.size() && is_blank(line[f])) ++f;
        std::string out;
        if (f == line.size()) out.assign(line);
        else out.assign(line.substr(0, f));
        if (spaced && f != line.size() && f == e + 1) out += ' ';
        out.append(stripped(wanted));
        return out;
    }

    // The file for `wanted` when there is no file yet: headers and key lines, sections apart by
    // one line break (two when spaced), nothing after the last section.
    std::string fresh_text(const ini_document& wanted) const {
        std::string out;
        bool first = true;
        for (const auto& section : wanted) {
            if (!first) out += spaced ? line_break + line_break : line_break;
            first = false;
            out += "[" + section.key + "]";
            for (const auto& entry : section.value) {
                out += line_break;
                out += format_key_line(entry.key, entry.value);
            }
        }
        return out;
    }

    // The new lines of the file read as `source_lines` (and as the model `existing`), made to
    // say what `wanted` says while keeping the file's own lines wherever they still hold.
    output_lines merge_lines(const source_text& source_lines, const ini_document& wanted,
                             const ini_document& existing) const {
        merge_state state(*this, wanted, existing);
        state.out.lines.reserve(source_lines.size() + 1);
        std::string key, value;
        for (std::size_t i = 0; i < source_lines.size(); ++i) {
            const std::string_view line = source_lines.line(i);
            // Lines the model does not hold go back where they stood, untouched.
            if (source_lines.lines[i].layout_only) {
                state.out.lines.push_back(line);
                continue;
            }
            const line_kind kind = classify_line(line, key, value);
            state.handle(kind, line, key, value);
            if (state.section_end_pending) {  // the header closed a block: handle it again
                state.finish_block();
                state.section_end_pending = false;
                state.handle(kind, line, key, value);
            }
        }
        state.finish_block();
        state.append_new_sections();
        return std::move(state.out);
    }

    // Stores `wanted` at `path`: fresh output when the file cannot be examined, otherwise an
    // update of the file's own lines; either way the file is replaced atomically. Returns true
    // when written; false with *reason set (when given) for an empty path, an existing file that
    // cannot be read, or a failed replace, the old file then staying whole.
    bool write(const ini_document& wanted, std::string* reason = nullptr) const {
        std::string why;
        bool ok = write_reporting(wanted, why);
        if (!ok && reason) *reason = why;
        return ok;
    }

private:
    bool write_reporting(const ini_document& wanted, std::string& why) const {
        if (path.empty()) {
            why = "empty path";
            return false;
        }
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return file_ops::replace_file(path, fresh_text(wanted), why);
        std::shared_ptr<source_text> source;
        ini_document existing;
        {
            ini_scanner scanner(path, true);
            if (!scanner.read_into(existing)) {
                why = "cannot read the existing file";
                return false;
            }
            source = scanner.source_lines;
        }
        return file_ops::replace_file(path, merge_lines(*source, wanted, existing).joined(), why);
    }

    // The state of one merge, named as the rules name it.
    struct merge_state {
        const ini_emitter& emitter;
        const ini_document& wanted;
        const ini_document& existing;
        output_lines out{};
        std::string current_section;
        std::size_t insert_at = 0;
        bool in_kept_section = false;
        bool skip_keys = false;
        bool drop_next_empty = false;
        bool section_end_pending = false;

        merge_state(const ini_emitter& e, const ini_document& w, const ini_document& x)
            : emitter(e), wanted(w), existing(x) {}

        void keep(std::string_view line) { out.lines.push_back(line); }
        void keep(std::string line) {
            out.composed.push_back(std::move(line));
            out.lines.push_back(out.composed.back());
        }

        void handle(line_kind kind, std::string_view line, const std::string& key, const std::string& value) {
            switch (kind) {
                case line_kind::section_header:
                    if (in_kept_section) {
                        section_end_pending = true;
                        in_kept_section = false;
                        return;
                    }
                    current_section = key;
                    if (wanted.contains(key)) {
                        keep(line);
                        insert_at = out.lines.size();
                        skip_keys = drop_next_empty = false;
                        in_kept_section = true;
                    } else {
                        skip_keys = drop_next_empty = true;
                    }
                    return;
                case line_kind::key_value: {
                    if (skip_keys) return;
                    const ini_section* section = wanted.value_of(current_section);
                    const std::string* w = section ? section->value_of(key) : nullptr;
                    if (!w) return;
                    if (*w == value) keep(line);
                    else keep(emitter.rewrite_key_line(line, *w));
                    insert_at = out.lines.size();
                    return;
                }
                default:
                    if (drop_next_empty && line.empty()) {
                        drop_next_empty = false;
                        return;
                    }
                    keep(line);
                    return;
            }
        }

        // Closes the block of current_section: the section's keys that the file lacks go in at
        // insert_at, ahead of the comments and blank lines that trail the block.
        void finish_block() {
            const ini_section* want = wanted.value_of(current_section);
            const ini_section* have = existing.value_of(current_section);
            if (!want || !have) return;
            std::vector<std::string_view> added;
            for (const auto& entry : *want) {
                if (have->contains(entry.key)) continue;
                out.composed.push_back(emitter.format_key_line(entry.key, entry.value));
                added.push_back(out.composed.back());
            }
            out.lines.insert(out.lines.begin() + static_cast<std::ptrdiff_t>(insert_at), added.begin(),
                             added.end());
        }

        // Sections the file does not have go at the end, in the model's order.
        void append_new_sections() {
            for (const auto& section : wanted) {
                if (existing.contains(section.key)) continue;
                if (emitter.spaced && !out.lines.empty() && !out.lines.back().empty()) keep(std::string_view());
                keep("[" + section.key + "]");
                for (const auto& entry : section.value) keep(emitter.format_key_line(entry.key, entry.value));
            }
        }
    };
};

// An INI file by its path: loads it into a model and saves a model back into it.
struct ini_store {
    const std::string path;

    explicit ini_store(std::string file) : path(std::move(file)) {}

    // Adds the file's content to `structure`. Returns what read_into returned: true when the
    // file was read, false for a missing or unreadable file, with *reason (when given) set to
    // why, such as "Permission denied"; an empty path gives false and touches nothing.
    bool load(ini_document& structure, std::string* reason = nullptr) const {
        if (path.empty()) {
            if (reason) *reason = "empty path";
            return false;
        }
        ini_scanner scanner(path);
        if (scanner.read_into(structure)) return true;
        if (reason) *reason = scanner.failure;
        return false;
    }

    // Writes `structure` into the file, keeping its existing layout (see ini_emitter::write).
    // Returns true when the file was written; false with *reason set (when given) otherwise:
    // an empty path touches nothing, an unreadable file or a failed write leaves it whole.
    bool save(const ini_document& structure, bool spaced = false, std::string* reason = nullptr) const {
        if (path.empty()) {
            if (reason) *reason = "empty path";
            return false;
        }
        return ini_emitter{path, spaced}.write(structure, reason);
    }
};

// ---------------------------------------------------------------------------------------------
// The same, on texts in memory: what a program computes before it writes, or to compare.

// Adds the sections and keys of the INI bytes `text` to `structure`, exactly as load adds a
// file's holding those bytes.
inline void read_ini_text(std::string text, ini_document& structure) {
    ini_detail::split_and_fill(std::move(text), structure, nullptr);
}

// The bytes that save writes for `wanted` over an existing file holding `current` (zero bytes
// included), with the same merge of the file's own lines.
inline std::string merged_ini_text(std::string current, const ini_document& wanted, bool spaced = false) {
    source_text source;
    ini_document existing;
    ini_detail::split_and_fill(std::move(current), existing, &source);
    return ini_emitter{std::string(), spaced}.merge_lines(source, wanted, existing).joined();
}
