#include "allow_list.h"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <linux/net.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cstddef>
#include <cstdint>

#include "runtime_calls.h"

namespace {

// The architecture whose system-call numbers the filter lists: a process
// may enter the kernel through another table (an x86-64 one through the
// i386 and x32 ones), where the same number is another call.
#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_ARM;
#elif defined(__mips__) && _MIPS_SIM == _ABI64 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_MIPSEL64;
#elif defined(__mips__) && _MIPS_SIM == _ABIO32 && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_MIPSEL;
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_PPC64LE;
#elif defined(__s390x__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_S390X;
#else
constexpr std::uint32_t kArchitecture = 0;  // unknown here: no filter
#endif

// x86-64's x32 calls carry this bit; other tables have none.
#if defined(__x86_64__)
constexpr std::uint32_t kForeignTableBit = 0x40000000;
#else
constexpr std::uint32_t kForeignTableBit = 0;
#endif

constexpr long kNoCall = -1;

// The calls allowed whatever their arguments: the replies, errors and
// departure stamps read, the request sent, the waits, the pauses, the
// clocks (where the vDSO does not answer), output, a socket closed, memory
// freed, the exit, the return from a signal or a restarted wait (after a
// stop and a continue), and an abort. On 32-bit architectures with 64-bit time both the
// old and the new call of each kind.
constexpr long kCallsAllowed[] = {
#ifdef __NR_recvmsg
    __NR_recvmsg,
#endif
#ifdef __NR_recvfrom
    __NR_recvfrom,
#endif
#ifdef __NR_recv
    __NR_recv,
#endif
#ifdef __NR_sendto
    __NR_sendto,
#endif
#ifdef __NR_ppoll
    __NR_ppoll,
#endif
#ifdef __NR_ppoll_time64
    __NR_ppoll_time64,
#endif
#ifdef __NR_clock_nanosleep
    __NR_clock_nanosleep,
#endif
#ifdef __NR_clock_nanosleep_time64
    __NR_clock_nanosleep_time64,
#endif
#ifdef __NR_clock_gettime
    __NR_clock_gettime,
#endif
#ifdef __NR_clock_gettime64
    __NR_clock_gettime64,
#endif
#ifdef __NR_write
    __NR_write,
#endif
#ifdef __NR_close
    __NR_close,
#endif
#ifdef __NR_brk
    __NR_brk,
#endif
#ifdef __NR_munmap
    __NR_munmap,
#endif
#ifdef __NR_exit_group
    __NR_exit_group,
#endif
#ifdef __NR_exit
    __NR_exit,
#endif
#ifdef __NR_rt_sigreturn
    __NR_rt_sigreturn,
#endif
#ifdef __NR_sigreturn
    __NR_sigreturn,
#endif
#ifdef __NR_restart_syscall
    __NR_restart_syscall,
#endif
    // abort(), where the C++ runtime cannot go on: it unblocks SIGABRT and
    // sends it to itself (tgkill, checked below).
#ifdef __NR_rt_sigprocmask
    __NR_rt_sigprocmask,
#endif
#ifdef __NR_getpid
    __NR_getpid,
#endif
#ifdef __NR_gettid
    __NR_gettid,
#endif
};

// The process may send itself SIGABRT, no other signal.
#ifdef __NR_tgkill
constexpr long kTgkill = __NR_tgkill;
#else
constexpr long kTgkill = kNoCall;
#endif

// setsockopt may set a request's TTL and type of service, nothing else: not
// IP_HDRINCL, which would let a raw socket send any packet, nor the filters.
#ifdef __NR_setsockopt
constexpr long kSetsockopt = __NR_setsockopt;
#else
constexpr long kSetsockopt = kNoCall;
#endif

// Memory may be mapped, never executable.
constexpr long kMappingCalls[] = {
#ifdef __NR_mmap
    __NR_mmap,
#endif
#ifdef __NR_mmap2
    __NR_mmap2,
#endif
#ifdef __NR_mprotect
    __NR_mprotect,
#endif
};

// Where the C library reaches sockets through one multiplexing call, only
// the reads and the send pass that way. Its arguments lie in memory the
// filter cannot read, so the echo service sets a request's options through
// setsockopt's own call, checked above.
#ifdef __NR_socketcall
constexpr long kSocketcall = __NR_socketcall;
#else
constexpr long kSocketcall = kNoCall;
#endif
constexpr std::uint32_t kSocketcallsAllowed[] = {SYS_RECV, SYS_RECVFROM, SYS_RECVMSG, SYS_SENDTO};

// The low 32 bits of an argument, which seccomp hands over as 64.
constexpr std::uint32_t ArgumentLowWord(int index) {
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * static_cast<unsigned>(index) +
                                      (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 0 : 4));
}

constexpr std::size_t kLongestProgram = 128;

// A filter program, written front to back. Every block that inspects
// arguments ends in a return of its own, so a test that fails on the call's
// number leaves the number in the accumulator for the next block.
struct Program {
    sock_filter instructions[kLongestProgram];
    std::size_t length;
    bool overflowed;

    void Add(sock_filter instruction) {
        if (length == kLongestProgram) {
            overflowed = true;
            return;
        }
        instructions[length++] = instruction;
    }
    void Load(std::uint32_t offset) { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void Return(std::uint32_t action) { Add(BPF_STMT(BPF_RET | BPF_K, action)); }
    void JumpIfEqual(std::uint32_t value, std::uint8_t if_equal, std::uint8_t otherwise) {
        Add(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, if_equal, otherwise));
    }
};

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

std::uint32_t Number(long call) { return static_cast<std::uint32_t>(call); }

void CheckArchitecture(Program& program) {
    program.Load(offsetof(seccomp_data, arch));
    program.JumpIfEqual(kArchitecture, 1, 0);
    program.Return(kKill);
    program.Load(offsetof(seccomp_data, nr));
    if (kForeignTableBit != 0) {
        program.Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, kForeignTableBit, 0, 1));
        program.Return(kKill);
    }
}

void AllowSetsockoptOfRequestOptions(Program& program) {
    if (kSetsockopt == kNoCall) return;
    program.JumpIfEqual(Number(kSetsockopt), 0, 7);
    program.Load(ArgumentLowWord(1));  // level
    program.JumpIfEqual(IPPROTO_IP, 0, 3);
    program.Load(ArgumentLowWord(2));  // option
    program.JumpIfEqual(IP_TTL, 2, 0);
    program.JumpIfEqual(IP_TOS, 1, 0);
    program.Return(kKill);
    program.Return(kAllow);
}

void AllowAbortsSignal(Program& program) {
    if (kTgkill == kNoCall) return;
    program.JumpIfEqual(Number(kTgkill), 0, 4);
    program.Load(ArgumentLowWord(2));  // the signal
    program.JumpIfEqual(SIGABRT, 1, 0);
    program.Return(kKill);
    program.Return(kAllow);
}

void AllowMappingWithoutExecution(Program& program) {
    for (const long call : kMappingCalls) {
        program.JumpIfEqual(Number(call), 0, 4);
        program.Load(ArgumentLowWord(2));  // protection
        program.Add(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, PROT_EXEC, 0, 1));
        program.Return(kKill);
        program.Return(kAllow);
    }
}

void AllowSocketcallsOfTheEchoes(Program& program) {
    if (kSocketcall == kNoCall) return;
    const std::size_t operations = sizeof kSocketcallsAllowed / sizeof kSocketcallsAllowed[0];
    program.JumpIfEqual(Number(kSocketcall), 0, static_cast<std::uint8_t>(operations + 3));
    program.Load(ArgumentLowWord(0));  // the operation
    for (std::size_t index = 0; index < operations; ++index) {
        program.JumpIfEqual(kSocketcallsAllowed[index], static_cast<std::uint8_t>(operations - index), 0);
    }
    program.Return(kKill);
    program.Return(kAllow);
}

// Each call of the list jumps over the rest to the final allow; a call on
// none of them falls through to the kill.
void AllowCalls(Program& program, const long* calls, std::size_t count) {
    for (std::size_t index = 0; index < count; ++index) {
        program.JumpIfEqual(Number(calls[index]), static_cast<std::uint8_t>(count - index), 0);
    }
    program.Return(kKill);
    program.Return(kAllow);
}

}  // namespace

bool AllowOnlyTheEchoes() {
    if (kArchitecture == 0) return false;
    // Required of a process without CAP_SYS_ADMIN; set long before, when
    // privilege was given up.
    prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
    Program program{};
    CheckArchitecture(program);
    AllowSetsockoptOfRequestOptions(program);
    AllowAbortsSignal(program);
    AllowMappingWithoutExecution(program);
    AllowSocketcallsOfTheEchoes(program);
    // The runtime's calls and ours, one list: it must stay short enough for
    // the jumps (at most 255 instructions) and the program.
    long calls[kLongestProgram];
    std::size_t count = 0;
    for (const long call : kCallsAllowed) calls[count++] = call;
    const RuntimeCalls runtime = CallsOfTheRuntime();
    for (std::size_t index = 0; index < runtime.count && count < kLongestProgram; ++index) {
        calls[count++] = runtime.numbers[index];
    }
    AllowCalls(program, calls, count);
    if (program.overflowed) return false;
    const sock_fprog filter{static_cast<unsigned short>(program.length), program.instructions};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) == 0;
}
