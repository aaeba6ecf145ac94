// The real installer, run in a sandbox on fixture head units: its steps over the XML files,
// the backup root, the platform files' links and modes, the application it registers.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "installer_fixtures.h"
#include "sample_unit.h"
#include "sandbox.h"
#include "tree.h"

namespace fs = std::filesystem;

namespace {

// stat follows links, so for a linked file this is the time of the target. The check is an EXPECT_
// because the ASSERT_ macros leave with a bare return, which a function with a result cannot hold.
struct timespec mtime_of(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mtim;
}

// The nanoseconds count as well: a rewrite within the same second as the earlier save would pass a
// comparison of whole seconds.
bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// The reference run on an untouched sample: three files changed in place, one script taken away,
// and a copy of each of the four as it was before. The later tests vary one condition at a time
// and mostly compare with the same fresh_run log.
TEST(installer, registers_a_fresh_head_unit_and_keeps_the_originals) {
    head_unit unit;
    run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(messages(run.out), fresh_run);
    EXPECT_EQ(run.err, "");

    // The whole text is compared, not just the presence of the entry. This also holds the
    // installer to leaving the layout, comments and order of the rest of the file as they were.
    EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"),
              inserted(sample_bds, "    </serviceConfiguration>", bds_entry_6));
    EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), inserted(sample_sm, "    </services>", sm_entry));
    // The copies have to hold the bytes from before the change. A copy made after the save would
    // contain the new entry and differ from the sample here.
    EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), sample_bds);
    EXPECT_EQ(read_text(unit.backup() / "jci/sm/sm.conf"), sample_sm);
    EXPECT_EQ(read_text(unit.jci() / "opera/opera_home/opera.ini"), configured_opera);
    EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_home/opera.ini"), sample_opera);
    // The script goes but its directory stays, empty. Its only remaining text is the copy checked
    // on the next line.
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_dir/userjs"), lines{});
    EXPECT_EQ(read_text(unit.backup() / "jci/opera/opera_dir/userjs/fps.js"), sample_script);

    // Complete listings, so that a stray file shows up too. A save first creates a temporary file
    // such as .BdsConfiguration.xml.dorvale-tmp beside its target, and one left behind would
    // appear as a second name in these directories.
    EXPECT_EQ(names_in(unit.backup() / "jci"), (lines{"bds", "opera", "sm"}));
    EXPECT_EQ(names_in(unit.backup() / "jci/opera"), (lines{"opera_dir", "opera_home"}));
    EXPECT_EQ(names_in(unit.jci() / "bds"), lines{"BdsConfiguration.xml"});
    EXPECT_EQ(names_in(unit.jci() / "sm"), lines{"sm.conf"});
    EXPECT_EQ(names_in(unit.jci() / "opera/opera_home"), lines{"opera.ini"});

    // Every backup directory is its user's alone, whatever the run's umask.
    for (const char* dir : {"", "/jci", "/jci/bds", "/jci/sm", "/jci/opera", "/jci/opera/opera_home",
                            "/jci/opera/opera_dir", "/jci/opera/opera_dir/userjs"}) {
        // The mask 07777 drops the file type and keeps the permission bits with set-user-id,
        // set-group-id and sticky, so an extra special bit fails as well as an extra read bit. The
        // ASSERT_ on stat keeps the mode from being read out of a structure that was not filled.
        struct stat st;
        ASSERT_EQ(::stat((unit.backup().string() + dir).c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << dir;
    }
}

// The XML files are recognised by their entry and left unwritten, while the preferences go through
// the same rewrite again. The log has no line for a script directory this time, because the first
// run took the script away and there is nothing to copy.
TEST(installer, a_second_run_recognises_its_own_work_and_touches_nothing) {
    head_unit unit;
    // Everything below compares with the state this first run leaves, so a failure here ends the
    // test rather than producing a row of misleading mismatches.
    ASSERT_EQ(run_installer(unit).status, 0);
    const fs::path bds = unit.jci() / "bds/BdsConfiguration.xml", sm = unit.jci() / "sm/sm.conf";
    const std::string bds_after = read_text(bds), sm_after = read_text(sm);
    // Taken between the two runs. Equal text alone could not show that nothing was written, since
    // a save of the same bytes gives the same text; the times can.
    const auto bds_time = mtime_of(bds), sm_time = mtime_of(sm);

    run_result second = run_installer(unit);
    EXPECT_EQ(second.status, 0);
    // The directory lines say "Created" although the directories exist from the first run, so that
    // word is no sign of a fresh unit. "DEBUG 2" is the line on which the second top-level node of
    // sm.conf starts; the rows of service_manager_step_rules show how it moves with the file.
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

// One row of the two XML step tests: a file put in place of the sample's, and what the step has to
// log and leave. An empty `expected` makes the loops compare with `file` again, which also suits
// the empty file, where both texts are "".
struct xml_case {
    const char* name;
    std::string file;      // the platform file before the run
    lines log;             // the step's own log lines, after its mkdir line
    std::string expected;  // the platform file after the run ("" when unchanged)
    bool starts_only = false;  // `log` gives the start of each line only
};

// The rules the rows pin down: the element must be a direct child of the first top-level node, an
// entry counts by its exact name whatever its tag, and a new one goes last with the last readable
// id plus one. For ids 5 and 2 that gives 3, not 6; for "7" and "x" it gives 8; with no children
// it gives 1. After 2147483647 comes 2147483648, so the count must not be kept in a signed 32-bit
// integer.
TEST(installer, bluetooth_step_rules) {
    const std::string entry_head = "<serialPort id=\"";
    // The entry is split around its id, the one part that differs between rows. Neither half has
    // an indent or a newline; the rows supply those, since the expected text is the parser's own
    // printed form.
    const std::string entry_tail =
        "\" name=\"AndroidAuto\" noOfInstances=\"1\" critical=\"false\" enabled=\"true\" "
        "uuidServer=\"4DE17A0052CB11E6BDF40800200C9A66\" uuidClient=\"4DE17A0052CB11E6BDF40800200C9A66\" "
        "writeDelay=\"3\"/>";
    const std::string configured = "INFO /jci/bds/BdsConfiguration.xml configured";
    // Logged once for each matching child, which is why the row with two entries expects this line
    // twice. A search that stops at its first match would change the log.
    const std::string already = "INFO /jci/bds/BdsConfiguration.xml already configured";
    const std::string not_found = "DEBUG Couldn't find serviceConfiguration in /jci/bds/BdsConfiguration.xml";
    // Most inputs stand on a single line with single quotes, while the expected texts are indented
    // by four blanks and use double quotes: a save prints the whole document anew. Rows with "" as
    // their last text are those where nothing may be saved, so there even the odd quoting has to
    // survive.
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
    // Each row gets a unit and a complete run of its own, so no backup copy or log file from one
    // row can influence the next.
    for (const xml_case& row : cases) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        write_text(unit.jci() / "bds/BdsConfiguration.xml", row.file);
        run_result run = run_installer(unit);
        // The status is 0 for the malformed and empty files too. A file that does not load, or
        // whose new text would not, costs its own step an ERROR line and nothing more. A file that
        // is missing is treated differently, see a_missing_platform_file_stops_the_run.
        EXPECT_EQ(run.status, 0);
        lines log = messages(run.out);
        // Guards log[0] and the subtraction log.size() - 1 below, which would wrap round to a huge
        // number for an empty log.
        ASSERT_GE(log.size(), 1u);
        EXPECT_EQ(log[0], "INFO " + bds_backup_dir + " Created");
        // What is left between the directory line and the lines of the following steps. The min
        // keeps the end from falling before the beginning when a run logs too little: with 3 lines
        // in the log and more than 2 in after_bds, 2 are cut from the end, which leaves an empty
        // step and a readable mismatch instead of an invalid range.
        lines step(log.begin() + 1, log.end() - std::min<size_t>(log.size() - 1, after_bds.size()));
        if (row.starts_only) {
            // The sizes must agree before the loop, which uses one index for both lists.
            ASSERT_EQ(step.size(), row.log.size());
            for (size_t i = 0; i < step.size(); ++i) EXPECT_EQ(step[i].rfind(row.log[i], 0), 0u) << step[i];
        } else {
            EXPECT_EQ(step, row.log);
        }
        EXPECT_EQ(lines(log.end() - after_bds.size(), log.end()), after_bds) << "the next steps still run";
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), row.expected.empty() ? row.file : row.expected);
        // The copy is there even for a file the parser refuses: it is a copy of bytes and does not
        // depend on what the step makes of them.
        EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), row.file);
    }
}

// The counterpart of the Bluetooth rules, with the element looked for in the second top-level
// node, behind the XML declaration, instead of the first. Entries again count by exact name under
// whatever tag, and a new one goes last, but there is no id to work out.
TEST(installer, service_manager_step_rules) {
    // Unlike sm_entry this starts without its indent and ends without a newline, because the rows
    // place it after eight blanks and add the line break themselves. The inner lines keep their
    // full indents.
    const std::string entry =
        "<service type=\"process\" name=\"dorvale\" path=\"/mnt/data_persist/dev/bin/dorvale\" autorun=\"yes\" "
        "reset_board=\"no\" retry_count=\"6\" args=\"\">\n"
        "            <dependency type=\"service\" value=\"bds\"/>\n"
        "            <dependency type=\"service\" value=\"audio_manager\"/>\n"
        "        </service>";
    const std::string configured = "INFO /jci/sm/sm.conf configured";
    const std::string already = "INFO /jci/sm/sm.conf already configured";
    const std::string not_found = "DEBUG Couldn't find services in /jci/sm/sm.conf";
    // Nearly every row begins with this, since it is what makes <sm> the second node. The row
    // without it has a single top-level node: there the element is not found although it is
    // present, and no line number is logged.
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
        // The other two steps work on the sample's files in every row, so their lines are known
        // and the complete log can be compared at once, with row.log in the middle.
        lines expected = joined(fresh_bds, {"INFO " + sm_backup_dir + " Created"});
        EXPECT_EQ(messages(run.out), joined(joined(expected, row.log), fresh_opera));
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), row.expected.empty() ? row.file : row.expected);
        EXPECT_EQ(read_text(unit.backup() / "jci/sm/sm.conf"), row.file);
    }
}

// A read-only bind over /jci/bds lets the file be read and copied but not saved. The new text goes
// to a temporary file in the same directory first, so the failure comes at its creation, before
// the platform file is involved. It counts as a failure of that step alone: the status is 0 and
// the later steps run.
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

// Two outcomes are told apart. When the backup root can be neither made nor used, the run ends
// with 255 before any step. When something that is not a directory stands there, the run goes on
// and each step fails at its own backup directory.
TEST(installer, backup_root_problems) {
    {
        SCOPED_TRACE("parent of the backup root missing");
        head_unit unit;
        // Takes away the directories above the root as well. The installer has to report this and
        // not make the whole path, which the last check of this block confirms.
        fs::remove_all(unit.mnt() / "data_persist");
        // The dry run's failures all end in 1.
        run_result dry = run_installer(unit, {}, {"--dry-run"});
        EXPECT_EQ(dry.status, 1);
        // The complete output, so the dry run also plans nothing after this failure. It has the
        // message of the real run but not its status: 1 here against 255 below.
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
        // A regular file gets past the check of the root, and the trouble appears one level
        // further down as "Not a directory". Each step then logs its cause and a "Failed" line
        // with its own name.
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
        // A step that cannot make its backup directory must leave its platform file alone,
        // otherwise the original would be lost with no copy of it anywhere.
        EXPECT_EQ(read_text(unit.jci() / "bds/BdsConfiguration.xml"), sample_bds);
        EXPECT_EQ(read_text(unit.jci() / "sm/sm.conf"), sample_sm);
    }
    {
        SCOPED_TRACE("backup root is a link to a directory");
        head_unit unit;
        fs::create_directories(unit.mnt() / "data_persist/dev/elsewhere");
        // The link text is relative and so is resolved from the directory holding the link. It
        // means the same place on the host and inside the sandbox, where the tree is mounted under
        // another path.
        fs::create_directory_symlink("elsewhere", unit.backup());
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(messages(run.out), fresh_run);
        EXPECT_EQ(read_text(unit.mnt() / "data_persist/dev/elsewhere/jci/sm/sm.conf"), sample_sm);
    }
    {
        SCOPED_TRACE("backup root is a dangling link");
        head_unit unit;
        // mkdir reports "File exists" for a name taken by a link, even one that leads nowhere.
        // Unlike the link to a directory above, there is nothing behind it to use, so the run ends
        // before the first step.
        fs::create_symlink("nowhere", unit.backup());
        run_result run = run_installer(unit);
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(messages(run.out), lines{"ERROR Couldn't create \"/mnt/data_persist/dev/backup/\": File exists"});
    }
}

// A missing file ends the run with status 1, where an unreadable one costs only its step. The
// backup directory is made before the copy is tried, so it is there but empty, and the service
// manager step has not even made its own.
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
    // The file moves to another directory and gets another name, so a save that put its new file
    // at the link's path, or beside the link, would show up in the checks below.
    fs::rename(unit.jci() / "bds/BdsConfiguration.xml", unit.jci() / "real/bds.xml");
    // A link's text can be longer than a name: 300 slashes are still one.
    fs::create_symlink("../real" + std::string(300, '/') + "bds.xml", unit.jci() / "bds/BdsConfiguration.xml");
    // A mode other than the usual 0644: the save puts a new file in place of the old one, so the
    // mode has to be carried over on purpose.
    fs::permissions(unit.jci() / "sm/sm.conf", fs::perms(0640));
    const bool as_root = ::geteuid() == 0;  // only root can give a file away, and keep it given
    if (as_root) {
        ASSERT_EQ(::chown((unit.jci() / "sm/sm.conf").c_str(), 1234, 5678), 0);
    }

    run_result run = run_installer(unit);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(messages(run.out), fresh_run);
    // The save has to go through the link: the link stays and the file it leads to gets the new
    // text. Replacing the path itself would leave a regular file here and the old text in
    // real/bds.xml.
    EXPECT_TRUE(fs::is_symlink(unit.jci() / "bds/BdsConfiguration.xml"));
    EXPECT_EQ(read_text(unit.jci() / "real/bds.xml"), inserted(sample_bds, "    </serviceConfiguration>", bds_entry_6));
    EXPECT_EQ(fs::status(unit.jci() / "sm/sm.conf").permissions(), fs::perms(0640));
    struct stat sm;
    ASSERT_EQ(::stat((unit.jci() / "sm/sm.conf").c_str(), &sm), 0);
    // Without root the owner was not changed above, so there is no particular owner to expect.
    if (as_root) {
        EXPECT_EQ(sm.st_uid, 1234u);
        EXPECT_EQ(sm.st_gid, 5678u);
    }
    EXPECT_EQ(read_text(unit.backup() / "jci/bds/BdsConfiguration.xml"), sample_bds);
    // The copy of a linked platform file is a regular file with its content. A copied link would
    // lead to the changed text, or nowhere at all from inside the backup tree. A linked user
    // script is handled the other way, see a_user_script_that_is_a_link_goes_as_a_link.
    EXPECT_FALSE(fs::is_symlink(unit.backup() / "jci/bds/BdsConfiguration.xml"));
}

// The service the installer registers starts /mnt/data_persist/dev/bin/dorvale: when that is not
// an executable regular file, one WARNING says so, the run's last line, in the real run and in
// the dry run; every other line and the exit status stay as they are.
TEST(installer, warns_last_when_the_application_is_not_there_to_start) {
    // Relative to the unit's /mnt directory on the host. The warnings below use the path as seen
    // inside the sandbox.
    const std::string app = "data_persist/dev/bin/dorvale";
    const std::string missing =
        "WARNING /mnt/data_persist/dev/bin/dorvale is missing: the service manager will start a program that is not "
        "there";
    const std::string not_runnable =
        "WARNING /mnt/data_persist/dev/bin/dorvale is not an executable regular file: the service manager will start "
        "a program that cannot run";
    struct row {
        const char* name;
        // A plain function pointer is enough because none of the lambdas in the table captures
        // anything.
        void (*make)(const fs::path& app);  // over the sample's stand-in
        std::string warning;                // "" for none
    };
    // Links are followed before judging: one that leads to an executable gives no warning, and one
    // that leads nowhere counts as missing, not as a file of the wrong kind. A directory has
    // execute bits too, so the regular file test has to be made as well as the mode test.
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
    // The dry output for the untouched sample is the measure for every row. It can serve for other
    // units because the paths printed are those inside the sandbox, the same for each.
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
        // On the second run the entry is already there and nothing is registered anew, yet the
        // warning has to come again: it depends on the state of the program, not on what the run
        // changed.
        run_result again = run_installer(unit);
        EXPECT_EQ(again.status, 0) << again.out;
        ASSERT_FALSE(messages(again.out).empty());
        EXPECT_EQ(messages(again.out).back() == r.warning, !r.warning.empty()) << again.out;
    }

    // After the foreseen failures, and after the ERROR that stops a run: the status stays.
    {
        // Two units that differ in the application alone, both with /jci read-only. The one that
        // has it supplies the expected output, so the test need not list the many failures and
        // still shows that the warning is the one addition.
        head_unit with_app, unit;
        fs::remove(unit.mnt() / app);
        const lines ro_jci_of_app{"--ro-bind", with_app.jci().string(), "/jci"};
        const lines ro_jci{"--ro-bind", unit.jci().string(), "/jci"};
        run_result dry = run_installer(unit, ro_jci, {"--dry-run"});
        EXPECT_EQ(dry.status, 1) << dry.out;
        EXPECT_EQ(dry.out, run_installer(with_app, ro_jci_of_app, {"--dry-run"}).out + missing + "\n");
        const std::string last_failure =
            "ERROR Would fail: \"/jci/opera/opera_dir/userjs\" cannot be written: Read-only file system\n";
        // The newline in front makes sure the failure is a complete line, and the warning directly
        // after it has to be the very next one.
        EXPECT_NE(dry.out.find("\n" + last_failure + missing + "\n"), std::string::npos) << dry.out;
        run_result real = run_installer(unit, ro_jci);
        run_result real_of_app = run_installer(with_app, ro_jci_of_app);
        // Compared with the other unit rather than with a number: what matters is that the warning
        // leaves the status as it was.
        EXPECT_EQ(real.status, real_of_app.status);
        EXPECT_EQ(messages(real.out), joined(messages(real_of_app.out), {missing}));
    }
    head_unit unit;
    fs::remove(unit.mnt() / app);
    // This unit lacks a platform file too, so the run stops halfway. The warning still has to come
    // after the "Stopped" line, which is why the last two lines are looked at.
    fs::remove(unit.jci() / "sm/sm.conf");
    run_result real = run_installer(unit);
    EXPECT_EQ(real.status, 1) << real.out;
    const lines log = messages(real.out);
    ASSERT_GE(log.size(), 2u) << real.out;
    EXPECT_EQ(log[log.size() - 2].rfind("ERROR Stopped: ", 0), 0u) << real.out;
    EXPECT_EQ(log.back(), missing);
}

TEST(installer, entries_stamped_after_2038_are_handled_like_any_other) {
    head_unit unit;
    // 2208988800 is more than 2147483647, the largest signed 32-bit value, so a time kept in 32
    // bits would not fit. The current time is subtracted because set_mtime takes an offset from
    // now.
    const long after_2038 = 2208988800L - std::time(nullptr);  // 2040-01-01
    // The backup directories are made beforehand so that they can be given such a time as well.
    // The log is still fresh_run, since existing directories are reported in the same words as new
    // ones.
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
