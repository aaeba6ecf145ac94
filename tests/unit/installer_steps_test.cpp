#include "installer/installer.h"
#include "installer/plan.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fs/file_ops.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Runs `body` and returns what it logged, each line reduced to what follows "[default] ".
template <typename F>
std::string logged(F body) {
    testing::internal::CaptureStdout();
    body();
    std::string out = testing::internal::GetCapturedStdout(), messages;
    for (size_t at = out.find("[default] "); at != std::string::npos; at = out.find("[default] ", at)) {
        at += 10;
        size_t end = out.find('\n', at);
        messages += out.substr(at, end - at) + "\n";
    }
    return messages;
}

}  // namespace


TEST(mkdir, creates_missing_levels_and_logs_one_line) {
    temp_dir dir;
    const fs::path target = dir.path / "backup" / "jci" / "bds";
    // Starts at the value that would fail, so a result never assigned cannot pass.
    int result = 1;
    EXPECT_EQ(logged([&] { result = mkdir(target); }), quoted_path(target) + " Created\n");
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(fs::is_directory(target));
}

TEST(mkdir, anything_present_counts_as_created) {
    temp_dir dir;
    fs::create_directory(dir.path / "dir");
    write_text(dir.path / "file", "x");
    fs::create_directory_symlink("dir", dir.path / "link-to-dir");
    for (const char* name : {"dir", "file", "link-to-dir"}) {
        const fs::path target = dir.path / name;
        int result = 1;
        EXPECT_EQ(logged([&] { result = mkdir(target); }), quoted_path(target) + " Created\n") << name;
        EXPECT_EQ(result, 0) << name;
    }
    EXPECT_EQ(read_text(dir.path / "file"), "x");
}

TEST(mkdir, a_failed_creation_is_logged_and_returns_minus_one) {
    temp_dir dir;
    write_text(dir.path / "file", "x");
    fs::create_symlink("nowhere", dir.path / "dangling");
    // Below a regular file no level can be made. The dangling link's name is taken although
    // nothing stands behind it, so the creation meets an existing file and not a directory.
    const std::pair<fs::path, std::string> cases[] = {
        {dir.path / "file" / "jci" / "bds", "Not a directory"},
        {dir.path / "dangling", "File exists"},
    };
    for (auto& [target, reason] : cases) {
        int result = 0;
        EXPECT_EQ(logged([&] { result = mkdir(target); }),
                  "Couldn't create " + quoted_path(target) + ": " + reason + "\n");
        EXPECT_EQ(result, -1);
    }
}

TEST(present, follows_links_and_knows_absence) {
    temp_dir dir;
    fs::create_symlink("nowhere", dir.path / "dangling");
    fs::create_directory_symlink(dir.path, dir.path / "loop-free");
    EXPECT_FALSE(installer::present(dir.path / "missing"));
    EXPECT_FALSE(installer::present(dir.path / "dangling"));
    EXPECT_TRUE(installer::present(dir.path / "loop-free"));
    EXPECT_TRUE(installer::present(dir.path));
    write_text(dir.path / "file", "x");
    EXPECT_TRUE(installer::present(dir.path.string() + "/file/")) << "a final separator does not hide a file";
    EXPECT_FALSE(installer::present(dir.path.string() + "/missing/"));
}
