// Both programs after an interrupted run: each temporary file it left goes with the next run,
// whichever it is; anything else at such a name stops every run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tree.h"
#include "sample_unit.h"

namespace fs = std::filesystem;

namespace {

const std::string backup_path = "/mnt/data_persist/dev/backup";

// A temporary file at `temp` ("/jci/..." or "/mnt/...") as a run killed before its rename
// leaves it: written, 0600; the backup directories on its way made as a run makes them (0700).
void leave_temp(const head_unit& unit, const std::string& temp) {
    const fs::path at = unit.dir.path / temp.substr(1);
    fs::create_directories(at.parent_path());
    for (fs::path dir = at.parent_path(); dir != unit.dir.path; dir = dir.parent_path())
        if (("/" + fs::relative(dir, unit.dir.path).string()).rfind(backup_path, 0) == 0) ::chmod(dir.c_str(), 0700);
    write_text(at, "half of a new vers");
    ::chmod(at.c_str(), 0600);
}

// What a run prints or logs, with the removals' lines the dry run prints.
struct run_seen {
    int status;
    lines out;
};

run_seen seen(const run_result& run, bool dry) {
    if (!dry) return {run.status, messages(run.out)};
    lines out;
    std::istringstream in(run.out);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return {run.status, out};
}

const char* const stale_sm = "/jci/sm/.sm.conf.dorvale-tmp";
const char* const stale_prefs = "/jci/opera/opera_home/.opera.ini.dorvale-tmp";
const char* const stale_bds = "/jci/bds/.BdsConfiguration.xml.dorvale-tmp";
const char* const stale_script = "/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp";
const char* const stale_bds_copy = "/mnt/data_persist/dev/backup/jci/bds/.BdsConfiguration.xml.dorvale-tmp";
const char* const stale_prefs_copy = "/mnt/data_persist/dev/backup/jci/opera/opera_home/.opera.ini.dorvale-tmp";
const char* const stale_record = "/mnt/data_persist/dev/backup/.dorvale-copies.dorvale-tmp";
const char* const stale_script_copy = "/mnt/data_persist/dev/backup/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp";

void prefs_behind_a_link(const head_unit& u) {
    fs::create_directories(u.jci() / "real");
    fs::rename(u.jci() / "opera/opera_home/opera.ini", u.jci() / "real/opera.ini");
    fs::create_symlink("/jci/real/opera.ini", u.jci() / "opera/opera_home/opera.ini");
}

}  // namespace

// A temporary file left at each place a run writes through one, by an interrupted first
// install or by an interrupted run after an install: each program's next run, whichever it
// is, removes it first thing with one INFO line and is otherwise the very run it would be
// without it (its lines, its tree); its dry run lists it first and changes nothing. After the
// uninstall nothing of ours is left.
TEST(round_trip, a_temporary_file_an_interrupted_run_left_goes_with_the_next_run) {
    struct temp_row {
        const char* name;
        std::function<void(const head_unit&)> layout;  // the sample's own layout, before any run
        lines temps;                                   // left by the interrupted run
        bool links = false;  // each a link, as a run makes the copy of a script that is a link, or puts it back
    };
    const auto as_it_is = [](const head_unit&) {};
    const temp_row rows[] = {
        {"beside sm.conf", as_it_is, {stale_sm}},
        {"beside opera.ini", as_it_is, {stale_prefs}},
        {"beside BdsConfiguration.xml", as_it_is, {stale_bds}},
        {"beside fps.js", as_it_is, {stale_script}},
        {"beside a copy in the backup tree", as_it_is, {stale_bds_copy}},
        {"beside the record of the copies", as_it_is, {stale_record}},
        {"beside opera.ini's target, opera.ini a link", prefs_behind_a_link, {"/jci/real/.opera.ini.dorvale-tmp"}},
        // Left while opera.ini was a file; a firmware made it a link since.
        {"beside opera.ini, since made a link", prefs_behind_a_link, {stale_prefs}},
        {"one at every place", as_it_is,
         {stale_bds, stale_bds_copy, stale_sm, stale_prefs, stale_prefs_copy, stale_script, stale_record}},
        {"the script's copy of a link, under its temporary name", as_it_is, {stale_script_copy}, true},
        {"the script's link put back, under its temporary name", as_it_is, {stale_script}, true},
    };
    for (const temp_row& row : rows) {
        for (const bool installed : {false, true}) {
            for (const std::string program : {"/opt/dorvale-installer", "/opt/dorvale-uninstaller"}) {
                for (const bool dry : {true, false}) {
                    SCOPED_TRACE(std::string(row.name) + (installed ? ", after an install, " : ", on a fresh unit, ") +
                                 program + (dry ? " --dry-run" : ""));
                    head_unit pristine;
                    row.layout(pristine);
                    const tree sample = snapshot(pristine);
                    head_unit reference(false), unit(false);
                    copy_tree(pristine, reference);
                    if (installed) {
                        ASSERT_EQ(run_installer(reference).status, 0);
                    }
                    // The backup directories an interrupted first install made on the way.
                    for (const std::string& temp : row.temps)
                        if (!installed && temp.rfind(backup_path, 0) == 0) {
                            leave_temp(reference, temp);
                            fs::remove(reference.dir.path / temp.substr(1));
                        }
                    copy_tree(reference, unit);
                    for (const std::string& temp : row.temps) {
                        leave_temp(unit, temp);
                        if (!row.links) continue;
                        fs::remove(unit.dir.path / temp.substr(1));
                        fs::create_symlink("../fps-real.js", unit.dir.path / temp.substr(1));
                    }
                    const tree before = snapshot(unit);
                    const lines args = dry ? lines{"--dry-run"} : lines{};

                    const run_seen expected = seen(run_program(program, reference, {}, args), dry);
                    const run_seen got = seen(run_program(program, unit, {}, args), dry);
                    lines first;
                    for (const std::string& temp : row.temps)
                        first.push_back(dry ? "would remove " + temp : "INFO Removed " + temp + ", left by an interrupted run");
                    EXPECT_EQ(got.status, expected.status);
                    EXPECT_EQ(got.out, joined(first, expected.out));
                    if (dry) {
                        EXPECT_EQ(differences(before, snapshot(unit)), lines{});
                        continue;
                    }
                    EXPECT_EQ(differences(snapshot(reference), snapshot(unit)), lines{});
                    if (program == "/opt/dorvale-uninstaller") {
                        EXPECT_EQ(got.status, 0);
                        EXPECT_EQ(differences(sample, snapshot(unit)), lines{}) << "nothing of ours is left";
                    }
                }
            }
        }
    }
}

// Anything but a regular file at such a name no run made: every run stops before any change,
// its dry run first, with one ERROR naming it and the file a run writes through it.
TEST(round_trip, what_no_run_makes_at_a_temporary_name_stops_every_run) {
    struct odd_row {
        const char* name;
        std::string temp, written;
        std::function<void(const fs::path&)> make;
        const char* kind;
    };
    const odd_row rows[] = {
        {"a directory beside sm.conf", stale_sm, "/jci/sm/sm.conf",
         [](const fs::path& p) { fs::create_directory(p); }, "is a directory"},
        {"a FIFO beside opera.ini", stale_prefs, "/jci/opera/opera_home/opera.ini",
         [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "is not a regular file"},
        {"a directory beside a copy", stale_bds_copy, backup_path + "/jci/bds/BdsConfiguration.xml",
         [](const fs::path& p) {
             fs::create_directory(p);
             ::chmod(p.c_str(), 0700);
         },
         "is a directory"},
        {"a link of root's beside the record", stale_record, backup_path + "/dorvale-copies",
         [](const fs::path& p) { fs::create_symlink("dorvale-copies", p); }, "is a symbolic link"},
        // Where a run makes a link, one of another user's is none that a run made.
        {"a link of uid 1000's beside the script", stale_script, "/jci/opera/opera_dir/userjs/fps.js",
         [](const fs::path& p) {
             fs::create_symlink("fps.js", p);
             ASSERT_EQ(::lchown(p.c_str(), 1000, 1000), 0);
         },
         "is a symbolic link"},
    };
    for (const odd_row& row : rows) {
        SCOPED_TRACE(row.name);
        head_unit unit;
        ASSERT_EQ(run_installer(unit).status, 0);
        row.make(unit.dir.path / row.temp.substr(1));
        fs::remove(unit.cwd() / "myeasylog.log");
        const tree before = snapshot(unit);
        const std::string stop = "ERROR Stopped: \"" + row.temp + "\" " + row.kind +
                                 ", not a temporary file that a run left: a run writes \"" + row.written +
                                 "\" through that name; remove it, then run again";
        for (const std::string program : {"/opt/dorvale-installer", "/opt/dorvale-uninstaller"}) {
            const run_result dry = run_program(program, unit, {}, {"--dry-run"});
            EXPECT_EQ(dry.status, 1) << program;
            EXPECT_EQ(dry.out, stop + "\n") << program;
            const run_result real = run_program(program, unit, {}, {});
            EXPECT_EQ(real.status, 1) << program;
            EXPECT_EQ(messages(real.out), lines{stop}) << program;
            EXPECT_EQ(differences(before, snapshot(unit)), lines{}) << program;
        }
    }
}
