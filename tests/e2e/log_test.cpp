// Both programs' log: the default formats on the screen and in myeasylog.log, line for line,
// and a log file that cannot be opened, foreseen by the dry runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sample_unit.h"
#include "sandbox.h"
#include "tree.h"

namespace fs = std::filesystem;

TEST(installer, logs_in_the_default_formats_to_stdout_and_myeasylog_log) {
    head_unit unit;
    run_result first = run_installer(unit);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(messages(first.out), fresh_run);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(read_text(unit.cwd() / "myeasylog.log"), first.out);
    EXPECT_NE(first.out.find("] [void setup_sm(std::filesystem::__cxx11::path)] ["), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("] [void setup_sm(std::filesystem::__cxx11::path)] [src/installer/steps.cpp:"),
              std::string::npos)
        << "the location is relative to the repository, with no build machine's path: " << first.out;

    run_result second = run_installer(unit);
    EXPECT_EQ(read_text(unit.cwd() / "myeasylog.log"), first.out + second.out) << "appended, not replaced";
}

// The screen's and the log's line are one line built once: each write held 3 ms, a line built
// again for the log would name a later millisecond.
TEST(installer, the_log_holds_the_screen_s_lines_byte_for_byte_whatever_each_write_takes) {
    if (!std::string(DORVALE_INSTALLER_EMULATOR).empty()) GTEST_SKIP() << "strace would trace the emulator";
    head_unit unit;
    std::vector<std::string> command = sandbox_args(unit);
    command.insert(command.end(), {"strace", "-f", "-qq", "-o", "/dev/null", "-E", "ASAN_OPTIONS=detect_leaks=0", "-e",
                                   "inject=write:delay_exit=3000",
                                   "/opt/dorvale-installer"});
    const run_result run = run_command(command, unit.dir.path);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_EQ(read_text(unit.cwd() / "myeasylog.log"), run.out);
}

// Run from a folder it cannot write, a program says once that its log file is not written;
// the log on the screen stays the same.
TEST(log_file, one_that_cannot_be_opened_is_reported_on_standard_error) {
    head_unit unit;
    const lines read_only_cwd{"--ro-bind", unit.cwd().string(), "/cwd"};
    const std::string warning =
        "WARNING Couldn't open the log file \"/cwd/myeasylog.log\": Read-only file system (the log goes to the "
        "screen only)\n";
    run_result install = run_installer(unit, read_only_cwd);
    EXPECT_EQ(install.status, 0);
    EXPECT_EQ(messages(install.out), fresh_run);
    EXPECT_EQ(install.err, warning);
    run_result uninstall = run_uninstaller(unit, read_only_cwd);
    EXPECT_EQ(uninstall.status, 0) << uninstall.out;
    EXPECT_NE(uninstall.out.find("INFO [default] /jci/sm/sm.conf restored"), std::string::npos) << uninstall.out;
    EXPECT_EQ(uninstall.err, warning);
    EXPECT_EQ(names_in(unit.cwd()), lines{});
}

// Both dry runs foresee, with the real run's words, a log file that cannot be opened where they
// run, and create or change none; the real run that follows says the same.
TEST(log_file, the_dry_runs_foresee_one_that_cannot_be_opened) {
    struct row {
        const char* name;
        bool log_there;     // a log file "old\n" already in the working directory
        bool log_is_dir;    // the log's name taken by a directory
        bool read_only;     // the working directory bound read-only
        std::string err;    // standard error of each run, dry and real
        const char* link_to = nullptr;  // a symbolic link at the log's name, to this
        bool fifo = false;              // a FIFO at the log's name
    };
    const std::string warning = "WARNING Couldn't open the log file \"/cwd/myeasylog.log\": ";
    const std::string tail = " (the log goes to the screen only)\n";
    const std::string owner = " owned by uid " + std::to_string(::geteuid());
    const std::string not_into = ", which a run does not write its log into";
    const row rows[] = {
        {"read-only folder", false, false, true, warning + "Read-only file system" + tail},
        {"read-only folder holding the log", true, false, true, warning + "Read-only file system" + tail},
        {"the log's name is a directory", false, true, false, warning + "Is a directory" + tail},
        {"writable folder", false, false, false, ""},
        {"writable folder holding the log", true, false, false, ""},
        // Not followed, not even when the run's own user made it: the file it leads to may be any.
        {"a link at the log's name", false, false, false,
         warning + "it is a symbolic link" + owner + " to \"/etc/hostname\"" + not_into + tail, "/etc/hostname"},
        {"a dangling link at the log's name", false, false, false,
         warning + "it is a symbolic link" + owner + " to \"nowhere\"" + not_into + tail, "nowhere"},
        {"a FIFO at the log's name", false, false, false, warning + "it is a FIFO" + owner + not_into + tail, nullptr,
         true},
    };
    for (const bool uninstall : {false, true}) {
        for (const row& r : rows) {
            SCOPED_TRACE(std::string(uninstall ? "uninstaller, " : "installer, ") + r.name);
            head_unit unit;
            if (uninstall) {
                ASSERT_EQ(run_installer(unit).status, 0);
                fs::remove(unit.cwd() / "myeasylog.log");
            }
            if (r.log_there) write_text(unit.cwd() / "myeasylog.log", "old\n");
            if (r.log_is_dir) fs::create_directory(unit.cwd() / "myeasylog.log");
            if (r.link_to) fs::create_symlink(r.link_to, unit.cwd() / "myeasylog.log");
            if (r.fifo) {
                ASSERT_EQ(::mkfifo((unit.cwd() / "myeasylog.log").c_str(), 0644), 0);
            }
            const lines extra = r.read_only ? lines{"--ro-bind", unit.cwd().string(), "/cwd"} : lines{};
            const tree before = snapshot(unit);
            const lines cwd_before = names_in(unit.cwd());
            run_result dry = uninstall ? run_uninstaller(unit, extra, {"--dry-run"})
                                       : run_installer(unit, extra, {"--dry-run"});
            EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
            EXPECT_EQ(dry.err, r.err);
            EXPECT_EQ(differences(before, snapshot(unit)), lines{});
            EXPECT_EQ(names_in(unit.cwd()), cwd_before) << "the dry run creates no log file";
            if (r.log_there) {
                EXPECT_EQ(read_text(unit.cwd() / "myeasylog.log"), "old\n");
            }
            run_result real = uninstall ? run_uninstaller(unit, extra) : run_installer(unit, extra);
            EXPECT_EQ(real.status, 0) << real.out << real.err;
            EXPECT_EQ(real.err, dry.err) << "the real run's words";
            if (r.link_to) {
                EXPECT_EQ(fs::read_symlink(unit.cwd() / "myeasylog.log"), r.link_to) << "left as it was";
            }
            if (r.fifo) {
                EXPECT_TRUE(fs::is_fifo(unit.cwd() / "myeasylog.log")) << "left as it was";
            }
        }
    }
}
