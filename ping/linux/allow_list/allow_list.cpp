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

#include <algorithm>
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

constexpr std::size_t kLongestProgram = 160;
constexpr std::size_t kMostLabels = 96;
constexpr int kNext = -1;  // a jump's target: the instruction that follows

// A filter program written front to back, its jumps aimed at labels that
// are placed later: a classic BPF program may only jump forward, by at most
// 255 instructions, which Resolve() checks.
struct Program {
    sock_filter instructions[kLongestProgram];
    int if_true[kLongestProgram];
    int if_false[kLongestProgram];
    std::size_t length;
    std::size_t label_at[kMostLabels];
    int labels;
    bool broken;

    int NewLabel() {
        if (labels == static_cast<int>(kMostLabels)) {
            broken = true;
            return 0;
        }
        return labels++;
    }
    void Place(int label) { label_at[label] = length; }
    void Add(sock_filter instruction, int jump_if_true = kNext, int jump_if_false = kNext) {
        if (length == kLongestProgram) {
            broken = true;
            return;
        }
        if_true[length] = jump_if_true;
        if_false[length] = jump_if_false;
        instructions[length++] = instruction;
    }
    void Load(std::uint32_t offset) { Add(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset)); }
    void Return(std::uint32_t action) { Add(BPF_STMT(BPF_RET | BPF_K, action)); }
    void Jump(int label) { Add(BPF_STMT(BPF_JMP | BPF_JA, 0), label); }
    void JumpIf(std::uint16_t test, std::uint32_t value, int if_so, int otherwise = kNext) {
        Add(BPF_JUMP(BPF_JMP | test | BPF_K, value, 0, 0), if_so, otherwise);
    }

    // Each jump's distance from the label it aims at.
    bool Resolve() {
        for (std::size_t at = 0; at < length && !broken; ++at) {
            sock_filter& instruction = instructions[at];
            const bool always = instruction.code == (BPF_JMP | BPF_JA);
            const int targets[] = {if_true[at], if_false[at]};
            for (int which = 0; which < 2; ++which) {
                if (targets[which] == kNext) continue;
                const std::size_t to = label_at[targets[which]];
                if (to <= at || to - at - 1 > (always ? kLongestProgram : 255u)) {
                    broken = true;
                    break;
                }
                const auto distance = static_cast<std::uint32_t>(to - at - 1);
                if (always) {
                    instruction.k = distance;
                } else if (which == 0) {
                    instruction.jt = static_cast<std::uint8_t>(distance);
                } else {
                    instruction.jf = static_cast<std::uint8_t>(distance);
                }
            }
        }
        return !broken;
    }
};

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;
constexpr std::uint32_t kKill = SECCOMP_RET_KILL_PROCESS;

// A call the filter lets through: where its arguments are checked, the
// label of the block that checks them; else the final allow.
struct Entry {
    std::uint32_t number;
    int label;
};

struct Labels {
    int allow;
    int kill;
};

void CheckArchitecture(Program& program, const Labels& labels) {
    program.Load(offsetof(seccomp_data, arch));
    program.JumpIf(BPF_JEQ, kArchitecture, kNext, labels.kill);
    program.Load(offsetof(seccomp_data, nr));
    if (kForeignTableBit != 0) program.JumpIf(BPF_JSET, kForeignTableBit, labels.kill);
}

// The kernel runs the filter through for every call number when it is
// installed, to learn which it may let through unasked: a search tree over
// the sorted numbers keeps that, and each later call, to a few comparisons.
void SearchTree(Program& program, const Entry* entries, std::size_t count, const Labels& labels) {
    if (count <= 3) {
        for (std::size_t index = 0; index < count; ++index) {
            program.JumpIf(BPF_JEQ, entries[index].number, entries[index].label);
        }
        program.Jump(labels.kill);
        return;
    }
    const std::size_t half = count / 2;
    const int upper = program.NewLabel();
    program.JumpIf(BPF_JGE, entries[half].number, upper);
    SearchTree(program, entries, half, labels);
    program.Place(upper);
    SearchTree(program, entries + half, count - half, labels);
}

void CheckSetsockoptArguments(Program& program, const Labels& labels) {
    program.Load(ArgumentLowWord(1));  // level
    program.JumpIf(BPF_JEQ, IPPROTO_IP, kNext, labels.kill);
    program.Load(ArgumentLowWord(2));  // option
    program.JumpIf(BPF_JEQ, IP_TTL, labels.allow);
    program.JumpIf(BPF_JEQ, IP_TOS, labels.allow, labels.kill);
}

void CheckTgkillArguments(Program& program, const Labels& labels) {
    program.Load(ArgumentLowWord(2));  // the signal
    program.JumpIf(BPF_JEQ, SIGABRT, labels.allow, labels.kill);
}

void CheckMappingArguments(Program& program, const Labels& labels) {
    program.Load(ArgumentLowWord(2));  // protection
    program.JumpIf(BPF_JSET, PROT_EXEC, labels.kill, labels.allow);
}

void CheckSocketcallArguments(Program& program, const Labels& labels) {
    program.Load(ArgumentLowWord(0));  // the operation
    for (const std::uint32_t operation : kSocketcallsAllowed) program.JumpIf(BPF_JEQ, operation, labels.allow);
    program.Jump(labels.kill);
}

using Check = void (*)(Program&, const Labels&);

// The calls whose arguments are checked, each with its check.
struct CheckedCall {
    long number;
    Check check;
};

// Only those this architecture has: a block no call jumps to is not written.
std::size_t CheckedCalls(CheckedCall* calls) {
    const CheckedCall all[] = {{kSetsockopt, CheckSetsockoptArguments}, {kTgkill, CheckTgkillArguments},
                               {kSocketcall, CheckSocketcallArguments}};
    std::size_t count = 0;
    for (const CheckedCall& call : all) {
        if (call.number != kNoCall) calls[count++] = call;
    }
    for (const long call : kMappingCalls) calls[count++] = CheckedCall{call, CheckMappingArguments};
    return count;
}

void AddEntry(Entry* entries, std::size_t& count, long number, int label) {
    if (number == kNoCall || count == kLongestProgram) return;
    // The first list to name a number decides: checked calls come first.
    for (std::size_t index = 0; index < count; ++index) {
        if (entries[index].number == static_cast<std::uint32_t>(number)) return;
    }
    entries[count++] = Entry{static_cast<std::uint32_t>(number), label};
}

bool BuildFilter(Program& program) {
    const Labels labels{program.NewLabel(), program.NewLabel()};
    CheckArchitecture(program, labels);
    Entry entries[kLongestProgram];
    std::size_t count = 0;
    CheckedCall checked[8];
    const std::size_t checked_count = CheckedCalls(checked);
    int check_labels[8];
    for (std::size_t index = 0; index < checked_count; ++index) {
        check_labels[index] = program.NewLabel();
        AddEntry(entries, count, checked[index].number, check_labels[index]);
    }
    for (const long call : kCallsAllowed) AddEntry(entries, count, call, labels.allow);
    const RuntimeCalls runtime = CallsOfTheRuntime();
    for (std::size_t index = 0; index < runtime.count; ++index) {
        AddEntry(entries, count, runtime.numbers[index], labels.allow);
    }
    std::sort(entries, entries + count,
              [](const Entry& one, const Entry& other) { return one.number < other.number; });
    SearchTree(program, entries, count, labels);
    for (std::size_t index = 0; index < checked_count; ++index) {
        program.Place(check_labels[index]);
        checked[index].check(program, labels);
    }
    program.Place(labels.kill);
    program.Return(kKill);
    program.Place(labels.allow);
    program.Return(kAllow);
    return program.Resolve();
}

}  // namespace

bool AllowOnlyTheEchoes() {
    if (kArchitecture == 0) return false;
    // Required of a process without CAP_SYS_ADMIN; set long before, when
    // privilege was given up.
    prctl(PR_SET_NO_NEW_PRIVS, 1UL, 0UL, 0UL, 0UL);
    Program program{};
    if (!BuildFilter(program)) return false;
    const sock_fprog filter{static_cast<unsigned short>(program.length), program.instructions};
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter, 0UL, 0UL) == 0;
}
