// A unit test of a function that looks at the head unit's own paths (/jci, /mnt) runs again
// inside the bubblewrap sandbox, whose /jci and /mnt are directories of a fresh fixture: this
// machine's own are never looked at, let alone changed. The test's body starts with
//     if (!sandboxed()) return run_sandboxed();
// and the rest runs in the sandbox only, as the running user (root, where a row places another
// user's link), with the sample head unit at its own path to start each row from (fresh_sample).
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "sandbox.h"

// Inside the sandbox: the variable that run_sandboxed sets, and a /jci that is a mount of its own
// (on this machine there is none, or it is not one), so that a test never takes this machine's
// /jci for its fixture.
inline bool sandboxed() {
    struct stat jci, root;
    return std::getenv("DORVALE_SANDBOXED") != nullptr && ::stat("/jci", &jci) == 0 && ::stat("/", &root) == 0 &&
           jci.st_dev != root.st_dev;
}

// Runs the current test again in the sandbox and fails with its output when it fails there.
inline void run_sandboxed() {
    namespace fs = std::filesystem;
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    const std::string filter = std::string(test->test_suite_name()) + "." + test->name();
    head_unit unit(false);
    std::vector<std::string> command = sandbox_args(unit);
    command.insert(command.end(), {"--ro-bind", fs::read_symlink("/proc/self/exe").string(), "/opt/test", "--ro-bind",
                                   DORVALE_SAMPLES, DORVALE_SAMPLES, "--setenv", "DORVALE_SANDBOXED", "1"});
    const std::string emulator = DORVALE_INSTALLER_EMULATOR;
    if (!emulator.empty()) command.push_back(emulator);
    command.insert(command.end(), {"/opt/test", "--gtest_filter=" + filter});
    const run_result run = run_command(command, unit.dir.path);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("[  PASSED  ] 1 test."), std::string::npos) << "the test ran in the sandbox: " << run.out;
}

// In the sandbox: /jci and /mnt emptied and filled again from the sample, owners and modes as
// the sample has them (the running user's).
inline void fresh_sample() {
    namespace fs = std::filesystem;
    for (const char* top : {"/jci", "/mnt"}) {
        for (const fs::directory_entry& e : fs::directory_iterator(top)) fs::remove_all(e.path());
        fs::copy(fs::path(DORVALE_SAMPLES) / (top + 1), top, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    }
}
