// The trust rules (platform/trust.h) on head units laid out in the sandbox, root running: which
// links on the way to a platform file root may follow, and which backup trees it may act on. A
// row that lets a wrong link pass would let another user send root's write anywhere; one that
// refuses a sound layout would stop every run on it.
#include "platform/trust.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/layout.h"
#include "sandboxed_test.h"

namespace fs = std::filesystem;

namespace {

// The rows build both their layouts and their expected texts from this path, while the calls pass
// backup_root_path, so the two have to name the same directory.
const std::string backup = "/mnt/data_persist/dev/backup";

// A symbolic link at `at` to `target`, placed by `uid`.
void link_of(unsigned uid, const std::string& target, const std::string& at) {
    fs::create_symlink(target, at);
    // lchown changes the link itself, where chown would follow it and change the target's owner. A
    // failure throws, so that no row goes on with a link of the wrong owner.
    if (::lchown(at.c_str(), uid, uid) != 0) throw std::runtime_error("cannot lchown " + at);
}

// `path` moved to `to`, and root's link to it left at its name.
void moved_behind_a_link(const std::string& path, const std::string& to, const std::string& text) {
    // The order matters: rename needs the new parent directory to exist, and the link can only be
    // made once the old name is free. `text` is what the link holds, which may differ from `to`: a
    // relative one counts from the link's own directory, so "sm.conf.real" at /jci/sm/sm.conf
    // leads to /jci/sm/sm.conf.real.
    fs::create_directories(fs::path(to).parent_path());
    fs::rename(path, to);
    link_of(0, text, path);
}

// The backup tree an install leaves: each directory root's and 0700, a copy of each file.
void backup_tree() {
    // Each copy sits under the root at its full original path: /jci/sm/sm.conf goes to
    // /mnt/data_persist/dev/backup/jci/sm/sm.conf. The files are read from /jci, so the sample
    // must be in place and unaltered when this runs.
    for (const char* file : {"/jci/bds/BdsConfiguration.xml", "/jci/sm/sm.conf", "/jci/opera/opera_home/opera.ini",
                             "/jci/opera/opera_dir/userjs/fps.js"}) {
        const fs::path copy = backup + file;
        fs::create_directories(copy.parent_path());
        fs::copy_file(file, copy);
    }
    // The iterator yields what is below the root but not the root itself, hence the separate chmod
    // after the loop. Setting 0700 outright keeps the modes independent of the umask.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(backup))
        if (e.is_directory()) ::chmod(e.path().c_str(), 0700);
    ::chmod(backup.c_str(), 0700);
}

// Changes the owner of this one entry and of nothing beneath it, so a row can make a single
// directory wrong in a tree that is otherwise root's.
void owned(const std::string& path, unsigned uid) {
    if (::lchown(path.c_str(), uid, uid) != 0) throw std::runtime_error("cannot lchown " + path);
}

struct trust_row {
    const char* name;
    std::function<void()> layout;  // over the sample
    // nullopt when the layout is to be accepted; otherwise the whole text of the refusal, compared
    // exactly.
    std::optional<std::string> refusal;
};

const std::string not_followed = ": a link that another user placed is not followed";
const std::string tree_not_followed = ": a link that another user placed in the backup tree is not followed";
const std::string give_back = ": check that the tree holds dorvale's copies alone, then give it back with \"chown -R 0:0 " +
                              backup + "\"";
// Opens with ")" because the rows end their own part with an open bracket, as in "(mode 0770".
const std::string close_it = "), so another user may have put files there: check that the tree holds dorvale's copies "
                             "alone, then close it with \"find " + backup + " -type d -exec chmod go-w {} +\"";

}  // namespace

TEST(untrusted, follows_root_s_links_only_to_a_platform_file_of_its_own) {
    if (::geteuid() != 0) GTEST_SKIP() << "root runs the programs, and a row places uid 1000's links";
    // The rows rename and remove files at absolute paths under /jci and /mnt, so nothing past this
    // line may run outside the sandbox.
    if (!sandboxed()) return run_sandboxed();
    const auto sample = [] {};
    const trust_row rows[] = {
        {"the sample, no backup tree yet", sample, std::nullopt},
        {"root's absolute link to a file elsewhere under /jci",
         [] { moved_behind_a_link("/jci/opera/opera_home/opera.ini", "/jci/real/opera.ini", "/jci/real/opera.ini"); },
         std::nullopt},
        {"root's relative link", [] { moved_behind_a_link("/jci/sm/sm.conf", "/jci/sm/sm.conf.real", "sm.conf.real"); },
         std::nullopt},
        {"root's link to a directory on the way", [] { moved_behind_a_link("/jci/sm", "/jci/sm-2", "sm-2"); },
         std::nullopt},
        {"a chain of root's links", [] {
             // Makes /jci/sm/sm.conf lead to /jci/b/sm.conf, and that by "../a/sm.conf" to the
             // real file, /jci/a/sm.conf. The first link dangles until the second is made, which
             // symlink creation allows.
             moved_behind_a_link("/jci/sm/sm.conf", "/jci/a/sm.conf", "/jci/b/sm.conf");
             fs::create_directories("/jci/b");
             link_of(0, "../a/sm.conf", "/jci/b/sm.conf");
         }, std::nullopt},
        // The run meets a missing file, or a loop, where it acts, as it always has.
        {"root's dangling link", [] {
             fs::remove("/jci/sm/sm.conf");
             link_of(0, "nowhere", "/jci/sm/sm.conf");
         }, std::nullopt},
        {"a loop of root's links", [] {
             // The link's text is its own name, so resolving it never ends at a file.
             fs::remove("/jci/sm/sm.conf");
             link_of(0, "sm.conf", "/jci/sm/sm.conf");
         }, std::nullopt},

        {"uid 1000's link at a platform file", [] {
             fs::remove("/jci/sm/sm.conf");
             link_of(1000, "/etc/shadow", "/jci/sm/sm.conf");
         }, "\"/jci/sm/sm.conf\" is a link owned by uid 1000 to \"/etc/shadow\"" + not_followed},
        {"uid 1000's link at a directory on the way",
         [] {
             // The link stands at a directory, not at the platform file, and the refusal names
             // that directory's path rather than opera.ini beneath it.
             fs::rename("/jci/opera/opera_home", "/jci/opera/home-2");
             link_of(1000, "home-2", "/jci/opera/opera_home");
         },
         "\"/jci/opera/opera_home\" is a link owned by uid 1000 to \"home-2\"" + not_followed},
        {"root's link to uid 1000's link", [] {
             // sm.conf leads to middle.conf, which leads to real.conf. The first link is root's
             // and passes; the refusal names the second, with the text that link holds.
             moved_behind_a_link("/jci/sm/sm.conf", "/jci/sm/real.conf", "middle.conf");
             link_of(1000, "real.conf", "/jci/sm/middle.conf");
         }, "\"/jci/sm/middle.conf\" is a link owned by uid 1000 to \"real.conf\"" + not_followed},
        {"root's link into /dev", [] {
             fs::remove("/jci/sm/sm.conf");
             link_of(0, "/dev/null", "/jci/sm/sm.conf");
         }, "\"/jci/sm/sm.conf\" is a link owned by uid 0 that leads to \"/dev/null\", which is not the platform's file"},
        {"root's link to a directory", [] {
             fs::remove("/jci/sm/sm.conf");
             link_of(0, "/jci/opera", "/jci/sm/sm.conf");
         }, "\"/jci/sm/sm.conf\" is a link owned by uid 0 that leads to \"/jci/opera\", which is not a regular file"},
        {"root's link to a FIFO", [] {
             ::mkfifo("/jci/sm/fifo", 0600);
             // The link holds just "fifo", but the refusal gives the resolved path, /jci/sm/fifo.
             // Refusals over a link's owner quote its text as it stands instead.
             fs::remove("/jci/sm/sm.conf");
             link_of(0, "fifo", "/jci/sm/sm.conf");
         }, "\"/jci/sm/sm.conf\" is a link owned by uid 0 that leads to \"/jci/sm/fifo\", which is not a regular file"},
        {"root's link into the backup tree", [] {
             // Must come before the remove, since backup_tree copies /jci/sm/sm.conf. The target
             // is then a regular file of root's, refused for where it lies.
             backup_tree();
             fs::remove("/jci/sm/sm.conf");
             link_of(0, backup + "/jci/sm/sm.conf", "/jci/sm/sm.conf");
         }, "\"/jci/sm/sm.conf\" is a link owned by uid 0 that leads to \"" + backup +
                "/jci/sm/sm.conf\", which is in the backup tree"},
        {"root's link to another platform file", [] {
             fs::remove("/jci/sm/sm.conf");
             // From /jci/sm this resolves to /jci/bds/BdsConfiguration.xml, so two platform names
             // would share one file.
             link_of(0, "../bds/BdsConfiguration.xml", "/jci/sm/sm.conf");
         }, "\"/jci/sm/sm.conf\" is a link owned by uid 0 that leads to \"/jci/bds/BdsConfiguration.xml\", which is "
            "/jci/bds/BdsConfiguration.xml, another of the head unit's files"},
        {"a platform file with a second name", [] { fs::create_hard_link("/jci/sm/sm.conf", "/jci/sm.conf.old"); },
         "\"/jci/sm/sm.conf\" has 2 hard links: a platform file with another name is not changed (another user may "
         "have linked it there)"},
    };
    for (const trust_row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_sample();
        row.layout();
        // An empty optional equals only another empty one, so an unexpected refusal and a missing
        // one both fail the row.
        EXPECT_EQ(untrusted(backup_root_path), row.refusal);
    }
}

TEST(untrusted, acts_only_on_a_backup_tree_that_is_root_s_alone) {
    if (::geteuid() != 0) GTEST_SKIP() << "root runs the programs, and a row places uid 1000's links";
    if (!sandboxed()) return run_sandboxed();
    const trust_row rows[] = {
        {"the tree an install leaves", [] {}, std::nullopt},
        // A copy's mode is the record's to give back: only the directories are judged.
        {"a copy anyone may write", [] { ::chmod((backup + "/jci/sm/sm.conf").c_str(), 0666); }, std::nullopt},
        {"a copy of uid 1000's", [] { owned(backup + "/jci/sm/sm.conf", 1000); }, std::nullopt},
        {"the root root's link to a directory of root's on another medium", [] {
             // Renaming keeps the owners and the 0700 modes, so the tree reached through the link
             // is as sound as before.
             fs::rename(backup, "/mnt/sd-backup");
             link_of(0, "/mnt/sd-backup", backup);
         }, std::nullopt},
        // The script's copy of a script that was a link is that link; it is never followed.
        {"root's link at a copy's name, to uid 1000's directory", [] {
             // The same directory of uid 1000's is refused when root's link to it stands at
             // /jci/extra in the tree, a later row; here the link's place, at the script copy's
             // name, makes the difference.
             fs::create_directory("/mnt/theirs");
             owned("/mnt/theirs", 1000);
             fs::remove(backup + "/jci/opera/opera_dir/userjs/fps.js");
             link_of(0, "/mnt/theirs", backup + "/jci/opera/opera_dir/userjs/fps.js");
         }, std::nullopt},
        {"a loop of root's links in the tree", [] { link_of(0, backup, backup + "/jci/loop"); }, std::nullopt},

        {"the root owned by uid 1000", [] { owned(backup, 1000); },
         "\"" + backup + "\" in the backup tree is owned by uid 1000, not by uid 0" + give_back},
        {"a directory in it owned by uid 1000", [] { owned(backup + "/jci/opera/opera_home", 1000); },
         "\"" + backup + "/jci/opera/opera_home\" in the backup tree is owned by uid 1000, not by uid 0" + give_back},
        {"a directory its group may write", [] { ::chmod((backup + "/jci").c_str(), 0770); },
         "\"" + backup + "/jci\" in the backup tree is writable by group or others (mode 0770" + close_it},
        {"the root anyone may write", [] { ::chmod(backup.c_str(), 0703); },
         "\"" + backup + "\" in the backup tree is writable by group or others (mode 0703" + close_it},
        {"uid 1000's link in it", [] { link_of(1000, "/mnt/theirs", backup + "/jci/extra"); },
         "\"" + backup + "/jci/extra\" is a link owned by uid 1000 to \"/mnt/theirs\"" + tree_not_followed},
        {"uid 1000's link at a copy's name", [] {
             // Root's link at the script copy's name passes above; this one is refused for its
             // owner, though it leads to a platform file.
             fs::remove(backup + "/jci/sm/sm.conf");
             link_of(1000, "/jci/sm/sm.conf", backup + "/jci/sm/sm.conf");
         }, "\"" + backup + "/jci/sm/sm.conf\" is a link owned by uid 1000 to \"/jci/sm/sm.conf\"" + tree_not_followed},
        // Followed, and what it leads to judged as the tree.
        {"root's link in it to uid 1000's directory", [] {
             fs::create_directory("/mnt/theirs");
             owned("/mnt/theirs", 1000);
             // The refusal names the path inside the tree, not /mnt/theirs, and the uid in it is
             // the directory's owner, as the link is root's.
             link_of(0, "/mnt/theirs", backup + "/jci/extra");
         }, "\"" + backup + "/jci/extra\" in the backup tree is owned by uid 1000, not by uid 0" + give_back},
        {"the root root's link to a directory its group may write", [] {
             fs::rename(backup, "/mnt/sd-backup");
             ::chmod("/mnt/sd-backup", 0770);
             // Here too the refusal names the tree's usual path, while the mode 0770 it reports is
             // that of /mnt/sd-backup behind the link.
             link_of(0, "/mnt/sd-backup", backup);
         }, "\"" + backup + "\" in the backup tree is writable by group or others (mode 0770" + close_it},
    };
    for (const trust_row& row : rows) {
        SCOPED_TRACE(row.name);
        fresh_sample();
        // Between the two other steps by need: it copies the fresh sample's files, and the row's
        // layout then alters the finished tree.
        backup_tree();
        row.layout();
        EXPECT_EQ(untrusted(backup_root_path), row.refusal);
    }
}
