// A path resolved one name at a time, with every link met on the way.
#include "fs/chase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;

// Each row builds its links in a new fixture and follows one path through them. The rows cover
// both an end that is there and one that is not, since a missing end still counts as a successful
// chase, with exists false.
TEST(chase, names_every_link_on_the_way_and_where_it_ends) {
    struct link_case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> links;  // where, its text
        std::string path;                                        // below the fixture
        std::vector<std::string> met;                            // the links' paths, in order
        std::string resolved;
        bool exists;
    };
    // The climbing row shows that a link's text counts from the directory holding the link:
    // real/up holds ../other, so real/up/x becomes other/x, which nothing creates.
    const link_case cases[] = {
        {"no link", {}, "real/file", {}, "real/file", true},
        {"a relative link at the end", {{"at", "real/file"}}, "at", {"at"}, "real/file", true},
        {"a link among the directories", {{"dir", "real"}}, "dir/file", {"dir"}, "real/file", true},
        {"a link to a link", {{"one", "two"}, {"two", "real/file"}}, "one", {"one", "two"}, "real/file", true},
        {"a link whose text climbs", {{"real/up", "../other"}}, "real/up/x", {"real/up"}, "other/x", false},
        {"a dangling link", {{"gone", "real/none"}}, "gone", {"gone"}, "real/none", false},
        {"a missing directory ends the way", {}, "real/none/deeper", {}, "real/none/deeper", false},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.name);
        temp_dir dir;
        // The base must hold no links itself. If TMPDIR led through one, chase would report it
        // among the links and the resolved path would start differently.
        const std::string base = fs::canonical(dir.path).string();
        fs::create_directories(base + "/real");
        std::ofstream(base + "/real/file") << "x";
        for (const auto& [where, text] : c.links) ASSERT_EQ(::symlink(text.c_str(), (base + "/" + where).c_str()), 0);
        file_ops::chased way;
        // A false result means no error, so this line also requires the rows with a missing end to
        // succeed.
        ASSERT_FALSE(file_ops::chase(base + "/" + c.path, way));
        std::vector<std::string> met;
        for (const file_ops::link_hop& link : way.links) {
            met.push_back(link.path.substr(base.size() + 1));
            EXPECT_EQ(link.owner, ::geteuid());
        }
        EXPECT_EQ(met, c.met);
        EXPECT_EQ(way.resolved, base + "/" + c.resolved);
        EXPECT_EQ(way.exists, c.exists);
        if (c.exists) {
            EXPECT_TRUE(S_ISREG(way.status.st_mode));
        }
    }
}

TEST(chase, an_absolute_link_starts_again_at_the_root_and_a_loop_fails) {
    temp_dir dir;
    const std::string base = fs::canonical(dir.path).string();
    std::ofstream(base + "/file") << "x";
    ASSERT_EQ(::symlink((base + "/file").c_str(), (base + "/abs").c_str()), 0);
    file_ops::chased way;
    ASSERT_FALSE(file_ops::chase(base + "/abs", way));
    ASSERT_EQ(way.links.size(), 1u);
    EXPECT_EQ(way.links[0].target, base + "/file");
    EXPECT_EQ(way.resolved, base + "/file");

    // Each of these two links names the other, so following them never ends and chase has to give
    // up with ELOOP, the kernel's own error for this.
    ASSERT_EQ(::symlink("b", (base + "/a").c_str()), 0);
    ASSERT_EQ(::symlink("a", (base + "/b").c_str()), 0);
    const file_ops::fs_result error = file_ops::chase(base + "/a", way);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->error, ELOOP);
}
