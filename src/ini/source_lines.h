// Inside the INI library: what its reader and writer share, and its own tests may look at.
// A read keeps its text with a mark for every line (source_lines); the writer merges over that
// text again without classifying its lines a second time, and gives back the new file as
// pieces of the old text and lines of its own (output_lines).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "ini/ini.h"

namespace ini_detail {

// Position of the first "=" in `line` that is not the "=" of a "\=", or npos.
inline std::size_t unescaped_equals(std::string_view line) {
    for (std::size_t e = line.find('='); e != std::string_view::npos; e = line.find('=', e + 1))
        if (e == 0 || line[e - 1] != '\\') return e;
    return std::string_view::npos;
}

// A line as classify_line reads it, its texts as views into the line.
struct classified {
    line_kind kind;
    std::string_view key;   // a header's name; a key line's key as written, "\=" kept
    std::string_view value;
    bool escaped;           // a key line whose key holds "\=", which reads as "="
};

// What `line` is, and its name and value (see classify_line).
inline classified classify(std::string_view line) {
    std::string_view text = stripped(line);
    if (text.empty()) return {line_kind::blank, {}, {}, false};
    if (text[0] == ';') return {line_kind::comment, {}, {}, false};
    if (text[0] == '[') {
        const std::string_view cut = text.substr(0, text.find(';'));
        const std::size_t close = cut.rfind(']');
        if (close != std::string_view::npos) return {line_kind::section_header, stripped(cut.substr(1, close - 1)), {}, false};
        text = cut;
    }
    const std::size_t first = text.find('=');
    std::size_t e = first;
    while (e != std::string_view::npos && e != 0 && text[e - 1] == '\\') e = text.find('=', e + 1);
    if (e == std::string_view::npos) return {line_kind::unrecognised, {}, {}, false};
    // Every "=" ahead of the separator is escaped, so the key holds "\=" exactly when one is.
    return {line_kind::key_value, stripped(text.substr(0, e)), stripped(text.substr(e + 1)), e != first};
}

// `key` with each "\=" read as "=".
inline std::string unescaped(std::string_view key) {
    std::string out(key);
    replace_every(out, "\\=", "=");
    return out;
}

}  // namespace ini_detail

// Marks over the lines of a text: what each line is, and where the model holds it.
struct line_marks {
    // Per line, in order: its line_kind, with layout_bit when the model does not hold it
    // (unrecognised, or a key line before the first header), and, in marks made against a
    // wanted model, equal_bit on a key line whose value is the wanted one.
    std::vector<std::uint8_t> lines;
    // Per header and key line that the model holds, in order: the section's position in the
    // document, the key's in that section; no_position where the model lacks it.
    std::vector<std::uint32_t> positions;

    static constexpr std::uint8_t kind_bits = 7, layout_bit = 8, equal_bit = 16;
    static constexpr std::uint32_t no_position = 0xFFFFFFFF;

    // The number of lines.
    std::size_t size() const { return lines.size(); }
    // Line `i`'s kind, and whether the model does not hold it.
    line_kind kind(std::size_t i) const { return static_cast<line_kind>(lines[i] & kind_bits); }
    bool layout_only(std::size_t i) const { return (lines[i] & layout_bit) != 0; }
};

// What one read kept: the text its views point into, and its line marks, with which a writer
// merges over the same bytes again without reading them a second time. A model holds it as its
// origin (see keyed_list) for as long as any of its texts view it.
struct source_lines {
    std::string_view text;   // the bytes read without CR and NUL; lines end at "\n"
    std::string storage;     // those bytes, unless the read views a caller's text (read_ini_view)
    bool has_lines = false;  // false for zero bytes, which have no line at all
    line_marks marks;        // positions in the document read into
    std::vector<std::uint32_t> sections;  // the sections this read stamped (their maps' origin)
};

namespace ini_detail {

// Drops CR and NUL bytes from the `n` bytes at `bytes`, moving the others up; their new count.
inline std::size_t drop_cr_and_nul(char* bytes, std::size_t n) {
    const void* cr = std::memchr(bytes, '\r', n);
    const void* nul = std::memchr(bytes, '\0', n);
    if (!cr && !nul) return n;
    std::size_t w = static_cast<std::size_t>(
        static_cast<const char*>(!cr ? nul : !nul ? cr : std::min(cr, nul, std::less<const void*>())) - bytes);
    for (std::size_t r = w; r < n; ++r)
        if (bytes[r] != '\r' && bytes[r] != '\0') bytes[w++] = bytes[r];
    return w;
}

// Drops CR and NUL bytes from `text`, in place.
inline void drop_cr_and_nul(std::string& text) { text.resize(drop_cr_and_nul(text.data(), text.size())); }

// What one pass over a text finds: its line feeds, and whether it holds a CR or NUL (which a
// read drops). One pass, not a search per line and one per byte kind: on a file larger than
// the caches every pass is a trip through memory.
struct text_scan {
    std::size_t line_feeds = 0;
    bool cr_or_nul = false;
};

// The tail of a scan, a byte at a time, added to `scan`.
inline void scan_bytes(const char* p, std::size_t n, text_scan& scan) {
    for (; n > 0; ++p, --n) {
        scan.line_feeds += *p == '\n';
        scan.cr_or_nul = scan.cr_or_nul || *p == '\r' || *p == '\0';
    }
}

// scan_text eight bytes at a time, for machines without SSE2 (the head unit's ARM).
inline text_scan scan_text_by_words(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101u, low7 = 0x7F7F7F7F7F7F7F7Fu;
    // The top bit of each byte set exactly where that byte of `x` is not 0.
    auto nonzero = [](std::uint64_t x) { return ((x & low7) + low7) | x; };
    text_scan scan;
    const char* p = text.data();
    std::size_t n = text.size();
    for (; n >= 8; p += 8, n -= 8) {
        std::uint64_t word;
        std::memcpy(&word, p, 8);
        const std::uint64_t feeds = ~nonzero(word ^ (ones * '\n')) & ~low7;
        scan.line_feeds += static_cast<std::size_t>(((feeds >> 7) * ones) >> 56);  // the sum of the flags
        if (~(nonzero(word ^ (ones * '\r')) & nonzero(word)) & ~low7) scan.cr_or_nul = true;
    }
    scan_bytes(p, n, scan);
    return scan;
}

inline text_scan scan_text(std::string_view text) {
#if defined(__SSE2__)
    text_scan scan;
    const char* p = text.data();
    std::size_t n = text.size();
    const __m128i feed = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), zero = _mm_setzero_si128();
    __m128i odd = zero;
    while (n >= 16) {
        // A byte counter per lane, summed before it could wrap (255 blocks).
        __m128i counts = zero;
        for (int block = 0; block < 255 && n >= 16; ++block, p += 16, n -= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            counts = _mm_sub_epi8(counts, _mm_cmpeq_epi8(x, feed));
            odd = _mm_or_si128(odd, _mm_or_si128(_mm_cmpeq_epi8(x, cr), _mm_cmpeq_epi8(x, zero)));
        }
        const __m128i sums = _mm_sad_epu8(counts, zero);
        scan.line_feeds += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
                           static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
    }
    scan.cr_or_nul = _mm_movemask_epi8(odd) != 0;
    scan_bytes(p, n, scan);
    return scan;
#else
    return scan_text_by_words(text);
#endif
}

// The number of lines of `text` (with lines), one more than its line feeds.
inline std::size_t count_lines(std::string_view text) { return scan_text(text).line_feeds + 1; }

// Calls `f` with each line of `text` (cut at "\n", without it); with none when !has_lines.
template <typename F>
void for_each_line(std::string_view text, bool has_lines, F&& f) {
    if (!has_lines) return;
    const char *p = text.data(), *end = p + text.size();
    for (;;) {
        const char* feed = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!feed) {
            f(std::string_view(p, static_cast<std::size_t>(end - p)));
            return;
        }
        f(std::string_view(p, static_cast<std::size_t>(feed - p)));
        p = feed + 1;
    }
}

}  // namespace ini_detail

namespace ini_detail {

// Whether the line marks of `source` still name the sections and keys of `wanted`: it is the
// model that read was made into (or a copy of it), and every section the read stamped is still
// the map it was, in its place. Maps are only ever appended to, so their positions then hold.
bool marks_fit(const source_lines& source, const ini_document& wanted);

// The marks that a read of `text` (CR and NUL dropped) would make, with positions in `wanted`
// instead of a model of its own, and equal_bit on key lines holding the wanted value.
line_marks marks_against(std::string_view text, bool has_lines, const ini_document& wanted);

}  // namespace ini_detail

// The lines of a new file, joined by line_break: pieces that are runs of whole lines of the old
// text (views into it), and lines the writer made (held in `composed`; deque: they never move).
struct output_lines {
    // A place in the output: after the first `length` bytes of piece `piece` (npos: before all).
    struct spot {
        std::size_t piece;
        std::size_t length;
    };
    static constexpr std::size_t npos = std::string_view::npos;

    std::string_view old_text;
    std::deque<std::string> composed;
    std::vector<std::string_view> pieces;
    std::vector<bool> kept;  // per piece: lines of old_text, which later lines of it may extend
    // Whether these lines, read again and merged with the model of that read, give themselves
    // back: the merge dropped no line, and every line it made reads back as the header, key and
    // value it was made for. Every other line held its wanted value, so all hold them again.
    bool settled = true;

    // Appends `line`, a line of old_text.
    void keep(std::string_view line) {
        if (!pieces.empty() && kept.back()) {
            std::string_view& last = pieces.back();
            // Both are in old_text: the line right after the piece's last one extends it.
            if (last.data() + last.size() + 1 == line.data()) {
                last = std::string_view(last.data(), last.size() + 1 + line.size());
                return;
            }
        }
        pieces.push_back(line);
        kept.push_back(true);
    }
    // Appends a line of the writer's.
    void add(std::string line) {
        composed.push_back(std::move(line));
        pieces.push_back(composed.back());
        kept.push_back(false);
    }
    // The place after everything so far.
    spot end() const { return pieces.empty() ? spot{npos, 0} : spot{pieces.size() - 1, pieces.back().size()}; }
    // Puts `lines` of the writer's at `at`, an earlier end().
    void insert(spot at, std::vector<std::string> lines) {
        if (lines.empty()) return;
        std::size_t next = 0;
        if (at.piece != npos) {
            next = at.piece + 1;
            std::string_view& p = pieces[at.piece];
            if (at.length < p.size()) {  // kept lines followed: split before their line feed
                const std::string_view tail = p.substr(at.length + 1);
                p = p.substr(0, at.length);
                pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(next), tail);
                kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(next), true);
            }
        }
        std::vector<std::string_view> added;
        for (std::string& line : lines) {
            composed.push_back(std::move(line));
            added.push_back(composed.back());
        }
        pieces.insert(pieces.begin() + static_cast<std::ptrdiff_t>(next), added.begin(), added.end());
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(next), added.size(), false);
    }
    // Whether there is no line, or the last one is empty.
    bool empty_or_ends_empty() const {
        if (pieces.empty()) return true;
        return pieces.back().empty() || (kept.back() && pieces.back().back() == '\n');
    }
    // The lines, one by one (a line the writer made is one, whatever it holds).
    std::vector<std::string_view> lines() const {
        std::vector<std::string_view> out;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (kept[i]) ini_detail::for_each_line(pieces[i], true, [&](std::string_view l) { out.push_back(l); });
            else out.push_back(pieces[i]);
        }
        return out;
    }
    // All lines joined by line_break, none after the last.
    std::string joined() const {
        std::size_t total = pieces.empty() ? 0 : pieces.size() - 1;
        for (std::string_view p : pieces) total += p.size();
        std::string out;
        out.reserve(total);
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            if (i) out += line_break;
            out.append(pieces[i]);
        }
        return out;
    }
};
