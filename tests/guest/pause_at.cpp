// Runs a program under ptrace and, at the entry of each call that changes what a power cut
// leaves (rename, fsync, unlink, rmdir, mkdir and their kin), holds it there while a hook
// runs: the program's earlier calls have all returned, the next has not begun. The flash
// media's cuts copy the raw flash in the hook, so each copy is what a power cut at that moment
// would leave.
//   pause-at HOOK PROGRAM [ARG...]
// HOOK runs through /bin/sh with PAUSE_CALL (the call's name) in its environment; a failing
// hook stops nothing. Exits with the program's status (128 + signal when killed).
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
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
    pid_t child = ::fork();
    if (child < 0) return 2;
    if (child == 0) {
        ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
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
            if (entering) {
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
