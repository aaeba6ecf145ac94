// Runs a program as if on an old kernel: a seccomp filter answers ENOSYS for every system call
// that Linux added after 3.2, the oldest kernel the head unit's glibc supports, so that a
// missing fallback in glibc or in our code shows as a failed run on the virtual head unit
// rather than on a car.
//   old-kernel PROGRAM [ARGS...]        the new calls fail with ENOSYS
//   old-kernel --log PROGRAM [ARGS...]  the new calls go through, each logged by the kernel
//                                       ("audit: type=1326 ... syscall=N"), to list them all
// Built static for 32-bit ARM; the numbers come from the cross toolchain's <asm/unistd.h>.
#include <asm/unistd.h>
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <vector>

#ifndef SECCOMP_RET_LOG
#define SECCOMP_RET_LOG 0x7ffc0000U
#endif

namespace {

struct new_call {
    long number;
    const char* name;
    const char* since;  // the Linux version that added it
};

#define CALL(name, since) {__NR_##name, #name, since},

// Every call of this architecture's table added after Linux 3.2, with the version that added it.
const new_call new_calls[] = {
#ifdef __NR_kcmp
    CALL(kcmp, "3.5")
#endif
#ifdef __NR_finit_module
    CALL(finit_module, "3.8")
#endif
#ifdef __NR_sched_setattr
    CALL(sched_setattr, "3.14") CALL(sched_getattr, "3.14")
#endif
#ifdef __NR_renameat2
    CALL(renameat2, "3.15")
#endif
#ifdef __NR_seccomp
    CALL(seccomp, "3.17")
#endif
#ifdef __NR_getrandom
    CALL(getrandom, "3.17")
#endif
#ifdef __NR_memfd_create
    CALL(memfd_create, "3.17")
#endif
#ifdef __NR_bpf
    CALL(bpf, "3.18")
#endif
#ifdef __NR_execveat
    CALL(execveat, "3.19")
#endif
#ifdef __NR_userfaultfd
    CALL(userfaultfd, "4.3")
#endif
#ifdef __NR_membarrier
    CALL(membarrier, "4.3")
#endif
#ifdef __NR_mlock2
    CALL(mlock2, "4.4")
#endif
#ifdef __NR_copy_file_range
    CALL(copy_file_range, "4.5")
#endif
#ifdef __NR_preadv2
    CALL(preadv2, "4.6") CALL(pwritev2, "4.6")
#endif
#ifdef __NR_pkey_mprotect
    CALL(pkey_mprotect, "4.9") CALL(pkey_alloc, "4.9") CALL(pkey_free, "4.9")
#endif
#ifdef __NR_statx
    CALL(statx, "4.11")
#endif
#ifdef __NR_rseq
    CALL(rseq, "4.18")
#endif
#ifdef __NR_io_pgetevents
    CALL(io_pgetevents, "4.18")
#endif
#ifdef __NR_clock_gettime64
    CALL(clock_gettime64, "5.1") CALL(clock_settime64, "5.1") CALL(clock_adjtime64, "5.1")
    CALL(clock_getres_time64, "5.1") CALL(clock_nanosleep_time64, "5.1") CALL(timer_gettime64, "5.1")
    CALL(timer_settime64, "5.1") CALL(timerfd_gettime64, "5.1") CALL(timerfd_settime64, "5.1")
    CALL(utimensat_time64, "5.1") CALL(pselect6_time64, "5.1") CALL(ppoll_time64, "5.1")
    CALL(io_pgetevents_time64, "5.1") CALL(recvmmsg_time64, "5.1") CALL(mq_timedsend_time64, "5.1")
    CALL(mq_timedreceive_time64, "5.1") CALL(semtimedop_time64, "5.1") CALL(rt_sigtimedwait_time64, "5.1")
    CALL(futex_time64, "5.1") CALL(sched_rr_get_interval_time64, "5.1")
#endif
#ifdef __NR_pidfd_send_signal
    CALL(pidfd_send_signal, "5.1")
#endif
#ifdef __NR_io_uring_setup
    CALL(io_uring_setup, "5.1") CALL(io_uring_enter, "5.1") CALL(io_uring_register, "5.1")
#endif
#ifdef __NR_open_tree
    CALL(open_tree, "5.2") CALL(move_mount, "5.2") CALL(fsopen, "5.2") CALL(fsconfig, "5.2")
    CALL(fsmount, "5.2") CALL(fspick, "5.2")
#endif
#ifdef __NR_pidfd_open
    CALL(pidfd_open, "5.3")
#endif
#ifdef __NR_clone3
    CALL(clone3, "5.3")
#endif
#ifdef __NR_openat2
    CALL(openat2, "5.6")
#endif
#ifdef __NR_pidfd_getfd
    CALL(pidfd_getfd, "5.6")
#endif
#ifdef __NR_faccessat2
    CALL(faccessat2, "5.8")
#endif
#ifdef __NR_close_range
    CALL(close_range, "5.9")
#endif
#ifdef __NR_process_madvise
    CALL(process_madvise, "5.10")
#endif
#ifdef __NR_epoll_pwait2
    CALL(epoll_pwait2, "5.11")
#endif
#ifdef __NR_mount_setattr
    CALL(mount_setattr, "5.12")
#endif
#ifdef __NR_quotactl_fd
    CALL(quotactl_fd, "5.14")
#endif
#ifdef __NR_landlock_create_ruleset
    CALL(landlock_create_ruleset, "5.13") CALL(landlock_add_rule, "5.13") CALL(landlock_restrict_self, "5.13")
#endif
#ifdef __NR_process_mrelease
    CALL(process_mrelease, "5.15")
#endif
#ifdef __NR_futex_waitv
    CALL(futex_waitv, "5.16")
#endif
#ifdef __NR_set_mempolicy_home_node
    CALL(set_mempolicy_home_node, "5.17")
#endif
#ifdef __NR_cachestat
    CALL(cachestat, "6.5")
#endif
#ifdef __NR_fchmodat2
    CALL(fchmodat2, "6.6")
#endif
};

#undef CALL

int usage() {
    fprintf(stderr, "usage: old-kernel [--log] PROGRAM [ARGS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    bool log = false;
    if (argc > 1 && strcmp(argv[1], "--list") == 0) {
        for (const new_call& c : new_calls) printf("%ld %s %s\n", c.number, c.name, c.since);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "--log") == 0) {
        log = true;
        first = 2;
    }
    if (argc <= first) return usage();

    // The architecture check first: a call of another ABI has other numbers.
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_ARM, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
    };
    const unsigned count = sizeof new_calls / sizeof new_calls[0];
    for (unsigned i = 0; i < count; ++i)  // a match jumps to the last statement: the answer
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(new_calls[i].number),
                                   static_cast<unsigned char>(count - i), 0));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, log ? SECCOMP_RET_LOG : SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)));
    static_assert(sizeof new_calls / sizeof new_calls[0] < 250, "a jump offset is one byte");

    sock_fprog fprog{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &fprog) != 0) {
        perror("old-kernel: seccomp");
        return 126;
    }
    execv(argv[first], argv + first);
    perror("old-kernel: exec");
    return 127;
}
