// One table of hostile cases. Root runs the real programs in the sandbox on the sample head
// unit; a process of another uid (1000, through setpriv, inside the same sandbox) places
// links, files and locks before a run, or races it while strace's delay injection holds the
// window open. Each row gives every run's exit status and ERROR line, and the state (bytes,
// mode, owner) of every file of the fixture afterwards: /jci, /mnt, the backup tree, and what a
// link may lead to outside them, a stand-in /etc and uid 1000's own /outside.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "hostile.h"

namespace fs = std::filesystem;
using namespace hostile_case;

namespace {

// ---- the table ----

enum class start { sample, installed, full_medium, roomy_medium };

struct hostile_row {
    const char* name;
    start from;    // the head unit before the preparation (installed: by a plain run as root)
    std::function<void(const head_unit&)> prepare;  // what root and uid 1000 place before the runs
    std::vector<step> runs;                         // in order
    state_rule after;                               // every file's state after the runs
};

// A preparation in the sandbox, as root; `$NEIGHBOUR ...` places as uid 1000.
std::function<void(const head_unit&)> sh(const std::string& script) {
    return [script](const head_unit& unit) {
        const run_result r = in_sandbox(unit, "set -e\n" + script);
        if (r.status != 0) throw std::runtime_error("the preparation failed: " + r.err);
    };
}
const auto nothing = [](const head_unit&) {};

// The browser's profile is uid 1000's home: it may put links and files there, nowhere else.
const std::string neighbour_s_home = "chown 1000:1000 /jci/opera/opera_home\n";
// uid 1000 puts `what` in its home as opera.ini, in place of the file.
std::string neighbour_replaces_opera_ini(const std::string& what) {
    return neighbour_s_home + "$NEIGHBOUR sh -c 'rm " + opera_ini + " && " + what + " " + opera_ini + "'\n";
}
// Descriptors 3 to 9 closed: the run starts with 0, 1 and 2 only, whatever the test inherited.
const std::string only_0_1_2 = "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-";
const std::string temp_name = "/jci/opera/opera_home/.opera.ini.dorvale-tmp";

// A refusal of a link: one ERROR naming the link, its owner and where it leads.
lines refusal(const std::string& link, const std::string& target, const std::string& owner = "1000") {
    lines out = {link, "owned by", target};
    if (!owner.empty()) out.push_back(owner);
    return out;
}
std::vector<step> all_four(const lines& error) {
    return {installer_dry(1, error), installer(1, error), uninstaller_dry(1, error), uninstaller(1, error)};
}

// A sample whose Bluetooth list nests 2000 deep, and whose service table declares an external
// entity on the stand-in /etc/shadow and uses it.
void hostile_xml(const head_unit& unit) {
    std::string nested;
    for (int i = 0; i < 2000; ++i) nested += "<x>";
    for (int i = 0; i < 2000; ++i) nested += "</x>";
    std::string b = sample_bds;
    b.insert(b.find("<serviceConfiguration>") + std::string("<serviceConfiguration>").size(), nested);
    write_text(unit.dir.path / bds.substr(1), b);
    std::string s = sample_sm;
    s.insert(s.find('\n') + 1, "<!DOCTYPE sm_config [\n<!ENTITY xxe SYSTEM \"file:///etc/shadow\">\n]>\n");
    s.insert(s.find("<services>") + std::string("<services>").size(), "\n        <note>&xxe;</note>");
    write_text(unit.dir.path / sm.substr(1), s);
}

// After uid 1000 swapped `swapped` for something of its own during a run: that name holds what
// uid 1000 put there (`kind`, its owner 1000, for a link its text); every other file is as
// `expected` says, the stand-in /etc/shadow and /outside among them.
state_rule swapped_by_uid_1000(const std::string& swapped, char kind, const std::string& text,
                               std::function<files(files before)> expected) {
    return [=](const files& before, const files& now) {
        lines problems;
        files e = expected(before);
        files n = now;
        const auto it = n.find(swapped);
        if (it == n.end()) {
            problems.push_back("nothing at " + swapped);
        } else {
            if (it->second.kind != kind || it->second.uid != 1000 || (kind == 'l' && it->second.bytes != text))
                problems.push_back(swapped + " is not uid 1000's own: " + describe(it->second));
            n.erase(it);
        }
        e.erase(swapped);
        for (const std::string& d : differences(e, n)) problems.push_back(d);
        return problems;
    };
}

// The run stopped at the step of `stopped`, its backup directory made: the files `done` before
// it as a plain install leaves them, with their copies and the directories above them.
files installed_up_to(files before, const std::vector<std::string>& done, const std::string& stopped) {
    const files after = installed_over(before);
    files e = before;
    auto take = [&](const std::string& path) {
        if (after.count(path)) e[path] = after.at(path);
    };
    std::vector<std::string> kept = done;
    kept.push_back(stopped);
    for (const std::string& f : kept) {
        if (f != stopped) take(f), take(copy_of(f));
        for (std::string dir = copy_of(f); dir.size() > backup.size();) take(dir = fs::path(dir).parent_path().string());
    }
    return e;
}

// An uninstall over `before` (installed) that could not put `kept` back: every other file
// uninstalled, and the tree left with that file's copy, the directories above it and the record
// naming it alone.
files uninstalled_but(files before, const std::string& kept) {
    files e = uninstalled_over(before);
    for (std::string dir = copy_of(kept); dir.size() >= backup.size(); dir = fs::path(dir).parent_path().string())
        e[dir] = before.at(dir);
    e[copies_record] = before.at(copies_record);
    e[copies_record].bytes = record_naming(before.at(copies_record).bytes, {kept});
    return e;
}

// The working directory is uid 1000's, as /tmp is everyone's, and its log file's name holds what
// uid 1000 put there: the runs log to the screen alone, with one WARNING naming it.
std::string neighbour_s_log(const std::string& what) {
    return "chown 1000:1000 /cwd\n$NEIGHBOUR " + what + " /cwd/myeasylog.log\n";
}
const lines log_refused = {"WARNING Couldn't open the log file \"/cwd/myeasylog.log\": it is ", " owned by uid 1000",
                           "(the log goes to the screen only)"};
// Every run of an install and its uninstall, each with `warning`'s fragments on the screen.
std::vector<step> warned_all_four(const lines& warning) {
    return {showing(installer_dry(0), warning), showing(installer(0), warning), neighbour("true"),
            showing(uninstaller_dry(0), warning), showing(uninstaller(0), warning)};
}

// A link's text, a name the holder of the lock gives itself: a line of their own, a carriage
// return and an erase-line sequence, raw nowhere; as \xHH where they are shown. No '/' in the
// name, which a run names by its last part.
const std::string injected = "x\\nevil::0:0::/root:/bin/sh\\r\\033[2Ky";
const std::string injected_shown = "x\\x0aevil::0:0::/root:/bin/sh\\x0d\\x1b[2Ky";
const std::string injected_name = "x\\nevil::0:0::root:sh\\r\\033[2Ky";
const std::string injected_name_shown = "x\\x0aevil::0:0::root:sh\\x0d\\x1b[2Ky";
const lines nothing_raw = {"!\nevil::", "!\r", "!\x1b"};

// A service table just under the read limit (63 MiB, mostly one comment, so that the test holds
// little memory) whose re-indented form is over it: 200000 empty services, each on a line of
// its own once written.
void service_table_of_63_mib(const head_unit& unit) {
    std::string padding;
    for (int i = 0; i < 200000; ++i) padding += "<service/>";
    const std::size_t size = std::size_t{63} << 20;
    std::string s = sample_sm;
    const std::string comment_room(size - s.size() - padding.size() - 7, '-');
    s.insert(s.find("<services>") + std::string("<services>").size(), "<!--" + comment_room + "-->" + padding);
    write_text(unit.jci() / "sm/sm.conf", s);
}

const std::vector<hostile_row> table = {
    // ---- what holds, and must keep holding ----
    // No run makes a link there: both programs stop before any change, and follow it nowhere.
    {"a_link_at_a_temporary_name_stops_every_run_and_is_never_followed", start::sample,
     sh(neighbour_s_home + "$NEIGHBOUR ln -s /etc/shadow " + temp_name),
     all_four({temp_name, "is a symbolic link", opera_ini, "remove it"}),
     unchanged},
    // A run's own temporary file takes the owner of the file it replaces: removed whoever owns it.
    {"a_temporary_file_of_uid_1000_is_removed_as_one_left_by_a_run", start::sample,
     sh(neighbour_s_home + "$NEIGHBOUR sh -c 'echo half > " + temp_name + "'"),
     {installer_dry(0), installer(0)},
     exactly([](files before) {
         files e = installed_over(before);
         e.erase(temp_name);
         return e;
     })},
    {"a_link_raced_in_at_a_temporary_name_is_not_followed", start::sample,
     sh(neighbour_s_home + "$NEIGHBOUR sh -c 'echo half > " + temp_name + "'"),
     // Each removal in its directory is held for 1 s: the stale file's at the run's start, then the
     // one the save makes of the link uid 1000 plants meanwhile; it plants it again then.
     {raced("while [ -f " + temp_name + " ]; do :; done; ln -s /etc/shadow " + temp_name + "; while [ -L " +
                temp_name + " ]; do :; done; ln -s /etc/shadow " + temp_name,
            // A removal within a held directory names the directory's descriptor: -P matches that.
            "-P /jci/opera/opera_home -e trace=unlink,unlinkat -e inject=unlink,unlinkat:delay_exit=1000000",
            installer(0, {opera_ini, "File exists"}))},
     exactly([](files before) {
         files e = installed_over(before);
         e[opera_ini] = before.at(opera_ini);
         e[temp_name] = file_state{'l', 0777, 1000, 1000, "/etc/shadow"};
         return e;
     })},
    {"a_fifo_at_a_copy_s_name_stops_the_run", start::sample,
     sh("mkdir -p " + backup + "/jci/bds && chmod 0777 " + backup + "/jci/bds\n$NEIGHBOUR mkfifo " + copy_of(bds) +
        "\nchmod 0755 " + backup + "/jci/bds"),
     {installer_dry(1, {copy_of(bds)}), installer(1, {bds, copy_of(bds)})},
     unchanged},
    {"a_link_at_a_copy_s_name_stops_the_run", start::sample,
     sh("mkdir -p " + backup + "/jci/bds && chmod 0777 " + backup + "/jci/bds\n$NEIGHBOUR ln -s /outside/sm.conf " +
        copy_of(bds) + "\nchmod 0755 " + backup + "/jci/bds"),
     {installer_dry(1, {copy_of(bds)}), installer(1, {bds, copy_of(bds)})},
     unchanged},
    {"a_fifo_at_a_platform_file_stops_the_installer", start::installed,
     sh(neighbour_replaces_opera_ini("mkfifo")),
     {installer_dry(1, {opera_ini, "not a regular file"}), installer(1, {opera_ini, "not a regular file"})},
     unchanged},
    {"nesting_and_entities_in_xml_are_refused_or_left_alone", start::sample, hostile_xml,
     {installer_dry(1, {bds, "nesting is too deep"}), installer(0, {bds, "nesting is too deep"})},
     exactly([](files before) {
         files e = installed_over(before);
         for (const std::string& p : {bds, sm}) {
             e[p] = before.at(p);
             e[copy_of(p)].bytes = before.at(p).bytes;
             e[copies_record].bytes = record_holding(e[copies_record].bytes, p, before.at(p).bytes);
         }
         return e;
     })},
    {"a_full_medium_stops_before_the_file_changes", start::full_medium, nothing,
     {installer_dry(1, {"/mnt/data_persist/dev"}), installer(1, {bds, "No space left on device"})},
     exactly([](files before) {
         for (const std::string& dir : {backup, backup + "/jci", backup + "/jci/bds"})
             before[dir] = reference().installed.at(dir);
         return before;
     })},
    {"root_s_own_link_to_a_regular_file_is_followed_by_the_installer", start::sample,
     sh("cd /jci/opera/opera_home && mkdir profile && mv opera.ini profile/ && ln -s profile/opera.ini opera.ini"),
     {installer(0)},
     exactly([](files before) {
         files e = installed_over(before);
         e[opera_ini] = before.at(opera_ini);
         e["/jci/opera/opera_home/profile/opera.ini"] = reference().installed.at(opera_ini);
         return e;
     })},
    {"root_s_own_link_to_a_regular_file_is_followed_by_the_uninstaller", start::installed,
     sh("cd /jci/opera/opera_home && mkdir profile && mv opera.ini profile/ && ln -s profile/opera.ini opera.ini"),
     {uninstaller(0)},
     exactly([](files before) {
         files e = uninstalled_over(before);
         e[opera_ini] = before.at(opera_ini);
         e["/jci/opera/opera_home/profile/opera.ini"] = reference().sample.at(opera_ini);
         return e;
     })},

    // A user script that is root's own link goes as that link and comes back as that link, its
    // owner and its target as they were.
    {"root_s_own_link_as_the_user_script_comes_back_as_that_link", start::sample,
     sh("cd /jci/opera/opera_dir && mv userjs/fps.js fps-real.js && ln -s ../fps-real.js userjs/fps.js && "
        "chgrp -h 42 userjs/fps.js"),
     {installer(0), uninstaller(0)},
     unchanged},
    // A link of root's at the script's copy name that the record does not name as such (here,
    // where it names a file) is neither followed (not even by the look at the tree, which would
    // find uid 1000's directory there) nor put back nor removed: the script's ERROR; the others
    // go back.
    {"root_s_link_at_the_script_s_copy_name_that_the_record_does_not_name", start::installed,
     sh("rm " + copy_of(script) + " && ln -s /outside " + copy_of(script)),
     {uninstaller_dry(1, {script, copy_of(script), "differs from its line in the record", "(type)"}),
      uninstaller(1, {script, copy_of(script), "differs from its line in the record", "(type)"})},
     exactly([](files before) {
         files e = uninstalled_over(before);
         e.erase(script);
         for (const std::string& kept : {backup, backup + "/jci", backup + "/jci/opera", backup + "/jci/opera/opera_dir",
                                         backup + "/jci/opera/opera_dir/userjs", copy_of(script)})
             e[kept] = before.at(kept);
         e[copies_record] = before.at(copies_record);
         e[copies_record].bytes = record_naming(before.at(copies_record).bytes, {script});
         return e;
     })},

    // ---- refused before any change, one ERROR naming the link, its owner, its target ----
    {"opera_ini_a_link_of_uid_1000_to_sm_conf", start::sample,
     sh(neighbour_replaces_opera_ini("ln -s " + sm)),
     {installer_dry(1, refusal(opera_ini, sm)), installer(1, refusal(opera_ini, sm))},
     unchanged},
    {"opera_ini_a_link_of_uid_1000_to_sm_conf_after_an_install", start::installed,
     sh(neighbour_replaces_opera_ini("ln -s " + sm)),
     {uninstaller_dry(1, refusal(opera_ini, sm)), uninstaller(1, refusal(opera_ini, sm))},
     unchanged},
    {"opera_ini_a_link_of_uid_1000_to_etc_shadow", start::sample,
     sh(neighbour_replaces_opera_ini("ln -s /etc/shadow")),
     {installer_dry(1, refusal(opera_ini, "/etc/shadow")), installer(1, refusal(opera_ini, "/etc/shadow"))},
     unchanged},
    {"opera_ini_a_link_of_uid_1000_to_the_copy_of_sm_conf", start::installed,
     sh(neighbour_replaces_opera_ini("ln -s " + copy_of(sm))),
     all_four(refusal(opera_ini, copy_of(sm))),
     unchanged},
    {"the_script_s_copy_a_link_of_uid_1000", start::installed,
     // Owned by uid 1000 as if it had placed it (the tree's 0700 directories keep it out).
     sh("rm " + copy_of(script) + " && ln -s /etc/shadow " + copy_of(script) + " && chown -h 1000:1000 " + copy_of(script)),
     all_four(refusal(copy_of(script), "/etc/shadow")),
     unchanged},
    {"the_user_script_a_link_of_uid_1000_to_etc_shadow", start::sample,
     sh("chown 1000:1000 /jci/opera/opera_dir/userjs\n$NEIGHBOUR sh -c 'rm " + script + " && ln -s /etc/shadow " + script + "'"),
     {installer_dry(1, refusal(script, "/etc/shadow")), installer(1, refusal(script, "/etc/shadow"))},
     unchanged},
    {"a_backup_directory_a_link_of_uid_1000_to_outside", start::sample,
     sh("mkdir -p " + backup + "/jci && chmod 0777 " + backup + "/jci\n$NEIGHBOUR ln -s /outside " + backup +
        "/jci/sm\nchmod 0755 " + backup + "/jci"),
     all_four(refusal(backup + "/jci/sm", "/outside")),
     unchanged},
    {"opera_ini_a_link_of_root_to_dev_zero", start::installed,
     sh("rm " + opera_ini + " && ln -s /dev/zero " + opera_ini),
     all_four(refusal(opera_ini, "/dev/zero", "")),
     unchanged},
    // Its directories made 0700, uid 1000 cannot put a script in the tree: the uninstaller
    // leaves the head unit as it was, without the user script nobody had.
    {"an_install_under_umask_000_then_uid_1000_plants_the_user_script", start::sample,
     sh("rm " + script),
     {under("umask 000", installer(0)), neighbour("mkdir -p " + backup + "/jci/opera/opera_dir/userjs && echo planted > " + copy_of(script)), uninstaller(0)},
     unchanged},
    // A tree that release 1.0.0 made under umask 000: refused, the ERROR says the command that closes it.
    {"a_backup_tree_left_0777_by_release_1_0_0", start::installed,
     sh("find " + backup + " -type d -exec chmod 0777 {} +"),
     all_four({backup, "chmod"}),
     unchanged},
    // A tree opened with "chmod -R 777": refused, the ERROR naming the command that closes its
    // directories. Carried out, the copies keep the mode 0777, which the uninstaller gives back
    // as the record names it before it puts each file back: the uninstall ends clean.
    {"a_backup_tree_opened_with_chmod_R_777_then_closed_as_the_error_says", start::installed,
     sh("chmod -R 0777 " + backup),
     {uninstaller(1, {backup, "close it with \"find " + backup + " -type d -exec chmod go-w {} +\""}),
      {"the ERROR's command", "find " + backup + " -type d -exec chmod go-w {} +", 0, {}, false, {}, {}}, uninstaller(0)},
     exactly(uninstalled_over)},
    // The uninstaller puts the others back, as after any file it cannot put back.
    {"a_fifo_at_a_platform_file_after_an_install", start::installed,
     sh(neighbour_replaces_opera_ini("mkfifo")),
     {uninstaller_dry(1, {opera_ini, "not a regular file"}), uninstaller(1, {opera_ini, "not a regular file"})},
     exactly([](files before) {
         files e = uninstalled_over(before);
         for (const std::string& kept : {opera_ini, backup, backup + "/jci", backup + "/jci/opera",
                                         backup + "/jci/opera/opera_home", copy_of(opera_ini)})
             e[kept] = before.at(kept);
         // The record stays with the copy, naming it alone.
         e[copies_record] = before.at(copies_record);
         e[copies_record].bytes = record_naming(before.at(copies_record).bytes, {opera_ini});
         return e;
     })},
    // One file too large for the memory left is that file's failure, named; the others go back.
    {"a_service_table_too_large_for_the_memory_left", start::installed,
     sh("python3 -c \"p = '" + sm + "'; s = open(p).read(); open(p, 'w').write(s.replace('<services>', "
        "'<services>' + '<service name=\\\"x\\\" a=\\\"1\\\"/>' * 1500000, 1))\""),
     {under("ulimit -v 400000", uninstaller_dry(1, {sm, "not enough memory"})),
      under("ulimit -v 400000", uninstaller(1, {sm, "not enough memory"}))},
     exactly([](files before) {
         files e = uninstalled_over(before);
         for (const std::string& kept : {sm, backup, backup + "/jci", backup + "/jci/sm", copy_of(sm)}) e[kept] = before.at(kept);
         e[copies_record] = before.at(copies_record);
         e[copies_record].bytes = record_naming(before.at(copies_record).bytes, {sm});
         return e;
     })},
    // Another user than root is told to run it as root, never to take root's tree.
    {"a_run_by_uid_1000_after_an_install", start::installed, nothing,
     {as_uid_1000(installer_dry(1, {backup, "is root's, so run the program as root", "!chown"})),
      as_uid_1000(installer(1, {backup, "is root's, so run the program as root", "!chown"})),
      as_uid_1000(uninstaller(1, {backup, "is root's, so run the program as root", "!chown"}))},
     unchanged},
    // Named: its pid and command, and that it is not one of our programs.
    {"uid_1000_holds_a_shared_flock_on_the_run_lock", start::sample, nothing,
     {while_uid_1000_holds_the_lock(installer(1, {"/mnt/data_persist/dev", "another process", "{holder}", "flock"})),
      while_uid_1000_holds_the_lock(uninstaller(1, {"/mnt/data_persist/dev", "another process", "{holder}", "flock"}))},
     unchanged},
    // ---- the log file is the run's own, or it is not written ----
    {"the_log_a_link_of_uid_1000_to_etc_shadow", start::sample, sh(neighbour_s_log("ln -s /etc/shadow")),
     warned_all_four(joined(log_refused, {"a symbolic link", "to \"/etc/shadow\""})),
     unchanged},
    // Followed, it would make /etc/nologin, which refuses every login but root's.
    {"the_log_a_dangling_link_of_uid_1000_to_etc_nologin", start::sample, sh(neighbour_s_log("ln -s /etc/nologin")),
     warned_all_four(joined(log_refused, {"a symbolic link", "to \"/etc/nologin\""})),
     unchanged},
    // Swapped for a link as the run opens it (the open held for 1 s): the file it opened is gone
    // from the name, and nothing is written to what is there now.
    {"the_log_swapped_for_a_link_of_uid_1000_as_it_is_opened", start::sample, sh("chown 1000:1000 /cwd"),
     {raced("while [ ! -f /cwd/myeasylog.log ]; do :; done; ln -s /etc/shadow /cwd/x; mv -T /cwd/x /cwd/myeasylog.log",
            "-P myeasylog.log -e trace=open,openat -e inject=open,openat:delay_exit=1000000",
            showing(installer(0), {"WARNING Couldn't open the log file \"/cwd/myeasylog.log\": another process "
                                   "replaced it as this run opened it (the log goes to the screen only)"}))},
     exactly([](files before) {
         files e = installed_over(before);
         e["/cwd/myeasylog.log"] = file_state{'l', 0777, 1000, 1000, "/etc/shadow"};
         return e;
     })},
    // Swapped once the run has checked what it opened (held 1 s after, at its look at the
    // medium): the lines go through that descriptor, never to the name again.
    {"the_log_swapped_for_a_link_of_uid_1000_once_checked", start::sample, sh("chown 1000:1000 /cwd"),
     {raced("while [ ! -f /cwd/myeasylog.log ]; do :; done; sleep 0.3; ln -s /etc/shadow /cwd/x; "
            "mv -T /cwd/x /cwd/myeasylog.log",
            "-P /cwd/myeasylog.log -e trace=fstatfs,fstatfs64 -e inject=fstatfs,fstatfs64:delay_exit=1000000",
            showing(installer(0), {"!WARNING Couldn't open the log file"}))},
     exactly([](files before) {
         files e = installed_over(before);
         e["/cwd/myeasylog.log"] = file_state{'l', 0777, 1000, 1000, "/etc/shadow"};
         return e;
     })},
    // Another user's file, or a second name of a file of root's (a kernel without
    // protected_hardlinks lets any user make one): not the run's own log.
    {"the_log_a_file_of_uid_1000", start::sample, sh(neighbour_s_log("cp /outside/sm.conf")),
     warned_all_four(joined(log_refused, {"a regular file"})),
     unchanged},
    {"the_log_a_second_name_of_a_file_of_root_s", start::sample,
     sh("printf \"root's own\\n\" > /cwd/secret && chmod 0600 /cwd/secret && ln /cwd/secret /cwd/myeasylog.log"),
     warned_all_four({"WARNING Couldn't open the log file \"/cwd/myeasylog.log\": it is a regular file with 2 links "
                      "owned by uid 0, which a run does not write its log into (the log goes to the screen only)"}),
     unchanged},
    // Opened for writing without a reader, it would hold the run before its first line.
    {"the_log_a_fifo_of_uid_1000", start::sample, sh(neighbour_s_log("mkfifo")),
     warned_all_four(joined(log_refused, {"a FIFO"})),
     unchanged},
    // The refusal quotes the link's text: raw, its newline would add a line of uid 1000's to
    // whatever the log is, here a uid 0 account without a password to /etc/passwd.
    {"a_link_text_with_a_newline_and_the_log_a_link_to_etc_passwd", start::sample,
     sh("printf \"root:x:0:0::/root:/bin/sh\\n\" > /etc/passwd\n" + neighbour_s_log("ln -s /etc/passwd") +
        neighbour_replaces_opera_ini("ln -s \"$(printf \"" + injected + "\")\"")),
     {showing(installer_dry(1, refusal(opera_ini, injected_shown)), joined(log_refused, nothing_raw)),
      showing(installer(1, refusal(opera_ini, injected_shown)), joined(log_refused, nothing_raw))},
     unchanged},
    // The same texts with the log a file of root's: on the screen and in the log, as \xHH alone.
    {"a_link_s_text_reaches_no_line_raw", start::sample,
     sh(neighbour_replaces_opera_ini("ln -s \"$(printf \"" + injected + "\")\"")),
     {showing(installer_dry(1, refusal(opera_ini, injected_shown)), nothing_raw),
      showing(installer(1, refusal(opera_ini, injected_shown)), nothing_raw, joined(nothing_raw, {injected_shown})),
      showing(uninstaller(1, refusal(opera_ini, injected_shown)), nothing_raw, joined(nothing_raw, {injected_shown}))},
     unchanged},
    {"a_lock_holder_s_name_reaches_no_line_raw", start::sample, nothing,
     {showing(while_uid_1000_holds_the_lock_as(injected_name, installer(0)),
              joined(nothing_raw, {"Waiting for another process (" + injected_name_shown + ", pid "}),
              joined(nothing_raw, {"Waiting for another process (" + injected_name_shown + ", pid "}))},
     exactly(installed_over)},

    // ---- what the installer writes, its uninstaller reads ----
    // Its re-indented form would be over the limit: that file is left as it was, the rest done,
    // and the uninstall undoes it all.
    {"a_service_table_whose_new_text_is_over_the_read_limit", start::roomy_medium, service_table_of_63_mib,
     {installer_dry(1, {sm, "its new text would be", "bytes, over the 67108864 a run reads whole"}),
      installer(0, {sm, "its new text would be", "bytes, over the 67108864 a run reads whole"}), uninstaller(0)},
     unchanged},
    // Refused before any file changes, not at its own step after the others are configured.
    {"a_preference_file_over_the_read_limit", start::sample, sh("truncate -s 67108865 " + opera_ini),
     {installer_dry(1, {opera_ini, "is 67108865 bytes, over the 67108864 a run reads whole"}),
      installer(1, {opera_ini, "is 67108865 bytes, over the 67108864 a run reads whole"})},
     unchanged},
    {"a_stack_of_64_kib_for_the_installer", start::sample, nothing,
     {under("ulimit -s 64", installer_dry(0)), under("ulimit -s 64", installer(0))},
     exactly(installed_over)},
    {"a_stack_of_64_kib_for_the_uninstaller", start::installed, nothing,
     {under("ulimit -s 64", uninstaller_dry(0)), under("ulimit -s 64", uninstaller(0))},
     exactly(uninstalled_over)},
    // Says what ran out, and nothing untrue: the backup root it made is not one it "couldn't create".
    {"six_descriptors", start::sample, nothing,
     {under(only_0_1_2 + " && ulimit -n 6", installer(1, {"Too many open files", "!Couldn't create \"" + backup + "/\""}))},
     [](const files& before, const files& now) {
         // Where it stops is the mend's: outside the backup tree nothing changed, inside it no file.
         files outside_the_tree;
         lines problems;
         for (auto& [path, s] : now) {
             if (path.rfind(backup, 0) != 0) outside_the_tree[path] = s;
             else if (s.kind != 'd') problems.push_back("a file in the backup tree: " + path);
         }
         files expected = before;
         for (auto it = expected.begin(); it != expected.end();)
             it = it->first.rfind(backup, 0) == 0 ? expected.erase(it) : std::next(it);
         for (const std::string& p : differences(expected, outside_the_tree)) problems.push_back(p);
         return problems;
     }},
    // ---- a name swapped for uid 1000's own once the checks are over, held at a pause ----
    // The Bluetooth file's temporary file is held at its chmod (the trust pass is over, and the
    // browser's file not read yet) while uid 1000 puts a link to /etc/shadow at opera.ini: the
    // run reaches it from its directory's handle, meets another user's link and follows none.
    {"a_link_swapped_in_at_opera_ini_after_the_checks_is_not_followed", start::sample, sh(neighbour_s_home),
     {raced("until [ -e /jci/bds/.BdsConfiguration.xml.dorvale-tmp ]; do :; done; ln -s /etc/shadow "
            "/jci/opera/opera_home/x; mv -T /jci/opera/opera_home/x " + opera_ini,
            "-P /jci/bds/.BdsConfiguration.xml.dorvale-tmp -e trace=fchmod -e inject=fchmod:delay_exit=1000000",
            installer(1, refusal(opera_ini, "/etc/shadow")))},
     swapped_by_uid_1000(opera_ini, 'l', "/etc/shadow", [](files before) {
         files e = installed_up_to(std::move(before), {bds, sm}, opera_ini);
         e[copies_record] = installed_over(e).at(copies_record);
         e[copies_record].bytes = record_naming(e[copies_record].bytes, {bds, sm});
         return e;
     })},
    // The same at the service table, its folder given to uid 1000.
    {"a_link_swapped_in_at_sm_conf_after_the_checks_is_not_followed", start::sample,
     sh("chown 1000:1000 /jci/sm\n"),
     {raced("until [ -e /jci/bds/.BdsConfiguration.xml.dorvale-tmp ]; do :; done; ln -s /etc/shadow /jci/sm/x; "
            "mv -T /jci/sm/x " + sm,
            "-P /jci/bds/.BdsConfiguration.xml.dorvale-tmp -e trace=fchmod -e inject=fchmod:delay_exit=1000000",
            installer(1, refusal(sm, "/etc/shadow")))},
     swapped_by_uid_1000(sm, 'l', "/etc/shadow", [](files before) {
         files e = installed_up_to(std::move(before), {bds}, sm);
         e[copies_record] = installed_over(e).at(copies_record);
         e[copies_record].bytes = record_naming(e[copies_record].bytes, {bds});
         return e;
     })},
    // The uninstaller's rename of opera.ini is held once done (its temporary file at its chmod
    // before, so that uid 1000 sees it) while uid 1000 puts a FIFO, or a link to /dev/null, at
    // the name: the file's sync goes through the descriptor written, and nothing there is opened.
    // Looked at after the rename, the name is not the file written: as after a swap of the
    // temporary name before it, which no run can tell from this, the copy stays.
    {"a_fifo_swapped_in_after_the_uninstaller_s_rename_is_never_opened", start::installed, sh(neighbour_s_home),
     {raced("until [ -e " + temp_name + " ]; do :; done; while [ -e " + temp_name + " ]; do :; done; rm -f " +
                opera_ini + "; mkfifo " + opera_ini,
            "-P /jci/opera/opera_home -P " + temp_name +
                " -e trace=fchmod,rename,renameat -e inject=fchmod,rename,renameat:delay_exit=1000000",
            uninstaller(1, {opera_ini, "is not the one this run wrote"}))},
     swapped_by_uid_1000(opera_ini, 'p', "", [](files before) { return uninstalled_but(before, opera_ini); })},
    {"a_link_to_dev_null_swapped_in_after_the_uninstaller_s_rename_is_never_opened", start::installed,
     sh(neighbour_s_home),
     {raced("until [ -e " + temp_name + " ]; do :; done; while [ -e " + temp_name + " ]; do :; done; ln -s /dev/null "
                "/jci/opera/opera_home/x; mv -T /jci/opera/opera_home/x " + opera_ini,
            "-P /jci/opera/opera_home -P " + temp_name +
                " -e trace=fchmod,rename,renameat -e inject=fchmod,rename,renameat:delay_exit=1000000",
            uninstaller(1, {opera_ini, "is not the one this run wrote"}))},
     swapped_by_uid_1000(opera_ini, 'l', "/dev/null", [](files before) { return uninstalled_but(before, opera_ini); })},
    // ---- links root placed at a platform file, each refused with its own words ----
    {"root_s_link_at_opera_ini_into_the_backup_tree", start::installed,
     sh("ln -sf " + copy_of(opera_ini) + " " + opera_ini),
     all_four({opera_ini, "owned by uid 0", copy_of(opera_ini), "which is in the backup tree"}), unchanged},
    {"root_s_link_at_opera_ini_to_another_platform_file", start::sample, sh("ln -sf " + sm + " " + opera_ini),
     {installer_dry(1, {opera_ini, "owned by uid 0", sm, "another of the head unit's files"}),
      installer(1, {opera_ini, "owned by uid 0", sm, "another of the head unit's files"})},
     unchanged},
    {"root_s_link_at_opera_ini_under_proc", start::sample, sh("ln -sf /proc/self/environ " + opera_ini),
     {installer_dry(1, {opera_ini, "owned by uid 0", "/proc/", "which is not the platform's file"}),
      installer(1, {opera_ini, "owned by uid 0", "/proc/", "which is not the platform's file"})},
     unchanged},
    {"root_s_link_at_opera_ini_under_dev", start::sample, sh("ln -sf /dev/null " + opera_ini),
     {installer_dry(1, {opera_ini, "owned by uid 0", "/dev/null", "which is not the platform's file"}),
      installer(1, {opera_ini, "owned by uid 0", "/dev/null", "which is not the platform's file"})},
     unchanged},
    // Another name for a platform file: refused before any change, the count named.
    {"a_platform_file_with_two_hard_links", start::sample, sh("ln " + sm + " /jci/sm/other-name"),
     {installer_dry(1, {sm, "has 2 hard links"}), installer(1, {sm, "has 2 hard links"}),
      uninstaller_dry(1, {sm, "has 2 hard links"}), uninstaller(1, {sm, "has 2 hard links"})},
     unchanged},
};

// gtest names a failing row by its name, not its bytes.
void PrintTo(const hostile_row& row, std::ostream* out) { *out << row.name; }

}  // namespace

class hostile : public testing::TestWithParam<hostile_row> {};

TEST_P(hostile, case) {
    const hostile_row& row = GetParam();
    if (::geteuid() != 0) GTEST_SKIP() << "root runs the programs, and setpriv makes uid 1000";
    const bool traced = std::any_of(row.runs.begin(), row.runs.end(), [](const step& s) { return s.traced; });
    if (traced && !std::string(DORVALE_INSTALLER_EMULATOR).empty())
        GTEST_SKIP() << "strace would trace the emulator";
    auto limits = [&](const char* limit) {
        return std::any_of(row.runs.begin(), row.runs.end(),
                           [&](const step& s) { return s.command.find(limit) != std::string::npos; });
    };
    if (limits("ulimit -v") && !std::string(DORVALE_INSTALLER_EMULATOR).empty())
        GTEST_SKIP() << "a memory limit would bind the emulator, which reserves the guest's address space";
#if defined(__SANITIZE_ADDRESS__)
    if (limits("ulimit -v") || limits("ulimit -n"))
        GTEST_SKIP() << "the sanitizers' own memory and descriptors are what the limit would bind";
#endif
    reference();
    head_unit unit;
    furnish(unit);
    media medium;  // after the unit: unmounted before the fixture goes
    if (row.from == start::full_medium) medium.mount_full(unit);
    if (row.from == start::roomy_medium) medium.mount_roomy(unit);
    if (row.from == start::installed) {
        ASSERT_EQ(in_sandbox(unit, "$INSTALLER").status, 0);
    }
    fs::remove(unit.cwd() / "myeasylog.log");
    row.prepare(unit);
    const files before = snapshot(unit);
    for (const step& s : row.runs) {
        SCOPED_TRACE(s.label);
        const run_result run = in_sandbox(unit, s.command);
        if (s.status == any_status) continue;
        EXPECT_EQ(run.status, s.status) << run.out << run.err;
        expect_error(run, s.error);
        expect_fragments("the screen", run.out + run.err, s.screen);
        if (!s.log.empty()) expect_fragments("the log file", read_text(unit.cwd() / "myeasylog.log"), s.log);
    }
    EXPECT_EQ(row.after(before, snapshot(unit)), lines{});
}

std::string row_name(const testing::TestParamInfo<hostile_row>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(rows, hostile, testing::ValuesIn(table), row_name);
