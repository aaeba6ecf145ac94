// file_ops' replacement of a file: a temporary file beside it, renamed over it once whole, a
// link followed, a file changed since it was read left as it is.
#include "fs/file_ops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>

#include "fs_outcome.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

// Runs replace_file on real files in a fresh temporary directory and looks at what is left: the
// target's bytes and mode, the links, and the names in the directory, where a forgotten temporary
// file would show. The new bytes come as one text or as pieces with a separator. A caller may also
// pass an expected_target holding the identity of the file as it was read; the call then replaces
// only that same file and says through changed whether it found another. The last test fixes the
// temporary file's name, which the tests for stale and blocked temporary files rely on.
TEST(replace_file, creates_a_missing_file_and_replaces_an_existing_one_keeping_its_mode) {
    temp_dir dir;
    std::string reason;
    const fs::path target = dir.path / "prefs.ini";

    ASSERT_TRUE(done(file_ops::replace_file(target, "first"), reason)) << reason;
    EXPECT_EQ(read_text(target), "first");

    fs::permissions(target, fs::perms(0640));
    ASSERT_TRUE(done(file_ops::replace_file(target, "second\n"), reason)) << reason;
    EXPECT_EQ(read_text(target), "second\n");
    EXPECT_EQ(mode_of(target), 0640u);
    EXPECT_EQ(dir.names(), std::vector<std::string>{"prefs.ini"});
}

TEST(replace_file, pieces_joined_by_a_separator_are_the_new_bytes) {
    const std::string big(100000, 'x'), medium(40000, 'm');
    struct row {
        const char* name;
        // Views, not copies: the strings big and medium must outlive the rows that point into
        // them.
        std::vector<std::string_view> pieces;
        std::string_view separator;
    };
    const std::vector<row> cases = {
        {"no piece", {}, "\n"},
        {"one empty piece", {""}, "\n"},
        {"empty pieces", {"", "", ""}, "\n"},
        {"small pieces", {"[A]", "k=1", "", "; end"}, "\n"},
        {"pieces larger than a write", {big, "k=1", big, big}, "\n"},
        {"small ones filling a write", {medium, medium, "x", medium}, "\n"},
        {"no separator", {"a", big, "b"}, ""},
        {"a longer separator", {"a", "b"}, "\r\n"},
    };
    temp_dir dir;
    for (const row& r : cases) {
        std::string want, reason;
        // The separator goes before every piece but the first, so n pieces have n - 1 of them.
        // Three empty pieces make "\n\n", while no piece and one empty piece both make an empty
        // file.
        for (std::size_t i = 0; i < r.pieces.size(); ++i) want.append(i ? r.separator : "").append(r.pieces[i]);
        // Every row writes to the same name, so each replaces the result before it. The last one
        // puts the 4 bytes "a\r\nb" over 100002, where any remainder of the old file would show.
        const fs::path target = dir.path / "joined";
        ASSERT_TRUE(done(file_ops::replace_file(target, r.pieces, r.separator), reason)) << r.name << ": " << reason;
        EXPECT_EQ(read_text(target), want) << r.name;
    }
    EXPECT_EQ(dir.names(), std::vector<std::string>{"joined"});
}

TEST(replace_file, follows_a_symbolic_link_and_leaves_the_link_in_place) {
    temp_dir dir;
    fs::create_directory(dir.path / "real");
    write_text(dir.path / "real" / "sm.conf", "old");
    // The link's text is relative, so it has to be resolved from the directory the link is in, not
    // from where the test runs.
    fs::create_symlink("real/sm.conf", dir.path / "link.conf");

    std::string reason;
    ASSERT_TRUE(done(file_ops::replace_file(dir.path / "link.conf", "new"), reason)) << reason;
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.conf"));
    EXPECT_EQ(read_text(dir.path / "real" / "sm.conf"), "new");
    // With the link followed, the temporary file belongs beside the real file; none may be left
    // next to the link either.
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.conf", "real"}));
}

TEST(replace_file, a_dangling_link_creates_its_target) {
    temp_dir dir;
    // The link's target does not exist yet. The file must be created under the name the link
    // holds, and the link must not be replaced by it.
    fs::create_symlink("target.ini", dir.path / "link.ini");
    std::string reason;
    ASSERT_TRUE(done(file_ops::replace_file(dir.path / "link.ini", "x=1"), reason)) << reason;
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.ini"));
    EXPECT_EQ(read_text(dir.path / "target.ini"), "x=1");
}

TEST(replace_file, removes_a_stale_temporary_file_left_by_a_crash) {
    temp_dir dir;
    const fs::path target = dir.path / "BdsConfiguration.xml";
    write_text(target, "old");
    // The temporary name depends on the target alone, so what a broken run left lies exactly where
    // the next one wants to write. None of its bytes may end up in the new file.
    write_text(file_ops::temp_name_for(target), "half-writ");

    std::string reason;
    ASSERT_TRUE(done(file_ops::replace_file(target, "new"), reason)) << reason;
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"BdsConfiguration.xml"});
}

// The directory at the temporary name has an entry in it, so it cannot be cleared away like the
// stale file in the test before. The reason must name that path, since the target itself is not
// what stands in the way.
TEST(replace_file, failure_reports_a_reason_and_keeps_the_old_file) {
    temp_dir dir;
    const fs::path target = dir.path / "sm.conf";
    write_text(target, "old");
    // A directory where the temporary file must go: nothing can be prepared.
    fs::create_directories(fs::path(file_ops::temp_name_for(target)) / "busy");

    std::string reason;
    EXPECT_FALSE(done(file_ops::replace_file(target, "new"), reason));
    EXPECT_NE(reason.find(".sm.conf.dorvale-tmp"), std::string::npos) << reason;
    EXPECT_EQ(read_text(target), "old");
}

TEST(replace_file, refuses_to_replace_a_directory) {
    temp_dir dir;
    fs::create_directory(dir.path / "opera.ini");
    std::string reason;
    // The temporary name is free here, so the refusal comes from the target being a directory, and
    // the call must also clean up anything it prepared.
    EXPECT_FALSE(done(file_ops::replace_file(dir.path / "opera.ini", "x"), reason));
    EXPECT_TRUE(fs::is_directory(dir.path / "opera.ini"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"opera.ini"});
}

// A replace that expects the file as it was read: each way another process may change it after
// the read, and the file left as that process left it, the temporary file gone.
TEST(replace_file, expecting_the_file_as_read_renames_nothing_over_a_file_changed_since) {
    struct change_case {
        const char* name;
        // A plain function pointer, so the lambdas capture nothing and get the file as their
        // argument. They return void, which ASSERT_EQ inside one of them requires.
        void (*change)(const fs::path& file);
        bool changed;
        const char* left;  // the file afterwards; null: gone
    };
    // The renamed file and the one with new times hold the same bytes as before, so comparing
    // contents would miss both; the identity from stat has to tell them apart.
    const change_case cases[] = {
        {"unchanged", [](const fs::path&) {}, false, "new"},
        {"a line appended", [](const fs::path& f) { write_text(f, read_text(f) + "added\n"); }, true, "old\nadded\n"},
        {"another file renamed over it, with the same bytes",
         [](const fs::path& f) {
             write_text(f.string() + ".other", "old\n");
             fs::rename(f.string() + ".other", f);
         },
         true, "old\n"},
        {"its times set, its bytes the same",
         [](const fs::path& f) {
             const struct timespec times[2] = {{978307200, 0}, {978307200, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
         },
         true, "old\n"},
        {"removed", [](const fs::path& f) { fs::remove(f); }, true, nullptr},
    };
    for (const change_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        const fs::path target = dir.path / "opera.ini";
        write_text(target, "old\n");
        struct stat read_as;
        // Taken before the change, as a program would do on reading the file. In the changed cases
        // it stays the identity of the old file for both rounds.
        ASSERT_EQ(::stat(target.c_str(), &read_as), 0);
        c.change(target);
        for (bool pieces : {false, true}) {
            SCOPED_TRACE(pieces ? "as pieces" : "as one text");
            // Made anew for each round, because the call reports through changed, and an answer
            // from the first round must not be taken for the second's.
            file_ops::expected_target expected{file_ops::identity_of(read_as)};
            std::string reason;
            // Joined by the separator "e" these give "new", the same bytes as the one-text call,
            // so both forms share one expected result.
            const std::vector<std::string_view> parts{"n", "w"};
            // A file changed since it was read is not a failure: the call still counts as done,
            // and a caller learns that nothing was replaced only by looking at changed.
            ASSERT_TRUE(done(pieces ? file_ops::replace_file(target, parts, "e", &expected)
                                    : file_ops::replace_file(target, "new", &expected),
                             reason))
                << reason;
            EXPECT_EQ(expected.changed, c.changed);
            // A file that was removed must stay removed; the call may not bring it back with the
            // new bytes.
            EXPECT_EQ(fs::exists(target), c.left != nullptr);
            if (c.left) {
                EXPECT_EQ(read_text(target), c.left);
            }
            EXPECT_FALSE(fs::exists(file_ops::temp_name_for(target))) << "the temporary file is removed";
            // The first round replaced the file, so its identity is a new one. Without the old
            // bytes and a fresh stat, the second round would find the file changed by the test
            // itself.
            if (!c.changed) {
                write_text(target, "old\n");
                ASSERT_EQ(::stat(target.c_str(), &read_as), 0);
            }
        }
    }
}

TEST(temp_name_for, sits_beside_its_target) {
    // The name keeps the target's directory, because rename cannot move a file from one file
    // system to another. A bare name such as "x" gets no slash, so its temporary file stays in the
    // current directory too.
    EXPECT_EQ(file_ops::temp_name_for("/jci/sm/sm.conf"), "/jci/sm/.sm.conf.dorvale-tmp");
    EXPECT_EQ(file_ops::temp_name_for("/x"), "/.x.dorvale-tmp");
    EXPECT_EQ(file_ops::temp_name_for("x"), ".x.dorvale-tmp");
}
