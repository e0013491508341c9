// The Linux side of the platform seam, apart from what needs a network:
// the loopback tests cover the echo service on the wire.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <grp.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "echo_service.h"
#include "platform.h"

namespace {

// Whether the kernel is to refuse the next capability changes, and which id
// change it refuses (the test program is linked with --wrap for them).
bool refuse_capability_changes = false;
std::string refused_id_change;

// Whether the process could be inspected by its user when the echo library
// opened its socket (--wrap=socket).
int dumpable_at_socket = -1;

int Refused() {
    errno = EPERM;
    return -1;
}

}  // namespace

extern "C" {

int __real_cap_set_proc(cap_t capabilities);
int __wrap_cap_set_proc(cap_t capabilities) {
    if (refuse_capability_changes) return Refused();
    return __real_cap_set_proc(capabilities);
}

int __real_setresuid(uid_t real, uid_t effective, uid_t saved);
int __wrap_setresuid(uid_t real, uid_t effective, uid_t saved) {
    if (refused_id_change == "setresuid") return Refused();
    return __real_setresuid(real, effective, saved);
}

int __real_setresgid(gid_t real, gid_t effective, gid_t saved);
int __wrap_setresgid(gid_t real, gid_t effective, gid_t saved) {
    if (refused_id_change == "setresgid") return Refused();
    return __real_setresgid(real, effective, saved);
}

int __real_setgroups(size_t count, const gid_t* groups);
int __wrap_setgroups(size_t count, const gid_t* groups) {
    if (refused_id_change == "setgroups") return Refused();
    return __real_setgroups(count, groups);
}

int __real_socket(int domain, int type, int protocol);
int __wrap_socket(int domain, int type, int protocol) {
    dumpable_at_socket = prctl(PR_GET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
    return __real_socket(domain, type, protocol);
}

}  // extern "C"

namespace {

TEST(SocketLayerTest, GrantsVersionOneDotOne) {
    WSADATA data;
    std::memset(&data, 0xAB, sizeof data);
    EXPECT_EQ(WSAStartup(0x0101, &data), 0);
    EXPECT_EQ(data.wVersion, 0x0101);
    EXPECT_NE(WSAStartup(0x0101, nullptr), 0);
    EXPECT_EQ(WSACleanup(), 0);
}

void IgnoreAlarm(int) {}

TEST(SleepTest, SleepsTheWholeTimeThoughASignalInterruptsIt) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = IgnoreAlarm;  // no SA_RESTART: the sleep is interrupted
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    itimerval every_20_ms{{0, 20000}, {0, 20000}};
    itimerval stopped{{0, 0}, {0, 0}};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_20_ms, nullptr), 0);
    const auto started = std::chrono::steady_clock::now();
    Sleep(200);
    const auto slept = std::chrono::steady_clock::now() - started;
    setitimer(ITIMER_REAL, &stopped, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(200));
}

TEST(EchoLibraryTest, BindsOnlyIcmpDllAndItsThreeEntryPoints) {
    EXPECT_EQ(LoadLibraryA("KERNEL32.DLL"), nullptr);
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    HMODULE module = LoadLibraryA("icmp.dll");
    if (module == nullptr) GTEST_SKIP() << "this process may open no ICMP socket";
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "IcmpCreateFile")),
              reinterpret_cast<void*>(&IcmpCreateFile));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "IcmpSendEcho")), reinterpret_cast<void*>(&IcmpSendEcho));
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "IcmpCloseHandle")),
              reinterpret_cast<void*>(&IcmpCloseHandle));
    EXPECT_EQ(GetProcAddress(module, "icmpsendecho"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "Icmp6CreateFile"), nullptr);
    EXPECT_EQ(GetProcAddress(nullptr, "IcmpSendEcho"), nullptr);
    EXPECT_NE(FreeLibrary(module), 0);
}

int OpenDescriptors() {
    DIR* listing = opendir("/proc/self/fd");
    int count = 0;
    while (readdir(listing) != nullptr) ++count;
    closedir(listing);
    return count;
}

bool HoldsAnyCapability() {
    cap_t held = cap_get_proc();
    cap_t none = cap_init();
    const bool any = cap_compare(held, none) != 0;
    cap_free(held);
    cap_free(none);
    return any;
}

TEST(EchoLibraryTest, LoadingOpensTheSocketDropsEveryCapabilityAndHandsTheSocketOutOnce) {
    const int before = OpenDescriptors();
    HMODULE module = LoadLibraryA("ICMP.DLL");
    if (module == nullptr) GTEST_SKIP() << "this process may open no ICMP socket";
    EXPECT_FALSE(HoldsAnyCapability());
    EXPECT_EQ(OpenDescriptors(), before + 1);
    const HANDLE handle = IcmpCreateFile();
    EXPECT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(IcmpCreateFile(), INVALID_HANDLE_VALUE) << "one socket, handed out once";
    EXPECT_NE(IcmpCloseHandle(handle), 0);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_NE(FreeLibrary(module), 0);
}

TEST(EchoLibraryTest, ReleasingTheLibraryClosesASocketNeverHandedOut) {
    const int before = OpenDescriptors();
    HMODULE module = LoadLibraryA("ICMP.DLL");
    if (module == nullptr) GTEST_SKIP() << "this process may open no ICMP socket";
    EXPECT_NE(FreeLibrary(module), 0);
    EXPECT_EQ(OpenDescriptors(), before);
    EXPECT_EQ(IcmpCreateFile(), INVALID_HANDLE_VALUE);
}

// The host ping writes "Could not load ICMP.DLL" and stops when the library
// does not load, before any lookup.
TEST(EchoLibraryTest, ACapabilityThatCannotBeDroppedKeepsTheLibraryFromLoading) {
    if (!HoldsAnyCapability()) GTEST_SKIP() << "this process holds no capability to drop";
    const int before = OpenDescriptors();
    refuse_capability_changes = true;
    HMODULE module = LoadLibraryA("ICMP.DLL");
    refuse_capability_changes = false;
    EXPECT_EQ(module, nullptr);
    EXPECT_EQ(OpenDescriptors(), before) << "the socket opened before the refusal is closed";
    EXPECT_EQ(IcmpCreateFile(), INVALID_HANDLE_VALUE);
}

// How the process starts: as root, or as a setuid-root install run by
// `user` (real ids the caller's, effective and saved uid 0, every capability).
struct Start {
    const char* name;
    uid_t user;  // 0: root's own run
    std::vector<gid_t> groups;  // the caller's supplementary groups
    const char* refused;  // the id change the kernel refuses, or ""
};

// What the process holds once the echo library loaded, or failed to.
struct Outcome {
    bool loaded;
    int descriptors_added;
    int dumpable_at_socket;
    uid_t users[3];   // real, effective, saved
    gid_t groups[3];
    int supplementary_groups;
    int no_new_privs;
    int dumpable;
    int securebits;
    bool bounding_set_empty;
    bool capability_held;
};

bool BoundingSetEmpty() {
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
        if (prctl(PR_CAPBSET_READ, capability, 0UL, 0UL, 0UL) != 0) return false;
    }
    return true;
}

void StartAs(const Start& start) {
    if (start.user == 0) return;
    // Leaving the real uid's place alone keeps every capability: euid 0.
    if (__real_setgroups(start.groups.size(), start.groups.data()) != 0 ||
        __real_setresgid(start.user, start.user, start.user) != 0 || __real_setresuid(start.user, 0, 0) != 0) {
        _exit(2);
    }
}

Outcome LoadAs(const Start& start) {
    StartAs(start);
    Outcome outcome;
    std::memset(&outcome, 0, sizeof outcome);
    const int before = OpenDescriptors();
    refused_id_change = start.refused;
    outcome.loaded = LoadLibraryA("ICMP.DLL") != nullptr;
    refused_id_change.clear();
    outcome.descriptors_added = OpenDescriptors() - before;
    outcome.dumpable_at_socket = dumpable_at_socket;
    getresuid(&outcome.users[0], &outcome.users[1], &outcome.users[2]);
    getresgid(&outcome.groups[0], &outcome.groups[1], &outcome.groups[2]);
    outcome.supplementary_groups = getgroups(0, nullptr);
    outcome.no_new_privs = prctl(PR_GET_NO_NEW_PRIVS, 0UL, 0UL, 0UL, 0UL);
    outcome.dumpable = prctl(PR_GET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
    outcome.securebits = prctl(PR_GET_SECUREBITS, 0UL, 0UL, 0UL, 0UL);
    outcome.bounding_set_empty = BoundingSetEmpty();
    outcome.capability_held = HoldsAnyCapability();
    return outcome;
}

// Each start in a child of its own: what loading gives up, it gives up for
// good, for the whole process.
Outcome LoadedInAChild(const Start& start) {
    int channel[2];
    EXPECT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const Outcome outcome = LoadAs(start);
        const bool written = write(channel[1], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
        _exit(written ? 0 : 1);
    }
    close(channel[1]);
    Outcome outcome;
    std::memset(&outcome, 0, sizeof outcome);
    const bool read_whole = read(channel[0], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
    close(channel[0]);
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(read_whole && WIFEXITED(status) && WEXITSTATUS(status) == 0) << start.name << ": status " << status;
    return outcome;
}

constexpr uid_t kNobody = 65534;
constexpr uid_t kCaller = 4242;
// noroot, no-setuid-fixup, no-ambient-raise on, keep-caps off; each locked.
constexpr int kLockedSecurebits = 0xEF;

const Start kStarts[] = {
    {"RootsOwnRun", 0, {}, ""},
    {"SetuidRootRunByNobody", kNobody, {}, ""},
    {"SetuidRootRunByAUserInTwoGroups", kCaller, {kCaller, kCaller + 1}, ""},
};

TEST(EchoLibraryTest, LoadingLeavesNoWayBackToPrivilege) {
    if (geteuid() != 0) GTEST_SKIP() << "these starts need root";
    for (const Start& start : kStarts) {
        const Outcome outcome = LoadedInAChild(start);
        // Root's own run goes on as nobody; a setuid install as its caller,
        // with the caller's groups.
        const uid_t user = start.user == 0 ? kNobody : start.user;
        ASSERT_TRUE(outcome.loaded) << start.name;
        EXPECT_EQ(outcome.descriptors_added, 1) << start.name;
        EXPECT_EQ(outcome.dumpable_at_socket, 0) << start.name << ": dumpable while the socket opened";
        for (int index = 0; index < 3; ++index) {
            EXPECT_EQ(outcome.users[index], user) << start.name << " uid " << index;
            EXPECT_EQ(outcome.groups[index], user) << start.name << " gid " << index;
        }
        EXPECT_EQ(outcome.supplementary_groups, static_cast<int>(start.groups.size())) << start.name;
        EXPECT_EQ(outcome.no_new_privs, 1) << start.name;
        EXPECT_EQ(outcome.dumpable, 0) << start.name;
        EXPECT_EQ(outcome.securebits, kLockedSecurebits) << start.name;
        EXPECT_TRUE(outcome.bounding_set_empty) << start.name;
        EXPECT_FALSE(outcome.capability_held) << start.name;
    }
}

const Start kRefusedStarts[] = {
    {"RootsOwnRunKeptInRootsGroups", 0, {}, "setgroups"},
    {"RootsOwnRunKeptInRootsGroup", 0, {}, "setresgid"},
    {"RootsOwnRunKeptAsRoot", 0, {}, "setresuid"},
    {"SetuidRootRunKeptAsRoot", kNobody, {}, "setresuid"},
};

// The host ping writes "Could not load ICMP.DLL" and stops when the library
// does not load, before any lookup.
TEST(EchoLibraryTest, AnIdThatCannotBeLeftKeepsTheLibraryFromLoading) {
    if (geteuid() != 0) GTEST_SKIP() << "these starts need root";
    for (const Start& start : kRefusedStarts) {
        const Outcome outcome = LoadedInAChild(start);
        EXPECT_FALSE(outcome.loaded) << start.name;
        EXPECT_EQ(outcome.descriptors_added, 0) << start.name << ": the socket opened before the refusal is closed";
    }
}

ICMP_ECHO_REPLY MarkedRecord() {
    ICMP_ECHO_REPLY record;
    std::memset(&record, 0x5A, sizeof record);
    return record;
}

TEST(EchoServiceTest, AnUnusableHandleFillsTheRecordWithAGeneralFailure) {
    const HANDLE unusable[] = {nullptr, INVALID_HANDLE_VALUE};
    for (const HANDLE handle : unusable) {
        ICMP_ECHO_REPLY record = MarkedRecord();
        IP_OPTION_INFORMATION options{255, 0, 0, 0, nullptr};
        EXPECT_EQ(IcmpSendEcho(handle, 0x0100007F, nullptr, 0, &options, &record, sizeof record, 5000), 0u);
        EXPECT_EQ(record.Status, IP_GENERAL_FAILURE);
        EXPECT_EQ(record.Address, 0u);
        EXPECT_EQ(record.RoundTripTime, 0u);
        EXPECT_EQ(record.Options.Ttl, 0);
    }
    EXPECT_EQ(IcmpCloseHandle(INVALID_HANDLE_VALUE), 0);
}

TEST(EchoServiceTest, ABufferTooSmallForARecordIsLeftUntouched) {
    ICMP_ECHO_REPLY record = MarkedRecord();
    const ICMP_ECHO_REPLY before = record;
    EXPECT_EQ(IcmpSendEcho(INVALID_HANDLE_VALUE, 0x0100007F, nullptr, 0, nullptr, &record, sizeof record - 1, 5000),
              0u);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
    EXPECT_EQ(IcmpSendEcho(INVALID_HANDLE_VALUE, 0x0100007F, nullptr, 0, nullptr, nullptr, sizeof record, 5000), 0u);
}

}  // namespace
