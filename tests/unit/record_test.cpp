// The record of the backup copies: its text, its parser (which takes only what the writer
// writes), and its reading, writing and updating on a medium.
#include "common/record.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>

#include "common/stop.h"
#include "fs/sha256.h"
#include "fs_outcome.h"
#include "platform/layout.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Pins down how the record passes between its three shapes, with the constants below shared by the
// tests. record_text turns a copy_record into text, and parse_record turns text back, giving
// std::nullopt on success and otherwise a message that starts with the line at fault. with_copy
// puts one copy's line into a record, and what_differs compares two lines. On a medium,
// write_record and read_record carry the whole record, while entry_of_copy and copy_entry make a
// line from a copy. A record that is absent makes read_record return false; one that cannot be
// used makes it throw run_stopped.
const std::string header = "# dorvale: the backup copies in this tree (format 1)\n";
const std::string hash_a = file_ops::sha256_hex("a");
const std::string hash_b = file_ops::sha256_hex("b");

const std::string header_2 = "# dorvale: the backup copies in this tree (format 2)\n";
// The user is 0 and the group 7, so a writer or parser that swapped the two would show up as
// owner=7:0.
const record_line link_copy = record_line::of_link("/jci/opera/opera_dir/userjs/fps.js", "../fps-real.js", 0, 7);
// The two lines differ in every field, and stand in the order with_copy gives them, so the tests
// can use this record both as input and as an expected result.
const copy_record two = {{{"/jci/bds/BdsConfiguration.xml", 1, 0644, 0, 0, hash_a}, {"/jci/sm/sm.conf", 123456, 0600, 1000, 1001, hash_b}}};

}  // namespace

TEST(record, its_text_is_one_line_per_copy) {
    EXPECT_EQ(record_text(two), header + "\"/jci/bds/BdsConfiguration.xml\" size=1 mode=0644 owner=0:0 sha256=" + hash_a +
                                    "\n\"/jci/sm/sm.conf\" size=123456 mode=0600 owner=1000:1001 sha256=" + hash_b + "\n");
    // A record with no copies is still its header line. Text of no bytes at all is something else,
    // and parse_record refuses it.
    EXPECT_EQ(record_text({}), header);
}

// A copy that is a link is named by its text and owner, in a record of format 2; a record that
// names no link stays in format 1, byte for byte as release 1.0.x wrote it.
TEST(record, a_link_s_copy_is_named_by_its_text_in_format_2) {
    // One file and one link together: the format in the header belongs to the whole record, and
    // the file's line reads the same in format 2 as in format 1.
    const copy_record with_link = {{two.copies[0], link_copy}};
    EXPECT_EQ(record_text(with_link), header_2 + "\"/jci/bds/BdsConfiguration.xml\" size=1 mode=0644 owner=0:0 sha256=" +
                                          hash_a + "\n\"/jci/opera/opera_dir/userjs/fps.js\" link=\"../fps-real.js\" owner=0:7\n");
    copy_record back;
    EXPECT_EQ(parse_record(record_text(with_link), back), std::nullopt);
    EXPECT_EQ(back, with_link);
    // The link's copy replaced by a file's, the record is of format 1 again.
    const record_line file = {"/jci/opera/opera_dir/userjs/fps.js", 3, 0644, 0, 0, hash_b};
    // rfind with position 0 can match only at the start, so a result of 0 means "begins with
    // header". The new line has the link's path, so with_copy must drop the link; were both kept,
    // the header would still say format 2.
    EXPECT_EQ(record_text(with_copy(with_link, file)).rfind(header, 0), 0u);
    // Whatever a link's text holds, its line reads back as written.
    for (const std::string& text : {std::string("/abs/path"), std::string("a \"quoted\" name"), std::string("back\\slash"),
                                    std::string("new\nline\r\t\x7f"), std::string("x\" owner=1:1"), std::string(4095, 'n')}) {
        // The owner is the largest 32-bit number. Among the texts, x" owner=1:1 would end the
        // quoted text early and pass for a second owner field if its quote were not escaped, and
        // 4095 bytes is the longest text tried that is accepted: 4096 are refused further down.
        const copy_record r = {{record_line::of_link("/jci/opera/opera_dir/userjs/fps.js", text, 4294967295u, 0)}};
        const std::string t = record_text(r);
        // One newline ends the header and one the link's line. A third would mean that a newline
        // in the text was written raw, which would split the line in two.
        EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2) << t;
        EXPECT_EQ(parse_record(t, back), std::nullopt) << t;
        EXPECT_EQ(back, r) << t;
    }
}

// Whatever a path holds, its line reads back as written: one copy, one line.
TEST(record, reads_back_what_it_writes) {
    // Quotes, backslashes, control characters, bytes above 0x7f, and a path that itself looks like
    // fields: each would confuse a parser that split the line at blanks or looked for the next
    // quote without minding escapes.
    const std::string paths[] = {"/jci/sm/sm.conf", "/a \"quoted\" name", "/back\\slash", "/new\nline\r\t\x7f",
                                 "/caf\xc3\xa9", "/x=y size=1 mode=0644"};
    for (const std::string& path : paths) {
        // The numbers are at the ends of their ranges: sizes 0 and 2^64 - 1, user 2^32 - 1, a mode
        // with the set-user-ID bit, and mode 0, which has to be padded, since a mode of three
        // digits is refused.
        const copy_record r = {{{path, 0, 04755, 4294967295u, 0, hash_a}, {"/jci/sm/sm.conf2", 18446744073709551615u, 0, 0, 7, hash_b}}};
        const std::string text = record_text(r);
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3) << text;
        copy_record back;
        EXPECT_EQ(parse_record(text, back), std::nullopt) << text;
        EXPECT_EQ(back, r) << text;
    }
    copy_record back;
    // The header alone is a whole record, so "no copies" and "cannot be read" stay two different
    // answers.
    EXPECT_EQ(parse_record(header, back), std::nullopt);
    EXPECT_TRUE(back.copies.empty());
}

// Anything the writer would not have written is refused, with the line that is wrong.
TEST(record, refuses_anything_malformed) {
    // The accepted line that most rows below spoil in one place. It has no newline of its own, so
    // each row adds one or leaves it out on purpose.
    const std::string good = "\"/jci/sm/sm.conf\" size=5 mode=0644 owner=0:0 sha256=" + hash_a;
    // Replaces the first place where from occurs in the good line: with("0:0", "0") gives owner=0.
    // The text must occur there, as find would otherwise give npos and replace would throw
    // std::out_of_range.
    auto with = [&](const std::string& from, const std::string& to) {
        std::string line = good;
        // replace returns a reference to the local string, but the lambda's deduced return type
        // drops the reference, so the caller gets a string of its own.
        return line.replace(line.find(from), from.size(), to);
    };
    const std::string link = "\"/jci/opera/opera_dir/userjs/fps.js\" link=\"../fps-real.js\" owner=0:7";
    // The argument brings its own quotes, so a row can leave out one or both. Unlike good and
    // link, the result already ends in a newline.
    auto with_text = [](const std::string& quoted) { return "\"/jci/opera/opera_dir/userjs/fps.js\" link=" + quoted + " owner=0:7\n"; };
    const struct {
        const char* name;
        std::string text;
        // How the message must begin. "not written as" goes to lines whose values can be read but
        // which the writer spells otherwise: size=05 stands for 5, and \x2e for a dot that needs
        // no escape. A number out of range is reported by its field instead, as with size
        // 18446744073709551616, one more than 64 bits hold.
        std::string problem;
    } cases[] = {
        {"empty", "", "line 1: the record is empty"},
        {"no header", good + "\n", "line 1: it is not "},
        {"another format", "# dorvale: the backup copies in this tree (format 2)\n", "line 1: it is not "},
        {"torn: no final newline", header + good, "line 2: it does not end with a newline"},
        {"torn inside a line", header + good.substr(0, 40) + "\n", "line 2: "},
        {"a CR at its end", header + good + "\r\n", "line 2: "},
        {"an empty line", header + "\n", "line 2: no quoted path"},
        {"no quotes", header + with("\"/jci/sm/sm.conf\"", "/jci/sm/sm.conf") + "\n", "line 2: no quoted path"},
        {"an open quote", header + "\"/jci/sm/sm.conf size=5\n", "line 2: no quoted path"},
        {"an unknown escape", header + with("sm.conf", "sm\\n.conf") + "\n", "line 2: no quoted path"},
        {"an escape not needed", header + with("sm.conf", "sm\\x2e.conf") + "\n", "line 2: not written as"},
        {"an uppercase escape", header + with("sm.conf", "sm\\x0A.conf") + "\n", "line 2: no quoted path"},
        {"a raw tab in the path", header + with("sm.conf", "sm\t.conf") + "\n", "line 2: not written as"},
        {"a relative path", header + with("/jci/sm/sm.conf", "jci/sm/sm.conf") + "\n", "line 2: the path"},
        {"an empty path", header + with("/jci/sm/sm.conf", "") + "\n", "line 2: the path"},
        {"a field missing", header + with(" owner=0:0", "") + "\n", "line 2: not the fields"},
        {"fields in another order", header + with("size=5 mode=0644", "mode=0644 size=5") + "\n", "line 2: not the fields"},
        {"two blanks", header + with(" size", "  size") + "\n", "line 2: not the fields"},
        {"a field more", header + good + " extra=1\n", "line 2: not the fields"},
        {"a trailing blank", header + good + " \n", "line 2: not the fields"},
        {"a negative size", header + with("size=5", "size=-5") + "\n", "line 2: the size -5"},
        {"a size with a leading zero", header + with("size=5", "size=05") + "\n", "line 2: not written as"},
        {"a size too large", header + with("size=5", "size=18446744073709551616") + "\n", "line 2: the size"},
        {"a hexadecimal size", header + with("size=5", "size=a") + "\n", "line 2: the size"},
        {"a mode of three digits", header + with("0644", "644") + "\n", "line 2: the mode"},
        {"a mode that is not octal", header + with("0644", "0648") + "\n", "line 2: the mode"},
        {"a mode of five digits", header + with("0644", "00644") + "\n", "line 2: the mode"},
        {"an owner without a group", header + with("0:0", "0") + "\n", "line 2: the owner"},
        {"an owner beyond 32 bits", header + with("0:0", "4294967296:0") + "\n", "line 2: the owner"},
        {"an owner by name", header + with("0:0", "root:root") + "\n", "line 2: the owner"},
        {"a short hash", header + with(hash_a, hash_a.substr(1)) + "\n", "line 2: the SHA-256"},
        {"an uppercase hash", header + with(hash_a, "CA" + hash_a.substr(2)) + "\n", "line 2: the SHA-256"},
        {"a file named twice", header + good + "\n" + good + "\n", "line 3: \"/jci/sm/sm.conf\" is named twice"},
        {"a comment", header + good + "\n# note\n", "line 3: no quoted path"},
        {"a later release's format", "# dorvale: the backup copies in this tree (format 3)\n",
         "line 1: it is in format 3, which a release after " DORVALE_VERSION " wrote (this one reads formats 1 and 2): run "
         "that release's programs"},
        {"a later release's format, with more lines", "# dorvale: the backup copies in this tree (format 12)\nanything\n",
         "line 1: it is in format 12, which a release after "},
        {"format 0", "# dorvale: the backup copies in this tree (format 0)\n", "line 1: it is not "},
        {"format 03", "# dorvale: the backup copies in this tree (format 03)\n", "line 1: it is not "},
        {"format 3 with a blank", "# dorvale: the backup copies in this tree (format 3 )\n", "line 1: it is not "},
        {"format with no number", "# dorvale: the backup copies in this tree (format )\n", "line 1: it is not "},
        {"format 2 naming no link", header_2 + good + "\n", "line 1: it is not "},
        {"a link's line in format 1", header + link + "\n", "line 2: a link's line, which a record of format 1 does not hold"},
        {"a link's empty text", header_2 + with_text("\"\""), "line 2: the link text \"\" is no link's"},
        {"a link's text with a NUL", header_2 + with_text("\"a\\x00b\""), "line 2: the link text"},
        {"a link's text too long", header_2 + with_text("\"" + std::string(4096, 'n') + "\""), "line 2: the link text"},
        {"a link's text unquoted", header_2 + with_text("../fps-real.js"), "line 2: no quoted text after link="},
        {"a link's text not closed", header_2 + with_text("\"../fps-real.js owner=0:7"), "line 2: no quoted text after link="},
        {"a link's escape not needed", header_2 + with_text("\"..\\x2ffps-real.js\""), "line 2: not written as"},
        {"a link's owner missing", header_2 + "\"/jci/opera/opera_dir/userjs/fps.js\" link=\"a\"\n",
         "line 2: not the field owner="},
        {"a link's field more", header_2 + link + " size=1\n", "line 2: not the field owner="},
        {"a link with a file's fields", header_2 + "\"/jci/opera/opera_dir/userjs/fps.js\" link=\"a\" size=5 mode=0644 owner=0:0 sha256=" + hash_a + "\n",
         "line 2: not the field owner="},
        {"a link's owner by name", header_2 + with_text("\"a\"").replace(with_text("\"a\"").find("0:7"), 3, "root:root"),
         "line 2: the owner root:root"},
        {"a link named twice", header_2 + link + "\n" + link + "\n", "line 3: \"/jci/opera/opera_dir/userjs/fps.js\" is named twice"},
        {"a link and a file for one path", header_2 + link + "\n\"/jci/opera/opera_dir/userjs/fps.js\" size=5 mode=0644 owner=0:0 sha256=" + hash_a + "\n",
         "line 3: \"/jci/opera/opera_dir/userjs/fps.js\" is named twice"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Starts out filled, so the check for emptiness below proves that a failed parse clears
        // what the caller passed in, and does not merely leave it alone.
        copy_record got = two;
        const std::optional<std::string> problem = parse_record(row.text, got);
        // This has to be an ASSERT: the next line reads through the optional, which must not be
        // done when it is empty.
        ASSERT_NE(problem, std::nullopt);
        EXPECT_EQ(problem->rfind(row.problem, 0), 0u) << *problem;
        EXPECT_TRUE(got.copies.empty()) << "nothing of a malformed record is used";
    }
    // The unspoiled lines must pass, or the rows above might be refused for a fault they all share
    // instead of the one each names.
    copy_record got;
    EXPECT_EQ(parse_record(header + good + "\n", got), std::nullopt) << "the good line itself";
    EXPECT_EQ(parse_record(header_2 + good + "\n" + link + "\n", got), std::nullopt) << "the good link line itself";
}

TEST(record, says_what_of_a_copy_differs) {
    // Each row below changes one field of this line, and the last changes them all, which fixes
    // the order of the names and the comma between them. A different user and a different group
    // are both reported as "owner", and once only when both differ.
    const record_line line = {"/jci/sm/sm.conf", 5, 0644, 0, 0, hash_a};
    const struct {
        record_line found;
        const char* differs;
    } cases[] = {
        {line, ""},
        {{"/jci/sm/sm.conf", 6, 0644, 0, 0, hash_a}, "size"},
        {{"/jci/sm/sm.conf", 5, 0666, 0, 0, hash_a}, "mode"},
        {{"/jci/sm/sm.conf", 5, 0644, 1000, 0, hash_a}, "owner"},
        {{"/jci/sm/sm.conf", 5, 0644, 0, 1000, hash_a}, "owner"},
        {{"/jci/sm/sm.conf", 5, 0644, 0, 0, hash_b}, "SHA-256"},
        {{"/jci/sm/sm.conf", 6, 0600, 1, 1, hash_b}, "size, mode, owner, SHA-256"},
    };
    for (const auto& row : cases) EXPECT_EQ(what_differs(line, row.found), row.differs);

    // Between a link and a file, "type" stands for everything that only one of them has: size,
    // mode and SHA-256, or the text. The owner is common to both and still compared, so a link
    // owned by 0:7 against a file owned by 0:7 gives "type" alone, while 0:0 against 1:0 gives
    // "type, owner".
    const struct {
        record_line recorded, found;
        const char* differs;
    } links[] = {
        {link_copy, link_copy, ""},
        {link_copy, record_line::of_link(link_copy.file, "../other.js", 0, 7), "link text"},
        {link_copy, record_line::of_link(link_copy.file, "../fps-real.js", 0, 0), "owner"},
        {link_copy, record_line::of_link(link_copy.file, "x", 1, 7), "link text, owner"},
        {link_copy, {link_copy.file, 5, 0644, 0, 7, hash_a}, "type"},
        {line, record_line::of_link(line.file, "x", 1, 0), "type, owner"},
    };
    for (const auto& row : links) EXPECT_EQ(what_differs(row.recorded, row.found), row.differs) << row.found.text;
}

// A line for a file takes the place of its old one, in the order of the head unit's table.
TEST(record, a_copy_updated_keeps_the_table_order) {
    const record_line script = {"/jci/opera/opera_dir/userjs/fps.js", 3, 0644, 0, 0, hash_a};
    const record_line bds = {"/jci/bds/BdsConfiguration.xml", 9, 0600, 0, 0, hash_b};
    // The lines go in as opera, sm, bds and must come out as bds, sm, opera. That is neither the
    // order of the calls nor the alphabet's, which would put opera before sm, so only the table's
    // order passes.
    copy_record r = with_copy({}, script);
    r = with_copy(r, two.copies[1]);
    r = with_copy(r, two.copies[0]);
    EXPECT_EQ(r, (copy_record{{two.copies[0], two.copies[1], script}}));
    // Same path, but another size, mode and hash: the old line goes and the count stays at three.
    // Two lines for one path would make a record that parse_record refuses as named twice.
    r = with_copy(r, bds);
    EXPECT_EQ(r, (copy_record{{bds, two.copies[1], script}}));
}

TEST(record, its_path_is_in_the_backup_root) {
    // A root may end in a slash or not; the path has exactly one slash before the name either way.
    EXPECT_EQ(record_path("/mnt/data_persist/dev/backup/"), "/mnt/data_persist/dev/backup/dorvale-copies");
    EXPECT_EQ(record_path("/b"), "/b/dorvale-copies");
}

// Written as every file is, its user's alone, a link at its name replaced and never followed;
// read back as written; each copy's line from the copy on the medium.
TEST(record, is_written_and_read_on_a_medium) {
    temp_dir dir;
    const std::string path = (dir.path / "dorvale-copies").string();
    copy_record got;
    // No record yet is an ordinary answer, given as false with nothing thrown, unlike a record
    // that is there but cannot be used.
    EXPECT_FALSE(read_record(path, got));

    write_text(dir.path / "elsewhere", "keep\n");
    fs::create_symlink("elsewhere", path);
    std::string reason;
    ASSERT_TRUE(done(write_record(path, two), reason)) << reason;
    EXPECT_EQ(read_text(dir.path / "elsewhere"), "keep\n") << "the link was followed";
    struct stat st;
    // lstat, not stat: stat would look through a link still at this name and report the file
    // behind it, hiding that the link had not been replaced.
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    // The mask keeps the set-ID and sticky bits along with the permissions, so a stray one of
    // those would fail the check too.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(read_text(path), record_text(two));
    EXPECT_TRUE(read_record(path, got));
    EXPECT_EQ(got, two);
    // The temporary name is built from the record's own name. Once the record is in place nothing
    // may be left under it.
    EXPECT_FALSE(fs::exists(dir.path / ".dorvale-copies.dorvale-tmp"));

    write_text(dir.path / "copy", "the copy's bytes");
    ::chmod((dir.path / "copy").c_str(), 0640);
    record_line entry;
    // The first path is the one the line will name; the second is where the bytes are read. The
    // size of 16 expected below is the length of the text just written, and the mode is the copy's
    // own.
    ASSERT_TRUE(done(entry_of_copy("/jci/sm/sm.conf", (dir.path / "copy").string(), entry), reason)) << reason;
    EXPECT_EQ(entry, (record_line{"/jci/sm/sm.conf", 16, 0640, static_cast<unsigned>(::geteuid()),
                                    static_cast<unsigned>(::getegid()), file_ops::sha256_hex("the copy's bytes")}));
    ASSERT_EQ(::stat((dir.path / "copy").c_str(), &st), 0);
    // The same line made from bytes and a stat already in hand. Both ways must agree, or a copy
    // would seem to differ depending on which of them made its line.
    EXPECT_EQ(copy_entry("/jci/sm/sm.conf", "the copy's bytes", st), entry);

    // A link's copy by its text and owner, never followed: dangling, or leading to a file.
    const std::string script = "/jci/opera/opera_dir/userjs/fps.js";
    for (const std::string& text : {std::string("../fps-real.js"), std::string("copy")}) {
        // Removes the link itself, never the file it leads to, so "copy" is still there for the
        // second round. In the first round there is nothing to remove, which is no error.
        fs::remove(dir.path / "link");
        fs::create_symlink(text, dir.path / "link");
        ASSERT_TRUE(done(entry_of_copy(script, (dir.path / "link").string(), entry), reason)) << reason;
        EXPECT_EQ(entry, record_line::of_link(script, text, static_cast<unsigned>(::geteuid()), static_cast<unsigned>(::getegid())));
        // The stat has to be the link's own, since that is what makes copy_entry take its second
        // argument as a link's text instead of a file's bytes.
        ASSERT_EQ(::lstat((dir.path / "link").c_str(), &st), 0);
        EXPECT_EQ(copy_entry(script, text, st), entry);
    }
    // The entry left from the last round, the link to "copy", joins the two files, so a record of
    // format 2 replaces the format 1 record on the medium and is read back.
    const copy_record with_link = with_copy(two, entry);
    ASSERT_TRUE(done(write_record(path, with_link), reason)) << reason;
    EXPECT_TRUE(read_record(path, got));
    EXPECT_EQ(got, with_link);
}

// What cannot be used stops a run, naming the record and why.
TEST(record, one_that_cannot_be_used_stops_the_run) {
    temp_dir dir;
    const std::string path = (dir.path / "dorvale-copies").string();
    // The message is compared whole, path included, so a change to its wording has to be made here
    // too.
    const std::string start = "The record of the copies \"" + path + "\" cannot be used: ";
    // The /etc/shadow row is well formed, and parse_record takes such paths; it is read_record
    // that also checks them against the head unit's files. The link leads to a perfectly good
    // record, so it can be refused only for being a link.
    const struct {
        const char* name;
        std::function<void()> make;
        std::string why;
    } cases[] = {
        {"malformed", [&] { write_text(path, header + "\"/jci/sm/sm.conf\"\n"); }, "line 2: not the fields size=, mode=, owner=, sha256= after the path"},
        {"torn", [&] { write_text(path, "# dorvale: the backup"); }, "line 1: it does not end with a newline"},
        {"a file not the head unit's", [&] { write_text(path, header + "\"/etc/shadow\" size=1 mode=0644 owner=0:0 sha256=" + hash_a + "\n"); },
         "it names \"/etc/shadow\", which is none of the head unit's files"},
        {"a link", [&] {
             write_text(dir.path / "target", record_text(two));
             fs::create_symlink("target", path);
         },
         "its name is taken by something that is not a regular file"},
        {"a directory", [&] { fs::create_directory(path); }, "its name is taken by something that is not a regular file"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Clears what the row before left, be it a file, a link or a directory; a leftover would
        // make create_symlink or create_directory fail. A link is removed without touching its
        // target.
        fs::remove_all(path);
        row.make();
        copy_record got;
        try {
            read_record(path, got);
            // Reached when read_record returns at all: false would be as wrong as true here, since
            // it means that there is no record.
            ADD_FAILURE() << "read";
        } catch (const run_stopped& e) {
            EXPECT_EQ(std::string(e.what()), start + row.why);
        }
    }
}
