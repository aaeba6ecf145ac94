/*
 * Checks the flock on a directory, exclusive or shared, and the lookup that names who holds it.
 * The first tests take locks inside one process and check conflict, waiting, moving and release.
 * The later ones go outward step by step: flock_entries parses literal text, lock_holders reads a
 * fake /proc in a temporary directory, then the real one with /usr/bin/flock as holder, and last a
 * /proc mounted inside a new pid namespace. Results reach most checks through done, which yields
 * success as a bool and fills in the reason, and the errno where a test asks for it.
 */
#include "fs/run_lock.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "common/run.h"
#include "fs_outcome.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

enum class kind { exclusive, shared };

// Picks the lock function by kind so that one table can drive both. Callers that check only the
// text leave error null.
bool take(kind k, const std::string& dir, run_lock& lock, std::chrono::milliseconds wait, std::string& reason,
          int* error = nullptr) {
    return done(k == kind::exclusive ? lock_head_unit(dir, lock, wait) : lock_head_unit_shared(dir, lock, wait), reason,
                error);
}

}  // namespace

// Locks taken through two opens conflict as two processes' would: flock belongs to the open.
TEST(run_lock, only_shared_locks_are_held_together) {
    struct pair_case {
        const char* name;
        kind first, second;
        bool together;
    };
    const pair_case cases[] = {
        {"exclusive, then exclusive", kind::exclusive, kind::exclusive, false},
        {"exclusive, then shared", kind::exclusive, kind::shared, false},
        {"shared, then exclusive", kind::shared, kind::exclusive, false},
        {"shared, then shared", kind::shared, kind::shared, true},
    };
    for (const pair_case& row : cases) {
        SCOPED_TRACE(row.name);
        temp_dir dir;
        std::string reason;
        int error = 0;
        run_lock first, second;
        ASSERT_TRUE(take(row.first, dir.path, first, 0ms, reason)) << reason;
        EXPECT_TRUE(first.held());
        // The first lock is held by this same thread and cannot go away meanwhile, so a
        // conflicting row spends its whole 100 ms here before it fails.
        EXPECT_EQ(take(row.second, dir.path, second, 100ms, reason, &error), row.together);
        EXPECT_EQ(second.held(), row.together);
        if (!row.together) {
            EXPECT_EQ(error, EWOULDBLOCK);
            EXPECT_EQ(reason, "flock " + dir.path.string() + ": " + std::strerror(EWOULDBLOCK));
            // The error is put together again by hand because take hands out only its parts. The
            // process name is that of the test binary, so renaming the binary breaks this text;
            // its 13 characters fit the 15 that Linux keeps of a name.
            EXPECT_EQ(lock_failure(dir.path, 100ms, file_ops::fs_error{"flock", dir.path, error}),
                      "Couldn't lock " + quoted_path(dir.path) + ": another process (run_lock_test, pid " +
                          std::to_string(::getpid()) + ") still held it after 100 ms")
                << "the holder named, by its name and pid: this test holds it";
            first.release();
            EXPECT_TRUE(take(row.second, dir.path, second, 0ms, reason)) << "free once the first is released";
        }
        EXPECT_TRUE(dir.names().empty()) << "no lock file appears";
    }
}

// Ownership follows the value through a move. The nested scopes set the order of destruction: the
// emptied lock goes first and must release nothing, then moved goes and must release the lock.
TEST(run_lock, is_held_by_its_value_until_that_is_destroyed) {
    temp_dir dir;
    std::string reason;
    run_lock other;
    {
        run_lock moved;
        {
            run_lock lock;
            ASSERT_TRUE(done(lock_head_unit(dir.path, lock, 0ms), reason)) << reason;
            moved = std::move(lock);
            EXPECT_FALSE(lock.held());
        }
        EXPECT_TRUE(moved.held());
        EXPECT_FALSE(done(lock_head_unit(dir.path, other, 0ms), reason)) << "the moved lock is still held";
    }
    EXPECT_TRUE(done(lock_head_unit(dir.path, other, 0ms), reason)) << reason;
}

TEST(run_lock, a_directory_that_cannot_be_opened_fails_at_once) {
    temp_dir dir;
    write_text(dir.path / "file", "x");
    struct open_case {
        const char* name;
        std::string dir;
        int error;
    };
    const open_case cases[] = {
        {"missing", dir.path / "missing", ENOENT},
        {"a file", dir.path / "file", ENOTDIR},
    };
    for (const open_case& row : cases) {
        SCOPED_TRACE(row.name);
        std::string reason;
        int error = 0;
        run_lock lock;
        const auto start = std::chrono::steady_clock::now();
        // Ten seconds of patience against a five-second bound: code that retried a failed open
        // until its deadline would overrun the bound, while a slow machine still has room.
        EXPECT_FALSE(done(lock_head_unit(row.dir, lock, 10s), reason, &error));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "no waiting for a lock that cannot exist";
        EXPECT_EQ(error, row.error);
        EXPECT_EQ(reason, "open " + row.dir + ": " + std::strerror(row.error));
        EXPECT_FALSE(lock.held());
    }
}

// A run that waits says so once, after its first second; one that gets the lock at once, never.
TEST(run_lock, a_run_that_waits_is_told_once) {
    temp_dir dir;
    std::string reason;
    run_lock held, waiting;
    int told = 0;
    const auto tell = [&] { ++told; };
    ASSERT_TRUE(done(lock_head_unit(dir.path, held, 0ms, tell), reason)) << reason;
    EXPECT_EQ(told, 0);
    // The wait outlasts quiet_wait by half a second, so the note falls due while the lock is still
    // held. Were it repeated at each retry, told would pass 1.
    EXPECT_FALSE(done(lock_head_unit(dir.path, waiting, quiet_wait + 500ms, tell), reason));
    EXPECT_EQ(told, 1);
    EXPECT_EQ(waiting_note(30000ms), "Waiting for another run to finish (up to 30 s)");
}

// How a failed check shows a holder.
void PrintTo(const lock_holder& h, std::ostream* out) {
    *out << "{pid " << h.pid << (h.exclusive ? ", exclusive, " : ", shared, ") << '"' << h.command << '"';
    for (const std::string& a : h.arguments) *out << " '" << a << "'";
    *out << "}";
}

namespace {

// A holder's pid and mode, as flock_entries gives them.
std::vector<std::pair<pid_t, bool>> pids_and_modes(const std::vector<lock_holder>& holders) {
    std::vector<std::pair<pid_t, bool>> out;
    for (const lock_holder& h : holders) out.emplace_back(h.pid, h.exclusive);
    return out;
}

// Another process, /usr/bin/flock, holding `dir`'s lock from its construction until it is
// destroyed: it says "held" once it has the lock, then waits for its input to close.
struct flock_process {
    pid_t pid = -1;
    int input = -1;
    std::vector<std::string> arguments;

    // flock takes the lock and runs sh, which reports and then becomes cat; cat lives until its
    // input ends, and flock waits for it. Construction succeeds only after the report, so a test
    // can rely on the lock being held.
    flock_process(const std::string& dir, const char* mode)
        : arguments{"/usr/bin/flock", mode, dir, "sh", "-c", "echo held; exec cat"} {
        int in[2], out[2];
        // Close-on-exec drops the raw pipe ends in the spawned program, while the copies made by
        // dup2 at 0 and 1 stay open. Without it cat would inherit the write end of its own input
        // and never see end of file.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        input = in[1];
        if (spawned != 0) throw std::runtime_error("posix_spawn /usr/bin/flock: " + std::string(std::strerror(spawned)));
        char said[5] = {};
        std::size_t got = 0;
        // A pipe may deliver the five bytes in pieces. The loop also stops at end of file, which a
        // child that dies early produces because the parent closed its own copy of out[1] above.
        for (ssize_t n; got < 5 && (n = ::read(out[0], said + got, 5 - got)) > 0;) got += static_cast<std::size_t>(n);
        ::close(out[0]);
        if (std::string(said, got) != "held\n") throw std::runtime_error("flock did not take the lock");
    }
    // Order matters: closing the input lets cat and then flock exit, and only then can waitpid
    // return. Waiting first would block for ever.
    ~flock_process() {
        ::close(input);
        int status;
        ::waitpid(pid, &status, 0);
    }
    flock_process(const flock_process&) = delete;
    flock_process& operator=(const flock_process&) = delete;
};

}  // namespace

// The lines of /proc/locks that name a flock on the directory: its device (major and minor in
// hex) and inode (decimal); waiters, other kinds of lock and other files left out.
TEST(lock_holders, reads_the_flock_entries_of_one_inode_from_proc_locks) {
    struct entries_case {
        const char* name;
        const char* text;
        dev_t dev;
        ino_t ino;
        std::vector<std::pair<pid_t, bool>> entries;
    };
    // Most rows seek fe:01:5678, and the near misses test how numbers are read: inode 15678 ends
    // in the same digits, and 4294972974 is 2^32 + 5678, which a 32-bit inode would take for 5678.
    // Further down, 103:10 is hex for major 259, minor 16, and 03:10 is what a major cut to one
    // byte would look like. A listed pid 0 is kept here, for lock_holders to judge.
    const entries_case cases[] = {
        {"a holder and a waiter",
         "1: FLOCK  ADVISORY  WRITE 1234 fe:01:5678 0 EOF\n"
         "1: -> FLOCK  ADVISORY  WRITE 3456 fe:01:5678 0 EOF\n",
         makedev(0xfe, 1), 5678, {{1234, true}}},
        {"shared holders, old and new padding, pid 0",
         "2: FLOCK  ADVISORY  READ  2345 fe:01:5678 0 EOF\n"
         "3: FLOCK  ADVISORY  READ 0 fe:01:5678 0 EOF\n"
         "4: FLOCK  MSNFS     READ  3333 fe:01:5678 0 EOF\n",
         makedev(0xfe, 1), 5678, {{2345, false}, {0, false}, {3333, false}}},
        {"other kinds of lock on the inode",
         "4: POSIX  ADVISORY  WRITE 4567 fe:01:5678 0 EOF\n"
         "5: OFDLCK ADVISORY  READ  -1 fe:01:5678 0 EOF\n"
         "6: LEASE  ACTIVE    READ  1111 fe:01:5678 0 EOF\n"
         "7: FLOCK  ADVISORY  WRITE 2222 <none>:0 0 EOF\n",
         makedev(0xfe, 1), 5678, {}},
        {"other files",
         "6: FLOCK  ADVISORY  WRITE 5678 fe:01:5679 0 EOF\n"
         "7: FLOCK  ADVISORY  WRITE 6789 fe:02:5678 0 EOF\n"
         "8: FLOCK  ADVISORY  WRITE 7890 ff:01:5678 0 EOF\n"
         "9: FLOCK  ADVISORY  WRITE 7891 fe:01:15678 0 EOF\n"
         "10: FLOCK  ADVISORY  WRITE 7892 fe:01:4294972974 0 EOF\n",
         makedev(0xfe, 1), 5678, {}},
        {"a device numbered past two hex digits",
         "1: FLOCK  ADVISORY  WRITE 99 103:10:42 0 EOF\n"
         "2: FLOCK  ADVISORY  WRITE 98 03:10:42 0 EOF\n",
         makedev(259, 16), 42, {{99, true}}},
        {"nothing listed", "", makedev(0xfe, 1), 5678, {}},
    };
    for (const entries_case& row : cases) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(pids_and_modes(flock_entries(row.text, row.dev, row.ino)), row.entries);
    }
}

// A listed pid is a holder only when that process has the directory open: on an older kernel
// a holder of another pid namespace is listed by a pid that is another process here, or none.
TEST(lock_holders, names_only_processes_that_have_the_directory_open) {
    temp_dir top;
    const fs::path dir = top.path / "dev", proc = top.path / "proc";
    fs::create_directories(dir);
    write_text(top.path / "other", "");
    struct stat st;
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // Composes device and inode from the real directory's status. The base sticks to the stream,
    // hence std::dec before the inode. Nothing is padded: major 8, minor 1, inode 42 gives 8:1:42
    // where the kernel writes 08:01:42, so the parser has to compare numbers.
    const std::string where = [&] {
        std::ostringstream out;
        out << std::hex << major(st.st_dev) << ":" << minor(st.st_dev) << ":" << std::dec << st.st_ino;
        return out.str();
    }();
    // A process of the fake /proc: its name, its command line, and what its descriptors lead to.
    auto process = [&](pid_t pid, const std::vector<fs::path>& open) {
        const fs::path p = proc / std::to_string(pid);
        write_text(p / "comm", "holder-" + std::to_string(pid) + "\n");
        // The length 18 counts /bin/holder and --pid with their nulls, 12 + 6; without it the
        // string would end at the first null. For pid 100 the last argument is 100, ended by a
        // null as well.
        write_text(p / "cmdline", std::string("/bin/holder\0--pid\0", 18) + std::to_string(pid) + '\0');
        fs::create_directories(p / "fd");
        for (std::size_t i = 0; i < open.size(); ++i) fs::create_symlink(open[i], p / "fd" / std::to_string(i + 3));
    };
    auto holder = [](pid_t pid) {
        return lock_holder{pid, false, "holder-" + std::to_string(pid), {"/bin/holder", "--pid", std::to_string(pid)}};
    };
    process(100, {top.path / "other", dir});
    process(200, {dir});
    process(300, {top.path / "other"});  // another process, which a foreign pid names here
    auto line = [&](pid_t pid) { return "1: FLOCK  ADVISORY  READ  " + std::to_string(pid) + " " + where + " 0 EOF\n"; };
    struct seen_case {
        const char* name;
        std::string locks;
        std::vector<lock_holder> holders;
    };
    // Repeats collapse into the first mention. In the second row 300 lacks the directory, 400 does
    // not exist in the fake /proc and 0 names no process; the three together leave a single
    // default lock_holder at the end. An empty result therefore means that no flock is listed, not
    // that a holder went unseen.
    const seen_case cases[] = {
        {"seen, twice for two opens", line(100) + line(200) + line(100), {holder(100), holder(200)}},
        {"one seen, others not", line(300) + line(100) + line(400) + line(0), {holder(100), lock_holder{}}},
        {"none seen", line(300) + line(400), {lock_holder{}}},
        {"none listed", "", {}},
    };
    for (const seen_case& row : cases) {
        SCOPED_TRACE(row.name);
        write_text(proc / "locks", row.locks);
        // Left in the output beforehand to show that lock_holders replaces the contents and does
        // not append.
        lock_holder stale;
        stale.pid = 7;
        std::vector<lock_holder> holders{stale};
        std::string reason;
        ASSERT_TRUE(done(lock_holders(dir, holders, proc), reason)) << reason;
        EXPECT_EQ(holders, row.holders);
    }
    std::vector<lock_holder> holders;
    std::string reason;
    EXPECT_FALSE(done(lock_holders(top.path / "missing", holders, proc), reason));
    EXPECT_EQ(reason, "stat " + (top.path / "missing").string() + ": No such file or directory");
}

// The holder is another process of this machine: its pid, mode, name and command line.
TEST(lock_holders, names_the_processes_that_hold_the_lock) {
    temp_dir dir;
    const std::string path = dir.path.string();
    {
        // Scoped so that the exclusive holder is gone before the shared ones below start; they
        // would otherwise wait for it, and their constructors with them.
        flock_process holder(path, "--exclusive");
        std::vector<lock_holder> holders;
        std::string reason;
        ASSERT_TRUE(done(lock_holders(path, holders), reason)) << reason;
        // The pid listed is that of flock, which took the lock; sh and cat only inherit its
        // descriptor.
        EXPECT_EQ(holders, (std::vector<lock_holder>{{holder.pid, true, "flock", holder.arguments}}));
    }
    flock_process first(path, "--shared"), second(path, "--shared");
    std::vector<lock_holder> holders;
    std::string reason;
    ASSERT_TRUE(done(lock_holders(path, holders), reason)) << reason;
    // The test does not depend on which holder is listed first: both sides are sorted by pid.
    std::sort(holders.begin(), holders.end(), [](const lock_holder& a, const lock_holder& b) { return a.pid < b.pid; });
    std::vector<lock_holder> want{{first.pid, false, "flock", first.arguments},
                                  {second.pid, false, "flock", second.arguments}};
    std::sort(want.begin(), want.end(), [](const lock_holder& a, const lock_holder& b) { return a.pid < b.pid; });
    EXPECT_EQ(holders, want);
}

// From inside another pid namespace (with its own /proc), a holder outside it is not named:
// the kernel leaves it out or lists a pid that is no process there. A holder inside is named
// by the pid it has there.
TEST(lock_holders, a_holder_of_another_pid_namespace_is_not_named) {
    temp_dir dir;
    const std::string path = dir.path.string();
    flock_process outside(path, "--shared");
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Only what the report needs: the test's machinery stays in the parent.
        ::close(report[0]);
        // Sends one text and ends the process, so no code after a call to it runs. _exit skips
        // destructors and exit handlers, and the child's copy of outside is never destroyed: that
        // wait belongs to the parent.
        auto say = [&](const std::string& text) {
            if (::write(report[1], text.data(), text.size()) < 0) ::_exit(3);
            ::_exit(0);
        };
        // Mount and pid namespaces need privileges; without root, a new user namespace supplies
        // them.
        const int flags = CLONE_NEWNS | CLONE_NEWPID | (::geteuid() == 0 ? 0 : CLONE_NEWUSER);
        if (::unshare(flags) != 0) say(std::string("skip unshare: ") + std::strerror(errno));
        // unshare puts later children into the new pid namespace, not the caller. The first one
        // forked becomes pid 1 there, and the process in between just waits for it.
        const pid_t inner = ::fork();
        if (inner < 0) say("fail fork");
        if (inner > 0) {
            int status = 0;
            ::waitpid(inner, &status, 0);
            ::_exit(0);
        }
        // Private propagation comes first, so that the new mount stays out of the parent's mount
        // tree. The fresh proc then shows the pids of the new namespace; the inherited one would
        // go on showing the outer ones.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
            say(std::string("skip mount /proc: ") + std::strerror(errno));
        // The descriptor stays open until the process exits, so the lock is held while
        // lock_holders reads. LOCK_NB turns a conflict into a report instead of a hang.
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0 || ::flock(fd, LOCK_SH | LOCK_NB) != 0) say("fail flock");
        std::vector<lock_holder> holders;
        if (lock_holders(path, holders)) say("fail lock_holders");
        std::string text = "ok " + std::to_string(::getpid());
        for (const lock_holder& h : holders) text += " " + std::to_string(h.pid);
        say(text);
    }
    ::close(report[1]);
    std::string said;
    char buffer[256];
    for (ssize_t n; (n = ::read(report[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // The child is reaped before the skip, which returns from the test. A system that forbids the
    // namespaces or the mount skips; texts that begin with fail go on to the check below and fail
    // it.
    if (said.rfind("skip ", 0) == 0) GTEST_SKIP() << "no pid namespace here: " << said;
    // Inside, the reader is pid 1 and the one holder it can see; the outside holder is left
    // out ("ok 1 1") or stands as the one not seen ("ok 1 1 0").
    EXPECT_TRUE(said == "ok 1 1" || said == "ok 1 1 0") << said;
}
