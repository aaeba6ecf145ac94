// The INI model, the line syntax and the reader.
#include "ini/ini.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>

#include <cstdint>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ini_test_support.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

// Checks how INI text becomes a model and who owns the bytes in it. The tests climb from blank and
// replacement helpers through ini_text and the keyed lists to classify_line, and then to whole
// reads from a file or from memory. A read keeps its text in a source_lines object that the model
// holds as origin, and keys and values are views into it until something assigns to them or copies
// them. Several tests therefore end a model's life, or read into it again, before looking at the
// values. The last ones hold a fast path against a plain count or a full read.
TEST(blanks, is_blank_matches_blank_chars_for_every_byte) {
    // An int counts the bytes because a char could not reach 256 to end the loop. From 128 on the
    // cast gives negative values where char is signed, which a table indexed without care would
    // get wrong.
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        EXPECT_EQ(is_blank(c), blank_chars.find(c) != std::string::npos) << b;
    }
    EXPECT_EQ(blank_chars, std::string(" \t\n\r\f\v"));
    EXPECT_EQ(line_break, "\n");
}

TEST(blanks, strip_blanks_removes_only_the_outer_runs) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {" \t\n\r\f\v", ""},
        {"  a b\t", "a b"},
        {"\va \t b\f", "a \t b"},
        {"x", "x"},
        {std::string("\0 a", 3), std::string("\0 a", 3)},  // NUL is not blank
    };
    for (const auto& [in, want] : cases) {
        std::string text = in;
        strip_blanks(text);
        EXPECT_EQ(text, want) << '"' << in << '"';
        EXPECT_EQ(stripped(in), want);
    }
}

TEST(replace_every, replaces_left_to_right_without_rescanning) {
    struct row {
        std::string text, pattern, replacement, want;
    };
    // Replacements longer than, as long as and shorter than the pattern are all here. Searching on
    // after the inserted text is what makes "aaa" come to six letters rather than never end.
    const std::vector<row> cases = {
        {"a=b=c", "=", "\\=", "a\\=b\\=c"},
        {"a\\=b", "\\=", "  ", "a  b"},
        {"aaa", "a", "aa", "aaaaaa"},  // inserted text is not searched again
        {"aaaa", "aa", "b", "bb"},
        {"abc", "", "x", "abc"},       // empty pattern: unchanged
        {"abc", "d", "x", "abc"},
        {"", "a", "b", ""},
        {"x==", "=", "", "x"},
    };
    for (const auto& r : cases) {
        std::string text = r.text;
        replace_every(text, r.pattern, r.replacement);
        EXPECT_EQ(text, r.want) << r.text << " / " << r.pattern;
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

// Whether `text` views bytes of the text that `doc`'s last read kept.
bool views_the_read(const ini_text& text, const ini_document& doc) {
    if (text.owned() || !doc.origin) return false;
    // std::less_equal orders pointers into unrelated buffers too, where the built-in <= gives an
    // unspecified result.
    const std::less_equal<const char*> at_or_before;
    const std::string_view kept = doc.origin->text;
    // Both ends may touch the kept text's ends, so a text that runs up to its last byte, or an
    // empty one there, still counts.
    return at_or_before(kept.data(), text.data()) && at_or_before(text.data() + text.size(), kept.data() + kept.size());
}

}  // namespace

TEST(ini_text, views_what_a_read_kept_and_owns_what_the_program_sets) {
    // Every assignment owns its bytes, whatever it is given (an empty text needs none).
    struct row {
        const char* name;
        std::function<void(ini_text&, ini_section&)> assign;
        std::string want;
        bool owned;
    };
    const std::string text = "from string";
    const std::vector<row> cases = {
        {"literal", [](ini_text& t, ini_section&) { t = "1"; }, "1", true},
        {"std::string", [&](ini_text& t, ini_section&) { t = text; }, "from string", true},
        {"string_view", [](ini_text& t, ini_section&) { t = std::string_view("view").substr(1); }, "iew", true},
        {"another text, a view", [](ini_text& t, ini_section& a) { t = a.find_or_append("j"); }, "w", true},
        {"another text, moved", [](ini_text& t, ini_section& a) { t = std::move(a.find_or_append("j")); }, "w", true},
        {"a part of itself", [](ini_text& t, ini_section&) { t = t.view().substr(0, 1); }, "v", true},
        {"empty", [](ini_text& t, ini_section&) { t = ""; }, "", false},
        {"itself: nothing changes", [](ini_text& t, ini_section&) { t = t; }, "v", false},
    };
    for (const row& r : cases) {
        ini_document doc;
        read_ini_text("[A]\nk = v\nj = w", doc);
        ini_section& a = doc.find_or_append("A");
        EXPECT_TRUE(views_the_read(a.items[0].key, doc)) << r.name;
        ini_text& k = a.find_or_append("k");
        ASSERT_TRUE(views_the_read(k, doc)) << r.name;
        r.assign(k, a);
        EXPECT_EQ(k, r.want) << r.name;
        EXPECT_EQ(k.owned(), r.owned) << r.name;
        if (!r.want.empty()) {
            EXPECT_EQ(views_the_read(k, doc), !r.owned) << r.name;
        }
        // Moving from a view takes nothing away from it: j still reads "w" after the row that
        // moves it.
        EXPECT_EQ(a.find_or_append("j"), "w") << r.name << ": the source of a copy or move stays";
    }

    // Copies own; moves keep what they have; shared copies keep views.
    ini_document doc;
    read_ini_text("[A]\nj = w", doc);
    const ini_text& j = *doc.value_of("A")->value_of("j");
    // The source is a view, yet its copy owns its bytes and would outlive the document.
    ini_text copy = j;
    EXPECT_TRUE(copy.owned());
    EXPECT_EQ(copy, "w");
    ini_text moved = std::move(copy);
    EXPECT_TRUE(moved.owned());
    EXPECT_TRUE(copy.empty());
    // shared_copy makes a second view without copying bytes, so it holds only while the document's
    // origin lives.
    EXPECT_TRUE(views_the_read(ini_text::shared_copy(j), doc));
    ini_text view = ini_text::view_of(j);
    // Constructing by move from a view gives a view, whereas assigning by move, as in the table
    // above, gives an owned text.
    EXPECT_TRUE(views_the_read(ini_text(std::move(view)), doc));
}

TEST(ini_text, reads_and_compares_like_a_string) {
    ini_document doc;
    read_ini_text("[User Prefs]\nUser JavaScript=1", doc);
    const ini_text& v = *doc.value_of("User Prefs")->value_of("User JavaScript");
    const std::string copied = v;
    const std::string_view viewed = v;
    EXPECT_EQ(copied, "1");
    EXPECT_EQ(viewed, "1");
    EXPECT_EQ(std::string(v), "1");
    EXPECT_EQ(v.str() + "/" + v, "1/1");
    EXPECT_EQ("[" + doc.items[0].key + "]", "[User Prefs]");
    EXPECT_EQ(doc.items[0].key + std::string(" x"), "User Prefs x");
    EXPECT_TRUE(v == std::string("1") && std::string("1") == v && v == "1" && "1" == v && v == ini_text("1"));
    EXPECT_TRUE(v != "2" && "2" != v && v != ini_text("2"));
    EXPECT_TRUE(v < "2" && "0" < v && ini_text("0") < v);
    EXPECT_EQ(v.size(), 1u);
    EXPECT_EQ(std::string(v.begin(), v.end()), "1");
    std::ostringstream out;
    out << v;
    EXPECT_EQ(out.str(), "1");
}

// What the uninstaller does: a model built key by key from another one, leaving some out.
TEST(keyed_list, copies_outlive_the_model_and_the_text_they_came_from) {
    ini_document out;
    ini_section whole;
    ini_document again;
    {
        ini_document doc;
        read_ini_text("[User Prefs]\nUser JavaScript=1\nKeep = 2\n[B]\nb=3", doc);
        read_ini_text("[C]\nc=4", doc);  // a second read: the first text must stay alive too
        for (const auto& section : doc)
            for (const auto& entry : section.value)
                if (entry.key != "User JavaScript") out.find_or_append(section.key).find_or_append(entry.key) = entry.value;
        // A section copied on its own needs its bytes or the text behind them to go with it,
        // because the document that read them dies at the end of this scope.
        whole = *doc.value_of("B");
        again = doc;
    }
    // A view that had neither copied its bytes nor kept the text alive would point into freed
    // memory here. Both reads must have survived: [C] came from the second text, the rest from the
    // first.
    EXPECT_EQ(dump(out), (model{{"User Prefs", {{"Keep", "2"}}}, {"B", {{"b", "3"}}}, {"C", {{"c", "4"}}}}));
    std::string keep = *out.value_of("User Prefs")->value_of("Keep");
    EXPECT_EQ(keep, "2");
    EXPECT_EQ(*whole.value_of("b"), "3");
    EXPECT_EQ(dump(again), (model{{"User Prefs", {{"User JavaScript", "1"}, {"Keep", "2"}}}, {"B", {{"b", "3"}}}, {"C", {{"c", "4"}}}}));
}

TEST(keyed_list, lookup_strips_the_key_and_appends_only_what_is_missing) {
    ini_document doc;
    doc.find_or_append("Other").find_or_append("k") = "v";
    doc.find_or_append("User Prefs").find_or_append("User JavaScript") = "0";
    ASSERT_EQ(doc.item_count(), 2u);

    // The name's blanks would make a new section if they were compared; stripped, it finds "User
    // Prefs" and the count stays at 2.
    const std::string name = "  User Prefs\t";
    ini_section& prefs = doc.find_or_append(name);
    EXPECT_EQ(name, "  User Prefs\t");  // the caller's text is left alone
    EXPECT_EQ(doc.item_count(), 2u);
    EXPECT_EQ(prefs.find_or_append("User JavaScript"), "0");

    EXPECT_FALSE(doc.contains("Missing"));
    EXPECT_EQ(doc.item_count(), 2u);
    EXPECT_TRUE(doc.contains(" Other "));
    EXPECT_FALSE(doc.position_of(" Other ").has_value());  // position_of does not strip
    EXPECT_EQ(doc.position_of("Other"), 0u);

    doc.find_or_append(" Missing ");
    EXPECT_EQ(dump(doc), (model{{"Other", {{"k", "v"}}}, {"User Prefs", {{"User JavaScript", "0"}}}, {"Missing", {}}}));
}

TEST(keyed_list, keys_are_exact_bytes_after_stripping_and_values_are_kept_as_given) {
    ini_section s;
    s.find_or_append("Key") = "1";
    s.find_or_append("key") = "2";
    s.find_or_append("a b") = "3";
    s.find_or_append("a  b") = "4";
    // A key of nothing but blanks strips to the empty key, which is a valid one, so the lookup of
    // "" below finds it. The value keeps its blanks, since assignment does not strip.
    s.find_or_append(" \t ") = "  padded  ";
    EXPECT_EQ(s.item_count(), 5u);
    EXPECT_EQ(s.find_or_append(""), "  padded  ");
    entries got;
    for (const auto& e : s) got.emplace_back(e.key, e.value);
    EXPECT_EQ(got, (entries{{"Key", "1"}, {"key", "2"}, {"a b", "3"}, {"a  b", "4"}, {"", "  padded  "}}));
}

TEST(keyed_list, positions_hold_through_many_appends_and_copies_are_independent) {
    ini_section s;
    // Enough appends to make the list and its index grow many times over. position_of gives an
    // index and not an address, so growth must not change what it returns for a key.
    for (int i = 0; i < 20000; ++i) s.find_or_append("k" + std::to_string(i)) = std::to_string(i);
    ASSERT_EQ(s.item_count(), 20000u);
    EXPECT_EQ(s.index.size(), 20000u);
    for (int i = 0; i < 20000; i += 7) {
        ASSERT_EQ(s.position_of("k" + std::to_string(i)), static_cast<std::uint32_t>(i));
        ASSERT_EQ(s.find_or_append("k" + std::to_string(i)), std::to_string(i));
    }
    EXPECT_EQ(s.item_count(), 20000u);

    // The copy needs an index of its own. If it shared the original's, "late" would seem to be in
    // it, at a position past its 20000 items.
    ini_section copy = s;
    s.find_or_append("late") = "x";
    s.find_or_append("k5") = "changed";
    EXPECT_FALSE(copy.contains("late"));
    EXPECT_EQ(copy.find_or_append("k5"), "5");
    EXPECT_EQ(copy.item_count(), 20000u);
    EXPECT_EQ(copy.position_of("k19999"), 19999u);
}

// ---------------------------------------------------------------------------------------------

TEST(classify_line, follows_the_syntax_rules) {
    struct row {
        std::string line;
        line_kind kind;
        std::string key, value;
    };
    using k = line_kind;
    // A line that starts with "[" is cut at its first ";" and is a header if a "]" remains, with
    // the name running to the last one: "[a]b]" names "a]b", while "[Main] ; note ]" names "Main".
    // Without a "]" it is tried as a key line, so "[a=1;b]" gives the key "[a". Key lines split at
    // the first "=" with no backslash before it; the key then loses the backslashes of its escaped
    // "=", so "a\=b = c" gives "a=b", and the value keeps its own.
    const std::vector<row> cases = {
        {"", k::blank, "", ""},
        {" \t \f", k::blank, "", ""},
        {";comment", k::comment, "", ""},
        {"   ; indented = comment", k::comment, "", ""},
        {"#x", k::unrecognised, "", ""},
        {"#x = 1", k::key_value, "#x", "1"},
        {"[Main]", k::section_header, "Main", ""},
        {"  [  User Prefs \t]  ", k::section_header, "User Prefs", ""},
        {"[Main] ; note ]", k::section_header, "Main", ""},
        {"[Main] trailing", k::section_header, "Main", ""},
        {"[a]b]", k::section_header, "a]b", ""},
        {"[]", k::section_header, "", ""},
        {"[a=b]", k::section_header, "a=b", ""},
        {"[a;b]", k::unrecognised, "", ""},
        {"[a;b]=1", k::unrecognised, "", ""},   // the cut line "[a" has no "="
        {"[a=1;b]", k::key_value, "[a", "1"},  // value from the cut line
        {"[a = 1", k::key_value, "[a", "1"},
        {"[open", k::unrecognised, "", ""},
        {"key=value", k::key_value, "key", "value"},
        {"  key  =  two words  ", k::key_value, "key", "two words"},
        {"k = a ; not a comment", k::key_value, "k", "a ; not a comment"},
        {"k = a = b", k::key_value, "k", "a = b"},
        {"=v", k::key_value, "", "v"},
        {"k=", k::key_value, "k", ""},
        {"a\\=b = c", k::key_value, "a=b", "c"},
        {"a\\=b\\=c=d", k::key_value, "a=b=c", "d"},
        {"a\\=b", k::unrecognised, "", ""},
        {"k = x\\=y", k::key_value, "k", "x\\=y"},
        {"a\\b = c", k::key_value, "a\\b", "c"},
        {"no equals here", k::unrecognised, "", ""},
        {"\xEF\xBB\xBF[Main]", k::unrecognised, "", ""},
        {std::string("k\0=v", 4), k::key_value, std::string("k\0", 2), "v"},
    };
    for (const auto& r : cases) {
        // Blank, comment and unrecognised lines must clear both outputs, since a reader may pass
        // the same strings for line after line.
        std::string key = "stale", value = "stale";
        EXPECT_EQ(classify_line(r.line, key, value), r.kind) << r.line;
        EXPECT_EQ(key, r.key) << r.line;
        EXPECT_EQ(value, r.value) << r.line;
    }
}

// ---------------------------------------------------------------------------------------------

namespace {

struct kept {
    std::string text;
    // Set for a line that was kept only for the file's layout: by the cases below, one no rule
    // recognises or a key line before the first header. Comments, empty lines and headers do not
    // have it.
    bool layout_only;
    bool operator==(const kept& o) const { return text == o.text && layout_only == o.layout_only; }
};

// The lines a read kept, cut from its text, each with its mark.
std::vector<std::string> lines_of(const source_lines& source) {
    std::vector<std::string> out;
    // An empty file and one of only dropped bytes both leave an empty text; has_lines tells no
    // lines from one empty line.
    if (!source.has_lines) return out;
    for (std::size_t begin = 0;;) {
        // With no further line feed end is npos, and substr clamps the huge length to the rest of
        // the text. A final line feed leaves one empty line after it, so "[A]\nk=v\n" gives three
        // lines.
        const std::size_t end = source.text.find('\n', begin);
        out.push_back(std::string(source.text.substr(begin, end - begin)));
        if (end == std::string::npos) return out;
        begin = end + 1;
    }
}

std::vector<kept> kept_lines(const source_lines& source) {
    const std::vector<std::string> lines = lines_of(source);
    EXPECT_EQ(lines.size(), source.marks.size());
    std::vector<kept> out;
    for (std::size_t i = 0; i < lines.size() && i < source.marks.size(); ++i)
        out.push_back({lines[i], source.marks.layout_only(i)});
    return out;
}

}  // namespace

TEST(read_into, reading_rules) {
    struct row {
        const char* name;
        std::string bytes;
        model want;
        std::vector<kept> lines;
    };
    // Bytes with a NUL are given with their length, because a literal alone would end at it. A
    // repeated section or key keeps its first place and takes the later value: [S] and [ S ]
    // become one with a=2. A byte order mark makes the first header unrecognised, so k=v after it
    // comes before any header and stays out of the model.
    const std::vector<row> cases = {
        {"empty file", "", {}, {}},
        {"one empty line after the last line feed", "[A]\nk=v\n", {{"A", {{"k", "v"}}}},
         {{"[A]", false}, {"k=v", false}, {"", false}}},
        {"no final line feed", "[A]\nk=v", {{"A", {{"k", "v"}}}}, {{"[A]", false}, {"k=v", false}}},
        {"CR LF reads like LF", "[A]\r\nk = v\r\n", {{"A", {{"k", "v"}}}},
         {{"[A]", false}, {"k = v", false}, {"", false}}},
        {"CR and NUL dropped everywhere", std::string("[A\r]\nk\0=\rv\0", 11), {{"A", {{"k", "v"}}}},
         {{"[A]", false}, {"k=v", false}}},
        {"a lone CR is no line end", "[A]\rk=v", {{"A", {}}}, {{"[A]k=v", false}}},
        {"repeated sections and keys", "[S]\na=1\n[T]\nx=0\n[ S ]\na=2\nb=3",
         {{"S", {{"a", "2"}, {"b", "3"}}}, {"T", {{"x", "0"}}}},
         {{"[S]", false}, {"a=1", false}, {"[T]", false}, {"x=0", false}, {"[ S ]", false}, {"a=2", false}, {"b=3", false}}},
        {"keys before the first header", "top=1\n; c\n[A]\nk=v", {{"A", {{"k", "v"}}}},
         {{"top=1", true}, {"; c", false}, {"[A]", false}, {"k=v", false}}},
        {"unrecognised lines", "version 3\n[A]\njunk\nk=v", {{"A", {{"k", "v"}}}},
         {{"version 3", true}, {"[A]", false}, {"junk", true}, {"k=v", false}}},
        {"byte order mark hides the first header", "\xEF\xBB\xBF[A]\nk=v\n[B]\nj=w", {{"B", {{"j", "w"}}}},
         {{"\xEF\xBB\xBF[A]", true}, {"k=v", true}, {"[B]", false}, {"j=w", false}}},
        {"empty section name", "[]\n=v", {{"", {{"", "v"}}}}, {{"[]", false}, {"=v", false}}},
        {"only dropped bytes", "\r\r", {}, {{"", false}}},
    };
    temp_dir dir;
    for (const auto& r : cases) {
        const fs::path file = dir.path / "prefs.ini";
        write_text(file, r.bytes);
        ini_scanner scanner(file);
        ini_document doc;
        ASSERT_TRUE(scanner.read_into(doc)) << r.name;
        EXPECT_EQ(dump(doc), r.want) << r.name;
        ASSERT_TRUE(doc.origin) << r.name;
        EXPECT_EQ(kept_lines(*doc.origin), r.lines) << r.name;
        EXPECT_FALSE(scanner.read_into(doc)) << r.name << ": a second read finds the file closed";

        ini_document loaded;
        EXPECT_TRUE(ini_store(file).load(loaded)) << r.name;
        EXPECT_EQ(dump(loaded), r.want) << r.name;
    }
}

TEST(read_into, adds_to_the_structure_it_is_given) {
    temp_dir dir;
    write_text(dir.path / "a.ini", "[B]\nk=new\n[C]");
    // [B] is there already: its k is overwritten in place, its j, which the file lacks, stays, and
    // [C] is added at the end without entries.
    ini_document doc = build({{"A", {{"x", "1"}}}, {"B", {{"k", "old"}, {"j", "2"}}}});
    ASSERT_TRUE(ini_store(dir.path / "a.ini").load(doc));
    EXPECT_EQ(dump(doc), (model{{"A", {{"x", "1"}}}, {"B", {{"k", "new"}, {"j", "2"}}}, {"C", {}}}));
}

TEST(read_into, a_model_read_again_keeps_only_the_last_text) {
    ini_document doc;
    read_ini_text("[A]\nk=1\n[B]\nb=2", doc);
    // A weak pointer watches the first text without keeping it alive; a shared one would make the
    // check below fail.
    const std::weak_ptr<const source_lines> first = doc.origin;
    read_ini_text("[A]\nk=3", doc);
    EXPECT_TRUE(first.expired()) << "what the first read put in owns its bytes now";
    EXPECT_EQ(dump(doc), (model{{"A", {{"k", "3"}}}, {"B", {{"b", "2"}}}}));
    // [B] is not in the second text. Its value viewed the first one and had to be copied before
    // that was let go.
    EXPECT_TRUE(doc.items[1].value.items[0].value.owned());
}

TEST(read_into, missing_file_empty_path_and_directory_read_nothing) {
    temp_dir dir;
    ini_document doc = build({{"A", {{"x", "1"}}}});
    EXPECT_FALSE(ini_store(dir.path / "missing.ini").load(doc));
    EXPECT_FALSE(ini_store("").load(doc));
    EXPECT_FALSE(ini_store(dir.path.string()).load(doc));
    EXPECT_EQ(dump(doc), (model{{"A", {{"x", "1"}}}}));

    ini_scanner without(dir.path / "missing.ini");
    EXPECT_FALSE(without.read_into(doc));
    EXPECT_FALSE(doc.origin) << "a failed read keeps no text";
    EXPECT_FALSE(doc.items[0].value.origin);
}

// With a 32-bit size_t (the head unit's ARM) a file of 4 GiB and more does not fit in memory;
// its size must not wrap around into a short read of its first bytes taken for the whole file.
TEST(read_into, a_file_beyond_the_address_space_reads_nothing) {
    if (sizeof(std::size_t) > 4) GTEST_SKIP() << "a 64-bit size_t holds any file size";
    temp_dir dir;
    write_text(dir.path / "huge.ini", "[A]\nk=v\n");
    // In 32 bits this size wraps to 8, exactly the length of the text written above, so a wrapped
    // read would look like a complete, valid file.
    fs::resize_file(dir.path / "huge.ini", (std::uintmax_t{1} << 32) + 8);  // sparse
    ini_document doc;
    EXPECT_FALSE(ini_store(dir.path / "huge.ini").load(doc));
    EXPECT_EQ(dump(doc), model{});
    std::string reason;
    // Saving has to read the file first, and must refuse when it cannot, or it would replace 4 GiB
    // of contents it never saw.
    EXPECT_FALSE(ini_store(dir.path / "huge.ini").save(build({{"A", {{"k", "w"}}}}), false, &reason));
    EXPECT_EQ(reason, "cannot read the existing file");
    EXPECT_EQ(fs::file_size(dir.path / "huge.ini"), (std::uintmax_t{1} << 32) + 8);
}

TEST(load, says_why_a_file_was_not_read) {
    temp_dir dir;
    const std::pair<std::string, std::string> cases[] = {
        {(dir.path / "missing.ini").string(), "No such file or directory"},
        {dir.path.string(), "Is a directory"},
        {"", "empty path"},
    };
    for (auto& [path, why] : cases) {
        ini_document doc;
        std::string reason;
        EXPECT_FALSE(ini_store(path).load(doc, &reason)) << path;
        EXPECT_EQ(reason, why) << path;
    }
    // A load that succeeds leaves the caller's reason alone, so it says something only after a
    // false return.
    std::string reason = "untouched";
    ini_document doc;
    write_text(dir.path / "a.ini", "[A]");
    EXPECT_TRUE(ini_store(dir.path / "a.ini").load(doc, &reason));
    EXPECT_EQ(reason, "untouched");
}

TEST(read_into, any_bytes_read_without_a_crash) {
    temp_dir dir;
    std::string bytes;
    // 131 is odd, so the 256 steps of one round give each byte value once, and the round only
    // shifts where they start. After 64 rounds there are 16384 bytes with 64 line feeds, 64 CRs
    // and 64 NULs.
    for (int round = 0; round < 64; ++round)
        for (int b = 0; b < 256; ++b) bytes += static_cast<char>((b * 131 + round * 17) & 0xff);
    bytes += std::string(3 << 20, '[');  // one huge line, no line end
    write_text(dir.path / "junk.ini", bytes);
    ini_scanner scanner(dir.path / "junk.ini");
    ini_document doc;
    ASSERT_TRUE(scanner.read_into(doc));
    ASSERT_TRUE(doc.origin);
    const source_lines& source = *doc.origin;
    std::size_t line_feeds = 0, dropped = 0;
    for (char c : bytes) {
        line_feeds += c == '\n';
        dropped += c == '\r' || c == '\0';
    }
    EXPECT_EQ(source.marks.size(), line_feeds + 1);
    EXPECT_EQ(source.text.size(), bytes.size() - dropped);
    EXPECT_EQ(source.text.find('\r'), std::string::npos);
    EXPECT_EQ(source.text.find('\0'), std::string::npos);
    // What remains of the junk after its last line feed shares the final line with the brackets,
    // so only the line's tail is compared.
    const std::string_view last = std::string_view(source.text).substr(source.text.rfind('\n') + 1);
    ASSERT_GE(last.size(), 3u << 20);
    EXPECT_EQ(last.substr(last.size() - (3u << 20)), std::string(3 << 20, '['));
}

// A read of a text the caller keeps gives the model a read of a copy gives, viewing the
// caller's bytes rather than holding them again; one with a CR or NUL to drop holds its own
// copy without them, and the caller's text stays as it was. The model merged and then let go
// gives the bytes that a model kept gives.
TEST(read_ini_view, gives_the_model_of_a_copy_and_views_the_callers_text) {
    // Only the fourth and fifth texts hold bytes to drop, a CR and a NUL, and so need storage of
    // their own; the others are to be viewed in place.
    const std::vector<std::string> texts = {
        "", "[A]\nk=1\n; c\n\n[B]\nj = 2", "no header\n[A]\nk\\=x=1", "[A]\r\nk=1\r\n",
        std::string("[A]\nk=1\0\n", 9), "[A]\nk=1\nk=2\n[A]\nk=3"};
    for (const std::string& text : texts) {
        const std::string before = text;
        ini_document copied, viewed;
        read_ini_text(text, copied);
        read_ini_view(text, viewed);
        EXPECT_EQ(dump(viewed), dump(copied)) << text;
        EXPECT_EQ(text, before);
        ASSERT_TRUE(viewed.origin);
        EXPECT_EQ(viewed.origin->text, copied.origin->text) << text;
        const bool odd = text.find_first_of(std::string("\r\0", 2)) != std::string::npos;
        EXPECT_EQ(viewed.origin->text.data() == text.data(), !odd) << text;
        EXPECT_EQ(viewed.origin->storage.empty(), !odd) << text;

        viewed.find_or_append("A").find_or_append("k") = "9";
        copied.find_or_append("A").find_or_append("k") = "9";
        const std::string kept = merged_over_read_text(copied);
        // viewed is given up to the merge here and is not used again. The third form merges over
        // the text itself; the three results must be the same bytes.
        EXPECT_EQ(merged_over_read_text(std::move(viewed)), kept) << text;
        EXPECT_EQ(merged_ini_text(text, copied), kept) << text;
    }
}

// The one pass that counts line feeds and looks for CR and NUL, in both its forms (SSE2 here,
// words on the head unit), against a byte-by-byte count: every length across the 16-byte
// blocks and the counters' flush after 255 of them, each byte kind at every place, and a run
// of line feeds long enough to wrap a byte counter that was not flushed in time.
TEST(scan_text, counts_line_feeds_and_finds_cr_and_nul_anywhere) {
    auto expect_scan = [](const std::string& text, const std::string& what) {
        std::size_t feeds = 0;
        bool odd = false;
        for (char c : text) {
            feeds += c == '\n';
            odd = odd || c == '\r' || c == '\0';
        }
        for (const auto& [name, scan] : {std::pair{"scan_text", ini_detail::scan_text(text)},
                                         std::pair{"scan_text_by_words", ini_detail::scan_text_by_words(text)}}) {
            EXPECT_EQ(scan.line_feeds, feeds) << name << ": " << what;
            EXPECT_EQ(scan.cr_or_nul, odd) << name << ": " << what;
        }
    };
    std::mt19937 random(11);
    // Bytes one bit away from a line feed, CR or NUL too, which a sloppy word test would count.
    const char alphabet[] = {'a', '\n', '=', ' ', '\x80', '\xff', '\x8a', '\x8d', '\x0b', '\x0c', '\x0e', '\x01'};
    // 4080 is 255 blocks of 16 bytes, where the counters have to be flushed; the sizes around it
    // fall just before and after, and 8161 is one byte past the second flush. The small sizes lie
    // around 8-byte and 16-byte edges.
    for (std::size_t size : {0, 1, 7, 8, 9, 15, 16, 17, 31, 33, 4079, 4080, 4081, 4096, 8161, 20000}) {
        std::string text(size, 'a');
        for (char& c : text) c = alphabet[random() % sizeof alphabet];
        expect_scan(text, "random bytes, " + std::to_string(size));
        for (char odd : {'\r', '\0'})
            for (std::size_t at : {std::size_t{0}, size / 2, size - 1}) {
                // An empty text has no place to mark, and size - 1 has wrapped to the largest
                // size_t, so the loop ends before it is used as an index.
                if (size == 0) break;
                std::string marked = text;
                marked[at] = odd;
                expect_scan(marked, std::string(odd == '\r' ? "CR" : "NUL") + " at " + std::to_string(at) + " of " +
                                        std::to_string(size));
            }
    }
    // Each block adds 1 at all 16 places, the fastest a byte counter can fill; one flushed late
    // would wrap from 255 to 0.
    expect_scan(std::string(100000, '\n'), "line feeds only");
    EXPECT_EQ(ini_detail::count_lines("a\nb\n"), 3u);
}

// One value without a model gives what the model gives, on texts made to mislead a search:
// the key inside a longer key, in a comment, before every header, in another section, in a
// repeated section, escaped, with CR (before a line feed, or not, or two in a row), NUL or a header with a comment.
TEST(ini_value_in, gives_what_a_read_gives) {
    const std::vector<std::string> pieces = {
        "[User Prefs]", "[ User Prefs ] ; c", "[Other]", "[User Prefs", "User JavaScript=1", "User JavaScript = 0",
        "User JavaScript File=/x", "; User JavaScript=1", "  User JavaScript=1  ", "User JavaScript\\=1=2",
        "Allow File XMLHttpRequest=1", "k=v", "", "\r", "junk", "User JavaScript=1\r", std::string("User\0 JavaScript=1", 18),
        "User Java\rScript=1", "User JavaScript=1\r0", "User JavaScript=1\r0\r", "User JavaScript=1\r\r0"};
    std::mt19937 random(7);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        const int lines = static_cast<int>(random() % 9);
        // About one piece in five gets no line feed and runs into the next, which makes keys and
        // headers that are not in the list.
        for (int i = 0; i < lines; ++i) text += pieces[random() % pieces.size()] + (random() % 5 ? "\n" : "");
        // A line reaches the key "User JavaScript=1" only by its escaped form: "User
        // JavaScript\=1=2" gives it the value 2.
        for (const char* key : {"User JavaScript", "Allow File XMLHttpRequest", "User JavaScript=1"}) {
            ini_document doc;
            read_ini_text(text, doc);
            const ini_section* section = doc.value_of("User Prefs");
            const ini_text* value = section ? section->value_of(key) : nullptr;
            const std::optional<std::string> want = value ? std::optional<std::string>(value->str()) : std::nullopt;
            // The section name is passed with a blank in front, so the search has to strip it as
            // the model's lookup does.
            ASSERT_EQ(ini_value_in(text, " User Prefs", key), want) << "key " << key << " in:\n" << text;
        }
    }
}
