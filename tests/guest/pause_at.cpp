// Runs a program under ptrace and, at the entry of each call that changes what a power cut
// leaves (rename, fsync, unlink, rmdir, mkdir and their kin), holds it there while a hook
// runs: the program's earlier calls have all returned, the next has not begun. The flash
// media's cuts copy the raw flash in the hook, so each copy is what a power cut at that moment
// would leave.
//   pause-at HOOK PROGRAM [ARG...]
// HOOK runs through /bin/sh with PAUSE_CALL (the call's name) in its environment; a failing
// hook stops nothing. Exits with the program's status (128 + signal when killed).
//
// With PAUSE_AT=NAME:N in the environment it holds the program once instead, at the entry of
// the Nth call of NAME made by any of its processes, counted as strace's "when=N" counts them:
// the swap walk pauses at any call that touches a path or a descriptor, reads included, while
// another user changes the names the program is about to use. The hook has PAUSE_PID too, the
// held process (its /proc/PID/syscall says which call it is in); the program does not see
// PAUSE_AT, so that its environment is the one a traced run of it has.
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

const char* watched(long call) {
    switch (call) {
#ifdef SYS_rename
        case SYS_rename: return "rename";
#endif
        case SYS_renameat: return "renameat";
#ifdef SYS_renameat2
        case SYS_renameat2: return "renameat2";
#endif
        case SYS_fsync: return "fsync";
        case SYS_fdatasync: return "fdatasync";
#ifdef SYS_unlink
        case SYS_unlink: return "unlink";
#endif
        case SYS_unlinkat: return "unlinkat";
#ifdef SYS_rmdir
        case SYS_rmdir: return "rmdir";
#endif
#ifdef SYS_mkdir
        case SYS_mkdir: return "mkdir";
#endif
        case SYS_mkdirat: return "mkdirat";
        default: return nullptr;
    }
}

// The calls PAUSE_AT may name: every one that takes a path or a descriptor, on either machine.
struct named_call {
    const char* name;
    long number;
};
const named_call nameable[] = {
#define CALL(name) {#name, SYS_##name},
#ifdef SYS_open
    CALL(open)
#endif
#ifdef SYS_creat
    CALL(creat)
#endif
#ifdef SYS_stat
    CALL(stat)
#endif
#ifdef SYS_lstat
    CALL(lstat)
#endif
#ifdef SYS_fstat
    CALL(fstat)
#endif
#ifdef SYS_stat64
    CALL(stat64)
#endif
#ifdef SYS_lstat64
    CALL(lstat64)
#endif
#ifdef SYS_fstat64
    CALL(fstat64)
#endif
#ifdef SYS_newfstatat
    CALL(newfstatat)
#endif
#ifdef SYS_fstatat64
    CALL(fstatat64)
#endif
#ifdef SYS_statx
    CALL(statx)
#endif
#ifdef SYS_access
    CALL(access)
#endif
#ifdef SYS_faccessat2
    CALL(faccessat2)
#endif
#ifdef SYS_readlink
    CALL(readlink)
#endif
#ifdef SYS_getdents
    CALL(getdents)
#endif
#ifdef SYS_rename
    CALL(rename)
#endif
#ifdef SYS_renameat2
    CALL(renameat2)
#endif
#ifdef SYS_unlink
    CALL(unlink)
#endif
#ifdef SYS_rmdir
    CALL(rmdir)
#endif
#ifdef SYS_mkdir
    CALL(mkdir)
#endif
#ifdef SYS_link
    CALL(link)
#endif
#ifdef SYS_symlink
    CALL(symlink)
#endif
#ifdef SYS_chmod
    CALL(chmod)
#endif
#ifdef SYS_chown
    CALL(chown)
#endif
#ifdef SYS_lchown
    CALL(lchown)
#endif
#ifdef SYS_chown32
    CALL(chown32)
#endif
#ifdef SYS_fchown32
    CALL(fchown32)
#endif
#ifdef SYS_lchown32
    CALL(lchown32)
#endif
#ifdef SYS_dup2
    CALL(dup2)
#endif
#ifdef SYS_fcntl64
    CALL(fcntl64)
#endif
#ifdef SYS_mmap
    CALL(mmap)
#endif
#ifdef SYS_mmap2
    CALL(mmap2)
#endif
#ifdef SYS_lseek
    CALL(lseek)
#endif
#ifdef SYS__llseek
    CALL(_llseek)
#endif
#ifdef SYS_ftruncate64
    CALL(ftruncate64)
#endif
#ifdef SYS_truncate64
    CALL(truncate64)
#endif
    CALL(openat) CALL(close) CALL(read) CALL(pread64) CALL(readv) CALL(write) CALL(writev) CALL(pwrite64)
    CALL(faccessat) CALL(readlinkat) CALL(getdents64) CALL(renameat) CALL(unlinkat) CALL(mkdirat) CALL(linkat)
    CALL(symlinkat) CALL(fchmod) CALL(fchmodat) CALL(fchown) CALL(fchownat) CALL(fsync) CALL(fdatasync)
    CALL(ftruncate) CALL(truncate) CALL(flock) CALL(fcntl) CALL(dup) CALL(dup3) CALL(utimensat) CALL(chdir)
    CALL(fchdir) CALL(ioctl) CALL(fstatfs) CALL(statfs) CALL(syncfs) CALL(mknodat)
#undef CALL
};

long call_number(pid_t pid) {
#if defined(__arm__)
    user_regs regs;
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return -1;
    return static_cast<long>(regs.uregs[7]);
#elif defined(__x86_64__)
    user_regs_struct regs;
    if (::ptrace(PTRACE_GETREGS, pid, nullptr, &regs) != 0) return -1;
    return static_cast<long>(regs.orig_rax);
#else
#error "pause-at knows no registers of this machine"
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: pause-at HOOK PROGRAM [ARG...]\n");
        return 2;
    }
    const std::string hook = argv[1];
    // PAUSE_AT: the one call to hold, by number, and how many of its kind come first.
    const char* pause_at = std::getenv("PAUSE_AT");
    const char* once_name = nullptr;
    long once_number = -1, once_index = 0, seen = 0;
    if (pause_at) {
        const std::string wanted = pause_at;
        const size_t colon = wanted.find(':');
        for (const named_call& c : nameable)
            if (colon != std::string::npos && wanted.compare(0, colon, c.name) == 0 && std::strlen(c.name) == colon)
                once_name = c.name, once_number = c.number;
        if (once_name) once_index = std::atol(wanted.c_str() + colon + 1);
        if (!once_name || once_index < 1) {
            std::fprintf(stderr, "pause-at: PAUSE_AT=%s names no call and index this launcher knows\n", pause_at);
            return 2;
        }
    }
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
        ::unsetenv("PAUSE_AT");
        ::raise(SIGSTOP);
        ::execvp(argv[2], argv + 2);
        std::perror("pause-at: exec");
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return 2;
    ::ptrace(PTRACE_SETOPTIONS, child, nullptr,
             PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL | PTRACE_O_TRACECLONE | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK);
    std::map<pid_t, bool> in_call;  // per thread: stopped at a call's entry (then its exit is next)
    ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
    for (;;) {
        pid_t pid = ::waitpid(-1, &status, __WALL);
        if (pid < 0) return 2;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            in_call.erase(pid);
            if (pid == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            continue;
        }
        int deliver = 0;
        if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) {
            bool& entering = in_call[pid];
            entering = !entering;
            if (entering && once_name) {
                if (call_number(pid) == once_number && ++seen == once_index) {
                    ::setenv("PAUSE_CALL", once_name, 1);
                    ::setenv("PAUSE_PID", std::to_string(pid).c_str(), 1);
                    if (std::system(hook.c_str()) != 0) std::fprintf(stderr, "pause-at: the hook failed at %s\n", once_name);
                }
            } else if (entering) {
                if (const char* name = watched(call_number(pid))) {
                    ::setenv("PAUSE_CALL", name, 1);
                    if (std::system(hook.c_str()) != 0) std::fprintf(stderr, "pause-at: the hook failed at %s\n", name);
                }
            }
        } else if (WIFSTOPPED(status) && (status >> 16) == 0 && WSTOPSIG(status) != SIGTRAP && WSTOPSIG(status) != SIGSTOP) {
            deliver = WSTOPSIG(status);  // a signal for the program: passed on
        }
        ::ptrace(PTRACE_SYSCALL, pid, nullptr, reinterpret_cast<void*>(static_cast<long>(deliver)));
    }
}
