// The INI reader: the line syntax, a text read into the model with its line marks kept, and a
// file read once through the file-system helpers.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "fs/file_ops.h"
#include "ini/source_lines.h"

void strip_blanks(std::string& text) {
    std::size_t end = text.size();
    while (end > 0 && is_blank(text[end - 1])) --end;
    text.erase(end);
    std::size_t begin = 0;
    while (begin < text.size() && is_blank(text[begin])) ++begin;
    text.erase(0, begin);
}

void replace_every(std::string& text, std::string_view pattern, std::string_view replacement) {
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

line_kind classify_line(std::string_view line, std::string& key, std::string& value) {
    const ini_detail::classified c = ini_detail::classify(line);
    std::string k = c.escaped ? ini_detail::unescaped(c.key) : std::string(c.key);
    value.assign(c.value);
    key = std::move(k);
    return c.kind;
}

namespace ini_detail {
namespace {

// Makes every name and value of `structure` own its bytes, so that it keeps no text of a read.
void own_all_texts(ini_document& structure) {
    for (auto& section : structure.items) {
        section.key.own();
        for (auto& entry : section.value.items) {
            entry.key.own();
            entry.value.own();
        }
        section.value.origin.reset();
    }
    structure.origin.reset();
}

// Puts the sections and keys of the bytes `text` into `structure`, which keeps the text (its
// names and values are views into it) and the lines' marks, as its origin. With `viewed`, the
// text is the caller's, which outlives the model, unless it holds a CR or NUL to drop.
void read_into_model(std::string text, std::string_view viewed, ini_document& structure) {
    auto source = std::make_shared<source_lines>();
    const std::string_view given = viewed.data() ? viewed : std::string_view(text);
    source->has_lines = !given.empty();
    text_scan scan = scan_text(given);
    if (scan.cr_or_nul) {
        if (viewed.data()) text.assign(viewed);
        drop_cr_and_nul(text);
        scan = scan_text(text);
        viewed = std::string_view();
    }
    if (viewed.data()) {
        source->text = viewed;
    } else {
        source->storage = std::move(text);
        source->text = source->storage;
    }
    const std::string_view all = source->text;
    line_marks& marks = source->marks;
    if (source->has_lines) {
        const std::size_t lines = scan.line_feeds + 1;
        marks.lines.reserve(lines);
        marks.positions.reserve(lines);
    }
    // What the model held before is made its own, so that it needs no earlier text: reading
    // into the same model again and again keeps one text, not every one it ever read.
    own_all_texts(structure);
    structure.origin = source;

    std::uint32_t section = line_marks::no_position;
    // Sections of a file tend to be alike: a new one gets room for as many keys as the last
    // one had (up to a bound), rather than growing step by step into as many copies.
    std::size_t keys_expected = 0;
    // Growth leaves up to half of a map's storage unused; a large file would hold that slack
    // for as long as the model lives.
    auto leave_section = [&] {
        if (section == line_marks::no_position) return;
        auto& items = structure.items[section].value.items;
        items.shrink_to_fit();
        keys_expected = std::min<std::size_t>(items.size(), 1024);
    };
    for_each_line(all, source->has_lines, [&](std::string_view line) {
        const classified c = classify(line);
        std::uint8_t mark = static_cast<std::uint8_t>(c.kind);
        if (c.kind == line_kind::section_header) {
            leave_section();
            const std::size_t sections = structure.items.size();
            section = structure.position_for(c.key, true);
            ini_section& s = structure.items[section].value;
            if (section == sections) {
                s.items.reserve(keys_expected);
                s.index.reserve(keys_expected);
            }
            if (s.origin != source) {
                s.origin = source;
                s.origin_position = section;
                source->sections.push_back(section);
            }
            marks.positions.push_back(section);
        } else if (c.kind == line_kind::key_value && section != line_marks::no_position) {
            ini_section& s = structure.items[section].value;
            const std::uint32_t k = c.escaped ? s.position_for(unescaped(c.key), false) : s.position_for(c.key, true);
            s.items[k].value.point_at(c.value);
            marks.positions.push_back(k);
        } else if (c.kind == line_kind::key_value || c.kind == line_kind::unrecognised) {
            mark |= line_marks::layout_bit;
        }
        marks.lines.push_back(mark);
    });
    leave_section();
    structure.items.shrink_to_fit();
}

}  // namespace
}  // namespace ini_detail

bool ini_scanner::read_into(ini_document& structure) {
    std::string text;
    if (!read_bytes(text)) return false;
    ini_detail::read_into_model(std::move(text), std::string_view(), structure);
    return true;
}

bool ini_scanner::read_bytes(std::string& text) {
    if (done) return false;
    done = true;
    if (const file_ops::fs_result error = file_ops::read_file(path, text)) {
        failure = std::strerror(error->error);
        return false;
    }
    return true;
}

bool ini_scanner::read_unless_same(const source_lines& known, std::string& text, bool& has_lines, bool& same) {
    if (done) return false;
    done = true;
    const std::string_view want = known.text;
    std::size_t matched = 0;
    has_lines = false;
    same = true;
    struct stat st;
    bool too_large = false;
    const file_ops::fs_result error = file_ops::read_pieces(
        path,
        [&](char* bytes, std::size_t n) {
            // With a 32-bit size_t a larger file would wrap into a short read of its first bytes.
            if (!has_lines && S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > text.max_size()) {
                too_large = true;
                return false;
            }
            has_lines = true;
            if (!same) {
                text.append(bytes, n);
                return true;
            }
            const std::string_view piece(bytes, ini_detail::drop_cr_and_nul(bytes, n));
            if (want.substr(matched, piece.size()) == piece) {
                matched += piece.size();
                return true;
            }
            // Different: from here on the file is read whole, its equal start taken from `known`.
            same = false;
            if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
            text.assign(want.substr(0, matched));
            text += piece;
            return true;
        },
        &st);
    if (error || too_large) {
        failure = std::strerror(error ? error->error : EFBIG);
        text.clear();
        return false;
    }
    if (same && (matched != want.size() || has_lines != known.has_lines)) {
        same = false;
        text.assign(want.substr(0, matched));
    }
    if (!same) ini_detail::drop_cr_and_nul(text);
    return true;
}

void read_ini_text(std::string text, ini_document& structure) {
    ini_detail::read_into_model(std::move(text), std::string_view(), structure);
}

void read_ini_view(std::string_view text, ini_document& structure) {
    // A text of no bytes may have no address; it is held as any other text then.
    if (!text.data()) return read_ini_text(std::string(), structure);
    ini_detail::read_into_model(std::string(), text, structure);
}

std::optional<std::string> ini_value_in(std::string_view text, std::string_view section, std::string_view key) {
    const std::string_view want_section = stripped(section), want_key = stripped(key);
    auto from_a_model = [&] {
        ini_document doc;
        read_ini_text(std::string(text), doc);
        const ini_section* s = doc.value_of(want_section);
        const ini_text* v = s ? s->value_of(want_key) : nullptr;
        return v ? std::optional<std::string>(v->str()) : std::nullopt;
    };
    // The reader drops CR and NUL before it cuts lines, and reads "\=" in a key as "=": with a
    // CR or NUL anywhere but before a line feed, or a key that holds "=", the lines searched are
    // not the ones read, and the model answers.
    if (want_key.find('=') != std::string_view::npos || want_key.empty()) return from_a_model();
    // One pass tells whether either byte is there at all; most files have neither.
    if (ini_detail::scan_text(text).cr_or_nul) {
        if (std::memchr(text.data(), '\0', text.size())) return from_a_model();
        for (const char* cr = static_cast<const char*>(std::memchr(text.data(), '\r', text.size())); cr;) {
            const std::size_t i = static_cast<std::size_t>(cr - text.data());
            if (i + 1 < text.size() && text[i + 1] != '\n' && text[i + 1] != '\r') return from_a_model();
            cr = static_cast<const char*>(std::memchr(cr + 1, '\r', text.size() - i - 1));
        }
    }
    // Every mention of the key, found forwards (a backward search is byte by byte), then tried
    // from the last.
    std::vector<std::size_t> hits;
    for (std::size_t hit = text.find(want_key); hit != std::string_view::npos; hit = text.find(want_key, hit + 1))
        hits.push_back(hit);
    auto line_at = [&](std::size_t at) {  // the line holding byte `at`, without its line feed
        std::size_t from = 0;
        if (at > 0) {
            const std::size_t feed = text.rfind('\n', at - 1);
            from = feed == std::string_view::npos ? 0 : feed + 1;
        }
        const std::size_t end = text.find('\n', at);
        return std::pair{from, text.substr(from, (end == std::string_view::npos ? text.size() : end) - from)};
    };
    std::size_t before = std::string_view::npos;  // hits at or after it are on lines tried already
    for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
        if (before != std::string_view::npos && *it >= before) continue;
        const auto [from, line] = line_at(*it);
        before = from;
        const ini_detail::classified c = ini_detail::classify(line);
        if (c.kind != line_kind::key_value || (c.escaped ? ini_detail::unescaped(c.key) : std::string(c.key)) != want_key)
            continue;
        // Its section: the header nearest above it; a key line above every header is in none.
        for (std::size_t at = from; at > 0;) {
            const auto [above, previous] = line_at(at - 1);
            const ini_detail::classified h = ini_detail::classify(previous);
            if (h.kind == line_kind::section_header) {
                if (h.key == want_section) return std::string(c.value);
                break;
            }
            at = above;
        }
    }
    return std::nullopt;
}
