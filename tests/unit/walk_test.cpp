// The walk from directory handles, and the replacement made through the handle it holds.
#include "fs/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// A link at `at` with `text`, owned by `uid` (only root can give it away).
void link_as(const std::string& text, const fs::path& at, uid_t uid) {
    ASSERT_EQ(::symlink(text.c_str(), at.c_str()), 0);
    ASSERT_EQ(::lchown(at.c_str(), uid, uid), 0);
}

file_ops::walk_rules trust_rules(const std::string& tree, const struct stat* other = nullptr) {
    file_ops::walk_rules rules;
    rules.owner = ::geteuid();
    rules.not_under = {"/proc", "/sys", "/dev"};
    rules.not_in = {tree};
    rules.regular_end = true;
    if (other) rules.not_files.push_back({other->st_dev, other->st_ino});
    return rules;
}

}  // namespace

// Where each kind of link leads, and which the rules refuse, each with its own refusal.
TEST(walk, follows_the_running_user_s_links_and_refuses_the_rest) {
    if (::geteuid() != 0) GTEST_SKIP() << "links of another owner need root";
    temp_dir dir;
    const std::string base = fs::canonical(dir.path).string();
    fs::create_directories(base + "/real");
    fs::create_directories(base + "/tree");
    put(base + "/real/file", "x");
    put(base + "/real/other", "o");
    put(base + "/tree/copy", "c");
    struct stat other;
    ASSERT_EQ(::lstat((base + "/real/other").c_str(), &other), 0);
    struct row {
        const char* name;
        std::string text;
        uid_t owner;
        file_ops::walk_refusal refusal;
        std::string resolved;
    };
    const row rows[] = {
        {"root's link to a file", "real/file", 0, file_ops::walk_refusal::none, base + "/real/file"},
        {"another user's link", "real/file", 1000, file_ops::walk_refusal::foreign_link, base + "/at"},
        {"into /proc", "/proc/self/status", 0, file_ops::walk_refusal::not_under, ""},
        {"into /sys", "/sys/kernel", 0, file_ops::walk_refusal::not_under, "/sys/kernel"},
        {"into /dev", "/dev/null", 0, file_ops::walk_refusal::not_under, "/dev/null"},
        {"to a directory", "real", 0, file_ops::walk_refusal::not_regular, base + "/real"},
        {"into the tree", "tree/copy", 0, file_ops::walk_refusal::not_in, base + "/tree/copy"},
        {"to another kept file", "real/other", 0, file_ops::walk_refusal::not_file, base + "/real/other"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fs::remove(base + "/at");
        link_as(r.text, base + "/at", r.owner);
        file_ops::walked w;
        ASSERT_FALSE(file_ops::walk(base + "/at", trust_rules(base + "/tree", &other), w));
        EXPECT_EQ(w.refusal, r.refusal) << w.refusal_text();
        if (!r.resolved.empty()) {
            EXPECT_EQ(w.resolved, r.resolved);
        }
        if (r.refusal == file_ops::walk_refusal::none) {
            EXPECT_TRUE(w.dir);
            EXPECT_EQ(w.dir_path, base + "/real");
            EXPECT_EQ(w.name, "file");
            EXPECT_TRUE(S_ISREG(w.status.st_mode));
        } else {
            EXPECT_FALSE(w.refusal_text().empty());
        }
        if (r.refusal == file_ops::walk_refusal::foreign_link) {
            EXPECT_EQ(w.refused_link.owner, 1000u);
            EXPECT_EQ(w.refused_link.target, r.text);
            EXPECT_TRUE(w.links.empty()) << "nothing past the refused link is walked";
        }
    }
    // A link of another user among the directories is refused as well, and walk_to makes it
    // the operation's error.
    fs::remove(base + "/at");
    link_as("real", base + "/at", 1000);
    file_ops::walked w;
    const file_ops::fs_result e = file_ops::walk_to(base + "/at/file", file_ops::running_user_rules(), w);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error, ELOOP);
    EXPECT_NE(e->text().find("is a link owned by uid 1000 to \"real\": a link that another user placed is not followed"),
              std::string::npos)
        << e->text();
    // Not followed at the last name, it is the name itself.
    ASSERT_FALSE(file_ops::walk(base + "/at", file_ops::running_user_rules(false), w));
    EXPECT_EQ(w.refusal, file_ops::walk_refusal::none);
    EXPECT_TRUE(S_ISLNK(w.status.st_mode));
}

// What the walk met is what later calls act on: a directory renamed away and a link put at its
// old name send nothing there.
TEST(walk, the_held_directory_is_acted_on_whatever_its_name_becomes) {
    temp_dir dir;
    const std::string base = fs::canonical(dir.path).string();
    fs::create_directories(base + "/a");
    fs::create_directories(base + "/elsewhere");
    put(base + "/a/file", "old");
    put(base + "/elsewhere/file", "theirs");
    file_ops::walked w;
    ASSERT_FALSE(file_ops::walk_to(base + "/a/file", file_ops::running_user_rules(), w));
    fs::rename(base + "/a", base + "/moved");
    fs::create_directory_symlink(base + "/elsewhere", base + "/a");
    file_ops::replacement r;
    const file_ops::like_file like{w.status.st_uid, w.status.st_gid, 0640};
    ASSERT_FALSE(file_ops::begin_replacement(std::move(w.dir), w.dir_path, w.name, &like, r));
    ASSERT_FALSE(file_ops::write_replacement(r, "new"));
    ASSERT_FALSE(file_ops::place_replacement(r));
    EXPECT_EQ(read_all(base + "/moved/file"), "new");
    EXPECT_EQ(read_all(base + "/elsewhere/file"), "theirs");
    EXPECT_EQ(fs::status(base + "/moved/file").permissions(), fs::perms(0640));
    EXPECT_FALSE(fs::exists(base + "/moved/.file.dorvale-tmp"));
}

// A replacement dropped, or one whose name no longer holds the file as read, leaves the old
// file and no temporary file; a stale temporary file is replaced, never followed.
TEST(walk, a_replacement_is_placed_or_leaves_everything_as_it_was) {
    temp_dir dir;
    const std::string base = fs::canonical(dir.path).string();
    put(base + "/file", "old");
    put(base + "/target", "target");
    auto begin = [&](file_ops::replacement& r, file_ops::expected_target* expected = nullptr) {
        file_ops::walked w;
        ASSERT_FALSE(file_ops::walk_to(base + "/file", file_ops::running_user_rules(), w));
        if (expected) expected->read_as = file_ops::identity_of(w.status);
        ASSERT_FALSE(file_ops::begin_replacement(std::move(w.dir), w.dir_path, w.name, nullptr, r));
        ASSERT_FALSE(file_ops::write_replacement(r, "new"));
    };
    {
        file_ops::replacement r;
        begin(r);
        EXPECT_TRUE(fs::exists(base + "/.file.dorvale-tmp"));
    }  // goes unplaced
    EXPECT_EQ(read_all(base + "/file"), "old");
    EXPECT_FALSE(fs::exists(base + "/.file.dorvale-tmp"));
    {
        file_ops::replacement r;
        file_ops::expected_target expected;
        begin(r, &expected);
        put(base + "/file", "another process's");
        ASSERT_FALSE(file_ops::place_replacement(r, &expected));
        EXPECT_TRUE(expected.changed);
    }
    EXPECT_EQ(read_all(base + "/file"), "another process's");
    EXPECT_FALSE(fs::exists(base + "/.file.dorvale-tmp"));
    // A link at the temporary name (a leftover, or planted) is removed, not written through.
    fs::create_symlink(base + "/target", base + "/.file.dorvale-tmp");
    {
        file_ops::replacement r;
        file_ops::expected_target expected;
        begin(r, &expected);
        ASSERT_FALSE(file_ops::place_replacement(r, &expected));
        EXPECT_FALSE(expected.changed);
    }
    EXPECT_EQ(read_all(base + "/file"), "new");
    EXPECT_EQ(read_all(base + "/target"), "target");
}

// A FIFO, a link or a directory at the name is refused without blocking, never read.
TEST(walk, opens_a_regular_file_alone_without_blocking) {
    temp_dir dir;
    const std::string base = fs::canonical(dir.path).string();
    put(base + "/file", "bytes");
    ASSERT_EQ(::mkfifo((base + "/fifo").c_str(), 0600), 0);
    fs::create_symlink(base + "/file", base + "/link");
    fs::create_directory(base + "/dir");
    for (const char* name : {"fifo", "link", "dir", "file"}) {
        SCOPED_TRACE(name);
        file_ops::walked w;
        ASSERT_FALSE(file_ops::walk_to(base + "/" + name, file_ops::running_user_rules(false), w));
        file_ops::unique_fd fd;
        struct stat st;
        const file_ops::fs_result e = file_ops::open_regular_at(w, name, fd, st);
        if (std::string(name) == "file") {
            ASSERT_FALSE(e);
            char got[16] = {};
            EXPECT_EQ(::read(fd.get(), got, sizeof got), 5);
        } else {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->error, EINVAL);
            EXPECT_FALSE(fd);
        }
    }
}
