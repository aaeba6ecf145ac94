// The INI writer: a model merged over a file's own lines, and stored through the file-system
// helpers' atomic replace.
#include <sys/stat.h>

#include "fs/file_ops.h"
#include "fs/walk.h"
#include "ini/source_lines.h"

namespace ini_detail {

// Whether the line marks of `source` still name the sections and keys of `wanted`: it is the
// model that read was made into (or a copy of it), and every section the read stamped is still
// the map it was, in its place. Maps are only ever appended to, so their positions then hold.
bool marks_fit(const source_lines& source, const ini_document& wanted) {
    if (wanted.origin.get() != &source) return false;
    for (std::uint32_t s : source.sections) {
        if (s >= wanted.items.size()) return false;
        const ini_section& section = wanted.items[s].value;
        if (section.origin.get() != &source || section.origin_position != s) return false;
    }
    return true;
}

// The marks that a read of `text` (CR and NUL dropped) would make, with positions in `wanted`
// instead of a model of its own, and equal_bit on key lines holding the wanted value.
line_marks marks_against(std::string_view text, bool has_lines, const ini_document& wanted) {
    line_marks marks;
    if (has_lines) {
        const std::size_t lines = count_lines(text);
        marks.lines.reserve(lines);
        marks.positions.reserve(lines);
    }
    bool after_header = false;
    const ini_section* section = nullptr;
    for_each_line(text, has_lines, [&](std::string_view line) {
        const classified c = classify(line);
        std::uint8_t mark = static_cast<std::uint8_t>(c.kind);
        if (c.kind == line_kind::section_header) {
            after_header = true;
            const auto s = wanted.position_of(c.key);
            section = s ? &wanted.items[*s].value : nullptr;
            marks.positions.push_back(s ? *s : line_marks::no_position);
        } else if (c.kind == line_kind::key_value && after_header) {
            std::optional<std::uint32_t> k;
            if (section) k = c.escaped ? section->position_of(unescaped(c.key)) : section->position_of(c.key);
            if (k && section->items[*k].value == c.value) mark |= line_marks::equal_bit;
            marks.positions.push_back(k ? *k : line_marks::no_position);
        } else if (c.kind == line_kind::key_value || c.kind == line_kind::unrecognised) {
            mark |= line_marks::layout_bit;
        }
        marks.lines.push_back(mark);
    });
    return marks;
}

}  // namespace ini_detail

namespace {

// The read that `wanted` came from, when its line marks still fit `wanted`; else null.
const source_lines* reusable_read(const ini_document& wanted) {
    const source_lines* read = wanted.origin.get();
    return read && ini_detail::marks_fit(*read, wanted) ? read : nullptr;
}

}  // namespace

// The state of one merge, named as the rules name it.
struct ini_emitter::merge_state {
    using piece_spot = output_lines::spot;
    static constexpr std::uint32_t none = line_marks::no_position;

    const ini_emitter& emitter;
    std::string_view text;
    const line_marks& marks;
    const ini_document& wanted;
    bool values_marked;
    output_lines out{};
    // Which wanted sections, and which of their keys, the file has anywhere.
    std::vector<std::size_t> first_key;  // per wanted section: its keys' start in key_seen
    std::vector<char> key_seen, section_seen;
    std::uint32_t current_section = none;
    piece_spot insert_at{output_lines::npos, 0};
    bool in_kept_section = false;
    bool skip_keys = false;
    bool drop_next_empty = false;

    merge_state(const ini_emitter& e, std::string_view t, const line_marks& m, const ini_document& w, bool v)
        : emitter(e), text(t), marks(m), wanted(w), values_marked(v) {
        out.old_text = text;
    }

    void run() {
        note_what_the_file_has();
        const std::uint32_t* position = marks.positions.data();
        const char *p = text.data(), *end = p + text.size();
        for (std::size_t i = 0; i < marks.size(); ++i) {
            const char* feed = i + 1 < marks.size()
                                   ? static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)))
                                   : end;
            const std::string_view line(p, static_cast<std::size_t>(feed - p));
            p = feed + 1;
            // Lines the model does not hold go back where they stood, untouched.
            if (marks.layout_only(i)) {
                out.keep(line);
                continue;
            }
            switch (marks.kind(i)) {
                case line_kind::section_header: header(line, *position++); break;
                case line_kind::key_value: key_line(line, *position++, marks.lines[i]); break;
                default:
                    if (drop_next_empty && line.empty()) {
                        drop_next_empty = false;
                        out.settled = false;
                        break;
                    }
                    out.keep(line);
                    break;
            }
        }
        if (in_kept_section) finish_block();
        append_new_sections();
    }

    void note_what_the_file_has() {
        const std::size_t sections = wanted.items.size();
        first_key.assign(sections + 1, 0);
        for (std::size_t s = 0; s < sections; ++s) first_key[s + 1] = first_key[s] + wanted.items[s].value.items.size();
        key_seen.assign(first_key[sections], 0);
        section_seen.assign(sections, 0);
        std::uint32_t section = none;
        const std::uint32_t* position = marks.positions.data();
        for (std::size_t i = 0; i < marks.size(); ++i) {
            if (marks.layout_only(i)) continue;
            const line_kind kind = marks.kind(i);
            if (kind == line_kind::section_header) {
                section = *position++;
                if (section != none) section_seen[section] = 1;
            } else if (kind == line_kind::key_value) {
                const std::uint32_t k = *position++;
                if (section != none && k != none) key_seen[first_key[section] + k] = 1;
            }
        }
    }

    void header(std::string_view line, std::uint32_t section) {
        if (in_kept_section) {  // the header closes a block
            finish_block();
            in_kept_section = false;
        }
        current_section = section;
        if (section != none) {
            out.keep(line);
            insert_at = out.end();
            skip_keys = drop_next_empty = false;
            in_kept_section = true;
        } else {
            skip_keys = drop_next_empty = true;
            out.settled = false;
        }
    }

    void key_line(std::string_view line, std::uint32_t key, std::uint8_t mark) {
        if (skip_keys || key == none) {
            out.settled = false;
            return;
        }
        const auto& item = wanted.items[current_section].value.items[key];
        if (holds(line, item.value, mark)) {
            out.keep(line);
        } else {
            std::string made = emitter.rewrite_key_line(line, item.value);
            note_made_key(made, item.key, item.value);
            out.add(std::move(made));
        }
        insert_at = out.end();
    }

    // A line made reads back otherwise when the key or value does not survive the syntax (a
    // value cut at ";" after a "[", blanks stripped, a line feed, CR or NUL in it).
    static bool one_line(std::string_view made) {
        return made.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos;
    }
    void note_made_key(std::string_view made, std::string_view key, std::string_view value) {
        const ini_detail::classified c = ini_detail::classify(made);
        if (!one_line(made) || c.kind != line_kind::key_value || c.value != value ||
            (c.escaped ? ini_detail::unescaped(c.key) : std::string(c.key)) != key)
            out.settled = false;
    }
    void note_made_header(std::string_view made, std::string_view name) {
        const ini_detail::classified c = ini_detail::classify(made);
        if (!one_line(made) || c.kind != line_kind::section_header || c.key != name) out.settled = false;
    }

    // Whether key line `line` holds the value `w`. A value that views this very line was
    // read from it, so it is its value: no need to classify the line again.
    bool holds(std::string_view line, const ini_text& w, std::uint8_t mark) const {
        if (values_marked) return (mark & line_marks::equal_bit) != 0;
        const std::less_equal<const char*> at_or_before;
        if (!w.owned() && at_or_before(line.data(), w.data()) && at_or_before(w.data(), line.data() + line.size()))
            return true;
        return ini_detail::classify(line).value == w.view();
    }

    // Closes the block of current_section: the section's keys that the file lacks go in at
    // insert_at, ahead of the comments and blank lines that trail the block.
    void finish_block() {
        const ini_section& want = wanted.items[current_section].value;
        std::vector<std::string> added;
        for (std::size_t k = 0; k < want.items.size(); ++k)
            if (!key_seen[first_key[current_section] + k]) {
                added.push_back(emitter.format_key_line(want.items[k].key, want.items[k].value));
                note_made_key(added.back(), want.items[k].key, want.items[k].value);
            }
        out.insert(insert_at, std::move(added));
    }

    // Sections the file does not have go at the end, in the model's order.
    void append_new_sections() {
        for (std::size_t s = 0; s < wanted.items.size(); ++s) {
            if (section_seen[s]) continue;
            const auto& section = wanted.items[s];
            if (emitter.spaced && !out.empty_or_ends_empty()) out.add(std::string());
            out.add("[" + section.key + "]");
            note_made_header(out.pieces.back(), section.key);
            for (const auto& entry : section.value) {
                out.add(emitter.format_key_line(entry.key, entry.value));
                note_made_key(out.pieces.back(), entry.key, entry.value);
            }
        }
    }
};

std::string ini_emitter::format_key_line(std::string_view key, std::string_view value) const {
    std::string line(key);
    replace_every(line, "=", "\\=");
    // A key ending in a backslash would make "\=" of the separator: a blank keeps them apart.
    if (!spaced && !line.empty() && line.back() == '\\') line += ' ';
    line += spaced ? " = " : "=";
    line.append(stripped(value));
    return line;
}

std::string ini_emitter::rewrite_key_line(std::string_view line, std::string_view wanted) const {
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

std::string ini_emitter::fresh_text(const ini_document& wanted) const {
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

output_lines ini_emitter::merge(std::string_view text, const line_marks& marks, const ini_document& wanted,
                                bool values_marked) const {
    merge_state state(*this, text, marks, wanted, values_marked);
    state.run();
    return std::move(state.out);
}

output_lines ini_emitter::merged_lines(std::string& current, const ini_document& wanted) const {
    const bool has_lines = !current.empty();
    ini_detail::drop_cr_and_nul(current);
    const source_lines* read = reusable_read(wanted);
    const bool same = read && read->has_lines == has_lines && read->text == current;
    return lines_over(current, has_lines, same, wanted);
}

std::string ini_emitter::merged_text(std::string current, const ini_document& wanted) const {
    return merged_lines(current, wanted).joined();
}

output_lines ini_emitter::merged_lines_over_read_text(const ini_document& wanted) const {
    const source_lines* read = wanted.origin.get();
    if (!read) return merge(std::string_view(), line_marks(), wanted, true);
    if (ini_detail::marks_fit(*read, wanted)) return merge(read->text, read->marks, wanted, false);
    const line_marks marks = ini_detail::marks_against(read->text, read->has_lines, wanted);
    return merge(read->text, marks, wanted, true);
}

bool ini_emitter::write(const ini_document& wanted, std::string* reason) const {
    std::string why;
    bool ok = write_reporting(wanted, why);
    if (!ok && reason) *reason = why;
    return ok;
}

// The file's own reason for a failed replace ("write .opera.ini.dorvale-tmp: No space left").
static bool replaced(const file_ops::fs_result& error, std::string& why) {
    if (!error) return true;
    why = error->text();
    return false;
}

bool ini_emitter::write_reporting(const ini_document& wanted, std::string& why) const {
    if (path.empty()) {
        why = "empty path";
        return false;
    }
    struct stat st;
    if (file_ops::status_of(path, st, true) != 0) return replaced(file_ops::replace_file(path, fresh_text(wanted)), why);
    std::string current;
    bool has_lines = false, same = false;
    ini_scanner scanner(path);
    const source_lines* read = reusable_read(wanted);
    if (read ? !scanner.read_unless_same(*read, current, has_lines, same) : !scanner.read_bytes(current)) {
        why = "cannot read the existing file";
        return false;
    }
    if (!read) {
        has_lines = !current.empty();
        ini_detail::drop_cr_and_nul(current);
    }
    const output_lines lines = lines_over(current, has_lines, same, wanted);
    return replaced(file_ops::replace_file(path, lines.pieces, line_break), why);
}

// The merge over `current` (CR and NUL dropped), or, when `same`, over the bytes that
// reusable_read(wanted) holds, with its marks; `current` is not held then.
output_lines ini_emitter::lines_over(std::string& current, bool has_lines, bool same, const ini_document& wanted) const {
    if (same) {
        std::string().swap(current);
        const source_lines& read = *wanted.origin;
        return merge(read.text, read.marks, wanted, false);
    }
    const line_marks marks = ini_detail::marks_against(current, has_lines, wanted);
    return merge(current, marks, wanted, true);
}

bool ini_store::load(ini_document& structure, std::string* reason) const {
    if (path.empty()) {
        if (reason) *reason = "empty path";
        return false;
    }
    ini_scanner scanner(path);
    if (scanner.read_into(structure)) return true;
    if (reason) *reason = scanner.failure;
    return false;
}

bool ini_store::save(const ini_document& structure, bool spaced, std::string* reason) const {
    if (path.empty()) {
        if (reason) *reason = "empty path";
        return false;
    }
    return ini_emitter{path, spaced}.write(structure, reason);
}

std::string merged_ini_text(std::string current, const ini_document& wanted, bool spaced) {
    return ini_emitter{std::string(), spaced}.merged_text(std::move(current), wanted);
}

std::string merged_over_read_text(const ini_document& wanted, bool spaced, bool* settled) {
    const output_lines lines = ini_emitter{std::string(), spaced}.merged_lines_over_read_text(wanted);
    if (settled) *settled = lines.settled;
    return lines.joined();
}

std::string merged_over_read_text(ini_document&& wanted, bool spaced, bool* settled) {
    const output_lines lines = ini_emitter{std::string(), spaced}.merged_lines_over_read_text(wanted);
    if (settled) *settled = lines.settled;
    // The lines view the read's text and hold the lines made: the joined bytes need neither
    // the model's maps, which for a large file take more room than those bytes, nor its views.
    const std::shared_ptr<const source_lines> read = wanted.origin;
    wanted = ini_document();
    return lines.joined();
}

bool save_over_read_text(const std::string& path, const ini_document& wanted, std::string& reason, bool spaced,
                         file_ops::expected_target* expected) {
    const output_lines lines = ini_emitter{path, spaced}.merged_lines_over_read_text(wanted);
    return replaced(file_ops::replace_file(path, lines.pieces, line_break, expected), reason);
}
