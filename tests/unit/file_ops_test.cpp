#include "fs/file_ops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <tuple>

#include "fs_outcome.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Whether copy_file wrote the copy; an error is a failure of the test.
bool copied(const fs::path& from, const fs::path& to, file_ops::copy_option option) {
    bool written = false;
    const file_ops::copy_result error = file_ops::copy_file(from, to, option, &written);
    if (error) ADD_FAILURE() << error->text();
    return written;
}

// The text of copy_file's error; "no error" when it copied or kept the copy.
std::string copy_error_text(const fs::path& from, const fs::path& to, file_ops::copy_option option) {
    const file_ops::copy_result error = file_ops::copy_file(from, to, option);
    return error ? error->text() : "no error";
}

mode_t mode_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

}  // namespace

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
        for (std::size_t i = 0; i < r.pieces.size(); ++i) want.append(i ? r.separator : "").append(r.pieces[i]);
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
    fs::create_symlink("real/sm.conf", dir.path / "link.conf");

    std::string reason;
    ASSERT_TRUE(done(file_ops::replace_file(dir.path / "link.conf", "new"), reason)) << reason;
    EXPECT_TRUE(fs::is_symlink(dir.path / "link.conf"));
    EXPECT_EQ(read_text(dir.path / "real" / "sm.conf"), "new");
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"link.conf", "real"}));
}

TEST(replace_file, a_dangling_link_creates_its_target) {
    temp_dir dir;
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
    write_text(file_ops::temp_name_for(target), "half-writ");

    std::string reason;
    ASSERT_TRUE(done(file_ops::replace_file(target, "new"), reason)) << reason;
    EXPECT_EQ(read_text(target), "new");
    EXPECT_EQ(dir.names(), std::vector<std::string>{"BdsConfiguration.xml"});
}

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
    EXPECT_FALSE(done(file_ops::replace_file(dir.path / "opera.ini", "x"), reason));
    EXPECT_TRUE(fs::is_directory(dir.path / "opera.ini"));
    EXPECT_EQ(dir.names(), std::vector<std::string>{"opera.ini"});
}

// A replace that expects the file as it was read: each way another process may change it after
// the read, and the file left as that process left it, the temporary file gone.
TEST(replace_file, expecting_the_file_as_read_renames_nothing_over_a_file_changed_since) {
    struct change_case {
        const char* name;
        void (*change)(const fs::path& file);
        bool changed;
        const char* left;  // the file afterwards; null: gone
    };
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
        ASSERT_EQ(::stat(target.c_str(), &read_as), 0);
        c.change(target);
        for (bool pieces : {false, true}) {
            SCOPED_TRACE(pieces ? "as pieces" : "as one text");
            file_ops::expected_target expected{file_ops::identity_of(read_as)};
            std::string reason;
            const std::vector<std::string_view> parts{"n", "w"};
            ASSERT_TRUE(done(pieces ? file_ops::replace_file(target, parts, "e", &expected)
                                    : file_ops::replace_file(target, "new", &expected),
                             reason))
                << reason;
            EXPECT_EQ(expected.changed, c.changed);
            EXPECT_EQ(fs::exists(target), c.left != nullptr);
            if (c.left) {
                EXPECT_EQ(read_text(target), c.left);
            }
            EXPECT_FALSE(fs::exists(file_ops::temp_name_for(target))) << "the temporary file is removed";
            if (!c.changed) {
                write_text(target, "old\n");
                ASSERT_EQ(::stat(target.c_str(), &read_as), 0);
            }
        }
    }
}

TEST(temp_name_for, sits_beside_its_target) {
    EXPECT_EQ(file_ops::temp_name_for("/jci/sm/sm.conf"), "/jci/sm/.sm.conf.dorvale-tmp");
    EXPECT_EQ(file_ops::temp_name_for("/x"), "/.x.dorvale-tmp");
    EXPECT_EQ(file_ops::temp_name_for("x"), ".x.dorvale-tmp");
}

TEST(copy_file, makes_a_copy_with_the_source_mode_and_owner) {
    temp_dir dir;
    write_text(dir.path / "a", "original");
    fs::permissions(dir.path / "a", fs::perms(0604));
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown((dir.path / "a").c_str(), 1004, 1005), 0);
    }
    EXPECT_TRUE(copied(dir.path / "a", dir.path / "b", file_ops::copy_option::skip_existing));
    EXPECT_EQ(read_text(dir.path / "b"), "original");
    EXPECT_EQ(mode_of(dir.path / "b"), 0604u);
    struct stat st;
    ASSERT_EQ(::stat((dir.path / "b").c_str(), &st), 0);
    if (root) {
        EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t{1004}, gid_t{1005}));
    }
}

TEST(copy_file, skip_existing_never_replaces_the_copy) {
    temp_dir dir;
    write_text(dir.path / "copy", "original");
    set_mtime(dir.path / "copy", -100);
    write_text(dir.path / "file", "changed by the installer");
    EXPECT_FALSE(copied(dir.path / "file", dir.path / "copy", file_ops::copy_option::skip_existing));
    EXPECT_EQ(read_text(dir.path / "copy"), "original");
}

// The copy of a script that is there again: replaced when it differs, whatever the times.
TEST(copy_file, replace_different_replaces_a_copy_that_differs_whatever_the_times) {
    struct row {
        const char* name;
        std::string copy;
        mode_t copy_mode;
        long copy_age;  // seconds before the file's time
        bool written;
    };
    const row rows[] = {
        {"the same bytes and mode", "v2", 0644, -40, false},
        {"older bytes, an older copy", "v1", 0644, 40, true},
        {"older bytes, a newer copy", "v1", 0644, -40, true},
        {"older bytes, the same time", "v1", 0644, 0, true},
        {"the same bytes, another mode", "v2", 0600, 0, true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        temp_dir dir;
        write_text(dir.path / "file", "v2");
        fs::permissions(dir.path / "file", fs::perms(0644));
        write_text(dir.path / "copy", r.copy);
        fs::permissions(dir.path / "copy", fs::perms(r.copy_mode));
        set_mtime(dir.path / "file", -50);
        set_mtime(dir.path / "copy", -50 - r.copy_age);
        EXPECT_EQ(copied(dir.path / "file", dir.path / "copy", file_ops::copy_option::replace_different), r.written);
        EXPECT_EQ(read_text(dir.path / "copy"), "v2");
        EXPECT_EQ(mode_of(dir.path / "copy"), 0644u);
    }
}

TEST(copy_file, raises_an_error_naming_both_paths_and_the_reason) {
    temp_dir dir;
    const std::string from = dir.path / "missing.xml", to = dir.path / "copy.xml";
    EXPECT_EQ(copy_error_text(from, to, file_ops::copy_option::skip_existing),
              "Couldn't copy \"" + from + "\" to \"" + to + "\": \"" + from + "\" is missing");
    EXPECT_TRUE(dir.names().empty());

}

// Whatever holds the copy's name, if it is not a regular file the copy is not made: a link
// there would put the copy outside the backup tree, or pass a linked file off as the original.
TEST(copy_file, the_copy_s_name_is_never_followed) {
    struct taken_case {
        const char* name;
        void (*make)(const fs::path& copy, const fs::path& outside);
    };
    const taken_case cases[] = {
        {"a directory", [](const fs::path& copy, const fs::path&) { fs::create_directory(copy); }},
        {"a link to a file", [](const fs::path& copy, const fs::path& outside) { fs::create_symlink(outside, copy); }},
        {"a dangling link", [](const fs::path& copy, const fs::path&) { fs::create_symlink("nowhere", copy); }},
    };
    for (const taken_case& row : cases) {
        SCOPED_TRACE(row.name);
        temp_dir dir;
        const fs::path file = dir.path / "sm.conf", copy = dir.path / "backup/sm.conf", outside = dir.path / "other";
        write_text(file, "changed");
        write_text(outside, "someone else's");
        fs::create_directory(dir.path / "backup");
        row.make(copy, outside);
        for (auto option : {file_ops::copy_option::skip_existing, file_ops::copy_option::replace_different}) {
            EXPECT_EQ(copy_error_text(file, copy, option), "Couldn't copy \"" + file.string() + "\" to \"" +
                                                               copy.string() + "\": the copy's name is taken by something else");
        }
        EXPECT_EQ(read_text(outside), "someone else's");
        EXPECT_EQ(dir.names(), (std::vector<std::string>{"backup", "other", "sm.conf"})) << "nothing appeared";
    }
}

// The user script's copy keeps the entry itself: a link is copied as a link with the same
// text and owner, whatever it leads to, and neither it nor a link at the copy's name is
// followed. A copy that is already the same link is kept; anything else but a directory there
// is replaced.
TEST(copy_file, a_link_kept_as_one_is_copied_as_a_link_never_followed) {
    const bool root = ::geteuid() == 0;
    struct link_case {
        const char* name;
        std::string source;  // the link's text; empty: a regular file "v2"
        std::function<void(const fs::path& copy)> before;  // what holds the copy's name first
        bool written;
    };
    const auto nothing = [](const fs::path&) {};
    const link_case rows[] = {
        {"a relative link, no copy yet", "../elsewhere/target", nothing, true},
        {"a dangling link", "../nowhere", nothing, true},
        {"an absolute link", "/etc/passwd", nothing, true},
        {"a link whose text is longer than a name", "../elsewhere" + std::string(300, '/') + "target", nothing, true},
        {"a link, a file copy there", "../elsewhere/target", [](const fs::path& c) { write_text(c, "v1"); }, true},
        {"a link, the same link there", "../elsewhere/target",
         [root](const fs::path& c) {
             fs::create_symlink("../elsewhere/target", c);
             if (root && ::lchown(c.c_str(), 1004, 1005) != 0) ADD_FAILURE() << "lchown";
         },
         false},
        {"a link, the same link of another owner there", "../elsewhere/target",
         [root](const fs::path& c) {
             fs::create_symlink("../elsewhere/target", c);
             if (root && ::lchown(c.c_str(), 1006, 1005) != 0) ADD_FAILURE() << "lchown";
         },
         root},
        {"a link, another link of the same owner there", "../elsewhere/target",
         [root](const fs::path& c) {
             fs::create_symlink("../elsewhere/old", c);
             if (root && ::lchown(c.c_str(), 1004, 1005) != 0) ADD_FAILURE() << "lchown";
         },
         true},
        {"a file, a link copy there", "", [](const fs::path& c) { fs::create_symlink("../elsewhere/target", c); }, true},
        {"a file, the same file there", "", [](const fs::path& c) { write_text(c, "v2"); }, false},
    };
    for (const link_case& row : rows) {
        SCOPED_TRACE(row.name);
        temp_dir dir;
        fs::create_directories(dir.path / "unit/userjs");
        fs::create_directories(dir.path / "unit/elsewhere");
        fs::create_directories(dir.path / "backup/userjs");
        fs::create_directories(dir.path / "backup/elsewhere");
        const fs::path file = dir.path / "unit/userjs/fps.js", copy = dir.path / "backup/userjs/fps.js";
        write_text(dir.path / "unit/elsewhere/target", "the target");
        write_text(dir.path / "backup/elsewhere/target", "the backup's");
        write_text(dir.path / "backup/elsewhere/old", "the old one");
        if (row.source.empty()) {
            write_text(file, "v2");
        } else {
            fs::create_symlink(row.source, file);
            if (root) {
                ASSERT_EQ(::lchown(file.c_str(), 1004, 1005), 0);
            }
        }
        row.before(copy);
        bool written = false;
        const file_ops::copy_result error =
            file_ops::copy_file(file, copy, file_ops::copy_option::replace_different, &written, file_ops::copy_kind::file_or_link);
        ASSERT_FALSE(error) << error->text();
        EXPECT_EQ(written, row.written);
        struct stat st;
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        if (row.source.empty()) {
            ASSERT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(read_text(copy), "v2");
        } else {
            ASSERT_TRUE(S_ISLNK(st.st_mode));
            EXPECT_EQ(fs::read_symlink(copy).string(), row.source);
            if (root && row.written) {
                EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t{1004}, gid_t{1005}));
            }
        }
        EXPECT_EQ(read_text(dir.path / "unit/elsewhere/target"), "the target");
        EXPECT_EQ(read_text(dir.path / "backup/elsewhere/target"), "the backup's");
        EXPECT_EQ(read_text(dir.path / "backup/elsewhere/old"), "the old one");
        EXPECT_EQ(names_in(dir.path / "backup/userjs"), std::vector<std::string>{"fps.js"}) << "no temporary name left";
        EXPECT_EQ(names_in(dir.path / "backup/elsewhere"), (std::vector<std::string>{"old", "target"}));

        // Copied back where it is missing, as the uninstaller puts a script back, it is the same link.
        fs::remove(file);
        ASSERT_FALSE(file_ops::copy_file(copy, file, file_ops::copy_option::skip_existing, &written,
                                         file_ops::copy_kind::file_or_link));
        EXPECT_TRUE(written);
        ASSERT_EQ(::lstat(file.c_str(), &st), 0);
        EXPECT_EQ(S_ISLNK(st.st_mode), !row.source.empty());
        if (!row.source.empty()) {
            EXPECT_EQ(fs::read_symlink(file).string(), row.source);
        }
    }
    // A directory at the copy's name is still no copy.
    temp_dir dir;
    fs::create_symlink("target", dir.path / "fps.js");
    fs::create_directory(dir.path / "copy");
    const file_ops::copy_result error = file_ops::copy_file(dir.path / "fps.js", dir.path / "copy",
                                                            file_ops::copy_option::replace_different, nullptr,
                                                            file_ops::copy_kind::file_or_link);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->fault, file_ops::copy_fault::name_taken);
    // Kept as a file, the default, a link is followed as before: its target's bytes are copied.
    write_text(dir.path / "target", "the target");
    EXPECT_TRUE(copied(dir.path / "fps.js", dir.path / "plain", file_ops::copy_option::skip_existing));
    EXPECT_EQ(read_text(dir.path / "plain"), "the target");
    EXPECT_FALSE(fs::is_symlink(dir.path / "plain"));
}

TEST(read_link, reads_a_link_s_text_whatever_its_length) {
    temp_dir dir;
    std::string reason, text;
    for (const std::string& target : {std::string("a"), "../x" + std::string(1000, '/') + "y", std::string(255, 'n')}) {
        fs::remove(dir.path / "link");
        fs::create_symlink(target, dir.path / "link");
        ASSERT_TRUE(done(file_ops::read_link(dir.path / "link", text), reason)) << reason;
        EXPECT_EQ(text, target);
    }
    write_text(dir.path / "file", "x");
    int error = 0;
    EXPECT_FALSE(done(file_ops::read_link(dir.path / "file", text), reason, &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_EQ(reason, "readlink " + (dir.path / "file").string() + ": Invalid argument");
    EXPECT_EQ(text, "");
}

// A link is its entry: made to last by its directories, never by opening what it leads to.
TEST(make_link_lasting, syncs_the_directories_of_a_dangling_link) {
    temp_dir dir;
    fs::create_directories(dir.path / "a/b");
    fs::create_symlink("nowhere", dir.path / "a/b/link");
    std::string reason;
    EXPECT_TRUE(done(file_ops::make_link_lasting(dir.path / "a/b/link", dir.path / "a"), reason)) << reason;
    EXPECT_FALSE(done(file_ops::make_lasting(dir.path / "a/b/link", dir.path / "a"), reason)) << "it opens the link's target";
}

TEST(copy_file, follows_links_among_the_directories_above_the_copy) {
    temp_dir dir;
    write_text(dir.path / "sm.conf", "original");
    fs::create_directory(dir.path / "medium");
    fs::create_directory_symlink("medium", dir.path / "backup");
    EXPECT_TRUE(copied(dir.path / "sm.conf", dir.path / "backup/sm.conf", file_ops::copy_option::skip_existing));
    EXPECT_EQ(read_text(dir.path / "medium/sm.conf"), "original");
}

TEST(sync_parent, syncs_the_directory_holding_the_entry) {
    temp_dir dir;
    fs::create_directories(dir.path / "a/b");
    std::string reason;
    EXPECT_TRUE(done(file_ops::sync_parent(dir.path / "a/b"), reason)) << reason;
    EXPECT_TRUE(done(file_ops::sync_parent((dir.path / "a/b").string() + "//"), reason)) << reason;
    EXPECT_TRUE(done(file_ops::sync_directory(dir.path / "a"), reason)) << reason;
    // The parent, not the entry: a missing entry in a present directory syncs fine.
    EXPECT_TRUE(done(file_ops::sync_parent(dir.path / "a/missing"), reason)) << reason;
    EXPECT_FALSE(done(file_ops::sync_parent(dir.path / "gone/b"), reason));
    EXPECT_EQ(reason, "open directory " + (dir.path / "gone").string() + ": No such file or directory");
}

TEST(remove_file, removes_files_and_links_and_reports_what_it_cannot) {
    temp_dir dir;
    write_text(dir.path / "fps.js", "x");
    fs::create_symlink("fps.js", dir.path / "link");
    std::string reason;
    int error = -1;
    EXPECT_TRUE(done(file_ops::remove_file(dir.path / "link"), reason, &error)) << reason;
    EXPECT_EQ(dir.names(), std::vector<std::string>{"fps.js"}) << "the link goes, not its target";
    EXPECT_TRUE(done(file_ops::remove_file(dir.path / "fps.js"), reason, &error)) << reason;
    EXPECT_TRUE(dir.names().empty());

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
    const row rows[] = {
        {"a/b/c", true, true, "a/b"},
        {"a/b/c", true, false, ""},
        {"a/b/d", true, true, "a/b/d"},
        {"e", false, true, "e"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.path);
        bool created = !r.created;
        std::string outermost = "stale";
        std::string reason;
        EXPECT_TRUE(done(file_ops::make_directory(dir.path / r.path, r.parents, 0700, created, &outermost), reason)) << reason;
        EXPECT_EQ(created, r.created);
        EXPECT_EQ(outermost, r.outermost.empty() ? "" : (dir.path / r.outermost).string());
        EXPECT_TRUE(fs::is_directory(dir.path / r.path));
    }
}

TEST(remove_directories, removes_each_in_order_and_names_the_one_it_could_not) {
    temp_dir dir;
    for (const char* d : {"a/b/c", "a/b/d", "x"}) fs::create_directories(dir.path / d);
    write_text(dir.path / "x/kept", "x");
    const std::vector<std::string> dirs = {dir.path / "a/b/c", dir.path / "a/b/d", (dir.path / "a/b").string() + "/",
                                           dir.path / "a", dir.path / "x"};
    std::string failed, reason;
    int error = 0;
    EXPECT_FALSE(done(file_ops::remove_directories(dirs, failed), reason, &error));
    EXPECT_EQ(error, ENOTEMPTY);
    EXPECT_EQ(reason, "remove directory x: Directory not empty");
    EXPECT_EQ(failed, dirs.back());
    EXPECT_EQ(dir.names(), std::vector<std::string>{"x"}) << "each one before it is removed";
    EXPECT_TRUE(done(file_ops::remove_directories({}, failed), reason)) << reason;
}

TEST(read_file, reads_every_byte_whatever_the_size_says) {
    temp_dir dir;
    std::string big;
    for (int i = 0; big.size() < (3u << 20); ++i) big += "line " + std::to_string(i) + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"empty", ""},
        {"small", std::string("a\0b\r\n", 5)},
        {"larger than a read chunk", big},
    };
    for (const auto& [name, bytes] : files) {
        write_text(dir.path / name, bytes);
        std::string got = "stale", reason;
        ASSERT_TRUE(done(file_ops::read_file(dir.path / name, got), reason)) << name << ": " << reason;
        EXPECT_EQ(got, bytes) << name;
    }
    // A /proc file says it has no bytes and has some.
    std::string got, reason;
    ASSERT_TRUE(done(file_ops::read_file("/proc/self/status", got), reason)) << reason;
    EXPECT_NE(got.find("VmRSS:"), std::string::npos);

    // A FIFO has no size and ends when its writer closes it, after more than one read's worth.
    const fs::path fifo = dir.path / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (bool in_pieces : {false, true}) {
        std::thread writer([&] { write_text(fifo, big); });
        std::string bytes;
        if (in_pieces) {
            ASSERT_TRUE(done(file_ops::read_pieces(fifo, [&](char* p, std::size_t n) { bytes.append(p, n); return true; }),
                             reason))
                << reason;
        } else {
            ASSERT_TRUE(done(file_ops::read_file(fifo, bytes), reason)) << reason;
        }
        writer.join();
        EXPECT_EQ(bytes, big) << (in_pieces ? "in pieces" : "whole");
    }
}

TEST(read_file, failures_say_what_failed_and_leave_no_bytes) {
    temp_dir dir;
    const std::tuple<fs::path, std::string, int> cases[] = {
        {dir.path / "missing", "open " + (dir.path / "missing").string() + ": No such file or directory", ENOENT},
        {dir.path, "read " + dir.path.string() + ": Is a directory", EISDIR},
    };
    for (const auto& [path, why, err] : cases) {
        std::string got = "stale", reason;
        int error = 0;
        EXPECT_FALSE(done(file_ops::read_file(path, got), reason, &error)) << path;
        EXPECT_EQ(reason, why);
        EXPECT_EQ(error, err) << path;
        EXPECT_EQ(got, "") << path;
    }
}

// A 32-bit build (the head unit's) without 64-bit file offsets and times fails stat() with
// EOVERFLOW on files like these, and so could neither replace nor back them up.
TEST(file_ops, handles_files_beyond_32_bit_sizes_and_times) {
    temp_dir dir;
    const fs::path big = dir.path / "big.bin";
    write_text(big, "");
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

namespace {

// Runs `work` on a thread whose stack is `size` bytes with 1 MiB of unmapped memory below it,
// so that a frame larger than the stack faults rather than lands in some other mapping.
void run_on_small_stack(std::size_t size, const std::function<void()>& work) {
    const std::size_t guard = 1u << 20;
    void* area = ::mmap(nullptr, guard + size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    char* stack = static_cast<char*>(area) + guard;
    ASSERT_EQ(::mprotect(stack, size, PROT_READ | PROT_WRITE), 0);
    pthread_attr_t attr;
    ASSERT_EQ(::pthread_attr_init(&attr), 0);
    ASSERT_EQ(::pthread_attr_setstack(&attr, stack, size), 0);
    pthread_t thread;
    auto call = [](void* w) -> void* {
        (*static_cast<const std::function<void()>*>(w))();
        return nullptr;
    };
    ASSERT_EQ(::pthread_create(&thread, &attr, call, const_cast<std::function<void()>*>(&work)), 0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
    ::munmap(area, guard + size);
}

// The file type bits of a status, for messages.
const char* type_name(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "regular file";
        case S_IFDIR: return "directory";
        case S_IFIFO: return "FIFO";
        case S_IFSOCK: return "socket";
        case S_IFCHR: return "character device";
        default: return "other";
    }
}

}  // namespace

// The programs run under `ulimit -s 64`: no read may put its 64 KiB buffer on the stack.
TEST(read_file, reads_with_a_small_stack) {
    temp_dir dir;
    std::string big;
    for (int i = 0; big.size() < 300000; ++i) big += "line " + std::to_string(i) + "\n";
    write_text(dir.path / "file", big);
    std::string whole, regular, pieces, from_proc, reason;
    int errors = 0;
    run_on_small_stack(48u << 10, [&] {
        // /proc says 0 bytes: read on to the end, through the buffer.
        errors += file_ops::read_file("/proc/self/maps", from_proc).has_value();
        errors += file_ops::read_file(dir.path / "file", whole).has_value();
        errors += file_ops::read_regular_file(dir.path / "file", regular).has_value();
        errors += file_ops::read_pieces(dir.path / "file", [&](char* p, std::size_t n) {
            pieces.append(p, n);
            return true;
        }, nullptr, file_ops::read_kind::regular_file).has_value();
    });
    EXPECT_EQ(errors, 0);
    EXPECT_NE(from_proc.find("[stack]"), std::string::npos) << from_proc;
    EXPECT_EQ(whole, big);
    EXPECT_EQ(regular, big);
    EXPECT_EQ(pieces, big);
}

TEST(read_regular_file, reads_a_regular_file_whole) {
    temp_dir dir;
    std::string big;
    for (int i = 0; big.size() < (1u << 20); ++i) big += "line " + std::to_string(i) + "\n";
    const std::pair<std::string, std::string> files[] = {
        {"empty", ""},
        {"small", std::string("a\0b\r\n", 5)},
        {"larger than a read chunk", big},
    };
    for (const auto& [name, bytes] : files) {
        write_text(dir.path / name, bytes);
        std::string got = "stale", reason;
        struct stat st {};
        ASSERT_TRUE(done(file_ops::read_regular_file(dir.path / name, got, &st), reason)) << name << ": " << reason;
        EXPECT_EQ(got, bytes) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name;
        EXPECT_EQ(st.st_size, static_cast<off_t>(bytes.size())) << name;
    }
    // Through a link, and a /proc file, which says it has no bytes and has some.
    fs::create_symlink("small", dir.path / "link");
    std::string got, reason;
    ASSERT_TRUE(done(file_ops::read_regular_file(dir.path / "link", got), reason)) << reason;
    EXPECT_EQ(got, std::string("a\0b\r\n", 5));
    ASSERT_TRUE(done(file_ops::read_regular_file("/proc/self/status", got), reason)) << reason;
    EXPECT_NE(got.find("VmRSS:"), std::string::npos);
}

// A FIFO, a socket or a device at a platform file would block a run for ever or be read
// without end: each is refused before a byte is read, and none in the directory is opened.
TEST(read_regular_file, refuses_what_is_not_a_regular_file_without_blocking) {
    temp_dir dir;
    const fs::path fifo = dir.path / "fifo", socket_path = dir.path / "socket";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    fs::create_symlink("/dev/zero", dir.path / "zero");
    fs::create_symlink("fifo", dir.path / "link to fifo");
    fs::create_directory(dir.path / "directory");

    // Every open of an entry of the directory, FIFOs included, is an event here.
    const int opens = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(opens, 0);
    ASSERT_GE(::inotify_add_watch(opens, dir.path.c_str(), IN_OPEN), 0);

    const struct {
        fs::path path;
        mode_t type;
    } cases[] = {
        {fifo, S_IFIFO},
        {dir.path / "link to fifo", S_IFIFO},
        {socket_path, S_IFSOCK},
        {dir.path / "zero", S_IFCHR},
        {"/dev/null", S_IFCHR},
        {dir.path / "directory", S_IFDIR},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.path.string());
        for (bool in_pieces : {false, true}) {
            std::string got = "stale", reason;
            int error = 0;
            struct stat st {};
            std::size_t pieces = 0;
            const file_ops::fs_result result =
                in_pieces ? file_ops::read_pieces(row.path, [&](char*, std::size_t) { return ++pieces, true; }, &st,
                                                  file_ops::read_kind::regular_file)
                          : file_ops::read_regular_file(row.path, got, &st);
            EXPECT_FALSE(done(result, reason, &error));
            EXPECT_EQ(error, EINVAL) << reason;
            EXPECT_EQ(reason, "read " + row.path.string() + ": Invalid argument");
            EXPECT_EQ(st.st_mode & S_IFMT, row.type) << "the type found, for the message: " << type_name(st.st_mode);
            EXPECT_EQ(in_pieces ? std::to_string(pieces) : got, in_pieces ? "0" : "");
        }
    }
    std::vector<std::string> opened;
    alignas(inotify_event) char events[4096];
    for (ssize_t n; (n = ::read(opens, events, sizeof events)) > 0;)
        for (char* at = events; at < events + n; at += sizeof(inotify_event) + reinterpret_cast<inotify_event*>(at)->len)
            // No name: the directory itself, which a walk opens to hold it.
            if (reinterpret_cast<inotify_event*>(at)->len > 0) opened.push_back(reinterpret_cast<inotify_event*>(at)->name);
    EXPECT_EQ(opened, std::vector<std::string>{}) << "opened, though not regular files";
    ::close(opens);
    ::close(sock);
}

// A file over the limit is refused before it is read whole, with the size met for the message;
// one at the limit is read.
TEST(read_regular_file, refuses_a_file_over_the_limit_naming_its_size) {
    temp_dir dir;
    const fs::path file = dir.path / "sm.conf";
    const struct {
        const char* name;
        std::uintmax_t size, limit;
        bool read;
    } cases[] = {
        {"empty, limit 0", 0, 0, true},
        {"one byte, limit 0", 1, 0, false},
        {"at the limit", 100000, 100000, true},
        {"one byte over", 100001, 100000, false},
        {"far over", 5000000, 100000, false},
        {"one byte over the default limit", file_ops::largest_file + 1, file_ops::largest_file, false},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        write_text(file, "");
        fs::resize_file(file, row.size);  // sparse: takes no space
        std::string got = "stale", reason;
        int error = 0;
        struct stat st {};
        const file_ops::fs_result result = row.limit == file_ops::largest_file
                                               ? file_ops::read_regular_file(file, got, &st)
                                               : file_ops::read_regular_file(file, got, &st, row.limit);
        EXPECT_EQ(done(result, reason, &error), row.read) << reason;
        EXPECT_EQ(st.st_size, static_cast<off_t>(row.size));
        if (row.read) {
            EXPECT_EQ(got, std::string(row.size, '\0'));
        } else {
            EXPECT_EQ(error, EFBIG);
            EXPECT_EQ(reason, "read " + file.string() + ": File too large");
            EXPECT_EQ(got, "");
        }
    }
    EXPECT_EQ(file_ops::largest_file, std::uintmax_t{64} << 20) << "README and messages name 64 MiB";

    // A file whose size says less than it holds (here /proc's 0) is stopped as it passes the
    // limit. Not a /proc/self file: qemu-arm makes some of those up, with a size.
    struct stat st {};
    ASSERT_EQ(::stat("/proc/version", &st), 0);
    ASSERT_EQ(st.st_size, 0) << "the kernel says /proc/version has no bytes";
    std::string got = "stale", reason;
    int error = 0;
    EXPECT_FALSE(done(file_ops::read_regular_file("/proc/version", got, &st, 10), reason, &error));
    EXPECT_EQ(error, EFBIG) << reason;
    EXPECT_EQ(st.st_size, 11) << "the limit and one, the least it holds";
    EXPECT_EQ(got, "");
}

TEST(read_regular_file, failures_of_its_calls_say_which_and_leave_no_bytes) {
    temp_dir dir;
    fs::create_symlink("nowhere", dir.path / "dangling");
    write_text(dir.path / "file", "x");
    const std::tuple<fs::path, std::string, int> cases[] = {
        {dir.path / "missing", "stat " + (dir.path / "missing").string() + ": No such file or directory", ENOENT},
        {dir.path / "dangling", "stat " + (dir.path / "dangling").string() + ": No such file or directory", ENOENT},
        {dir.path / "file/below", "stat " + (dir.path / "file/below").string() + ": Not a directory", ENOTDIR},
    };
    for (const auto& [path, why, err] : cases) {
        std::string got = "stale", reason;
        int error = 0;
        EXPECT_FALSE(done(file_ops::read_regular_file(path, got), reason, &error)) << path;
        EXPECT_EQ(reason, why);
        EXPECT_EQ(error, err) << path;
        EXPECT_EQ(got, "") << path;
    }
}
