// The INI library: an ordered model of an INI file, its reader, and a writer that keeps the
// existing file's own lines (comments, blank lines, spacing, unknown lines) when it rewrites it.
//
// Texts are bytes: no character set is assumed and no case is folded. Nothing here logs or
// throws for a bad file; results say what happened. Runs on one thread.
//
// A model keeps the text it was read from, and its names and values are views into that text:
// a large file is held once, not copied into a string per name and value. A save over the same
// bytes reuses the read's marks of every line instead of classifying the lines again.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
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
// Texts of the model

// A name or value held by the model: a view into a text that a read kept (the model holding the
// view keeps that text alive), or bytes of its own, for texts the program set or added. Reads as
// a std::string_view, converts to std::string and compares with any text. A copy, and any
// assignment, owns its bytes, so a text copied out of a model outlives that model; moving keeps
// a view a view.
class ini_text {
public:
    // An empty text.
    ini_text() noexcept = default;
    // A text owning a copy of `bytes`.
    explicit ini_text(std::string_view bytes) { assign(bytes); }
    explicit ini_text(const char* bytes) : ini_text(std::string_view(bytes)) {}
    explicit ini_text(const std::string& bytes) : ini_text(std::string_view(bytes)) {}
    ini_text(const ini_text& other) { assign(other.view()); }
    ini_text(ini_text&& other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    ~ini_text() { release(); }

    ini_text& operator=(const ini_text& other) {
        if (this != &other) assign(other.view());
        return *this;
    }
    // Takes over owned bytes; a view is copied into bytes of its own, as by any assignment.
    ini_text& operator=(ini_text&& other) {
        if (this == &other) return *this;
        if (!other.owned()) return *this = other.view();
        release();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
        return *this;
    }
    // Sets the text to an owned copy of `bytes`.
    ini_text& operator=(std::string_view bytes) {
        assign(bytes);
        return *this;
    }
    ini_text& operator=(const char* bytes) { return *this = std::string_view(bytes); }
    ini_text& operator=(const std::string& bytes) { return *this = std::string_view(bytes); }

    // A text viewing `bytes`, which must outlive it.
    static ini_text view_of(std::string_view bytes) noexcept {
        ini_text t;
        t.point_at(bytes);
        return t;
    }
    // A copy that views what `other` views (the bytes must outlive it), or owns a copy of what
    // `other` owns: how a model's copy, which keeps the viewed texts alive, copies its texts.
    static ini_text shared_copy(const ini_text& other) {
        return other.owned() ? ini_text(other.view()) : view_of(other.view());
    }
    // Makes a view own a copy of its bytes; an owned text stays as it is.
    void own() {
        if (!owned()) assign(view());
    }
    // Makes this text view `bytes`, which must outlive it; what it owned is freed.
    void point_at(std::string_view bytes) noexcept {
        release();
        data_ = bytes.data();
        size_ = bytes.size();
    }

    // The bytes.
    std::string_view view() const noexcept { return std::string_view(data_, size()); }
    operator std::string_view() const noexcept { return view(); }
    operator std::string() const { return std::string(view()); }
    // The bytes as a new std::string.
    std::string str() const { return std::string(view()); }
    // Like std::string_view's.
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_ & ~owned_bit; }
    bool empty() const noexcept { return size() == 0; }
    std::string_view::const_iterator begin() const noexcept { return view().begin(); }
    std::string_view::const_iterator end() const noexcept { return view().end(); }
    char operator[](std::size_t i) const noexcept { return data_[i]; }
    std::string_view substr(std::size_t pos, std::size_t n = std::string_view::npos) const { return view().substr(pos, n); }
    std::size_t find(std::string_view part, std::size_t pos = 0) const noexcept { return view().find(part, pos); }
    std::size_t find(char c, std::size_t pos = 0) const noexcept { return view().find(c, pos); }
    int compare(std::string_view other) const noexcept { return view().compare(other); }
    // Whether the bytes are this text's own rather than a view.
    bool owned() const noexcept { return (size_ & owned_bit) != 0; }

    // Byte-wise comparisons, with another text or any string.
    friend bool operator==(const ini_text& a, const ini_text& b) noexcept { return a.view() == b.view(); }
    friend bool operator==(const ini_text& a, std::string_view b) noexcept { return a.view() == b; }
    friend bool operator==(std::string_view a, const ini_text& b) noexcept { return a == b.view(); }
    friend bool operator!=(const ini_text& a, const ini_text& b) noexcept { return a.view() != b.view(); }
    friend bool operator!=(const ini_text& a, std::string_view b) noexcept { return a.view() != b; }
    friend bool operator!=(std::string_view a, const ini_text& b) noexcept { return a != b.view(); }
    friend bool operator<(const ini_text& a, const ini_text& b) noexcept { return a.view() < b.view(); }
    friend bool operator<(const ini_text& a, std::string_view b) noexcept { return a.view() < b; }
    friend bool operator<(std::string_view a, const ini_text& b) noexcept { return a < b.view(); }
    // Concatenations with strings, as std::string gives them.
    friend std::string operator+(const std::string& a, const ini_text& b) { return a + b.str(); }
    friend std::string operator+(const ini_text& a, const std::string& b) { return a.str() + b; }
    friend std::string operator+(const char* a, const ini_text& b) { return a + b.str(); }
    friend std::string operator+(const ini_text& a, const char* b) { return a.str() + b; }
    // Writes the bytes.
    friend std::ostream& operator<<(std::ostream& out, const ini_text& t) { return out << t.view(); }

private:
    // A std::string holds at most half of size_t's range, and so does any view of one.
    static constexpr std::size_t owned_bit = ~(~std::size_t{0} >> 1);

    const char* data_ = nullptr;
    std::size_t size_ = 0;  // the length; with owned_bit when data_ came from new[]

    void release() noexcept {
        if (owned()) delete[] data_;
        data_ = nullptr;
        size_ = 0;
    }
    // Copies first: `bytes` may be this text's own.
    void assign(std::string_view bytes) {
        if (bytes.size() >= owned_bit) throw std::length_error("ini_text: text too long");
        char* copy = bytes.empty() ? nullptr : new char[bytes.size()];
        if (copy) std::memcpy(copy, bytes.data(), bytes.size());
        release();
        data_ = copy;
        size_ = copy ? bytes.size() | owned_bit : 0;
    }
};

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

    // Makes room for `n` keys in all, so that adding up to them does not grow the slots.
    void reserve(std::size_t n) {
        if (n == 0) return;
        std::size_t size = slots.empty() ? 8 : slots.size();
        while (n * 4 > size * 3) size *= 2;
        if (size != slots.size()) regrow(size);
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
    void grow() { regrow(slots.empty() ? 8 : slots.size() * 2); }
    void regrow(std::size_t size) {
        std::vector<slot> old = std::move(slots);
        slots.assign(size, slot{});
        for (const slot& s : old)
            if (s.position_plus_one != 0) place(s);
    }
};

struct ini_source;

// An ordered map from text keys to values: items stay in the order they were first added, and
// are only ever appended, so a position once given holds for the life of the map. Keys are
// stored stripped of blank_chars; values are stored exactly as given. Keys and values that a
// read put in are views into the text it kept (see ini_source), which the map keeps alive.
template <typename V>
struct keyed_list {
    struct item {
        ini_text key;
        V value;
    };

    position_index index;
    std::vector<item> items;
    // The read that last added to this map, with the map's position in its document then; a
    // writer merging over that read's text trusts its line marks only while both still match.
    // It also keeps alive the texts that this map's views point into.
    std::shared_ptr<const ini_source> origin;
    std::uint32_t origin_position = 0;

    keyed_list() = default;
    // A copy shares the views, and the texts they point into, with `other`.
    keyed_list(const keyed_list& other)
        : index(other.index), origin(other.origin), origin_position(other.origin_position) {
        items.reserve(other.items.size());
        for (const item& i : other.items) items.push_back(item{ini_text::shared_copy(i.key), shared_copy(i.value)});
    }
    keyed_list(keyed_list&&) noexcept = default;
    keyed_list& operator=(const keyed_list& other) {
        if (this != &other) *this = keyed_list(other);
        return *this;
    }
    keyed_list& operator=(keyed_list&&) noexcept = default;

    // The stored value for `key` (stripped), appended empty at the end when missing. The
    // reference lasts until the next append to this map.
    V& find_or_append(std::string_view key) { return items[position_for(stripped(key), false)].value; }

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

    // The position of an already stripped `name`, appended (with an empty value) when missing;
    // the new key views `name` when `view` (it must then outlive this map), else owns a copy.
    std::uint32_t position_for(std::string_view name, bool view) {
        const std::uint32_t h = position_index::hash_of(name);
        if (auto p = index.find(name, h, key_of())) return *p;
        const auto p = static_cast<std::uint32_t>(items.size());
        items.push_back(item{view ? ini_text::view_of(name) : ini_text(name), V{}});
        index.add(p, h);
        return p;
    }

private:
    auto key_of() const {
        return [this](std::uint32_t p) -> std::string_view { return items[p].key.view(); };
    }
    static ini_text shared_copy(const ini_text& t) { return ini_text::shared_copy(t); }
    template <typename U>
    static U shared_copy(const U& value) {
        return value;
    }
};

using ini_section = keyed_list<ini_text>;
using ini_document = keyed_list<ini_section>;

// ---------------------------------------------------------------------------------------------
// Line syntax, shared by the reader and the writer

enum class line_kind : std::uint8_t { blank, comment, section_header, key_value, unrecognised };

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

// What `line` is. Empties `key` and `value` first; a section header sets `key` to its name, a
// key line sets both (the key with "\=" turned into "="); other kinds leave both empty.
inline line_kind classify_line(std::string_view line, std::string& key, std::string& value) {
    const ini_detail::classified c = ini_detail::classify(line);
    std::string k = c.escaped ? ini_detail::unescaped(c.key) : std::string(c.key);
    value.assign(c.value);
    key = std::move(k);
    return c.kind;
}

// ---------------------------------------------------------------------------------------------
// Reader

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
// merges over the same bytes again without reading them a second time.
struct ini_source {
    std::string text;        // the bytes read without CR and NUL; lines end at "\n"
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

// The number of lines of `text` (with lines), one more than its line feeds.
inline std::size_t count_lines(std::string_view text) {
    std::size_t lines = 1;
    for (const char *p = text.data(), *end = p + text.size();; ++lines) {
        p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (!p) return lines;
        ++p;
    }
}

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

// Makes every name and value of `structure` own its bytes, so that it keeps no text of a read.
inline void own_all_texts(ini_document& structure) {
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
// names and values are views into it) and the lines' marks, as its origin.
inline void read_into_model(std::string text, ini_document& structure) {
    auto source = std::make_shared<ini_source>();
    source->has_lines = !text.empty();
    drop_cr_and_nul(text);
    source->text = std::move(text);
    const std::string_view all = source->text;
    line_marks& marks = source->marks;
    if (source->has_lines) {
        const std::size_t lines = count_lines(all);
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

}  // namespace ini_detail

// Reads one file once into a model.
struct ini_scanner {
    int input = -1;  // the open file; -1 when it did not open or has been read
    std::string failure;  // why the file could not be read, once it could not

    // Opens `path` for reading; a failure shows later as read_into returning false.
    explicit ini_scanner(const std::string& path) {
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
    }
    ~ini_scanner() { close_input(); }
    ini_scanner(const ini_scanner&) = delete;
    ini_scanner& operator=(const ini_scanner&) = delete;

    // Adds the file's sections and keys to `structure` (which it does not empty first), which
    // keeps the file's text as its origin. Returns true when the file was read; false when it
    // did not open, was already read, is too large to hold in memory, or a read failed (then
    // `structure` is not touched).
    bool read_into(ini_document& structure) {
        std::string text;
        if (!read_bytes(text)) return false;
        ini_detail::read_into_model(std::move(text), structure);
        return true;
    }

    // The file's bytes, as they are; false as for read_into.
    bool read_bytes(std::string& text) {
        if (input < 0) return false;
        const bool ok = read_all(text);
        if (!ok) failure = std::strerror(errno);
        close_input();
        return ok;
    }

    // The file compared, CR and NUL dropped, with `known` (the text a read kept) as it is read,
    // a piece at a time: `same` when it holds exactly those bytes, leaving `text` empty (a large
    // file is not held twice); otherwise `text` gets its bytes, CR and NUL dropped. `has_lines`:
    // whether the file had any byte. False as for read_into.
    bool read_unless_same(const ini_source& known, std::string& text, bool& has_lines, bool& same) {
        if (input < 0) return false;
        const bool ok = compare_all(known, text, has_lines, same);
        if (!ok) failure = std::strerror(errno);
        close_input();
        return ok;
    }

private:
    bool compare_all(const ini_source& known, std::string& text, bool& has_lines, bool& same) {
        struct stat st;
        if (::fstat(input, &st) != 0) return false;
        if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > text.max_size()) {
            errno = EFBIG;
            return false;
        }
        const std::string_view want = known.text;
        std::size_t matched = 0;
        has_lines = false;
        same = true;
        std::vector<char> chunk(65536);
        for (;;) {
            ssize_t n = ::read(input, chunk.data(), chunk.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return false;
            if (n == 0) break;
            has_lines = true;
            if (!same) {
                text.append(chunk.data(), static_cast<std::size_t>(n));
                continue;
            }
            const std::string_view piece(chunk.data(), ini_detail::drop_cr_and_nul(chunk.data(), static_cast<std::size_t>(n)));
            if (want.substr(matched, piece.size()) == piece) {
                matched += piece.size();
                continue;
            }
            // Different: from here on the file is read whole, its equal start taken from `known`.
            same = false;
            if (S_ISREG(st.st_mode)) text.reserve(static_cast<std::size_t>(st.st_size));
            text.assign(want.substr(0, matched));
            text += piece;
        }
        if (same && (matched != want.size() || has_lines != known.has_lines)) {
            same = false;
            text.assign(want.substr(0, matched));
        }
        if (!same) ini_detail::drop_cr_and_nul(text);
        return true;
    }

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

namespace ini_detail {

// Whether the line marks of `source` still name the sections and keys of `wanted`: it is the
// model that read was made into (or a copy of it), and every section the read stamped is still
// the map it was, in its place. Maps are only ever appended to, so their positions then hold.
inline bool marks_fit(const ini_source& source, const ini_document& wanted) {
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
inline line_marks marks_against(std::string_view text, bool has_lines, const ini_document& wanted) {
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

    // Appends `line`, a line of old_text.
    void keep(std::string_view line) {
        if (!pieces.empty() && kept.back()) {
            std::string_view& last = pieces.back();
            const std::size_t last_end = static_cast<std::size_t>(last.data() - old_text.data()) + last.size();
            if (last_end + 1 == static_cast<std::size_t>(line.data() - old_text.data())) {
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

    // The new lines of `text` (the bytes of a file, CR and NUL dropped) whose lines are marked by
    // `marks` with positions in `wanted`, made to say what `wanted` says while keeping the
    // file's own lines wherever they still hold. `values_marked`: the marks tell which key lines
    // hold their wanted value (marks_against); otherwise the lines are compared.
    output_lines merge(std::string_view text, const line_marks& marks, const ini_document& wanted,
                       bool values_marked) const {
        merge_state state(*this, text, marks, wanted, values_marked);
        state.run();
        return std::move(state.out);
    }

    // The lines to store for `wanted` over a file holding `current`: a merge over the file's own
    // lines, reusing the line marks of the read that `wanted` came from when `current` holds
    // exactly the bytes it read. CR and NUL are dropped from `current` in place, and the lines
    // view `current` or, when reused, the text of that read, which `wanted` keeps (then
    // `current` is emptied: it is not held twice).
    output_lines merged_lines(std::string& current, const ini_document& wanted) const {
        const bool has_lines = !current.empty();
        ini_detail::drop_cr_and_nul(current);
        const ini_source* read = reusable_read(wanted);
        const bool same = read && read->has_lines == has_lines && read->text == current;
        return lines_over(current, has_lines, same, wanted);
    }

    // The bytes of merged_lines.
    std::string merged_text(std::string current, const ini_document& wanted) const {
        return merged_lines(current, wanted).joined();
    }

    // The lines to store for `wanted` over the very text that `wanted` was last read from (zero
    // bytes when it was never read), as merged_lines gives them over those bytes; they view
    // that text, which `wanted` keeps.
    output_lines merged_lines_over_read_text(const ini_document& wanted) const {
        const ini_source* read = wanted.origin.get();
        if (!read) return merge(std::string_view(), line_marks(), wanted, true);
        if (ini_detail::marks_fit(*read, wanted)) return merge(read->text, read->marks, wanted, false);
        const line_marks marks = ini_detail::marks_against(read->text, read->has_lines, wanted);
        return merge(read->text, marks, wanted, true);
    }

    // Stores `wanted` at `path`: fresh output when the file cannot be examined, otherwise an
    // update of the file's own lines, as they are at this moment; either way the file is
    // replaced atomically. Returns true when written; false with *reason set (when given) for
    // an empty path, an existing file that cannot be read, or a failed replace, the old file
    // then staying whole.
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
        std::string current;
        bool has_lines = false, same = false;
        ini_scanner scanner(path);
        const ini_source* read = reusable_read(wanted);
        if (read ? !scanner.read_unless_same(*read, current, has_lines, same) : !scanner.read_bytes(current)) {
            why = "cannot read the existing file";
            return false;
        }
        if (!read) {
            has_lines = !current.empty();
            ini_detail::drop_cr_and_nul(current);
        }
        const output_lines lines = lines_over(current, has_lines, same, wanted);
        return file_ops::replace_file(path, lines.pieces, line_break, why);
    }

    // The read that `wanted` came from, when its line marks still fit `wanted`; else null.
    static const ini_source* reusable_read(const ini_document& wanted) {
        const ini_source* read = wanted.origin.get();
        return read && ini_detail::marks_fit(*read, wanted) ? read : nullptr;
    }

    // The merge over `current` (CR and NUL dropped), or, when `same`, over the bytes that
    // reusable_read(wanted) holds, with its marks; `current` is not held then.
    output_lines lines_over(std::string& current, bool has_lines, bool same, const ini_document& wanted) const {
        if (same) {
            std::string().swap(current);
            const ini_source& read = *wanted.origin;
            return merge(read.text, read.marks, wanted, false);
        }
        const line_marks marks = ini_detail::marks_against(current, has_lines, wanted);
        return merge(current, marks, wanted, true);
    }

    // The state of one merge, named as the rules name it.
    struct merge_state {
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
            }
        }

        void key_line(std::string_view line, std::uint32_t key, std::uint8_t mark) {
            if (skip_keys || key == none) return;
            const ini_text& w = wanted.items[current_section].value.items[key].value;
            if (holds(line, w, mark)) out.keep(line);
            else out.add(emitter.rewrite_key_line(line, w));
            insert_at = out.end();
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
                if (!key_seen[first_key[current_section] + k])
                    added.push_back(emitter.format_key_line(want.items[k].key, want.items[k].value));
            out.insert(insert_at, std::move(added));
        }

        // Sections the file does not have go at the end, in the model's order.
        void append_new_sections() {
            for (std::size_t s = 0; s < wanted.items.size(); ++s) {
                if (section_seen[s]) continue;
                const auto& section = wanted.items[s];
                if (emitter.spaced && !out.empty_or_ends_empty()) out.add(std::string());
                out.add("[" + section.key + "]");
                for (const auto& entry : section.value) out.add(emitter.format_key_line(entry.key, entry.value));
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
// file's holding those bytes; `structure` keeps the text.
inline void read_ini_text(std::string text, ini_document& structure) {
    ini_detail::read_into_model(std::move(text), structure);
}

// The bytes that save writes for `wanted` over an existing file holding `current` (zero bytes
// included), with the same merge of the file's own lines.
inline std::string merged_ini_text(std::string current, const ini_document& wanted, bool spaced = false) {
    return ini_emitter{std::string(), spaced}.merged_text(std::move(current), wanted);
}

// What merged_ini_text gives for `wanted` over the very bytes `wanted` was last read from (by
// read_ini_text or load; zero bytes when never read), without a copy of them: a program that
// reads a text, changes some values and writes it back.
inline std::string merged_over_read_text(const ini_document& wanted, bool spaced = false) {
    return ini_emitter{std::string(), spaced}.merged_lines_over_read_text(wanted).joined();
}

// Stores at `path` what merged_over_read_text gives, written from the merge's pieces (runs of
// the read text's own lines, and the lines made) without joining them first; replaced as save
// replaces a file. Returns false with `reason` set when the replace failed.
inline bool save_over_read_text(const std::string& path, const ini_document& wanted, std::string& reason,
                                bool spaced = false) {
    const output_lines lines = ini_emitter{path, spaced}.merged_lines_over_read_text(wanted);
    return file_ops::replace_file(path, lines.pieces, line_break, reason);
}
