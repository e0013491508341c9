// The sanitizers' runtime, once the process is confined: its allocator maps
// and unmaps shadow memory, and its leak check at exit stops the world with
// a tracer of its own (clone, ptrace, wait4, a pipe, /proc/self/task and
// /proc/self/maps read, its dumpability set for the tracer) and writes its
// report, asking whether standard error is a terminal. A build users get
// never links it.
#include <sys/syscall.h>

#include "runtime_calls.h"

namespace {

constexpr long kSanitizerCalls[] = {
#ifdef __NR_read
    __NR_read,
#endif
#ifdef __NR_open
    __NR_open,
#endif
#ifdef __NR_openat
    __NR_openat,
#endif
#ifdef __NR_lseek
    __NR_lseek,
#endif
#ifdef __NR__llseek
    __NR__llseek,
#endif
#ifdef __NR_getdents
    __NR_getdents,
#endif
#ifdef __NR_getdents64
    __NR_getdents64,
#endif
#ifdef __NR_ptrace
    __NR_ptrace,
#endif
#ifdef __NR_getppid
    __NR_getppid,
#endif
#ifdef __NR_rt_sigaction
    __NR_rt_sigaction,
#endif
#ifdef __NR_sigaltstack
    __NR_sigaltstack,
#endif
#ifdef __NR_prctl
    __NR_prctl,
#endif
#ifdef __NR_sched_yield
    __NR_sched_yield,
#endif
#ifdef __NR_clone
    __NR_clone,
#endif
#ifdef __NR_wait4
    __NR_wait4,
#endif
#ifdef __NR_waitpid
    __NR_waitpid,
#endif
#ifdef __NR_futex
    __NR_futex,
#endif
#ifdef __NR_futex_time64
    __NR_futex_time64,
#endif
#ifdef __NR_madvise
    __NR_madvise,
#endif
#ifdef __NR_kill
    __NR_kill,
#endif
#ifdef __NR_tgkill
    __NR_tgkill,
#endif
#ifdef __NR_fstat
    __NR_fstat,
#endif
#ifdef __NR_newfstatat
    __NR_newfstatat,
#endif
#ifdef __NR_readlink
    __NR_readlink,
#endif
#ifdef __NR_readlinkat
    __NR_readlinkat,
#endif
#ifdef __NR_ioctl
    __NR_ioctl,
#endif
#ifdef __NR_fcntl
    __NR_fcntl,
#endif
#ifdef __NR_fcntl64
    __NR_fcntl64,
#endif
#ifdef __NR_pipe
    __NR_pipe,
#endif
#ifdef __NR_pipe2
    __NR_pipe2,
#endif
};

}  // namespace

RuntimeCalls CallsOfTheRuntime() { return RuntimeCalls{kSanitizerCalls, sizeof kSanitizerCalls / sizeof kSanitizerCalls[0]}; }
