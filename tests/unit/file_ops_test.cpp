// file_ops' directories, removals and syncs, sizes and times beyond 32 bits, and the quoted
// form of a path.
#include "fs/file_ops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "fs_outcome.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

TEST(sync_parent, syncs_the_directory_holding_the_entry) {
    temp_dir dir;
    fs::create_directories(dir.path / "a/b");
    std::string reason;
    EXPECT_TRUE(done(file_ops::sync_parent(dir.path / "a/b"), reason)) << reason;
    // Trailing slashes do not make the last name an empty one: the entry is still b.
    EXPECT_TRUE(done(file_ops::sync_parent((dir.path / "a/b").string() + "//"), reason)) << reason;
    EXPECT_TRUE(done(file_ops::sync_directory(dir.path / "a"), reason)) << reason;
    // The parent, not the entry: a missing entry in a present directory syncs fine.
    EXPECT_TRUE(done(file_ops::sync_parent(dir.path / "a/missing"), reason)) << reason;
    // Here the parent itself is missing. The reason names that directory, gone, and not the entry
    // that was asked for.
    EXPECT_FALSE(done(file_ops::sync_parent(dir.path / "gone/b"), reason));
    EXPECT_EQ(reason, "open directory " + (dir.path / "gone").string() + ": No such file or directory");
}

TEST(remove_file, removes_files_and_links_and_reports_what_it_cannot) {
    temp_dir dir;
    write_text(dir.path / "fps.js", "x");
    fs::create_symlink("fps.js", dir.path / "link");
    std::string reason;
    int error = -1;
    // The link is removed first, while its target still exists, so a removal that followed it
    // would take fps.js instead.
    EXPECT_TRUE(done(file_ops::remove_file(dir.path / "link"), reason, &error)) << reason;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"fps.js"}) << "the link goes, not its target";
    EXPECT_TRUE(done(file_ops::remove_file(dir.path / "fps.js"), reason, &error)) << reason;
    EXPECT_TRUE(dir.names().empty());

    // A second removal is an error, not a silent success. The errno lets the caller decide whether
    // a file already gone matters; the reason gives just the last name of the path.
    EXPECT_FALSE(done(file_ops::remove_file(dir.path / "fps.js"), reason, &error));
    EXPECT_EQ(reason, "remove fps.js: No such file or directory");
    EXPECT_EQ(error, ENOENT);
}

TEST(remove_directory, removes_only_an_empty_directory) {
    temp_dir dir;
    write_text(dir.path / "full/sm.conf", "x");
    fs::create_directory(dir.path / "empty");
    std::string reason;
    int error = 0;
    // A directory with a file in it must survive, as removal is not recursive. ENOTEMPTY tells a
    // caller that this was the cause.
    EXPECT_FALSE(done(file_ops::remove_directory(dir.path / "full"), reason, &error));
    EXPECT_EQ(error, ENOTEMPTY);
    EXPECT_EQ(reason, "remove directory full: Directory not empty");
    EXPECT_TRUE(done(file_ops::remove_directory(dir.path / "empty"), reason, &error)) << reason;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"full"});
}

// Where the outermost directory made starts, the entries above it are as they were found.
TEST(make_directory, names_the_outermost_directory_it_made) {
    temp_dir dir;
    fs::create_directory(dir.path / "a");
    struct row {
        std::string path;
        bool parents;
        bool created;
        std::string outermost;  // relative to the temporary directory; empty: none
    };
    // The rows share one directory and depend on their order. At first only a exists, so making
    // a/b/c creates b and c, and a/b is the outermost. The repeat makes nothing, and a/b/d then
    // adds d alone.
    const row rows[] = {
        {"a/b/c", true, true, "a/b"},
        {"a/b/c", true, false, ""},
        {"a/b/d", true, true, "a/b/d"},
        {"e", false, true, "e"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        // Starts as the opposite of the expected value, so the check below fails if the call never
        // sets it.
        bool created = !r.created;
        std::string outermost = "stale";
        std::string reason;
        EXPECT_TRUE(done(file_ops::make_directory(dir.path / r.path, r.parents, 0700, created, &outermost), reason)) << reason;
        EXPECT_EQ(created, r.created);
        // When nothing was made, the "stale" text has to be cleared, or a caller would take it for
        // a directory that the call created.
        EXPECT_EQ(outermost, r.outermost.empty() ? "" : (dir.path / r.outermost).string());
        EXPECT_TRUE(fs::is_directory(dir.path / r.path));
    }
}

TEST(remove_directories, removes_each_in_order_and_names_the_one_it_could_not) {
    temp_dir dir;
    for (const char* d : {"a/b/c", "a/b/d", "x"}) fs::create_directories(dir.path / d);
    write_text(dir.path / "x/kept", "x");
    // Children come before their parents, as a directory can be removed only once it is empty. One
    // path ends in a slash to check that this form works too.
    const std::vector<std::string> dirs = {dir.path / "a/b/c", dir.path / "a/b/d", (dir.path / "a/b").string() + "/",
                                           dir.path / "a", dir.path / "x"};
    std::string failed, reason;
    int error = 0;
    // The first four go and x fails because of the file in it. What was removed before the failure
    // is not put back.
    EXPECT_FALSE(done(file_ops::remove_directories(dirs, failed), reason, &error));
    EXPECT_EQ(error, ENOTEMPTY);
    EXPECT_EQ(reason, "remove directory x: Directory not empty");
    // The failed path comes back just as it was passed in, so the caller can compare it with its
    // own list, while the reason has the last name alone.
    EXPECT_EQ(failed, dirs.back());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"x"}) << "each one before it is removed";
    EXPECT_TRUE(done(file_ops::remove_directories({}, failed), reason)) << reason;
}

// A 32-bit build (the head unit's) without 64-bit file offsets and times fails stat() with
// EOVERFLOW on files like these, and so could neither replace nor back them up.
TEST(file_ops, handles_files_beyond_32_bit_sizes_and_times) {
    temp_dir dir;
    const fs::path big = dir.path / "big.bin";
    write_text(big, "");
    // 5 GiB, above the 4 GiB that 32 bits can count. The shift is done in uintmax_t because it
    // would overflow an int.
    fs::resize_file(big, std::uintmax_t{5} << 30);  // sparse: takes no space
    std::string reason, bytes;
    // Beyond what a 32-bit size_t counts, reading is refused rather than cut short.
    if (sizeof(std::size_t) == 4) {
        int error = 0;
        EXPECT_FALSE(done(file_ops::read_file(big, bytes), reason, &error));
        EXPECT_EQ(error, EFBIG) << reason;
    }
    ASSERT_TRUE(done(file_ops::replace_file(big, "small"), reason)) << reason;
    EXPECT_EQ(read_text(big), "small");

    // 2040-01-01: a car built today is still on the road then.
    const fs::path file = dir.path / "sm.conf", copy = dir.path / "sm.conf.copy";
    write_text(file, "v2");
    write_text(copy, "v1");
    // UTIME_OMIT leaves the access time as it is. The modification time, 2208988800, lies beyond
    // 2147483647, the largest value of a signed 32-bit time.
    struct timespec times[2] = {{0, UTIME_OMIT}, {2208988800, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << std::strerror(errno);
    EXPECT_TRUE(copied(file, copy, file_ops::copy_option::replace_different));
    EXPECT_EQ(read_text(copy), "v2");
}

// A path of printable text comes out as it is; every byte a terminal or a line reader would act
// on, and every byte that is not well-formed UTF-8, as \xHH.
TEST(quoted_path, escapes_quotes_backslashes_and_every_byte_a_line_would_act_on) {
    const std::pair<std::string, std::string> cases[] = {
        {"/mnt/data_persist/dev/backup/jci/bds", R"("/mnt/data_persist/dev/backup/jci/bds")"},
        {"/mnt/data_persist/dev/backup/", R"("/mnt/data_persist/dev/backup/")"},
        {R"(/tmp/a"b)", R"("/tmp/a\"b")"},
        {R"(/tmp/a\b)", R"("/tmp/a\\b")"},
        {R"(/x/"\"/ y)", R"("/x/\"\\\"/ y")"},
        {"", R"("")"},
        // Controls: a line of its own, a carriage return, an escape sequence, a tab, NUL, DEL.
        {"x\nevil::0:0::/root:/bin/sh", R"("x\x0aevil::0:0::/root:/bin/sh")"},
        {"a\rb\x1b[2Kc\td", R"("a\x0db\x1b[2Kc\x09d")"},
        {std::string("a\0b", 3) + "\x7f", R"("a\x00b\x7f")"},
        // C1 controls (U+0080 to U+009F, CSI among them), each of their two bytes.
        {"a\xc2\x9b" "2Kb\xc2\x80", R"("a\xc2\x9b2Kb\xc2\x80")"},
        // Well-formed UTF-8 stays: U+00A0, é, €, U+10FFFF.
        {"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf", "\"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf\""},
        // Not UTF-8: a lone continuation byte, a cut sequence, an overlong '/', a surrogate,
        // past U+10FFFF, a byte no sequence starts with.
        {"a\x80" "b", R"("a\x80b")"},
        {"a\xe2\x82", R"("a\xe2\x82")"},
        {"\xc0\xaf", R"("\xc0\xaf")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
        {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
        {"\xff", R"("\xff")"},
    };
    for (auto& [path, expected] : cases) EXPECT_EQ(quoted_path(path), expected) << testing::PrintToString(path);
    EXPECT_EQ(shown_text("a\n\"b\""), R"(a\x0a\"b\")") << "the same, without the quotes";
}
