// The real installer, run in a sandbox on fixture head units.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "commit.h"
#include "tree.h"
#include "platform/opera.h"
#include "sample_unit.h"
#include "sandbox.h"

namespace fs = std::filesystem;

namespace {

// The sample's preferences after a run: both values "1", the new key after the section's
// last key, every other line as it was.
const std::string configured_opera =
    "Opera Preferences version 2.1\n"
    "; Browser profile of the head unit's user interface.\n"
    "; Written by the platform; keep one key per line.\n"
    "\n"
    "[Install]\n"
    "Newest Used Version=9.80\n"
    "\n"
    "[User Prefs]\n"
    "Home URL=file:///jci/gui/index.html\n"
    "Enable Cookies=1\n"
    "User JavaScript=1\n"
    "User JavaScript File=/jci/opera/opera_dir/userjs\n"
    "Show Scrollbars=0\n"
    "Allow File XMLHttpRequest=1\n"
    "\n"
    "[Network]\n"
    "Max Connections Server=8\n"
    "Proxy HTTP Server=\n"
    "\n"
    "[Performance]\n"
    "  Cache Size = 4096\n"
    "Rendering Mode=2\n";

const std::string bds_entry_6 =
    "        <serialPort id=\"6\" name=\"AndroidAuto\" noOfInstances=\"1\" critical=\"false\" enabled=\"true\" "
    "uuidServer=\"4DE17A0052CB11E6BDF40800200C9A66\" uuidClient=\"4DE17A0052CB11E6BDF40800200C9A66\" "
    "writeDelay=\"3\"/>\n";
const std::string sm_entry =
    "        <service type=\"process\" name=\"dorvale\" path=\"/mnt/data_persist/dev/bin/dorvale\" autorun=\"yes\" "
    "reset_board=\"no\" retry_count=\"6\" args=\"\">\n"
    "            <dependency type=\"service\" value=\"bds\"/>\n"
    "            <dependency type=\"service\" value=\"audio_manager\"/>\n"
    "        </service>\n";

// `text` with `insert` placed before the first occurrence of `before`.
std::string inserted(std::string text, const std::string& before, const std::string& insert) {
    text.insert(text.find(before), insert);
    return text;
}


struct timespec mtime_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The lines of a dry run's output that a real run would log.
lines said_lines(const run_result& dry) {
    lines said;
    std::istringstream out(dry.out);
    for (std::string line; std::getline(out, line);)
        for (const char* level : {"INFO ", "WARNING ", "ERROR ", "DEBUG "})
            if (line.rfind(level, 0) == 0) said.push_back(line);
    return said;
}

}  // namespace

TEST(installer, registers_a_fresh_head_unit_and_keeps_the_originals) {
    head_unit unit;
    run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_EQ(run.err, "");

    EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"),
              inserted(sample_bds, "    </serviceConfiguration>", bds_entry_6));
    EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), inserted(sample_sm, "    </services>", sm_entry));
    EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), sample_bds);
    EXPECT_EQ(read_text(unit.backup() / "jci/sm/sm.conf"), sample_sm);
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), configured_opera);
    EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_home/opera.ini"), sample_opera);
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_dir/userjs"), lines{});
    EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_dir/userjs/fps.js"), sample_script);

    EXPECT_EQ(names_in(unit.backup() / "jci"), (lines{"bds", "opera", "sm"}));
    EXPECT_EQ(names_in(unit.backup() / "jci/opera"), (lines{"opera_dir", "opera_home"}));
    EXPECT_EQ(names_in(unit.jci() / "bds"), lines{"BdsConfiguration.xml"});
    EXPECT_EQ(names_in(unit.jci() / "sm"), lines{"sm.conf"});
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_home"), lines{"opera.ini"});

    // Every backup directory is its user's alone, whatever the run's umask.
    for (const char* dir : {"", "/jci", "/jci/bds", "/jci/sm", "/jci/opera", "/jci/opera/opera_home",
                            "/jci/opera/opera_dir", "/jci/opera/opera_dir/userjs"}) {
        struct stat st;
        ASSERT_EQ(::stat((unit.backup().string() + dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
}

TEST(installer, a_second_run_recognises_its_own_work_and_touches_nothing) {
    head_unit unit;
    ASSERT_EQ(run_installer(unit).status, 0);
    const fs::path bds = unit.jci() / "bds/BdsConfiguration.xml", sm = unit.jci() / "sm/sm.conf";
    const std::string bds_after = read_text(bds), sm_after = read_text(sm);
    const auto bds_time = mtime_of(bds), sm_time = mtime_of(sm);

    run_result second = run_installer(unit);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(messages(second.out),
              (lines{"INFO " + bds_backup_dir + " Created", "INFO /jci/bds/BdsConfiguration.xml already configured",
                     "INFO " + sm_backup_dir + " Created", "DEBUG 2", "INFO /jci/sm/sm.conf already configured",
                     "INFO " + prefs_backup_dir + " Created"}));
    EXPECT_EQ(read_text(bds), bds_after);
    EXPECT_EQ(read_text(sm), sm_after);
    EXPECT_TRUE(same_time(mtime_of(bds), bds_time));
    EXPECT_TRUE(same_time(mtime_of(sm), sm_time));
    // The platform files are newer than their copies now; the copies must stay the originals.
    EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), sample_bds);
    EXPECT_EQ(read_text(unit.backup() / "jci/sm/sm.conf"), sample_sm);
    // The preferences are written again, with the same text; their copy stays the original.
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), configured_opera);
    EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_home/opera.ini"), sample_opera);
    EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_dir/userjs/fps.js"), sample_script);
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_dir/userjs"), lines{});
}

struct xml_case {
    const char* name;
    std::string file;      // the platform file before the run
    lines log;             // the step's own log lines, after its mkdir line
    std::string expected;  // the platform file after the run ("" when unchanged)
    bool starts_only = false;  // `log` gives the start of each line only
};

TEST(installer, bluetooth_step_rules) {
    const std::string entry_head = "<serialPort id=\"";
    const std::string entry_tail =
        "\" name=\"AndroidAuto\" noOfInstances=\"1\" critical=\"false\" enabled=\"true\" "
        "uuidServer=\"4DE17A0052CB11E6BDF40800200C9A66\" uuidClient=\"4DE17A0052CB11E6BDF40800200C9A66\" "
        "writeDelay=\"3\"/>";
    const std::string configured = "INFO /jci/bds/BdsConfiguration.xml configured";
    const std::string already = "INFO /jci/bds/BdsConfiguration.xml already configured";
    const std::string not_found = "DEBUG Couldn't find serviceConfiguration in /jci/bds/BdsConfiguration.xml";
    const xml_case cases[] = {
        {"no children", "<bds><serviceConfiguration/></bds>", {configured},
         "<bds>\n    <serviceConfiguration>\n        " + entry_head + "1" + entry_tail +
             "\n    </serviceConfiguration>\n</bds>\n"},
        {"ids 1 2 3", "<bds><serviceConfiguration><a id='1' name='x'/><b id='2' name='y'/><c id='3' name='z'/>"
                      "</serviceConfiguration></bds>", {configured},
         "<bds>\n    <serviceConfiguration>\n        <a id=\"1\" name=\"x\"/>\n        <b id=\"2\" name=\"y\"/>\n"
         "        <c id=\"3\" name=\"z\"/>\n        " + entry_head + "4" + entry_tail + "\n    </serviceConfiguration>\n</bds>\n"},
        {"last id, not the largest", "<bds><serviceConfiguration><a id='5' name='x'/><a id='2' name='y'/>"
                                     "</serviceConfiguration></bds>", {configured},
         "<bds>\n    <serviceConfiguration>\n        <a id=\"5\" name=\"x\"/>\n        <a id=\"2\" name=\"y\"/>\n"
         "        " + entry_head + "3" + entry_tail + "\n    </serviceConfiguration>\n</bds>\n"},
        {"unreadable id and no name", "<bds><serviceConfiguration><a id='7'/><a id='x'/></serviceConfiguration></bds>",
         {configured},
         "<bds>\n    <serviceConfiguration>\n        <a id=\"7\"/>\n        <a id=\"x\"/>\n"
         "        " + entry_head + "8" + entry_tail + "\n    </serviceConfiguration>\n</bds>\n"},
        {"largest 32-bit id", "<bds><serviceConfiguration><a id='2147483647' name='x'/></serviceConfiguration></bds>",
         {configured},
         "<bds>\n    <serviceConfiguration>\n        <a id=\"2147483647\" name=\"x\"/>\n"
         "        " + entry_head + "2147483648" + entry_tail + "\n    </serviceConfiguration>\n</bds>\n"},
        {"case and blank differ", "<bds><serviceConfiguration><a id='1' name='androidauto'/><a id='2' name='AndroidAuto '/>"
                                  "</serviceConfiguration></bds>", {configured},
         "<bds>\n    <serviceConfiguration>\n        <a id=\"1\" name=\"androidauto\"/>\n"
         "        <a id=\"2\" name=\"AndroidAuto \"/>\n        " + entry_head + "3" + entry_tail +
             "\n    </serviceConfiguration>\n</bds>\n"},
        {"two entries of any tag", "<bds>\n<serviceConfiguration><x name='AndroidAuto'/><serialPort name='AndroidAuto'/>"
                                   "</serviceConfiguration></bds>", {already, already}, ""},
        {"declaration first", "<?xml version=\"1.0\"?><bds><serviceConfiguration/></bds>", {not_found}, ""},
        {"comment first", "<!-- services --><bds><serviceConfiguration/></bds>", {not_found}, ""},
        {"deeper in the tree", "<bds><inner><serviceConfiguration/></inner></bds>", {not_found}, ""},
        // Accepted by the parser, but its printed form is not: saving it would leave a file
        // that no longer loads.
        {"text after the root", "<bds><serviceConfiguration/></bds>n</b>",
         {"ERROR Couldn't save /jci/bds/BdsConfiguration.xml: the new text would not load: "
          "Error=XML_ERROR_PARSING_TEXT ErrorID=8 (0x8) Line number=6"}, ""},
        {"malformed", "<bds><serviceConfiguration></bds>",
         {"ERROR Couldn't load /jci/bds/BdsConfiguration.xml: Error=XML_ERROR_MISMATCHED_ELEMENT ErrorID=14 (0xe) "
          "Line number=1: XMLElement name=serviceConfiguration"}, ""},
        {"empty file", "",
         {"ERROR Couldn't load /jci/bds/BdsConfiguration.xml: Error=XML_ERROR_EMPTY_DOCUMENT ErrorID=13 (0xd) "
          "Line number=0"}, ""},
        // The parser's line number for a document of blanks alone is its own affair.
        {"blanks only", " \n\t\n", {"ERROR Couldn't load /jci/bds/BdsConfiguration.xml: Error=XML_ERROR_EMPTY_DOCUMENT"}, "",
         true},
    };
    for (const xml_case& row : cases) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        write_text(unit.jci() / "bds/BdsConfiguration.xml", row.file);
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0);
        lines log = messages(run.out);
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log[0], "INFO " + bds_backup_dir + " Created");
        lines step(log.begin() + 1, log.end() - std::min<size_t>(log.size() - 1, after_bds.size()));
        if (row.starts_only) {
            ASSERT_EQ(step.size(), row.log.size());
            for (size_t i = 0; i < step.size(); ++i) EXPECT_EQ(step[i].rfind(row.log[i], 0), 0u) << step[i];
        } else {
            EXPECT_EQ(step, row.log);
        }
        EXPECT_EQ(lines(log.end() - after_bds.size(), log.end()), after_bds) << "the next steps still run";
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), row.expected.empty() ? row.file : row.expected);
        EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), row.file);
    }
}

TEST(installer, service_manager_step_rules) {
    const std::string entry =
        "<service type=\"process\" name=\"dorvale\" path=\"/mnt/data_persist/dev/bin/dorvale\" autorun=\"yes\" "
        "reset_board=\"no\" retry_count=\"6\" args=\"\">\n"
        "            <dependency type=\"service\" value=\"bds\"/>\n"
        "            <dependency type=\"service\" value=\"audio_manager\"/>\n"
        "        </service>";
    const std::string configured = "INFO /jci/sm/sm.conf configured";
    const std::string already = "INFO /jci/sm/sm.conf already configured";
    const std::string not_found = "DEBUG Couldn't find services in /jci/sm/sm.conf";
    const std::string decl = "<?xml version=\"1.0\"?>";
    const xml_case cases[] = {
        {"no children", decl + "\n<sm><services/></sm>", {"DEBUG 2", configured},
         decl + "\n<sm>\n    <services>\n        " + entry + "\n    </services>\n</sm>\n"},
        {"appended after the others", decl + "\n\n\n<sm><services><service name='bds'/></services></sm>",
         {"DEBUG 4", configured},
         decl + "\n<sm>\n    <services>\n        <service name=\"bds\"/>\n        " + entry +
             "\n    </services>\n</sm>\n"},
        {"case differs", decl + "<sm><services><service name='Dorvale'/></services></sm>", {"DEBUG 1", configured},
         decl + "\n<sm>\n    <services>\n        <service name=\"Dorvale\"/>\n        " + entry +
             "\n    </services>\n</sm>\n"},
        {"no name attribute", decl + "<sm><services><service/></services></sm>", {"DEBUG 1", configured},
         decl + "\n<sm>\n    <services>\n        <service/>\n        " + entry + "\n    </services>\n</sm>\n"},
        {"two entries of any tag", decl + "\n<sm><services><x name='dorvale'/><service name='dorvale'/></services></sm>",
         {"DEBUG 2", already, already}, ""},
        {"second node is a comment", decl + "\n<!-- table -->\n<sm><services/></sm>", {"DEBUG 2", not_found}, ""},
        {"deeper in the tree", decl + "\n<sm><inner><services/></inner></sm>", {"DEBUG 2", not_found}, ""},
        {"a single top-level node", "<sm><services/></sm>", {not_found}, ""},
        {"malformed", decl + "\n<sm><services></sm>",
         {"ERROR Couldn't load /jci/sm/sm.conf: Error=XML_ERROR_MISMATCHED_ELEMENT ErrorID=14 (0xe) "
          "Line number=2: XMLElement name=services"}, ""},
    };
    for (const xml_case& row : cases) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        write_text(unit.jci() / "sm/sm.conf", row.file);
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0);
        lines expected = joined(fresh_bds, {"INFO " + sm_backup_dir + " Created"});
        EXPECT_EQ(messages(run.out), joined(joined(expected, row.log), fresh_opera));
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), row.expected.empty() ? row.file : row.expected);
        EXPECT_EQ(read_text(unit.backup() / "jci/sm/sm.conf"), row.file);
    }
}

TEST(installer, a_save_that_fails_is_reported_and_leaves_the_file_whole) {
    head_unit unit;
    run_result run = run_installer(unit, {"--ro-bind", (unit.jci() / "bds").string(), "/jci/bds"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out),
              joined({"INFO " + bds_backup_dir + " Created",
                      "ERROR Couldn't save /jci/bds/BdsConfiguration.xml: create .BdsConfiguration.xml.dorvale-tmp: "
                      "Read-only file system"},
                     after_bds));
    EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
    EXPECT_EQ(names_in(unit.jci() / "bds"), lines{"BdsConfiguration.xml"});
    EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), sample_bds);
}

TEST(installer, backup_root_problems) {
    {
        SCOPED_TRACE("parent of the backup root missing");
        head_unit unit;
        fs::remove_all(unit.mnt() / "data_persist");
        // The dry run's failures all end in 1.
        run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 1);
        EXPECT_EQ(dry.out, "ERROR Couldn't create \"/mnt/data_persist/dev/backup/\": No such file or directory\n");
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(messages(run.out),
                  lines{"ERROR Couldn't create \"/mnt/data_persist/dev/backup/\": No such file or directory"});
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
        EXPECT_FALSE(fs::exists(unit.mnt() / "data_persist"));
    }
    {
        SCOPED_TRACE("backup root is a regular file");
        head_unit unit;
        write_text(unit.backup(), "not a directory");
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages(run.out),
                  (lines{"ERROR Couldn't create \"/mnt/data_persist/dev/backup/jci/bds\": Not a directory",
                         "ERROR Failed install_bds",
                         "ERROR Couldn't create \"/mnt/data_persist/dev/backup/jci/sm\": Not a directory",
                         "ERROR Failed setup_sm",
                         "ERROR Couldn't create \"/mnt/data_persist/dev/backup/jci/opera/opera_home\": Not a directory",
                         "ERROR Failed configure_opera"}));
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), sample_sm);
    }
    {
        SCOPED_TRACE("backup root is a link to a directory");
        head_unit unit;
        fs::create_directories(unit.mnt() / "data_persist/dev/elsewhere");
        fs::create_directory_symlink("elsewhere", unit.backup());
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages(run.out), fresh_run);
        EXPECT_EQ(read_text(unit.mnt() / "data_persist/dev/elsewhere/jci/sm/sm.conf"), sample_sm);
    }
    {
        SCOPED_TRACE("backup root is a dangling link");
        head_unit unit;
        fs::create_symlink("nowhere", unit.backup());
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(messages(run.out), lines{"ERROR Couldn't create \"/mnt/data_persist/dev/backup/\": File exists"});
    }
}

TEST(installer, a_missing_platform_file_stops_the_run) {
    head_unit unit;
    fs::remove(unit.jci() / "bds/BdsConfiguration.xml");
    run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(messages(run.out),
              (lines{"INFO " + bds_backup_dir + " Created",
                     "ERROR Stopped: Couldn't copy \"/jci/bds/BdsConfiguration.xml\" to "
                     "\"/mnt/data_persist/dev/backup/jci/bds/BdsConfiguration.xml\": "
                     "\"/jci/bds/BdsConfiguration.xml\" is missing"}));
    EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), sample_sm);
    EXPECT_FALSE(fs::exists(unit.backup() / "jci/sm"));
    EXPECT_EQ(names_in(unit.backup() / "jci/bds"), lines{});
}

TEST(installer, platform_files_keep_their_links_and_modes) {
    head_unit unit;
    fs::create_directories(unit.jci() / "real");
    fs::rename(unit.jci() / "bds/BdsConfiguration.xml", unit.jci() / "real/bds.xml");
    // A link's text can be longer than a name: 300 slashes are still one.
    fs::create_symlink("../real" + std::string(300, '/') + "bds.xml", unit.jci() / "bds/BdsConfiguration.xml");
    fs::permissions(unit.jci() / "sm/sm.conf", fs::perms(0640));
    const bool as_root = ::geteuid() == 0;  // only root can give a file away, and keep it given
    if (as_root) {
        ASSERT_EQ(::chown((unit.jci() / "sm/sm.conf").c_str(), 1234, 5678), 0);
    }

    run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_TRUE(fs::is_symlink(unit.jci() / "bds/BdsConfiguration.xml"));
    EXPECT_EQ(read_text(unit.jci() / "real/bds.xml"), inserted(sample_bds, "    </serviceConfiguration>", bds_entry_6));
    EXPECT_EQ(fs::status(unit.jci() / "sm/sm.conf").permissions(), fs::perms(0640));
    struct stat sm;
    ASSERT_EQ(::stat((unit.jci() / "sm/sm.conf").c_str(), &sm), 0);
    if (as_root) {
        EXPECT_EQ(sm.st_uid, 1234u);
        EXPECT_EQ(sm.st_gid, 5678u);
    }
    EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), sample_bds);
    EXPECT_FALSE(fs::is_symlink(unit.backup() / "jci/bds/BdsConfiguration.xml"));
}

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

// The service the installer registers starts /mnt/data_persist/dev/bin/dorvale: when that is not
// an executable regular file, one WARNING says so, the run's last line, in the real run and in
// the dry run; every other line and the exit status stay as they are.
TEST(installer, warns_last_when_the_application_is_not_there_to_start) {
    const std::string app = "data_persist/dev/bin/dorvale";
    const std::string missing =
        "WARNING /mnt/data_persist/dev/bin/dorvale is missing: the service manager will start a program that is not "
        "there";
    const std::string not_runnable =
        "WARNING /mnt/data_persist/dev/bin/dorvale is not an executable regular file: the service manager will start "
        "a program that cannot run";
    struct row {
        const char* name;
        void (*make)(const fs::path& app);  // over the sample's stand-in
        std::string warning;                // "" for none
    };
    const row rows[] = {
        {"the sample's stand-in", [](const fs::path&) {}, ""},
        {"a link to an executable", [](const fs::path& a) {
             fs::rename(a, a.parent_path() / "dorvale-1.0");
             fs::create_symlink("dorvale-1.0", a);
         }, ""},
        {"missing", [](const fs::path& a) { fs::remove(a); }, missing},
        {"its directory missing", [](const fs::path& a) { fs::remove_all(a.parent_path()); }, missing},
        {"a dangling link", [](const fs::path& a) {
             fs::remove(a);
             fs::create_symlink("dorvale-1.0", a);
         }, missing},
        {"not executable", [](const fs::path& a) { fs::permissions(a, fs::perms(0644)); }, not_runnable},
        {"a directory", [](const fs::path& a) {
             fs::remove(a);
             fs::create_directory(a);
         }, not_runnable},
    };
    head_unit sample;
    const std::string sample_dry = run_installer(sample, {}, {"--dry-run"}).out;
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        head_unit unit;
        r.make(unit.mnt() / app);
        const std::string warned = r.warning.empty() ? "" : r.warning + "\n";
        run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        EXPECT_EQ(dry.out, sample_dry + warned) << "the WARNING last, nothing else changed";
        EXPECT_EQ(dry.err, "");
        run_result real = run_installer(unit);
        EXPECT_EQ(real.status, 0) << real.out;
        EXPECT_EQ(messages(real.out), r.warning.empty() ? fresh_run : joined(fresh_run, {r.warning}));
        EXPECT_EQ(real.err, "");
        run_result again = run_installer(unit);
        EXPECT_EQ(again.status, 0) << again.out;
        ASSERT_FALSE(messages(again.out).empty());
        EXPECT_EQ(messages(again.out).back() == r.warning, !r.warning.empty()) << again.out;
    }

    // After the foreseen failures, and after the ERROR that stops a run: the status stays.
    {
        head_unit with_app, unit;
        fs::remove(unit.mnt() / app);
        const lines ro_jci_of_app{"--ro-bind", with_app.jci().string(), "/jci"};
        const lines ro_jci{"--ro-bind", unit.jci().string(), "/jci"};
        run_result dry = run_installer(unit, ro_jci, {"--dry-run"});
        EXPECT_EQ(dry.status, 1) << dry.out;
        EXPECT_EQ(dry.out, run_installer(with_app, ro_jci_of_app, {"--dry-run"}).out + missing + "\n");
        const std::string last_failure =
            "ERROR Would fail: \"/jci/opera/opera_dir/userjs\" cannot be written: Read-only file system\n";
        EXPECT_NE(dry.out.find("\n" + last_failure + missing + "\n"), std::string::npos) << dry.out;
        run_result real = run_installer(unit, ro_jci);
        run_result real_of_app = run_installer(with_app, ro_jci_of_app);
        EXPECT_EQ(real.status, real_of_app.status);
        EXPECT_EQ(messages(real.out), joined(messages(real_of_app.out), {missing}));
    }
    head_unit unit;
    fs::remove(unit.mnt() / app);
    fs::remove(unit.jci() / "sm/sm.conf");
    run_result real = run_installer(unit);
    EXPECT_EQ(real.status, 1) << real.out;
    const lines log = messages(real.out);
    ASSERT_GE(log.size(), 2u) << real.out;
    EXPECT_EQ(log[log.size() - 2].rfind("ERROR Stopped: ", 0), 0u) << real.out;
    EXPECT_EQ(log.back(), missing);
}

struct prefs_case {
    const char* name;
    std::string before;
    std::string after;
};

TEST(installer, browser_preferences_rules) {
    const std::string both = "User JavaScript=1\nAllow File XMLHttpRequest=1";
    const prefs_case cases[] = {
        {"0 becomes 1 on the same lines", "[User Prefs]\nUser JavaScript=0\nAllow File XMLHttpRequest=0\n",
         "[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n"},
        {"already 1", "[User Prefs]\nAllow File XMLHttpRequest=1\nUser JavaScript=1\n",
         "[User Prefs]\nAllow File XMLHttpRequest=1\nUser JavaScript=1\n"},
        {"only the value changes", "[User Prefs]\nUser JavaScript = 0 \n  Allow File XMLHttpRequest  =  no ; x\n",
         "[User Prefs]\nUser JavaScript = 1\n  Allow File XMLHttpRequest  =  1\n"},
        {"carriage returns go", "[User Prefs]\r\nUser JavaScript=0\r\n[Other]\r\nk=v\r\n",
         "[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n[Other]\nk=v\n"},
        {"no section: appended at the end", "[Network]\nProxy=\n", "[Network]\nProxy=\n\n[User Prefs]\n" + both},
        {"section with neither key", "[User Prefs]\nHome URL=x\n\n[B]\n",
         "[User Prefs]\nHome URL=x\n" + both + "\n\n[B]\n"},
        {"only the second key", "[User Prefs]\nAllow File XMLHttpRequest=0\nOther=2\n",
         "[User Prefs]\nAllow File XMLHttpRequest=1\nOther=2\nUser JavaScript=1\n"},
        {"only the first key", "[User Prefs]\nUser JavaScript=7\nA=1\nB=2\n; end\n",
         "[User Prefs]\nUser JavaScript=1\nA=1\nB=2\nAllow File XMLHttpRequest=1\n; end\n"},
        {"a case-different key is another key", "[User Prefs]\nuser javascript=0\n",
         "[User Prefs]\nuser javascript=0\n" + both + "\n"},
        {"padded key on its own line", "[User Prefs]\n  User JavaScript  =0\nAllow File XMLHttpRequest=0",
         "[User Prefs]\n  User JavaScript  =1\nAllow File XMLHttpRequest=1"},
        {"banner and stray lines stay", "Opera Preferences version 2.1\nstray=before sections\n[User Prefs]\nnot a key\n",
         "Opera Preferences version 2.1\nstray=before sections\n[User Prefs]\n" + both + "\nnot a key\n"},
        {"empty file", "", "[User Prefs]\n" + both},
        // One key to the model, with its last line's value, which the writer gives each of its lines.
        {"a key written twice in a section", "[User Prefs]\nUser JavaScript=0\n[Network]\nMax Connections Server=8\n"
                                              "Max Connections Server=4\n",
         "[User Prefs]\nUser JavaScript=1\nAllow File XMLHttpRequest=1\n[Network]\nMax Connections Server=4\n"
         "Max Connections Server=4\n"},
    };
    for (const prefs_case& row : cases) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        const fs::path prefs = unit.jci() / "opera/opera_home/opera.ini";
        write_text(prefs, row.before);
        fs::remove(unit.jci() / "opera/opera_dir/userjs/fps.js");
        struct stat old_file;
        ASSERT_EQ(::stat(prefs.c_str(), &old_file), 0);

        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages(run.out), joined(joined(fresh_bds, fresh_sm), later_opera));
        EXPECT_EQ(read_text(prefs), row.after);
        EXPECT_EQ(opera_set(row.before), row.after) << "in memory, the bytes the installer writes";
        EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_home/opera.ini"), row.before);
        struct stat new_file;
        ASSERT_EQ(::stat(prefs.c_str(), &new_file), 0);
        EXPECT_NE(new_file.st_ino, old_file.st_ino) << "rewritten on every run, by replacement";
        EXPECT_EQ(names_in(unit.jci() / "opera/opera_home"), lines{"opera.ini"});
        EXPECT_FALSE(fs::exists(unit.backup() / "jci/opera/opera_dir")) << "no script, no backup directory for it";
    }
}

TEST(installer, browser_preferences_that_cannot_be_saved_stay_whole) {
    head_unit unit;
    run_result run = run_installer(unit, {"--ro-bind", (unit.jci() / "opera/opera_home").string(), "/jci/opera/opera_home"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out),
              joined(joined(fresh_bds, fresh_sm),
                     {"INFO " + prefs_backup_dir + " Created", "INFO " + script_backup_dir + " Created",
                      "ERROR Couldn't save /jci/opera/opera_home/opera.ini: create .opera.ini.dorvale-tmp: "
                      "Read-only file system"}));
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), sample_opera);
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_home"), lines{"opera.ini"});
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_dir/userjs"), lines{}) << "the script step still runs";
}

TEST(installer, browser_file_system_failures_stop_the_run) {
    {
        SCOPED_TRACE("the user script cannot be removed");
        head_unit unit;
        run_result run = run_installer(unit, {"--ro-bind", (unit.jci() / "opera/opera_dir").string(), "/jci/opera/opera_dir"});
        EXPECT_EQ(run.status, 1);
        lines log = messages(run.out);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(lines(log.begin(), log.end() - 1), fresh_run);
        EXPECT_EQ(log.back(), "ERROR Stopped: Couldn't remove \"/jci/opera/opera_dir/userjs/fps.js\": "
                              "remove fps.js: Read-only file system");
        EXPECT_EQ(read_text(unit.jci() / "opera/opera_dir/userjs/fps.js"), sample_script);
        EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_dir/userjs/fps.js"), sample_script);
    }
    {
        SCOPED_TRACE("no preference file");
        head_unit unit;
        fs::remove(unit.jci() / "opera/opera_home/opera.ini");
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(messages(run.out),
                  joined(joined(fresh_bds, fresh_sm),
                         {"INFO " + prefs_backup_dir + " Created",
                          "ERROR Stopped: Couldn't copy \"/jci/opera/opera_home/opera.ini\" to "
                          "\"/mnt/data_persist/dev/backup/jci/opera/opera_home/opera.ini\": "
                          "\"/jci/opera/opera_home/opera.ini\" is missing"}));
        EXPECT_FALSE(fs::exists(unit.jci() / "opera/opera_home/opera.ini"));
        EXPECT_EQ(read_text(unit.jci() / "opera/opera_dir/userjs/fps.js"), sample_script);
    }
}

TEST(installer, browser_preferences_keep_their_link_and_mode) {
    head_unit unit;
    const fs::path home = unit.jci() / "opera/opera_home";
    fs::rename(home / "opera.ini", home / "profile.ini");
    fs::create_symlink("profile.ini", home / "opera.ini");
    fs::permissions(home / "profile.ini", fs::perms(0604));

    run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_TRUE(fs::is_symlink(home / "opera.ini"));
    EXPECT_EQ(read_text(home / "profile.ini"), configured_opera);
    EXPECT_EQ(fs::status(home / "profile.ini").permissions(), fs::perms(0604));
    EXPECT_EQ(names_in(home), (lines{"opera.ini", "profile.ini"}));
}

// A user script that is a link is the link itself, as the platform files keep theirs: its copy
// is a link with the same text and owner, named so in the record; the link goes, its target
// (which is not fps.js) stays as it is. A copy already there is kept when it is that link and
// replaced otherwise. A dangling link counts by its target, as a missing script: left alone.
TEST(installer, a_user_script_that_is_a_link_goes_as_a_link) {
    const bool root = ::geteuid() == 0;
    const std::string backup = "/mnt/data_persist/dev/backup";
    const std::string copy_line = "INFO \"" + backup + "/jci/opera/opera_dir/userjs/fps.js\" Replaced: "
                                  "/jci/opera/opera_dir/userjs/fps.js differs from it";
    struct link_case {
        const char* name;
        std::string text;  // fps.js -> text
        std::function<void(const fs::path& copy)> copy_before;
        bool replaced;  // a copy there is replaced
    };
    const auto none = [](const fs::path&) {};
    auto link_copy = [root](std::string text) {
        return [root, text](const fs::path& c) {
            fs::create_directories(c.parent_path());
            fs::create_symlink(text, c);
            if (root && ::lchown(c.c_str(), 0, 1234) != 0) ADD_FAILURE() << "lchown";
        };
    };
    const link_case rows[] = {
        {"a relative link", "../fps-real.js", none, false},
        {"an absolute link", "/jci/opera/opera_dir/fps-real.js", none, false},
        {"a link, a copy of an older script there", "../fps-real.js",
         [](const fs::path& c) { write_text(c, "// an older script\n"); }, true},
        {"a link, the same link's copy there", "../fps-real.js", link_copy("../fps-real.js"), false},
        {"a link, another link's copy there", "../fps-real.js", link_copy("../fps-old.js"), true},
    };
    for (const link_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        const fs::path script = unit.jci() / "opera/opera_dir/userjs/fps.js", real = unit.jci() / "opera/opera_dir/fps-real.js";
        const fs::path copy = unit.backup() / "jci/opera/opera_dir/userjs/fps.js";
        fs::rename(script, real);
        ::chmod(real.c_str(), 0640);
        fs::create_symlink(row.text, script);
        if (root) {
            ASSERT_EQ(::chown(real.c_str(), 1004, 1005), 0);
            ASSERT_EQ(::lchown(script.c_str(), 0, 1234), 0);
        }
        row.copy_before(copy);
        struct stat real_before;
        ASSERT_EQ(::stat(real.c_str(), &real_before), 0);

        const run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        EXPECT_EQ(dry.out.find("ERROR"), std::string::npos) << dry.out;
        EXPECT_NE(dry.out.find("\nwould remove /jci/opera/opera_dir/userjs/fps.js\n"), std::string::npos) << dry.out;
        const bool written = row.replaced || !fs::is_symlink(copy);
        EXPECT_EQ(dry.out.find("\nwould copy /jci/opera/opera_dir/userjs/fps.js to ") != std::string::npos, written) << dry.out;

        const run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0) << run.out;
        lines expected = fresh_run;
        if (row.replaced) expected.push_back(copy_line);
        EXPECT_EQ(messages(run.out), expected);
        EXPECT_EQ(said_lines(dry), expected) << "the dry run said the same lines";
        // The link is gone, its target as it was.
        struct stat st;
        EXPECT_NE(::lstat(script.c_str(), &st), 0);
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(read_text(real), sample_script);
        EXPECT_EQ(st.st_ino, real_before.st_ino);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        // Its copy is that link, owned as it was, and the record names it so.
        ASSERT_EQ(::lstat(copy.c_str(), &st), 0);
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_EQ(fs::read_symlink(copy).string(), row.text);
        const std::string owner = root ? "0:1234" : std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
        if (root) {
            EXPECT_EQ(std::make_pair(st.st_uid, st.st_gid), std::make_pair(uid_t{0}, gid_t{1234}));
        }
        const std::string record = read_text(unit.backup() / "dorvale-copies");
        EXPECT_EQ(record.rfind("# dorvale: the backup copies in this tree (format 2)\n", 0), 0u) << record;
        EXPECT_NE(record.find("\n\"/jci/opera/opera_dir/userjs/fps.js\" link=\"" + row.text + "\" owner=" + owner + "\n"),
                  std::string::npos)
            << record;
        EXPECT_EQ(names_in(copy.parent_path()), lines{"fps.js"});

        // A second run leaves the copy as it is.
        const run_result again = run_installer(unit);
        EXPECT_EQ(again.status, 0);
        EXPECT_EQ(messages(again.out), joined({"INFO " + bds_backup_dir + " Created", "INFO /jci/bds/BdsConfiguration.xml already configured",
                                               "INFO " + sm_backup_dir + " Created", "DEBUG 2", "INFO /jci/sm/sm.conf already configured"},
                                              later_opera));
        EXPECT_EQ(fs::read_symlink(copy).string(), row.text);
        EXPECT_EQ(read_text(unit.backup() / "dorvale-copies"), record);
    }
    // A dangling link counts by its target: no script, nothing to copy or remove.
    head_unit unit;
    const fs::path script = unit.jci() / "opera/opera_dir/userjs/fps.js";
    fs::remove(script);
    fs::create_symlink("../nowhere.js", script);
    const run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), joined(joined(fresh_bds, fresh_sm), later_opera));
    EXPECT_EQ(fs::read_symlink(script).string(), "../nowhere.js");
    EXPECT_FALSE(fs::exists(unit.backup() / "jci/opera/opera_dir"));
}

// A copy already in the backup tree is kept, unless it is stale: its platform file holds
// nothing of ours (a firmware update replaced it, or our work was taken out by hand), so the
// file as it is now is the original of this install. A user script that is there replaces a
// copy that differs from it, whatever the two files' times.
TEST(installer, copies_follow_the_file_as_it_was_before_each_install) {
    const std::string backup = "/mnt/data_persist/dev/backup";
    struct copy_case {
        const char* name;
        const char* file;  // under /jci
        std::string now;   // the platform file when the installer runs; "" for the sample's
        std::string copy;  // the copy already there
        long copy_age;     // seconds before the platform file's time
        bool replaced;
    };
    const std::string entry = "<x name=\"AndroidAuto\"/>";
    const copy_case rows[] = {
        {"XML without our entry", "bds/BdsConfiguration.xml", "", "<old/>\n", 3600, true},
        {"XML with our entry", "bds/BdsConfiguration.xml",
         "<bdsConfig><serviceConfiguration>" + entry + "</serviceConfiguration></bdsConfig>\n", "<old/>\n", 3600, false},
        {"XML that does not parse", "sm/sm.conf", "<sm_config><services>", "<old/>\n", 3600, false},
        {"XML, the copy the same", "sm/sm.conf", "", sample_sm, 3600, false},
        {"preferences with neither of ours at 1", "opera/opera_home/opera.ini", "", "[Old]\n", 3600, true},
        {"preferences with one of ours at 1", "opera/opera_home/opera.ini", "[User Prefs]\nUser JavaScript=1\n", "[Old]\n",
         3600, false},
        {"a script, the copy older", "opera/opera_dir/userjs/fps.js", "", "// an older script\n", 3600, true},
        {"a script, the copy newer", "opera/opera_dir/userjs/fps.js", "", "// a newer script\n", -3600, true},
        {"a script, the copy of the same time", "opera/opera_dir/userjs/fps.js", "", "// other bytes\n", 0, true},
        {"a script, the copy the same", "opera/opera_dir/userjs/fps.js", "", sample_script, 3600, false},
    };
    for (const copy_case& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        const fs::path file = unit.jci() / row.file, copy = unit.backup() / "jci" / row.file;
        if (!row.now.empty()) write_text(file, row.now);
        const std::string original = read_text(file);
        write_text(copy, row.copy);
        set_mtime(file, -7200);
        set_mtime(copy, -7200 - row.copy_age);
        run_result run = run_installer(unit);
        const lines log = messages(run.out);
        const std::string line = "INFO \"" + backup + "/jci/" + row.file + "\" Replaced: /jci/" + row.file +
                                 (std::string(row.file).find("fps.js") != std::string::npos ? " differs from it"
                                                                                             : " holds nothing of ours");
        EXPECT_EQ(std::count(log.begin(), log.end(), line), row.replaced ? 1 : 0) << run.out;
        EXPECT_EQ(read_text(copy), row.replaced ? original : row.copy);
        // The line comes after the step's directory line, before the file's own.
        if (row.replaced) {
            const auto at = std::find(log.begin(), log.end(), line);
            ASSERT_NE(at, log.begin());
            EXPECT_EQ(*std::prev(at), "INFO \"" + backup + "/jci/" + fs::path(row.file).parent_path().string() + "\" Created");
        }
    }
}

// Over a tree with a record, a kept copy is the one its line names: a copy whose mode alone
// changed gets the recorded one back, one whose bytes changed is never recorded anew (its row
// stops with the uninstaller's words and the way out), a copy gone is said, and a stale copy is
// replaced when its bytes, mode or owner are not the file's. Then the uninstaller gives back
// what the record names.
TEST(installer, a_kept_copy_is_the_one_its_record_names) {
    const std::string backup = "/mnt/data_persist/dev/backup";
    const std::string record = "\"" + backup + "/dorvale-copies\"";
    const std::string sm_copy = "\"" + backup + "/jci/sm/sm.conf\"";
    const std::string script_copy = "\"" + backup + "/jci/opera/opera_dir/userjs/fps.js\"";
    const lines second_bds = {"INFO " + bds_backup_dir + " Created", "INFO /jci/bds/BdsConfiguration.xml already configured"};
    const lines sm_dir = {"INFO " + sm_backup_dir + " Created"};
    const lines sm_again = {"DEBUG 2", "INFO /jci/sm/sm.conf already configured"};
    const lines sm_fresh = {"DEBUG 2", "INFO /jci/sm/sm.conf configured"};
    auto sm_to_sample = [](const head_unit& u) { write_text(u.jci() / "sm/sm.conf", sample_sm); };
    auto drop_sm_line = [](const head_unit& u) {
        std::string text = read_text(u.backup() / "dorvale-copies");
        const std::size_t at = text.find("\n\"/jci/sm/sm.conf\" ");
        ASSERT_NE(at, std::string::npos);
        text.erase(at + 1, text.find('\n', at + 1) - at);
        write_text(u.backup() / "dorvale-copies", text);
    };
    struct row {
        const char* name;
        std::function<void(const head_unit&)> change;
        lines log;
        bool sm_configured;  // sm.conf holds our entry after the run
        std::string sm_back; // what the uninstall then leaves in sm.conf ("" when it does not run clean)
        bool record_kept = false;  // the record is as before the run
        bool script_stays = false;  // fps.js is there after the run, its step ended before it
    };
    const fs::path script = "jci/opera/opera_dir/userjs/fps.js";
    const row rows[] = {
        {"the copy's mode changed",
         [](const head_unit& u) { ::chmod((u.backup() / "jci/sm/sm.conf").c_str(), 0666); },
         joined(joined(second_bds, sm_dir),
                joined({"INFO " + sm_copy + " put back to mode 0644 and owner 0:0, as the record " + record +
                        " names them (its mode had changed)"},
                       joined(sm_again, later_opera))),
         true, sample_sm},
        {"the copy's bytes changed",
         [](const head_unit& u) {
             std::string text = read_text(u.backup() / "jci/sm/sm.conf");
             text[text.size() / 2] = text[text.size() / 2] == 'x' ? 'y' : 'x';
             write_text(u.backup() / "jci/sm/sm.conf", text);
         },
         joined(joined(second_bds, sm_dir),
                joined({"ERROR Couldn't configure /jci/sm/sm.conf: its copy " + sm_copy + " differs from its line in the record " +
                        record + " (SHA-256): both stay as they are; run dorvale-uninstaller --force-unconfigure to take "
                                 "dorvale's settings out of /jci/sm/sm.conf as it stands, its copy left where it is"},
                       later_opera)),
         true, ""},
        // A firmware update: the file as it is now is the original, whatever the copy was.
        {"the copy's bytes changed, and sm.conf holds nothing of ours",
         [&](const head_unit& u) {
             write_text(u.backup() / "jci/sm/sm.conf", "<edited/>\n");
             sm_to_sample(u);
         },
         joined(joined(second_bds, sm_dir),
                joined({"INFO " + sm_copy + " Replaced: /jci/sm/sm.conf holds nothing of ours"}, joined(sm_fresh, later_opera))),
         true, sample_sm},
        {"a stale copy of the file's bytes but another mode",
         [&](const head_unit& u) {
             sm_to_sample(u);
             ::chmod((u.jci() / "sm/sm.conf").c_str(), 0600);
         },
         joined(joined(second_bds, sm_dir),
                joined({"INFO " + sm_copy + " Replaced: /jci/sm/sm.conf holds nothing of ours"}, joined(sm_fresh, later_opera))),
         true, sample_sm},
        // An install stopped between the copy and its line: the copy it would make now.
        {"a copy the record does not name, its file the copy", [&](const head_unit& u) {
             drop_sm_line(u);
             sm_to_sample(u);
         },
         joined(joined(second_bds, sm_dir), joined(sm_fresh, later_opera)), true, sample_sm},
        {"a recorded copy gone, sm.conf holding nothing of ours",
         [&](const head_unit& u) {
             fs::remove(u.backup() / "jci/sm/sm.conf");
             sm_to_sample(u);
         },
         joined(joined(second_bds, sm_dir),
                joined({"INFO /jci/sm/sm.conf: its copy " + sm_copy + ", named in the record " + record +
                        ", is gone: copied again, as /jci/sm/sm.conf holds nothing of ours"},
                       joined(sm_fresh, later_opera))),
         true, sample_sm},
        {"a recorded copy gone, sm.conf configured",
         [&](const head_unit& u) { fs::remove(u.backup() / "jci/sm/sm.conf"); },
         joined(joined(second_bds, sm_dir),
                joined({"WARNING /jci/sm/sm.conf: its copy " + sm_copy + ", named in the record " + record +
                        ", is gone while /jci/sm/sm.conf holds dorvale's settings: its original is lost, and the copy "
                        "made now holds them too"},
                       joined(sm_again, later_opera))),
         true, ""},
        // The browser's step ends at its refused copy, before the script (a firmware brought it
        // back), which stays; its dry run says so.
        {"the preferences' copy changed, the script there again",
         [&](const head_unit& u) {
             write_text(u.backup() / "jci/opera/opera_home/opera.ini", "[Edited]\n");
             fs::copy_file(u.backup() / script, u.dir.path / script);
         },
         joined(joined(second_bds, sm_dir),
                joined(sm_again, joined(later_opera, {"ERROR Couldn't configure /jci/opera/opera_home/opera.ini: its copy \"" +
                                                      backup + "/jci/opera/opera_home/opera.ini\" differs from its line in "
                                                      "the record " + record + " (size, SHA-256): both stay as they are; run "
                                                      "dorvale-uninstaller --force-unconfigure to take dorvale's settings out "
                                                      "of /jci/opera/opera_home/opera.ini as it stands, its copy left where it is"}))),
         true, "", true, true},
        // The script gone, its copy of another mode: the record's given back, and the script
        // comes back with it.
        {"the script's copy of another mode",
         [&](const head_unit& u) { ::chmod((u.backup() / script).c_str(), 0755); },
         joined(joined(second_bds, sm_dir),
                joined(sm_again, joined(later_opera, {"INFO " + script_copy + " put back to mode 0644 and owner 0:0, as the "
                                                      "record " + record + " names them (its mode had changed)"}))),
         true, sample_sm},
        // Edited: never recorded as it is (the uninstaller then refuses it, naming it).
        {"the script's copy edited",
         [&](const head_unit& u) { write_text(u.backup() / script, "// edited\n"); },
         joined(joined(second_bds, sm_dir), joined(sm_again, later_opera)), true, "", true},
        {"the script's recorded copy gone, and the script",
         [&](const head_unit& u) { fs::remove(u.backup() / "jci/opera/opera_dir/userjs/fps.js"); },
         joined(joined(second_bds, sm_dir),
                joined(sm_again, joined(later_opera, {"WARNING /jci/opera/opera_dir/userjs/fps.js: its copy " + script_copy +
                                                      ", named in the record " + record +
                                                      ", is gone, and so is the script: its original is lost"}))),
         true, sample_sm},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        struct stat script_before;
        ASSERT_EQ(::stat((unit.backup() / script).c_str(), &script_before), 0);
        r.change(unit);
        const std::string record_before = read_text(unit.backup() / "dorvale-copies");
        const bool refused = std::any_of(r.log.begin(), r.log.end(), [](const std::string& l) { return l.rfind("ERROR", 0) == 0; });
        const tree before = snapshot(unit);
        const run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, refused ? 1 : 0) << dry.out;
        EXPECT_EQ(said_lines(dry), r.log) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        const run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(messages(run.out), r.log);
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf").find("name=\"dorvale\"") != std::string::npos, r.sm_configured);
        EXPECT_EQ(fs::exists(unit.dir.path / script), r.script_stays);
        if (r.script_stays) {
            EXPECT_NE(dry.out.find("\n/" + script.string() + " left as it is: its step ends before it\n"), std::string::npos)
                << dry.out;
        }
        if (refused || r.record_kept) {
            EXPECT_EQ(read_text(unit.backup() / "dorvale-copies"), record_before) << "the changed copy is not recorded";
        }
        struct stat st;
        ASSERT_EQ(::stat((unit.backup() / "jci/sm/sm.conf").c_str(), &st), 0);
        struct stat file;
        ASSERT_EQ(::stat((unit.jci() / "sm/sm.conf").c_str(), &file), 0);
        EXPECT_EQ(st.st_mode & 07777, r.sm_back.empty() ? st.st_mode & 07777 : file.st_mode & 07777);
        if (r.sm_back.empty()) continue;
        const run_result undo = run_uninstaller(unit);
        EXPECT_EQ(undo.status, 0) << undo.out;
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), r.sm_back);
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
        // The script comes back with its mode, where its copy is there to give it back.
        struct stat script_after;
        if (::stat((unit.dir.path / script).c_str(), &script_after) == 0) {
            EXPECT_EQ(script_after.st_mode & 07777, script_before.st_mode & 07777);
        }
    }
}

TEST(installer, entries_stamped_after_2038_are_handled_like_any_other) {
    head_unit unit;
    const long after_2038 = 2208988800L - std::time(nullptr);  // 2040-01-01
    for (const char* dir : {"data_persist/dev/backup/jci/bds", "data_persist/dev/backup/jci/sm"})
        fs::create_directories(unit.mnt() / dir);
    for (const fs::path& p : {unit.backup() / "jci/bds", unit.backup() / "jci/sm", unit.backup(),
                              unit.jci() / "opera/opera_dir/userjs/fps.js", unit.jci() / "opera/opera_home/opera.ini",
                              unit.jci() / "sm/sm.conf"})
        set_mtime(p, after_2038);
    run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), configured_opera);
    EXPECT_FALSE(fs::exists(unit.jci() / "opera/opera_dir/userjs/fps.js"));
}

// --help, --version and --dry-run answer and change nothing: no file, no log file.
TEST(installer_arguments, help_version_and_dry_run_touch_nothing) {
    struct row {
        lines args;
        int status;
        std::string out_has;  // a text standard output must hold
        std::string err;      // standard error, exactly
    };
    const row rows[] = {
        {{"--help"}, 0, "--dry-run", ""},
        {{"-h"}, 0, "Usage: dorvale-installer", ""},
        {{"--version"}, 0,
         std::string("dorvale-installer ") + DORVALE_VERSION + " (commit " + DORVALE_COMMIT + ")\n", ""},
        {{"--help", "-x"}, 0, "Usage: dorvale-installer", ""},
        {{"--dry-run"}, 0, "would copy /jci/sm/sm.conf to /mnt/data_persist/dev/backup/jci/sm/sm.conf\n", ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.args[0] + (r.args.size() > 1 ? " " + r.args[1] : ""));
        head_unit unit;
        const tree before = snapshot(unit);
        run_result run = run_installer(unit, {}, r.args);
        EXPECT_EQ(run.status, r.status) << run.out << run.err;
        EXPECT_NE(run.out.find(r.out_has), std::string::npos) << run.out;
        EXPECT_EQ(run.err, r.err);
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        EXPECT_FALSE(fs::exists(unit.cwd() / "myeasylog.log"));
    }
}

// An argument the installer does not know, an option or a word, is most likely a mistyped
// option (a dry run above all): it stops the run before anything is touched, with the usage, as
// the uninstaller does. A word that looks like an option, pasted with a Unicode dash or typed
// without its hyphens, gets a line naming that option; "--" makes what follows words, refused.
TEST(installer_arguments, unknown_arguments_stop_before_anything_is_touched) {
    struct row {
        lines args;
        std::string looks_like;  // the lines naming an option, exactly
    };
    const std::string line = "dorvale-installer: ";
    const row rows[] = {
        {{"--dryrun"}, ""},
        {{"-n"}, ""},
        {{"-V"}, ""},
        {{"--verbose"}, ""},
        {{"-x", "--dry-run"}, ""},
        {{"--dry-run", "-x"}, ""},
        {{"word", "-x"}, ""},
        {{"-1"}, ""},
        {{"---dry-run"}, line + "\"---dry-run\" is not --dry-run: an option begins with \"--\"\n"},
        {{"-x", "--", "word"}, ""},
        {{"word"}, ""},
        {{"-"}, ""},
        {{"word", "--dry-run"}, ""},
        {{"-", "--dry-run"}, ""},
        {{"--", "--dry-run"}, ""},
        {{"--", "-x", "--", "word"}, ""},
        {{"dry-run"}, line + "\"dry-run\" is not --dry-run: an option begins with \"--\"\n"},
        {{"-dry-run"}, line + "\"-dry-run\" is not --dry-run: an option begins with \"--\"\n"},
        {{"\u2013dry-run"}, line + "\"\u2013dry-run\" is not --dry-run: it begins with an en dash (U+2013), not \"-\"\n"},
        {{"\u2014dry-run"}, line + "\"\u2014dry-run\" is not --dry-run: it begins with an em dash (U+2014), not \"-\"\n"},
        {{"\u2212\u2212dry-run"},
         line + "\"\u2212\u2212dry-run\" is not --dry-run: it begins with a minus sign (U+2212), not \"-\"\n"},
        {{"-\u2013dry-run"}, line + "\"-\u2013dry-run\" is not --dry-run: it begins with an en dash (U+2013), not \"-\"\n"},
        {{"--dry-run", "\u2013version"},
         line + "\"\u2013version\" is not --version: it begins with an en dash (U+2013), not \"-\"\n"},
        {{"\u2013force-unconfigure"}, ""},
        {{"\u2013"}, ""},
        {{"\u2013dry-runs"}, ""},
    };
    for (const row& r : rows) {
        std::string trace;
        for (const std::string& a : r.args) trace += a + " ";
        SCOPED_TRACE(trace);
        head_unit unit;
        const tree before = snapshot(unit);
        run_result run = run_installer(unit, {}, r.args);
        EXPECT_EQ(run.status, 2) << run.out << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err.rfind("The following argument", 0), 0u) << run.err;
        EXPECT_NE(run.err.find("\nUsage: dorvale-installer"), std::string::npos) << run.err;
        std::string looks_like;
        std::istringstream err(run.err);
        for (std::string l; std::getline(err, l);)
            if (l.rfind(line, 0) == 0) looks_like += l + "\n";
        EXPECT_EQ(looks_like, r.looks_like) << run.err;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        EXPECT_FALSE(fs::exists(unit.cwd() / "myeasylog.log"));
    }
}

// "--" alone ends the options and names no word: the ordinary run.
TEST(installer_arguments, the_mark_alone_is_the_ordinary_run) {
    head_unit unit;
    run_result run = run_installer(unit, {}, {"--"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(fs::exists(unit.jci() / "opera/opera_dir/userjs/fps.js")) << "the real run";
}

// The dry run says what the real run then does: the same lines, the copies (and the record of
// them) it lists, the changes as diffs; on a fresh unit and on one already configured.
TEST(installer_dry_run, says_what_the_real_run_then_does) {
    head_unit unit;
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "fresh unit" : "configured unit");
        const tree before = snapshot(unit);
        struct stat bds_before;
        ASSERT_EQ(::stat((unit.jci() / "bds/BdsConfiguration.xml").c_str(), &bds_before), 0);
        run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        struct stat bds_after;
        ASSERT_EQ(::stat((unit.jci() / "bds/BdsConfiguration.xml").c_str(), &bds_after), 0);
        EXPECT_EQ(bds_after.st_ino, bds_before.st_ino);
        EXPECT_EQ(bds_after.st_mtim.tv_nsec, bds_before.st_mtim.tv_nsec);
        if (run == 0) {
            EXPECT_NE(dry.out.find("--- /jci/bds/BdsConfiguration.xml\n+++ /jci/bds/BdsConfiguration.xml\n@@ "),
                      std::string::npos) << dry.out;
            EXPECT_NE(dry.out.find("\n+" + sm_entry.substr(0, sm_entry.find('\n')) + "\n"), std::string::npos) << dry.out;
            EXPECT_NE(dry.out.find("\n+User JavaScript=1\n"), std::string::npos) << dry.out;
        } else {
            EXPECT_EQ(dry.out.find("--- "), std::string::npos) << "nothing left to change: " << dry.out;
        }

        lines said, copies;
        std::istringstream out(dry.out);
        for (std::string line; std::getline(out, line);) {
            for (const char* level : {"INFO ", "WARNING ", "ERROR ", "DEBUG "})
                if (line.rfind(level, 0) == 0) said.push_back(line);
            // The record of the copies is one more file it makes.
            if (line.rfind("would copy ", 0) == 0 || line.rfind("would write ", 0) == 0)
                copies.push_back(line.substr(line.rfind(' ') + 1));
        }
        run_result real = run_installer(unit);
        EXPECT_EQ(real.status, 0);
        EXPECT_EQ(messages(real.out), said);
        const tree after = snapshot(unit);
        lines made;
        for (const std::string& d : differences(before, after))
            if (d.rfind("left over /mnt/", 0) == 0 && after.at(d.substr(10)).kind == 'f') made.push_back(d.substr(10));
        std::sort(made.begin(), made.end());
        std::sort(copies.begin(), copies.end());
        EXPECT_EQ(made, copies);
        EXPECT_EQ(dry.out.find("would remove /jci/opera/opera_dir/userjs/fps.js") != std::string::npos, run == 0);
        fs::remove(unit.cwd() / "myeasylog.log");
    }
}

// Both dry runs name every file: the installer's, one line for each, all four to do on a fresh
// unit, all four done on an installed one. What each line says is done is what the real run
// then leaves as it is, and what it says is to do, the real run does.
TEST(installer_dry_run, names_every_file_with_what_the_real_run_then_does) {
    const std::string prefs = "/jci/opera/opera_home/opera.ini", script = "/jci/opera/opera_dir/userjs/fps.js";
    const lines installed = {"INFO /jci/bds/BdsConfiguration.xml already configured", "INFO /jci/sm/sm.conf already configured",
                             prefs + ": User JavaScript and Allow File XMLHttpRequest already 1", script + " absent"};
    const lines both_to_do = {"INFO /jci/bds/BdsConfiguration.xml configured", "INFO /jci/sm/sm.conf configured",
                              "would set User JavaScript and Allow File XMLHttpRequest to 1 in " + prefs};
    struct row {
        const char* name;
        bool install;                                 // installed first
        std::function<void(const head_unit&)> then;   // what changes after that
        lines said;                                   // the four lines
    };
    const row rows[] = {
        {"a fresh unit: all four to do", false, [](const head_unit&) {}, joined(both_to_do, {"would remove " + script})},
        {"an installed unit: all four done", true, [](const head_unit&) {}, installed},
        {"a fresh unit without the script", false,
         [](const head_unit& u) { fs::remove(u.jci() / "opera/opera_dir/userjs/fps.js"); },
         joined(both_to_do, {script + " absent"})},
        {"installed, the script back", true,
         [](const head_unit& u) { write_text(u.jci() / "opera/opera_dir/userjs/fps.js", "// fps overlay, version 2\n"); },
         {installed[0], installed[1], installed[2], "would remove " + script}},
        {"installed, User JavaScript at 0 again", true,
         [](const head_unit& u) {
             std::string t = configured_opera;
             write_text(u.jci() / "opera/opera_home/opera.ini", t.replace(t.find("User JavaScript=1"), 17, "User JavaScript=0"));
         },
         {installed[0], installed[1], "would set User JavaScript to 1 in " + prefs + " (Allow File XMLHttpRequest already 1)",
          installed[3]}},
        // Both at 1, yet a run would still drop the carriage returns: said, with the diff.
        {"installed, the preferences with carriage returns", true,
         [](const head_unit& u) {
             std::string crlf;
             for (char c : configured_opera) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             write_text(u.jci() / "opera/opera_home/opera.ini", crlf);
         },
         {installed[0], installed[1], installed[2] + "; other bytes would change", installed[3]}},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        head_unit unit;
        if (r.install) {
            ASSERT_EQ(run_installer(unit).status, 0);
        }
        r.then(unit);
        fs::remove(unit.cwd() / "myeasylog.log");
        const tree before = snapshot(unit);
        run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 0) << dry.out;
        const lines said = file_lines(dry.out);
        EXPECT_EQ(said, r.said) << dry.out;
        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
        EXPECT_EQ(dry.out.find("--- " + prefs) != std::string::npos, said.size() == 4 && said[2] != installed[2])
            << "a diff where the bytes would change: " << dry.out;

        // The real run changes exactly the files the dry run said it would.
        if (said.size() != 4) continue;
        run_result real = run_installer(unit);
        EXPECT_EQ(real.status, 0) << real.out;
        const tree after = snapshot(unit);
        const char* const files[] = {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                                     "/jci/opera/opera_dir/userjs/fps.js"};
        for (int i = 0; i < 4; ++i) {
            const std::string file = files[i];
            const bool done = said[i] == installed[i];
            const bool changed = before.count(file) != after.count(file) ||
                                 (before.count(file) && before.at(file).bytes != after.at(file).bytes);
            EXPECT_EQ(changed, !done) << said[i];
            const lines log = messages(real.out);
            EXPECT_EQ(std::find(log.begin(), log.end(), said[i]) != log.end(), i < 2) << "the log names the XML files alone";
        }
        // And then all four are done.
        fs::remove(unit.cwd() / "myeasylog.log");
        EXPECT_EQ(file_lines(run_installer(unit, {}, {"--dry-run"}).out), installed);
    }
}
