// The sweep of the temporary files an interrupted run left (common/stale_temps.h), on head units
// laid out in the sandbox: every name a run writes through is looked at, exactly those are
// found and removed, and nothing else is, whatever its name looks like; what no run makes at
// such a name stops the run before anything goes.
#include "common/stale_temps.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/stop.h"
#include "platform/layout.h"
#include "sample_unit.h"
#include "sandboxed_test.h"

namespace fs = std::filesystem;

namespace {

const std::string backup = "/mnt/data_persist/dev/backup";
const std::string record = backup + "/dorvale-copies";

// The sample's platform files and their copies, in the head unit's order, as (temp, written).
using places = std::vector<std::pair<std::string, std::string>>;
const places sample_places = {
    {"/jci/bds/.BdsConfiguration.xml.dorvale-tmp", "/jci/bds/BdsConfiguration.xml"},
    {backup + "/jci/bds/.BdsConfiguration.xml.dorvale-tmp", backup + "/jci/bds/BdsConfiguration.xml"},
    {"/jci/sm/.sm.conf.dorvale-tmp", "/jci/sm/sm.conf"},
    {backup + "/jci/sm/.sm.conf.dorvale-tmp", backup + "/jci/sm/sm.conf"},
    {"/jci/opera/opera_home/.opera.ini.dorvale-tmp", "/jci/opera/opera_home/opera.ini"},
    {backup + "/jci/opera/opera_home/.opera.ini.dorvale-tmp", backup + "/jci/opera/opera_home/opera.ini"},
    {"/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp", "/jci/opera/opera_dir/userjs/fps.js"},
    {backup + "/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp", backup + "/jci/opera/opera_dir/userjs/fps.js"},
    {backup + "/.dorvale-copies.dorvale-tmp", record},
};

// The places as paths without "." or "..": a relative link's target is named as its text
// joins its directory ("userjs/../fps-real.js"), which is the same place.
places as_pairs(const std::vector<temp_place>& list) {
    places out;
    for (const temp_place& p : list)
        out.push_back({fs::path(p.temp).lexically_normal(), fs::path(p.written).lexically_normal()});
    return out;
}

// `places` with `extra` put in after the entry for `after`.
places with(places list, const std::string& after, const std::pair<std::string, std::string>& extra) {
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.first == after; });
    list.insert(it + 1, extra);
    return list;
}

// An installed head unit's backup tree: its directories (0700), the copies, the record.
void installed_tree() {
    for (const char* file : {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                             "/jci/opera/opera_dir/userjs/fps.js"}) {
        const fs::path copy = backup + file;
        fs::create_directories(copy.parent_path());
        fs::copy_file(file, copy);
    }
    write_text(record, "the record\n");
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(backup))
        if (e.is_directory()) ::chmod(e.path().c_str(), 0700);
    ::chmod(backup.c_str(), 0700);
}

void link_of(unsigned uid, const std::string& target, const std::string& at) {
    fs::create_symlink(target, at);
    if (::lchown(at.c_str(), uid, uid) != 0) throw std::runtime_error("cannot lchown " + at);
}

// A temporary file as an interrupted run leaves it: part of the new bytes, 0600.
void left(const std::string& temp) {
    write_text(temp, "half of a new vers");
    ::chmod(temp.c_str(), 0600);
}

// Every entry under /jci and /mnt, with its kind and bytes or link text.
std::vector<std::string> entries() {
    std::vector<std::string> out;
    for (const char* top : {"/jci", "/mnt"})
        for (const fs::directory_entry& e : fs::recursive_directory_iterator(top)) {
            std::string line = e.path().string();
            if (e.is_symlink()) line += " -> " + fs::read_symlink(e.path()).string();
            else if (e.is_regular_file()) line += " = " + read_text(e.path());
            out.push_back(line);
        }
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> without(std::vector<std::string> list, const places& gone) {
    list.erase(std::remove_if(list.begin(), list.end(),
                              [&](const std::string& line) {
                                  return std::any_of(gone.begin(), gone.end(), [&](const auto& p) {
                                      return line.rfind(p.first + " ", 0) == 0;
                                  });
                              }),
               list.end());
    return list;
}

}  // namespace

// Each name a run writes through: beside each platform file, beside its final target when it is a
// link (a write follows it), beside each copy, and beside the record, once each.
TEST(temp_places, names_every_place_a_run_writes_through) {
    if (!sandboxed()) return run_sandboxed();
    const std::string real = "/jci/real/.opera.ini.dorvale-tmp";
    struct row {
        const char* name;
        std::function<void()> layout;
        places expected;
    };
    const row rows[] = {
        {"the sample", [] {}, sample_places},
        {"opera.ini a link", [] {
             fs::create_directories("/jci/real");
             fs::rename("/jci/opera/opera_home/opera.ini", "/jci/real/opera.ini");
             fs::create_symlink("../../real/opera.ini", "/jci/opera/opera_home/opera.ini");
         }, with(sample_places, "/jci/opera/opera_home/.opera.ini.dorvale-tmp", {real, "/jci/real/opera.ini"})},
        {"opera.ini a link to a link", [] {
             fs::create_directories("/jci/real");
             fs::rename("/jci/opera/opera_home/opera.ini", "/jci/real/opera.ini");
             fs::create_symlink("/jci/real/opera.ini", "/jci/opera/opera_home/middle.ini");
             fs::create_symlink("middle.ini", "/jci/opera/opera_home/opera.ini");
         }, with(sample_places, "/jci/opera/opera_home/.opera.ini.dorvale-tmp", {real, "/jci/real/opera.ini"})},
        {"the script a link beside its folder", [] {
             fs::rename("/jci/opera/opera_dir/userjs/fps.js", "/jci/opera/opera_dir/fps-real.js");
             fs::create_symlink("../fps-real.js", "/jci/opera/opera_dir/userjs/fps.js");
         }, with(sample_places, "/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp",
                 {"/jci/opera/opera_dir/.fps-real.js.dorvale-tmp", "/jci/opera/opera_dir/fps-real.js"})},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_sample();
        r.layout();
        EXPECT_EQ(as_pairs(temp_places(backup_root_path)), r.expected);
    }
}

// Exactly the temporary files there are found, in the head unit's order, and removed, each with
// its line; every other entry stays as it is, look-alikes among them.
TEST(stale_temps, finds_and_removes_what_a_run_left_and_nothing_else) {
    if (::geteuid() != 0) GTEST_SKIP() << "a row places a file of uid 1000's";
    if (!sandboxed()) return run_sandboxed();
    struct row {
        std::string name;
        std::function<void()> layout;
        places found;
    };
    std::vector<row> rows = {
        {"none", [] {}, {}},
        {"one at every place", [] { for (const auto& p : sample_places) left(p.first); }, sample_places},
        // Names like a run's own, at no place where a run writes through one.
        {"look-alikes",
         [] {
             left("/jci/bds/.notes.xml.dorvale-tmp");
             left("/jci/opera/opera_home/.opera.ini.dorvale-tmp.keep");
             left("/jci/sm/sm.conf.dorvale-tmp");
             left("/jci/.sm.conf.dorvale-tmp");
             left("/jci/sm/.sm.conf.dorvale-tmp~");
             left(backup + "/jci/sm/.BdsConfiguration.xml.dorvale-tmp");
             left("/mnt/data_persist/dev/.dorvale-copies.dorvale-tmp");
             left(backup + "/jci/.dorvale-copies.dorvale-tmp");
         },
         {}},
        {"beside opera.ini's target, opera.ini a link",
         [] {
             fs::create_directories("/jci/real");
             fs::rename("/jci/opera/opera_home/opera.ini", "/jci/real/opera.ini");
             fs::create_symlink("/jci/real/opera.ini", "/jci/opera/opera_home/opera.ini");
             left("/jci/real/.opera.ini.dorvale-tmp");
         },
         {{"/jci/real/.opera.ini.dorvale-tmp", "/jci/real/opera.ini"}}},
        // A run's own temporary file takes the owner of the file it replaces.
        {"one of uid 1000's", [] {
             left("/jci/sm/.sm.conf.dorvale-tmp");
             ::chown("/jci/sm/.sm.conf.dorvale-tmp", 1000, 1000);
         }, {sample_places[2]}},
        // Where a run makes a link: the script's copy of a link, and that link put back. Only
        // the link goes, never what it leads to.
        {"root's links at the script's two names", [] {
             link_of(0, "../fps-real.js", "/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp");
             link_of(0, "/jci/opera/opera_dir/userjs/fps.js", backup + "/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp");
         }, {sample_places[6], sample_places[7]}},
    };
    for (const auto& p : sample_places) rows.push_back({"at " + p.first + " alone", [p] { left(p.first); }, {p}});
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_sample();
        installed_tree();
        r.layout();
        const std::vector<std::string> before = entries();
        const std::vector<temp_place> stale = stale_temps(backup_root_path);
        EXPECT_EQ(as_pairs(stale), r.found);
        EXPECT_EQ(entries(), before) << "looking removes nothing";
        testing::internal::CaptureStdout();
        remove_stale_temps(stale);
        const lines logged = messages(testing::internal::GetCapturedStdout());
        EXPECT_EQ(entries(), without(before, r.found));
        lines said;
        for (const auto& p : r.found) said.push_back("INFO Removed " + p.first + ", left by an interrupted run");
        EXPECT_EQ(logged, said);
        EXPECT_EQ(as_pairs(stale_temps(backup_root_path)), places{}) << "none left";
        for (const temp_place& p : stale) {
            EXPECT_EQ(stale_temp_would_go(p), "would remove " + p.temp);
            EXPECT_EQ(stale_temp_removed(p).text, "Removed " + p.temp + ", left by an interrupted run");
        }
    }
}

// Anything but a regular file at such a name, or a link where a run makes none, or another
// user's link where it does: no run made it, and the run stops before any change, naming it and
// the file a run writes through it.
TEST(stale_temps, what_no_run_makes_at_such_a_name_stops_the_run) {
    if (::geteuid() != 0) GTEST_SKIP() << "a row places a link of uid 1000's";
    if (!sandboxed()) return run_sandboxed();
    struct row {
        const char* name;
        std::function<void()> layout;
        std::string stop;
    };
    const std::string script_temp = "/jci/opera/opera_dir/userjs/.fps.js.dorvale-tmp";
    auto said = [](const std::string& temp, const char* kind, const std::string& written) {
        return "\"" + temp + "\" " + kind + ", not a temporary file that a run left: a run writes \"" + written +
               "\" through that name; remove it, then run again";
    };
    const row rows[] = {
        {"a directory beside sm.conf", [] { fs::create_directory("/jci/sm/.sm.conf.dorvale-tmp"); },
         said("/jci/sm/.sm.conf.dorvale-tmp", "is a directory", "/jci/sm/sm.conf")},
        {"a FIFO beside a copy", [] { ::mkfifo((backup + "/jci/sm/.sm.conf.dorvale-tmp").c_str(), 0600); },
         said(backup + "/jci/sm/.sm.conf.dorvale-tmp", "is not a regular file", backup + "/jci/sm/sm.conf")},
        {"root's link beside the record, where a run makes none",
         [] { link_of(0, "dorvale-copies", backup + "/.dorvale-copies.dorvale-tmp"); },
         said(backup + "/.dorvale-copies.dorvale-tmp", "is a symbolic link", record)},
        {"root's link beside opera.ini", [] { link_of(0, "opera.ini", "/jci/opera/opera_home/.opera.ini.dorvale-tmp"); },
         said("/jci/opera/opera_home/.opera.ini.dorvale-tmp", "is a symbolic link", "/jci/opera/opera_home/opera.ini")},
        {"uid 1000's link beside the script", [&] { link_of(1000, "fps.js", script_temp); },
         said(script_temp, "is a symbolic link", "/jci/opera/opera_dir/userjs/fps.js")},
        // Met after the files the sweep would remove: none of them goes either.
        {"a directory at the last place, a file at the others",
         [] {
             for (std::size_t i = 0; i + 1 < sample_places.size(); ++i) left(sample_places[i].first);
             fs::create_directory(sample_places.back().first);
         },
         said(sample_places.back().first, "is a directory", record)},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        fresh_sample();
        installed_tree();
        r.layout();
        const std::vector<std::string> before = entries();
        try {
            stale_temps(backup_root_path);
            ADD_FAILURE() << "no stop";
        } catch (const run_stopped& e) {
            EXPECT_EQ(std::string(e.what()), r.stop);
        }
        EXPECT_EQ(entries(), before);
    }
}
