// file_ops' copies: the options that keep or replace a copy, its mode and owner, a link kept as
// a link, a copy's name never followed.
#include "fs/file_ops.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>

#include "fs_outcome.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

// Runs file_ops' copying on real files in a temporary directory that each test makes for itself. A
// test writes a source, puts something or nothing at the copy's name, makes the copy and then
// reads the disk to see what became of both. Regular copies go through the helpers copied() and
// copy_error_text(); those that keep a link as a link call file_ops::copy_file directly, since
// they pass a copy_kind. Checks on owners need root and are left out otherwise, so a run as an
// ordinary user covers less. Two more tests take up a link's text and its syncing.
TEST(copy_file, makes_a_copy_with_the_source_mode_and_owner) {
    temp_dir dir;
    write_text(dir.path / "a", "original");
    // With a umask of 022 a new file gets 0644, so 0604 on the copy shows that the mode was
    // carried over from the source.
    fs::permissions(dir.path / "a", fs::perms(0604));
    const bool root = ::geteuid() == 0;
    if (root) {
        // Giving a file to another user takes root. The two ids differ so that a copy with user
        // and group swapped would not pass.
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
    // The copy is made the older of the two, so an option that went by time would replace it here.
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
        // Times are set last, since writing the text would move them again; a change of mode
        // leaves a file's mtime alone.
        set_mtime(dir.path / "file", -50);
        // An age of 40 gives -90, a copy older than the file at -50; an age of -40 gives -10, a
        // newer one; 0 gives the same time.
        set_mtime(dir.path / "copy", -50 - r.copy_age);
        EXPECT_EQ(copied(dir.path / "file", dir.path / "copy", file_ops::copy_option::replace_different), r.written);
        EXPECT_EQ(read_text(dir.path / "copy"), "v2");
        EXPECT_EQ(mode_of(dir.path / "copy"), 0644u);
    }
}

TEST(copy_file, raises_an_error_naming_both_paths_and_the_reason) {
    temp_dir dir;
    const std::string from = dir.path / "missing.xml", to = dir.path / "copy.xml";
    // The source's name comes twice, once as what was to be copied and once in the reason, because
    // the source is what is missing.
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
        // Both options run on the same entry, so the first refusal must also leave it in place for
        // the second to meet.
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
    // Only an entry that already matches is expected to stay: the same link text and owner, or the
    // same bytes in a regular file. The long text is 12 + 300 + 6 = 318 bytes, more than the 255 a
    // single name may have, and still leads to the target because repeated slashes count as one.
    const link_case rows[] = {
        {"a relative link, no copy yet", "../elsewhere/target", nothing, true},
        {"a dangling link", "../nowhere", nothing, true},
        {"an absolute link", "/etc/passwd", nothing, true},
        {"a link whose text is longer than a name", "../elsewhere" + std::string(300, '/') + "target", nothing, true},
        {"a link, a file copy there", "../elsewhere/target", [](const fs::path& c) { write_text(c, "v1"); }, true},
        {"a link, the same link there", "../elsewhere/target",
         [root](const fs::path& c) {
             fs::create_symlink("../elsewhere/target", c);
             // lchown changes the link itself; chown would follow it and change the owner of the
             // file it leads to.
             if (root && ::lchown(c.c_str(), 1004, 1005) != 0) ADD_FAILURE() << "lchown";
         },
         false},
        {"a link, the same link of another owner there", "../elsewhere/target",
         [root](const fs::path& c) {
             // Only the user id differs from the source's 1004. Without root no owner is set, both
             // links belong to the same user, and the copy is kept, which is why the expected
             // result is root itself.
             fs::create_symlink("../elsewhere/target", c);
             if (root && ::lchown(c.c_str(), 1006, 1005) != 0) ADD_FAILURE() << "lchown";
         },
         root},
        {"a link, another link of the same owner there", "../elsewhere/target",
         [root](const fs::path& c) {
             // The owner matches and the text does not, so comparing owners alone would wrongly
             // keep this link.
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
        // The relative text resolves from both userjs directories, to files with different
        // contents. A copy that followed the link at either end would therefore show up as changed
        // bytes or as a regular file.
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
        // lstat looks at the entry itself; stat would report on the target and fail for the
        // dangling links.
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
        // The name was just removed, so skip_existing has nothing to skip and must write, even in
        // the rows where the first copy was kept.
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
    // is_symlink does not follow, so this tells a regular file from a link that reads the same.
    EXPECT_FALSE(fs::is_symlink(dir.path / "plain"));
}

TEST(read_link, reads_a_link_s_text_whatever_its_length) {
    temp_dir dir;
    std::string reason, text;
    // readlink cuts a long text short without an error, so a reader must notice a full buffer. The
    // lengths are 1, 1005 and 255, and the shorter text after the longer one shows that nothing of
    // the previous result stays behind.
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
    // The last round left 255 letters in text, so a failed read has to clear it.
    EXPECT_EQ(text, "");
}

// A link is its entry: made to last by its directories, never by opening what it leads to.
TEST(make_link_lasting, syncs_the_directories_of_a_dangling_link) {
    temp_dir dir;
    fs::create_directories(dir.path / "a/b");
    fs::create_symlink("nowhere", dir.path / "a/b/link");
    std::string reason;
    // The two calls get the same paths. This one passes although the link leads nowhere, and
    // make_lasting fails on it because it opens the target.
    EXPECT_TRUE(done(file_ops::make_link_lasting(dir.path / "a/b/link", dir.path / "a"), reason)) << reason;
    EXPECT_FALSE(done(file_ops::make_lasting(dir.path / "a/b/link", dir.path / "a"), reason)) << "it opens the link's target";
}

TEST(copy_file, follows_links_among_the_directories_above_the_copy) {
    temp_dir dir;
    write_text(dir.path / "sm.conf", "original");
    fs::create_directory(dir.path / "medium");
    // Only the last name of the copy's path is barred from being a link; a linked directory above
    // it is used. The link's text is relative and resolves beside it, to medium.
    fs::create_directory_symlink("medium", dir.path / "backup");
    EXPECT_TRUE(copied(dir.path / "sm.conf", dir.path / "backup/sm.conf", file_ops::copy_option::skip_existing));
    EXPECT_EQ(read_text(dir.path / "medium/sm.conf"), "original");
}
