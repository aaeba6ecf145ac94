// What a dry run shows: a change as diff -u gives it.
#include "common/preview.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "patch_check.h"
#include "platform/xml_file.h"

TEST(unified_diff, reads_as_diff_u) {
    EXPECT_EQ(unified_diff("/f", "a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nd\nE\nf\ng\nh\n"),
              "--- /f\n+++ /f\n@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n");
    EXPECT_EQ(unified_diff("/f", "a\n", "a"), "--- /f\n+++ /f\n@@ -1,1 +1,1 @@\n-a\n+a\n\\ No newline at end of file\n");
    EXPECT_EQ(unified_diff("/new", "", "x\ny\n", true), "--- /dev/null\n+++ /new\n@@ -0,0 +1,2 @@\n+x\n+y\n");
    EXPECT_EQ(unified_diff("/f", "same\n", "same\n"), "");
}

// Every hunk at the lines it names, over rewrites of large files in other indentations (the
// library's numbering went astray there, and patch found the hunks only by searching).
TEST(unified_diff, applies_where_it_says) {
    struct row {
        const char* name;
        std::string before, after;
    };
    std::vector<row> rows;
    for (const char* indent : {"\t", "  ", "", "    "}) {
        const std::string before = generated_table(indent, 4, 1500);
        const xml_edit edit = registered(sm_rules, before);
        ASSERT_EQ(edit.outcome, xml_outcome::added) << edit.problem;
        rows.push_back({indent, before, edit.text});
    }
    std::string scattered, changed;
    for (int i = 0; i < 3000; ++i) {
        scattered += "line " + std::to_string(i) + "\n";
        changed += i % 97 == 0 ? "changed " + std::to_string(i) + "\n" : i % 131 == 0 ? "" : "line " + std::to_string(i) + "\n";
        if (i % 211 == 0) changed += "added\n";
    }
    rows.push_back({"scattered changes", scattered, changed});
    rows.push_back({"from empty", "", "a\nb\n"});
    rows.push_back({"to empty", "a\nb\n", ""});
    rows.push_back({"no last newline", "a\nb\nc", "a\nB\nc"});
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string diff = unified_diff("/jci/sm/sm.conf", r.before, r.after);
        ASSERT_FALSE(diff.empty());
        EXPECT_EQ(patch_misses(r.before, diff, r.after), "");
    }
}
