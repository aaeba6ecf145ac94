// What a dry run shows: a change as diff -u gives it.
#include "common/preview.h"

#include <gtest/gtest.h>

TEST(unified_diff, reads_as_diff_u) {
    EXPECT_EQ(unified_diff("/f", "a\nb\nc\nd\ne\nf\ng\nh\n", "a\nb\nc\nd\nE\nf\ng\nh\n"),
              "--- /f\n+++ /f\n@@ -2,7 +2,7 @@\n b\n c\n d\n-e\n+E\n f\n g\n h\n");
    EXPECT_EQ(unified_diff("/f", "a\n", "a"), "--- /f\n+++ /f\n@@ -1,1 +1,1 @@\n-a\n+a\n\\ No newline at end of file\n");
    EXPECT_EQ(unified_diff("/new", "", "x\ny\n", true), "--- /dev/null\n+++ /new\n@@ -0,0 +1,2 @@\n+x\n+y\n");
    EXPECT_EQ(unified_diff("/f", "same\n", "same\n"), "");
}
