// The INI writer: fresh output, the layout-keeping update, and failures that leave the file whole.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "fs/file_ops.h"
#include "ini/ini.h"
#include "ini_test_support.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Saves `wanted` over a file holding `before` (none: no file) and returns the file's bytes.
std::string saved(const std::optional<std::string>& before, const model& wanted, bool spaced) {
    // A new directory for each call, so the name list below shows what this one save left behind.
    temp_dir dir;
    const fs::path file = dir.path / "prefs.ini";
    // No value and an empty string are different cases: the first makes save create the file, the
    // second gives it an existing file without lines to update.
    if (before) write_text(file, *before);
    std::string reason;
    // EXPECT rather than ASSERT, because this function returns a value. A failed save is reported
    // with its reason and the caller's comparison still runs.
    EXPECT_TRUE(ini_store(file).save(build(wanted), spaced, &reason)) << reason;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"prefs.ini"}) << "no temporary file is left";
    return read_text(file);
}

}  // namespace

// off and on are the texts without and with spacing. Spacing puts blanks around "=" and an empty
// line between sections. Lines are joined by line feeds with none after the last, "=" is escaped
// in keys but not in values, and the outer blanks of a value are not written, so "  y  " comes out
// as "y".
TEST(save, fresh_output_and_the_update_of_an_empty_file_give_the_same_text) {
    struct row {
        model wanted;
        std::string off, on;
    };
    const std::vector<row> cases = {
        {{}, "", ""},
        {{{"A", {}}}, "[A]", "[A]"},
        {{{"A", {}}, {"B", {}}}, "[A]\n[B]", "[A]\n\n[B]"},
        {{{"A", {{"k", "v"}, {"a=b", "c=d"}}}, {"B", {{"x", "  y  "}}}},
         "[A]\nk=v\na\\=b=c=d\n[B]\nx=y",
         "[A]\nk = v\na\\=b = c=d\n\n[B]\nx = y"},
        {{{"", {{"", "v"}}}, {"User Prefs", {{"User JavaScript", "1"}}}},
         "[]\n=v\n[User Prefs]\nUser JavaScript=1",
         "[]\n = v\n\n[User Prefs]\nUser JavaScript = 1"},
        // A key ending in a backslash: without the blank, "x\=1" would read back as no key at all.
        {{{"A", {{"x\\", "1"}, {"a=\\", "2"}}}}, "[A]\nx\\ =1\na\\=\\ =2", "[A]\nx\\ = 1\na\\=\\ = 2"},
    };
    for (const auto& r : cases) {
        // All four ways must agree in pairs: creating the file and updating an empty one take
        // different routes to the same text.
        EXPECT_EQ(saved(std::nullopt, r.wanted, false), r.off);
        EXPECT_EQ(saved(std::nullopt, r.wanted, true), r.on);
        EXPECT_EQ(saved(std::string(), r.wanted, false), r.off);
        EXPECT_EQ(saved(std::string(), r.wanted, true), r.on);
    }
}

// Each row saves a model over existing text and compares every byte of the result. Lines that
// already say what the model wants stay untouched, including their blanks; changed keys are
// rewritten in place, and what the model lacks is removed.
TEST(save, update_keeps_the_files_own_lines) {
    struct row {
        const char* name;
        std::string before;
        model wanted;
        bool spaced;
        std::string after;
    };
    // Shared by name because its nested braces would make the first row hard to read.
    const model main_tail_new = {{"Main", {{"a", "1"}, {"b", "3"}, {"c", "4"}}}, {"Tail", {{"t", "0"}}}, {"New", {{"n", "5"}}}};
    // In the first row b=2 is rewritten, c=4 goes behind the last kept key, Old leaves with one
    // empty line, and New is appended after the file's final empty line, which serves as the gap
    // before it. When a header occurs twice, a new key is written under both. In the banner row
    // the junk line of Gone stays although its section goes, because the model never held that
    // line and the save cannot know whether it matters.
    const std::vector<row> cases = {
        {"whole update", "; prefs\n[Main]\na = 1\nb=2\n\n[Old]\nx=9\n\n[Tail]\nt=0\n", main_tail_new, false,
         "; prefs\n[Main]\na = 1\nb=3\nc=4\n\n[Tail]\nt=0\n\n[New]\nn=5"},

        // Rewriting a key line keeps everything up to the value.
        {"indented, blanks around", "[S]\n  Color = red  ", {{"S", {{"Color", "blue"}}}}, false, "[S]\n  Color = blue"},
        {"tight", "[S]\nColor=red", {{"S", {{"Color", "blue"}}}}, false, "[S]\nColor=blue"},
        {"tight, spaced", "[S]\nColor=red", {{"S", {{"Color", "blue"}}}}, true, "[S]\nColor= blue"},
        {"no old value", "[S]\nColor =", {{"S", {{"Color", "blue"}}}}, false, "[S]\nColor =blue"},
        {"no old value, spaced", "[S]\nColor =", {{"S", {{"Color", "blue"}}}}, true, "[S]\nColor =blue"},
        {"only blanks after =", "[S]\nColor =   ", {{"S", {{"Color", "blue"}}}}, true, "[S]\nColor =   blue"},
        {"equal value: unchanged", "[S]\nColor = red  ", {{"S", {{"Color", "red"}}}}, true, "[S]\nColor = red  "},
        {"blanks make it differ", "[S]\nColor = red  ", {{"S", {{"Color", " red"}}}}, false, "[S]\nColor = red"},
        {"escaped key stays as written", "[S]\n a\\=b = 1 ; x", {{"S", {{"a=b", "2"}}}}, false, "[S]\n a\\=b = 2"},
        {"escaped = right before the separator", "[S]\nx\\==y\nk=1\n", {{"S", {{"x=", "z"}, {"k", "1"}}}}, false,
         "[S]\nx\\==z\nk=1\n"},
        {"value with = and ;", "[S]\nk=a=b;c", {{"S", {{"k", "x=y;z"}}}}, false, "[S]\nk=x=y;z"},

        // Removing.
        {"removed section and its first empty line", "[A]\nk=1\n\n[Gone]\nx=1\n; note\n  \n\n\n[B]\nj=2",
         {{"A", {{"k", "1"}}}, {"B", {{"j", "2"}}}}, false, "[A]\nk=1\n\n; note\n  \n\n[B]\nj=2"},
        {"removed last section takes the final empty line", "[A]\nk=1\n[Gone]\nx=1\n", {{"A", {{"k", "1"}}}}, false,
         "[A]\nk=1"},
        {"removed key, new key after the last kept one", "[A]\na=1\nb=2\n; tail\n", {{"A", {{"a", "1"}, {"c", "3"}}}},
         false, "[A]\na=1\nc=3\n; tail\n"},
        {"no key kept: new key right after the header", "[A]\n; lead\nb=2\n\n", {{"A", {{"c", "3"}}}}, false,
         "[A]\nc=3\n; lead\n\n"},
        {"everything removed", "[A]\nk=1\n", {}, false, ""},

        // Adding.
        {"new keys in order, escaped", "[A]\nk=1\n\n; end", {{"A", {{"k", "1"}, {"a=b", "x=y"}, {"z", " 9 "}}}}, true,
         "[A]\nk=1\na\\=b = x=y\nz = 9\n\n; end"},
        {"section appended after a final line feed", "[A]\nk=1\n", {{"A", {{"k", "1"}}}, {"B", {{"j", "2"}}}}, false,
         "[A]\nk=1\n\n[B]\nj=2"},
        {"same, spaced: the empty line is not doubled", "[A]\nk=1\n", {{"A", {{"k", "1"}}}, {"B", {{"j", "2"}}}}, true,
         "[A]\nk=1\n\n[B]\nj = 2"},
        {"same, after a key added ahead of a trailing comment", "[A]\nk=1\n; c\n",
         {{"A", {{"k", "1"}, {"a", "2"}}}, {"B", {{"j", "2"}}}}, true, "[A]\nk=1\na = 2\n; c\n\n[B]\nj = 2"},
        {"appended without a final line feed", "[A]\nk=1", {{"A", {{"k", "1"}}}, {"B", {{"j", "2"}}}, {"C", {}}}, false,
         "[A]\nk=1\n[B]\nj=2\n[C]"},
        {"appended, spaced", "[A]\nk=1", {{"A", {{"k", "1"}}}, {"B", {{"j", "2"}}}, {"C", {}}}, true,
         "[A]\nk=1\n\n[B]\nj = 2\n\n[C]"},

        // Repeats and names.
        {"a header occurring twice", "[S]\na=1\n[T]\nt=1\n[ S ]\nb=1\n",
         {{"S", {{"a", "2"}, {"b", "1"}, {"c", "3"}}}, {"T", {{"t", "1"}}}}, false,
         "[S]\na=2\nc=3\n[T]\nt=1\n[ S ]\nb=1\nc=3\n"},
        {"duplicate key lines, each compared", "[S]\nk=1\nk = 2\nk=3", {{"S", {{"k", "2"}}}}, false,
         "[S]\nk=2\nk = 2\nk=2"},
        {"case-different section", "[Main]\nk=1\n", {{"main", {{"k", "1"}}}}, false, "[main]\nk=1"},
        {"case-different key", "[S]\nKey=1\n", {{"S", {{"key", "1"}}}}, false, "[S]\nkey=1\n"},
        {"CR LF comes back as LF", "[A]\r\nk=1\r\n; c\r\n", {{"A", {{"k", "2"}}}}, false, "[A]\nk=2\n; c\n"},
        {"NUL and CR are gone", std::string("[A]\nk=\0""1\r\n", 10), {{"A", {{"k", "1"}}}}, false, "[A]\nk=1\n"},

        // Lines the model does not hold stay where they stand.
        {"banner, pre-header keys and unknown lines",
         "Opera Preferences version 2.1\n; comment\ntop=1\n[User Prefs]\nstray line\nUser JavaScript=0\n\n"
         "[Gone]\njunk in gone\nx=1\n",
         {{"User Prefs", {{"User JavaScript", "1"}, {"Allow File XMLHttpRequest", "1"}}}}, false,
         "Opera Preferences version 2.1\n; comment\ntop=1\n[User Prefs]\nstray line\nUser JavaScript=1\n"
         "Allow File XMLHttpRequest=1\n\njunk in gone"},
        {"a byte order mark keeps its lines; the section is appended", "\xEF\xBB\xBF[Main]\nk=1\n",
         {{"Main", {{"k", "2"}}}}, false, "\xEF\xBB\xBF[Main]\nk=1\n\n[Main]\nk=2"},
        {"unknown header shapes", "[A]\n[x;y]\nk=1\n[open\n", {{"A", {{"k", "1"}}}}, false, "[A]\n[x;y]\nk=1\n[open\n"},
    };
    // EXPECT lets the other rows run after a failure, and the row's name says which one it was.
    for (const auto& r : cases) EXPECT_EQ(saved(r.before, r.wanted, r.spaced), r.after) << r.name;
}

// Looks at the merge result before it becomes a file: first the lines it stands for, then how few
// pieces it needs to hold them.
TEST(save, merge_lines_of_the_whole_update) {
    temp_dir dir;
    write_text(dir.path / "p.ini", "; prefs\n[Main]\na = 1\nb=2\n\n[Old]\nx=9\n\n[Tail]\nt=0\n");
    ini_document existing;
    ASSERT_TRUE(ini_store(dir.path / "p.ini").load(existing));
    EXPECT_EQ(dump(existing), (model{{"Main", {{"a", "1"}, {"b", "2"}}}, {"Old", {{"x", "9"}}}, {"Tail", {{"t", "0"}}}}));
    const ini_document wanted = build({{"Main", {{"a", "1"}, {"b", "3"}, {"c", "4"}}}, {"Tail", {{"t", "0"}}}, {"New", {{"n", "5"}}}});
    // A reference, not a copy. The text belongs to existing, which has to stay alive while the
    // merge reads from it.
    const source_lines& read = *existing.origin;
    // wanted was built separately and has no marks from a load, so marks_against compares the text
    // with it line by line first.
    const output_lines out = ini_emitter{(dir.path / "p.ini").string(), false}.merge(
        read.text, ini_detail::marks_against(read.text, read.has_lines, wanted), wanted, true);
    const std::vector<std::string_view> lines = out.lines();
    // lines() hands out views; they are copied into strings to compare them with the expected
    // list.
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.end()),
              (std::vector<std::string>{"; prefs", "[Main]", "a = 1", "b=3", "c=4", "", "[Tail]", "t=0", "", "[New]", "n=5"}));
    // Eleven lines fit in seven pieces only because neighbouring kept lines share a piece. One
    // piece per line would still give the right text, so the comparison above would not notice
    // that loss.
    EXPECT_EQ(out.pieces.size(), 7u) << "kept lines in runs: [; prefs [Main] a = 1] b=3 c=4 [] [Tail] [t=0 ] [New] n=5";
}

// save works from the file as it is when saving, and a merge in memory from the text it is given:
// the text that load read is reused only while the file holds exactly its bytes (CR and NUL aside,
// which the reader drops anyway).
TEST(save, a_file_changed_since_load_is_merged_as_it_is_now) {
    struct row {
        const char* name;
        // An empty after means that no text is spelled out and the row relies on the two
        // comparisons with merged_ini_text.
        std::string at_load, at_save, after;
    };
    // "[A]\nk=1\n" and "[B]\nk=1\n" have the same size, so comparing sizes is not enough to notice
    // the change. B is not in the model and goes, and A is appended. In the row with j the file's
    // new 5 is replaced by 0, because the model still holds the value it loaded.
    std::vector<row> cases = {
        {"unchanged", "[A]\nk=1\n; c\n", "[A]\nk=1\n; c\n", "[A]\nk=2\n; c\n"},
        {"a line added", "[A]\nk=1\n", "[A]\nk=1\n; added\n", "[A]\nk=2\n; added\n"},
        {"same size, other bytes", "[A]\nk=1\n", "[B]\nk=1\n", "[A]\nk=2"},
        {"a value changed back", "[A]\nk=1\nj=0\n", "[A]\nk=1\nj=5\n", "[A]\nk=2\nj=0\n"},
        {"emptied", "[A]\nk=1\n", "", "[A]\nk=2"},
        {"only line ends differ: the same text", "[A]\r\nk=1\r\n", "[A]\nk=1\n", "[A]\nk=2\n"},
    };
    // Files read in many pieces, changed anywhere.
    std::string large;
    // The names repeat every 50 sections and each uses the same key, so the last value wins for
    // each name and the merge has to rewrite the earlier lines of that key.
    for (int i = 0; large.size() < 300000; ++i) large += "[S" + std::to_string(i % 50) + "]\nkey=" + std::to_string(i) + "\n";
    large += "[A]\nk=1\n";
    std::string crlf = large;
    replace_every(crlf, "\n", "\r\n");
    std::string early = large, late = large;
    // The text begins "[S0]\nkey=0\n", so byte 10 is the line feed after the first key. Replacing
    // it joins the next header onto that value, which changes the lines and not just one
    // character.
    early[10] = 'x';
    // The last 8 bytes are "[A]\nk=1\n" and the 10 before them a key line, so this hits the "]" of
    // the last numbered header. That line is then no header, and its key falls to the section
    // before it.
    late[late.size() - 20] = 'y';
    for (const auto& [name, at_save] : std::vector<std::pair<const char*, std::string>>{
             {"large, unchanged", large}, {"large, line ends differ", crlf}, {"large, changed early", early},
             {"large, changed late", late}, {"large, longer", large + "; more\n"}, {"large, shorter", large.substr(0, 200000)}})
        cases.push_back({name, large, at_save, ""});
    temp_dir dir;
    for (const row& r : cases) {
        const fs::path file = dir.path / "prefs.ini";
        write_text(file, r.at_load);
        ini_document doc;
        ASSERT_TRUE(ini_store(file).load(doc)) << r.name;
        // Changed after the load, so each save has at least this value to write.
        doc.find_or_append("A").find_or_append("k") = "2";
        // A merge in memory over the text as it is now gives what the save writes.
        const std::string in_memory = merged_ini_text(r.at_save, doc);
        // Replaces the file between load and save, so doc's kept text and the file may now differ.
        write_text(file, r.at_save);
        std::string reason;
        ASSERT_TRUE(ini_store(file).save(doc, false, &reason)) << r.name << ": " << reason;
        const std::string after = read_text(file);
        if (!r.after.empty()) {
            EXPECT_EQ(after, r.after) << r.name;
        }
        // build(dump(doc)) makes the same model without any tie to a load, so nothing of the old
        // text can be reused. Equal bytes show that doc's kept text did not leak into the result.
        EXPECT_EQ(after, merged_ini_text(r.at_save, build(dump(doc)))) << r.name << ": as for a model never read";
        EXPECT_EQ(in_memory, after) << r.name << ": merged in memory";
    }
}

// Writing a new file and renaming it over the given path would replace the link itself. The save
// has to work on the file the link points to, and give the new content the old file's mode.
TEST(save, keeps_mode_and_follows_a_symbolic_link) {
    temp_dir dir;
    fs::create_directory(dir.path / "real");
    write_text(dir.path / "real" / "opera.ini", "[A]\nk=1\n");
    fs::permissions(dir.path / "real" / "opera.ini", fs::perms(0640));
    // The target is relative, so it is resolved from the directory holding the link and not from
    // the test's working directory.
    fs::create_symlink("real/opera.ini", dir.path / "opera.ini");
    std::string reason;
    ASSERT_TRUE(ini_store(dir.path / "opera.ini").save(build({{"A", {{"k", "2"}}}}), false, &reason)) << reason;
    EXPECT_TRUE(fs::is_symlink(dir.path / "opera.ini"));
    EXPECT_EQ(read_text(dir.path / "real" / "opera.ini"), "[A]\nk=2\n");
    struct stat st;
    ASSERT_EQ(::stat((dir.path / "real" / "opera.ini").c_str(), &st), 0);
    // The mask removes the file type, which st_mode holds together with the permission bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"opera.ini", "real"}));
}

// Each case makes one step fail, then checks the reason and that the existing file still has its
// old bytes. reason is cleared in between so that a message left by an earlier case cannot satisfy
// a later check.
TEST(save, failures_report_and_leave_the_old_file_whole) {
    temp_dir dir;
    const ini_document wanted = build({{"A", {{"k", "2"}}}});
    std::string reason;

    // Something else holds the temporary file's name: nothing can be prepared.
    const fs::path file = dir.path / "prefs.ini";
    write_text(file, "[A]\nk=1\n");
    const fs::path blocker = file_ops::temp_name_for(file);
    // A directory with something in it can neither be opened for writing nor removed by a simple
    // unlink or rmdir, so the temporary name stays taken.
    fs::create_directories(blocker / "busy");
    EXPECT_FALSE(ini_store(file).save(wanted, false, &reason));
    EXPECT_NE(reason.find(".prefs.ini.dorvale-tmp"), std::string::npos) << reason;
    EXPECT_EQ(read_text(file), "[A]\nk=1\n");
    // The blocking directory must still be there as well: the failed save may not clear away what
    // it did not create.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{".prefs.ini.dorvale-tmp", "prefs.ini"}));

    // The same for fresh output: no file appears.
    reason.clear();
    const fs::path fresh = dir.path / "new.ini";
    // Here there is no old file to protect, so the check is that none appears under the final
    // name.
    fs::create_directories(fs::path(file_ops::temp_name_for(fresh)) / "busy");
    EXPECT_FALSE(ini_store(fresh).save(wanted, false, &reason));
    EXPECT_FALSE(reason.empty());
    EXPECT_FALSE(fs::exists(fresh));

    // A parent that is a regular file.
    reason.clear();
    // Uses the regular file as if it were a directory, so the path itself cannot be resolved.
    EXPECT_FALSE(ini_store(file / "opera.ini").save(wanted, false, &reason));
    EXPECT_NE(reason.find("Not a directory"), std::string::npos) << reason;
    EXPECT_EQ(read_text(file), "[A]\nk=1\n");

    // An existing entry that cannot be read as a file.
    reason.clear();
    // The path exists, so it must not be treated as fresh output, yet it cannot be read as a file
    // either.
    fs::create_directory(dir.path / "dir.ini");
    EXPECT_FALSE(ini_store(dir.path / "dir.ini").save(wanted, false, &reason));
    EXPECT_EQ(reason, "cannot read the existing file");

    // An empty path touches nothing.
    reason.clear();
    EXPECT_FALSE(ini_store("").save(wanted, false, &reason));
    EXPECT_EQ(reason, "empty path");
    // The emitter must refuse an empty path on its own, without ini_store in front of it. The
    // extra parentheses are needed because the preprocessor would split the macro argument at the
    // comma inside the braces.
    EXPECT_FALSE((ini_emitter{"", false}.write(wanted, &reason)));
    // The temporary name is still blocked, so this save fails too, now without a string to write
    // the reason to.
    EXPECT_FALSE(ini_store(file).save(wanted));  // no reason asked for: still false
}

TEST(save, any_bytes_update_without_a_crash) {
    temp_dir dir;
    // Starts with a byte order mark, so a header at the very beginning could not be recognised.
    std::string bytes = "\xEF\xBB\xBF";
    std::mt19937 rng(7);
    for (int i = 0; i < 200000; ++i) bytes += static_cast<char>(rng() & 0xff);
    // The known section after the noise gives the change below a definite place. The last line
    // starts with its separator, so it is an empty key in Main whose value is the remaining
    // 1048575 "=" signs.
    bytes += "\n[Main]\nk=1\n" + std::string(1 << 20, '=');  // a huge last line, no line end
    write_text(dir.path / "junk.ini", bytes);
    ini_document doc;
    ASSERT_TRUE(ini_store(dir.path / "junk.ini").load(doc));
    doc.find_or_append("Main").find_or_append("k") = "2";
    std::string reason;
    ASSERT_TRUE(ini_store(dir.path / "junk.ini").save(doc, false, &reason)) << reason;
    const std::string after = read_text(dir.path / "junk.ini");
    EXPECT_EQ(after.find('\r'), std::string::npos);
    EXPECT_EQ(after.find('\0'), std::string::npos);
    ini_document again;
    ASSERT_TRUE(ini_store(dir.path / "junk.ini").load(again));
    // The reloaded model must equal the one saved, including whatever odd sections and keys the
    // noise happened to form.
    EXPECT_EQ(dump(again), dump(doc));
}

// ---------------------------------------------------------------------------------------------
// Property: what save writes loads back as the model saved, and an unchanged model saved again
// gives the same bytes.

namespace {

using flat = std::map<std::string, std::map<std::string, std::string>>;

// Sorts sections and keys by name, so that two models can be compared without regard to order. An
// update keeps the order of the file, which need not be the order of the model being saved.
flat flatten(const ini_document& doc) {
    flat out;
    for (const auto& section : doc)
        for (const auto& entry : section.value) out[section.key][entry.key] = entry.value;
    // Sections without keys have no entry to create them in the loop above. The subscript adds
    // those and leaves the others as they are.
    for (const auto& section : doc) out[section.key];
    return out;
}

// Makes random files and random changes from one seeded generator. The order of calls decides what
// each call returns, so adding or moving a call changes the files and changes that follow it.
struct generator {
    std::mt19937 rng;
    explicit generator(unsigned seed) : rng(seed) {}

    // n must not be 0, since the remainder would then be undefined; callers with a possibly empty
    // list check first.
    std::size_t below(std::size_t n) { return rng() % n; }
    // below(100) gives 0 to 99, so 0 percent is never true and 100 percent always is.
    bool chance(int percent) { return static_cast<int>(below(100)) < percent; }
    // Returns a reference into from. Where line() passes a temporary list, the chosen string is
    // copied into the return value before that list ends.
    template <typename T>
    const T& pick(const std::vector<T>& from) { return from[below(from.size())]; }

    // Names and values that a written line reads back as: no ";" or "[" leading, no "\" ending.
    const std::vector<std::string> sections = {"Main", "main", "User Prefs", "a=b", "", "x]y", "Tail"};
    // "=x" and "a=b" need escaping when written, and "k" and "K" must stay two keys.
    const std::vector<std::string> keys = {"k", "K", "a b", "a=b", "=x", "long key name", "j", "#hash"};
    // "\=" is a value that must come back with its backslash, since escapes are resolved in keys
    // alone.
    const std::vector<std::string> values = {"1", "two words", "x=y", "a;b", "\\=", "", "[v]", "0"};

    // Zero to two blanks of one kind.
    std::string blanks() { return std::string(below(3), chance(50) ? ' ' : '\t'); }

    std::string line() {
        // Out of ten draws four give lines without a section or key (comment, empty, blank, junk),
        // two a header and four a key line.
        switch (below(10)) {
            case 0: return "; comment " + std::to_string(below(100));
            case 1: return "";
            case 2: return blanks();
            // None of these is a header or a key line. "k\=v" has an "=", but it is escaped and no
            // separator follows.
            case 3: return pick(std::vector<std::string>{"junk", "[open", "[x;y]", "version 2", "#note", "k\\=v"});
            case 4:
            case 5: return blanks() + "[" + blanks() + pick(sections) + blanks() + "]" + blanks();
            default: {
                std::string key = pick(keys);
                // Escaped before the separator is added, so that the reader splits the line where
                // intended.
                replace_every(key, "=", "\\=");
                return blanks() + key + blanks() + "=" + blanks() + pick(values) + (chance(10) ? "\r" : "");
            }
        }
    }

    std::string file() {
        // With the mark in front, a header on the first line goes unrecognised and the keys after
        // it fall outside any section.
        std::string out = chance(10) ? "\xEF\xBB\xBF" : "";
        const std::size_t lines = below(30);
        for (std::size_t i = 0; i < lines; ++i) out += line() + "\n";
        // Half of the non-empty files lose their last line feed, since appending works differently
        // with and without it.
        if (chance(50) && !out.empty()) out.pop_back();
        return out;
    }

    // Changes `doc`, just loaded, in place: values set (by copy and by move), keys and sections
    // added, a section replaced by a changed copy of itself (its load's marks still name its
    // keys), by another section or by a new map (then they do not). Returns whether the marks of
    // the load still fit the model.
    bool change_in_place(ini_document& doc) {
        bool fits = true;
        // Whether section p still carries the stamp of doc's last load and stands at the position
        // it was loaded to. Losing such a stamp is what makes the load's marks unusable for the
        // model.
        auto stamped = [&](std::size_t p) {
            const ini_section& s = doc.items[p].value;
            return s.origin == doc.origin && s.origin_position == p;
        };
        for (std::size_t i = below(6); i > 0; --i) {
            const std::size_t n = doc.item_count();
            // below(0) is not allowed, so an empty document uses 0 here and s stays null, which
            // the cases below check.
            const std::size_t p = n ? below(n) : 0, q = n ? below(n) : 0;
            // Fetched again in each step, because adding a section may move the items and leave an
            // older pointer dangling.
            ini_section* s = n ? &doc.items[p].value : nullptr;
            switch (below(7)) {
                case 0:
                    if (s && s->item_count()) s->items[below(s->item_count())].value = pick(values);
                    break;
                case 1:
                    // Assigns a temporary ini_text, so this takes the move assignment where the
                    // case above assigns a string.
                    if (s && s->item_count()) s->items[below(s->item_count())].value = ini_text(pick(values));
                    break;
                case 2:
                    doc.find_or_append(pick(sections)).find_or_append(pick(keys)) = pick(values);
                    break;
                case 3:
                    if (s) s->find_or_append(pick(keys)) = pick(values);
                    break;
                case 4:
                    if (s) {
                        // The copy takes the origin and position along, so assigning it back
                        // leaves the stamp in place and fits unchanged.
                        ini_section copy = *s;
                        copy.find_or_append(pick(keys)) = pick(values);
                        *s = copy;
                    }
                    break;
                case 5:
                    if (s && p != q) {
                        // Tested before the assignment, which brings q's stamp. If p had no stamp
                        // to begin with, nothing is lost.
                        if (stamped(p)) fits = false;
                        *s = doc.items[q].value;
                    }
                    break;
                default:
                    if (s) {
                        // An empty section has no stamp, so replacing a loaded one loses it even
                        // if the same keys are added afterwards.
                        if (stamped(p)) fits = false;
                        *s = ini_section();
                        if (chance(50)) s->find_or_append(pick(keys)) = pick(values);
                    }
                    break;
            }
        }
        return fits;
    }

    // A changed copy of `doc`: sections and keys dropped, values changed, keys and sections added.
    ini_document changed(const ini_document& doc) {
        // Built key by key instead of copied, so the result carries no stamps of doc's load.
        ini_document out;
        for (const auto& section : doc) {
            if (chance(15)) continue;
            ini_section& s = out.find_or_append(section.key);
            for (const auto& entry : section.value) {
                if (chance(15)) continue;
                s.find_or_append(entry.key) = chance(30) ? pick(values) : entry.value;
            }
            if (chance(40)) s.find_or_append(pick(keys)) = pick(values);
        }
        // The names are picked from the same lists, so an addition may hit an existing key and
        // change its value instead.
        for (std::size_t i = below(3); i > 0; --i) out.find_or_append(pick(sections)).find_or_append(pick(keys)) = pick(values);
        return out;
    }
};

}  // namespace

TEST(save, property_saved_text_loads_back_and_saves_again_the_same) {
    temp_dir dir;
    generator gen(20240611);
    for (int round = 0; round < 400; ++round) {
        // A new name for each round, so no round updates the file of another and the fresh output
        // further down really finds no file.
        const fs::path file = dir.path / ("p" + std::to_string(round) + ".ini");
        const std::string original = gen.file();
        write_text(file, original);
        const ini_store store(file);
        ini_document loaded;
        ASSERT_TRUE(store.load(loaded));
        const ini_document wanted = gen.changed(loaded);
        const bool spaced = gen.chance(50);

        ASSERT_TRUE(store.save(wanted, spaced)) << original;
        const std::string first = read_text(file);
        // In memory, the same bytes: programs compute a file's new text before writing it.
        ASSERT_EQ(merged_ini_text(original, wanted, spaced), first) << original;
        ini_document from_text;
        read_ini_text(original, from_text);
        ASSERT_EQ(dump(from_text), dump(loaded)) << original;
        ini_document back;
        ASSERT_TRUE(store.load(back));
        // Compared without order, because the save leaves the file's sections where they were
        // while wanted may have them elsewhere.
        ASSERT_EQ(flatten(back), flatten(wanted)) << "file:\n" << original << "\nsaved:\n" << first;

        // The file already holds wanted, so a second save must not change a byte. Empty lines
        // added on each save, for instance, would show up here.
        ASSERT_TRUE(store.save(wanted, spaced));
        ASSERT_EQ(read_text(file), first) << "file:\n" << original;

        // Fresh output keeps the model's order exactly, and an update of it changes nothing.
        const fs::path fresh = dir.path / ("f" + std::to_string(round) + ".ini");
        ASSERT_TRUE(ini_store(fresh).save(wanted, spaced));
        const std::string fresh_text = read_text(fresh);
        ini_document fresh_back;
        ASSERT_TRUE(ini_store(fresh).load(fresh_back));
        // dump keeps the order, unlike flatten: with no old file there is no other order to
        // follow.
        ASSERT_EQ(dump(fresh_back), dump(wanted)) << fresh_text;
        ASSERT_TRUE(ini_store(fresh).save(fresh_back, spaced));
        ASSERT_EQ(read_text(fresh), fresh_text);
    }
}

// A merge says it settled only when a second one over its result, read again, changes
// nothing. A line it makes that reads back as more than it was made for (a value set with a
// line feed in it) makes a key line that the next merge rewrites: not settled. Lines it
// makes that read back as made, and a merge that changes nothing, settle.
TEST(merged_over_read_text, settles_only_when_a_second_merge_would_change_nothing) {
    struct case_ {
        const char* name;
        std::string text;
        const char *section, *key, *value;
        bool settles;
    };
    const std::vector<case_> cases = {
        {"nothing changed", "[A]\nk=5\n; c\n", nullptr, nullptr, nullptr, true},
        {"a value rewritten", "[A]\nK = 0\nk=5\n", "A", "K", "1", true},
        {"a key added to its section", "[A]\nk=5\n\n[B]\n", "A", "K", "1", true},
        {"a section added", "[A]\nk=5", "New", "K", "1", true},
        {"a rewritten value holding a line of its own", "[A]\nK=0\nk=5\n", "A", "K", "1\nk=2", false},
        {"an added value holding a line of its own", "[A]\nk=5\n", "A", "K", "1\nk=2", false},
    };
    for (const case_& c : cases) {
        ini_document doc;
        read_ini_text(c.text, doc);
        if (c.key) doc.find_or_append(c.section).find_or_append(c.key) = c.value;
        bool settled = !c.settles;
        const std::string first = merged_over_read_text(doc, false, &settled);
        EXPECT_EQ(settled, c.settles) << c.name;
        ini_document again;
        read_ini_text(first, again);
        const std::string second = merged_over_read_text(again);
        if (c.settles) {
            EXPECT_EQ(second, first) << c.name;
        } else {
            EXPECT_NE(second, first) << c.name << ": the case shows no second change";
        }
    }
}

// Property: a model changed in place after its load and saved over the unchanged file, which
// reuses the load's text and line marks, gets the bytes that the same model, built afresh,
// gets from a merge that reads every line.
TEST(save, property_reusing_the_load_gives_the_bytes_of_a_full_merge) {
    temp_dir dir;
    generator gen(8128);
    std::size_t reused = 0, settled_rounds = 0;
    for (int round = 0; round < 400; ++round) {
        const fs::path file = dir.path / ("p" + std::to_string(round) + ".ini");
        const std::string original = gen.file();
        write_text(file, original);
        // Sometimes the file is read into a model that has sections of its own.
        ini_document doc = gen.chance(20) ? gen.changed(ini_document()) : ini_document();
        ASSERT_TRUE(ini_store(file).load(doc));
        const bool fits = gen.change_in_place(doc);
        ASSERT_EQ(ini_detail::marks_fit(*doc.origin, doc), fits) << original;
        reused += fits;
        const bool spaced = gen.chance(50);

        const std::string want = merged_ini_text(original, build(dump(doc)), spaced);
        bool settled = false;
        ASSERT_EQ(merged_over_read_text(doc, spaced, &settled), want) << original;
        // A merge that says it settled: its result, read and merged again, is itself.
        if (settled) {
            ini_document again;
            read_ini_text(want, again);
            ASSERT_EQ(merged_over_read_text(again, spaced), want) << "settled, yet moved on:\n" << original;
        }
        settled_rounds += settled;
        ASSERT_EQ(merged_ini_text(original, doc, spaced), want) << original;
        const ini_document copy = doc;
        ASSERT_EQ(merged_ini_text(original, copy, spaced), want) << original;
        ASSERT_TRUE(ini_store(file).save(doc, spaced));
        ASSERT_EQ(read_text(file), want) << original;
    }
    EXPECT_GT(reused, 200u) << "most rounds take the path that reuses the load";
    EXPECT_GT(settled_rounds, 100u) << "many merges settle";
    EXPECT_LT(settled_rounds, 400u) << "some merges make lines that read back otherwise";
}
