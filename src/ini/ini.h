// The INI library: an ordered model of an INI file, its reader, and a writer that keeps the
// existing file's own lines (comments, blank lines, spacing, unknown lines) when it rewrites it.
//
// Texts are bytes: no character set is assumed and no case is folded. Nothing here logs or
// throws for a bad file; results say what happened. Runs on one thread.
//
// A model keeps the text it was read from (its source_lines), and its names and values are
// views into that text: a large file is held once, not copied into a string per name and
// value. A save over the same bytes reuses the read's marks of every line instead of
// classifying the lines again.
//
// The map of this header, in the order a file goes through the library:
//   1. texts: blank_chars, line_break, stripped, strip_blanks, replace_every;
//   2. the model: keyed_list (an ordered map, append-only), ini_section, ini_document;
//   3. the line syntax: line_kind, classify_line;
//   4. the reader: ini_scanner (one file, read once), read_ini_text (bytes in memory),
//      ini_value_in (one value of bytes in memory, without a model);
//   5. the writer: ini_emitter (one save, merging over the file's own lines), and the same on
//      texts in memory (merged_ini_text, merged_over_read_text, save_over_read_text);
//   6. ini_store: a file by its path, with load and save.
// The implementation is in reader.cpp (1-4) and writer.cpp (5-6); what they share inside the
// library (the read text with its line marks, the output's pieces) is in source_lines.h. The
// bodies declared inline here (the per-byte text helpers, the model's types) are in
// ini_inline.h, which this header includes at its end.
// Please keep this order: each part uses only those above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ini/ini_text.h"

namespace file_ops {
struct expected_target;  // fs/file_ops.h
}

// ---------------------------------------------------------------------------------------------
// 1. Texts

// The characters stripped from both ends of names and values.
inline const std::string blank_chars = " \t\n\r\f\v";
// What the writer puts between two lines; never after the last one.
inline const std::string line_break = "\n";

// True when `c` is one of blank_chars (tested against it).
inline bool is_blank(char c);

// The part of `text` between its first and last non-blank character; empty when all blank.
inline std::string_view stripped(std::string_view text);

// Removes the trailing, then the leading run of blank_chars from `text`, in place.
void strip_blanks(std::string& text);

// Replaces every `pattern` in `text` by `replacement`, left to right, never rescanning inserted
// text; an empty pattern changes nothing. Linear: the result is built once, not edited in place.
void replace_every(std::string& text, std::string_view pattern, std::string_view replacement);

// ---------------------------------------------------------------------------------------------
// 2. The model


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
    static std::uint32_t hash_of(std::string_view key);

    // Number of keys indexed.
    std::size_t size() const;

    // The position whose key (given by `key_at`) equals `key`, or none.
    template <typename KeyAt>
    std::optional<std::uint32_t> find(std::string_view key, std::uint32_t h, const KeyAt& key_at) const;

    // Makes room for `n` keys in all, so that adding up to them does not grow the slots.
    void reserve(std::size_t n);

    // Records `position` for a key of hash `h` that is not indexed yet.
    void add(std::uint32_t position, std::uint32_t h);

    // The position of `key` in `found` and false when it is indexed; otherwise records
    // `position` for it and returns true.
    template <typename KeyAt>
    bool find_or_place(std::string_view key, std::uint32_t h, std::uint32_t position, const KeyAt& key_at,
                       std::uint32_t& found);

private:
    void place(slot s);
    void grow();
    void regrow(std::size_t size);
};

struct source_lines;

// An ordered map from text keys to values: items stay in the order they were first added, and
// are only ever appended, so a position once given holds for the life of the map. Keys are
// stored stripped of blank_chars; values are stored exactly as given. Keys and values that a
// read put in are views into the text it kept (see source_lines), which the map keeps alive.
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
    std::shared_ptr<const source_lines> origin;
    std::uint32_t origin_position = 0;

    keyed_list() = default;
    // A copy shares the views, and the texts they point into, with `other`.
    keyed_list(const keyed_list& other);
    keyed_list(keyed_list&&) noexcept = default;
    keyed_list& operator=(const keyed_list& other);
    keyed_list& operator=(keyed_list&&) noexcept = default;

    // The stored value for `key` (stripped), appended empty at the end when missing. The
    // reference lasts until the next append to this map.
    V& find_or_append(std::string_view key);

    // Whether `key`, stripped, is in the map; never adds.
    bool contains(std::string_view key) const;

    // The number of items.
    std::size_t item_count() const;

    // The position of an already stripped `key`, or none.
    std::optional<std::uint32_t> position_of(std::string_view key) const;

    // The value of an already stripped `key`, or null; lasts until the next append.
    const V* value_of(std::string_view key) const;

    // Traversal in insertion order, each item as its key and value.
    typename std::vector<item>::const_iterator begin() const;
    typename std::vector<item>::const_iterator end() const;

    // The position of an already stripped `name`, appended (with an empty value) when missing;
    // the new key views `name` when `view` (it must then outlive this map), else owns a copy.
    std::uint32_t position_for(std::string_view name, bool view);

private:
    // The key at a position, as position_index::find asks for it.
    auto key_of() const;
    static ini_text shared_copy(const ini_text& t);
    template <typename U>
    static U shared_copy(const U& value);
};

using ini_section = keyed_list<ini_text>;
using ini_document = keyed_list<ini_section>;

// ---------------------------------------------------------------------------------------------
// 3. The line syntax, shared by the reader and the writer

enum class line_kind : std::uint8_t { blank, comment, section_header, key_value, unrecognised };

// What `line` is. Empties `key` and `value` first; a section header sets `key` to its name, a
// key line sets both (the key with "\=" turned into "="); other kinds leave both empty.
line_kind classify_line(std::string_view line, std::string& key, std::string& value);

// ---------------------------------------------------------------------------------------------
// 4. The reader

// Reads one file once into a model.
struct ini_scanner {
    std::string path;
    bool done = false;    // read once already, or it could not be
    std::string failure;  // why the file could not be read, once it could not

    // Names the file; nothing is read before read_into.
    explicit ini_scanner(std::string file);

    // Adds the file's sections and keys to `structure` (which it does not empty first), which
    // keeps the file's text as its origin. Returns true when the file was read; false when it
    // did not open, was already read, is a directory, is too large to hold in memory, or a
    // read failed (then `structure` is not touched and `failure` says why).
    bool read_into(ini_document& structure);

    // The file's bytes, as they are; false as for read_into.
    bool read_bytes(std::string& text);

    // The file compared, CR and NUL dropped, with `known` (the text a read kept) as it is read,
    // a piece at a time: `same` when it holds exactly those bytes, leaving `text` empty (a large
    // file is not held twice); otherwise `text` gets its bytes, CR and NUL dropped. `has_lines`:
    // whether the file had any byte. False as for read_into.
    bool read_unless_same(const source_lines& known, std::string& text, bool& has_lines, bool& same);
};

// Adds the sections and keys of the INI bytes `text` to `structure`, exactly as load adds a
// file's holding those bytes; `structure` keeps the text.
void read_ini_text(std::string text, ini_document& structure);

// The same, for a text that the caller keeps, unchanged, for as long as `structure` or any
// copy of it lives: the model views it instead of holding a copy of its own (one is made only
// to drop CR and NUL). For a large text the caller already holds.
void read_ini_view(std::string_view text, ini_document& structure);

// The value that read_ini_text would give `key` of `section` (both stripped) for the bytes
// `text`, found without a model: a search from the end for the key's last line, and back from
// there for its section's header. None when the key is not in the section. For a large file
// whose caller needs one value, this costs no memory beyond the text.
std::optional<std::string> ini_value_in(std::string_view text, std::string_view section, std::string_view key);

// ---------------------------------------------------------------------------------------------
// 5. The writer

struct line_marks;    // source_lines.h
struct output_lines;  // source_lines.h

// Writes one model to one file; made for one save.
struct ini_emitter {
    std::string path;
    bool spaced = false;

    // One key line: the key with "=" escaped as "\=", the separator, the stripped value.
    std::string format_key_line(std::string_view key, std::string_view value) const;

    // Key line `line` with its value replaced by `wanted` (stripped); indentation, key part and
    // the blanks around "=" stay as they were.
    std::string rewrite_key_line(std::string_view line, std::string_view wanted) const;

    // The file for `wanted` when there is no file yet: headers and key lines, sections apart by
    // one line break (two when spaced), nothing after the last section.
    std::string fresh_text(const ini_document& wanted) const;

    // The new lines of `text` (the bytes of a file, CR and NUL dropped) whose lines are marked by
    // `marks` with positions in `wanted`, made to say what `wanted` says while keeping the
    // file's own lines wherever they still hold. `values_marked`: the marks tell which key lines
    // hold their wanted value (marks_against); otherwise the lines are compared.
    output_lines merge(std::string_view text, const line_marks& marks, const ini_document& wanted,
                       bool values_marked) const;

    // The lines to store for `wanted` over a file holding `current`: a merge over the file's own
    // lines, reusing the line marks of the read that `wanted` came from when `current` holds
    // exactly the bytes it read. CR and NUL are dropped from `current` in place, and the lines
    // view `current` or, when reused, the text of that read, which `wanted` keeps (then
    // `current` is emptied: it is not held twice).
    output_lines merged_lines(std::string& current, const ini_document& wanted) const;

    // The bytes of merged_lines.
    std::string merged_text(std::string current, const ini_document& wanted) const;

    // The lines to store for `wanted` over the very text that `wanted` was last read from (zero
    // bytes when it was never read), as merged_lines gives them over those bytes; they view
    // that text, which `wanted` keeps.
    output_lines merged_lines_over_read_text(const ini_document& wanted) const;

    // Stores `wanted` at `path`: fresh output when the file cannot be examined, otherwise an
    // update of the file's own lines, as they are at this moment; either way the file is
    // replaced atomically. Returns true when written; false with *reason set (when given) for
    // an empty path, an existing file that cannot be read, or a failed replace, the old file
    // then staying whole.
    bool write(const ini_document& wanted, std::string* reason = nullptr) const;

private:
    struct merge_state;
    bool write_reporting(const ini_document& wanted, std::string& why) const;
    output_lines lines_over(std::string& current, bool has_lines, bool same, const ini_document& wanted) const;
};

// The bytes that save writes for `wanted` over an existing file holding `current` (zero bytes
// included), with the same merge of the file's own lines.
std::string merged_ini_text(std::string current, const ini_document& wanted, bool spaced = false);

// What merged_ini_text gives for `wanted` over the very bytes `wanted` was last read from (by
// read_ini_text or load; zero bytes when never read), without a copy of them: a program that
// reads a text, changes some values and writes it back. `settled`, when given, is set true
// only when the result, read and merged over again with nothing changed, gives itself back:
// the merge dropped no line and every line it made reads back as it was meant (false says
// nothing either way). A caller that runs an edit until it changes nothing stops there.
std::string merged_over_read_text(const ini_document& wanted, bool spaced = false, bool* settled = nullptr);
// The same for a model that is not needed after: its maps are freed before the bytes are
// joined, so that a large file's model and its new bytes are not held at once.
std::string merged_over_read_text(ini_document&& wanted, bool spaced = false, bool* settled = nullptr);

// Stores at `path` what merged_over_read_text gives, written from the merge's pieces (runs of
// the read text's own lines, and the lines made) without joining them first; replaced as save
// replaces a file. Returns false with `reason` set when the replace failed. With `expected`
// (the file as it was read), nothing is stored when the file changed since: the replace sets
// `expected->changed` and this returns true (no call failed).
bool save_over_read_text(const std::string& path, const ini_document& wanted, std::string& reason,
                         bool spaced = false, file_ops::expected_target* expected = nullptr);

// ---------------------------------------------------------------------------------------------
// 6. A file by its path

// An INI file by its path: loads it into a model and saves a model back into it.
struct ini_store {
    const std::string path;

    explicit ini_store(std::string file);

    // Adds the file's content to `structure`. Returns what read_into returned: true when the
    // file was read, false for a missing or unreadable file, with *reason (when given) set to
    // why, such as "Permission denied"; an empty path gives false and touches nothing.
    bool load(ini_document& structure, std::string* reason = nullptr) const;

    // Writes `structure` into the file, keeping its existing layout (see ini_emitter::write).
    // Returns true when the file was written; false with *reason set (when given) otherwise:
    // an empty path touches nothing, an unreadable file or a failed write leaves it whole.
    bool save(const ini_document& structure, bool spaced = false, std::string* reason = nullptr) const;
};

// The inline bodies of the declarations above; last, as they use every type declared here.
#include "ini/ini_inline.h"
