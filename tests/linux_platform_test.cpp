// The Linux side of the platform seam, apart from what needs a network (the
// loopback and end-to-end tests cover the echo service on the wire). Every
// case that loads the echo library does so in a child process of its own:
// what loading gives up, it gives up for good, for the whole process. Each
// child enters a network namespace of its own first, where it may set
// ping_group_range without touching the host's.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <netdb.h>
#include <sched.h>
#include <signal.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "allowed_skips.h"
#include "echo_service.h"
#include "platform.h"

// The C library's wrappers of the kernel's capability calls; no header of
// its own declares them. capset is scripted below (--wrap).
extern "C" int capget(cap_user_header_t header, cap_user_data_t data);
extern "C" int capset(cap_user_header_t header, const cap_user_data_t data);
extern "C" int __real_capset(cap_user_header_t header, const cap_user_data_t data);

namespace {

// The process's permitted and effective sets, a bit per capability.
struct Held {
    std::uint64_t effective;
    std::uint64_t permitted;
};

Held HeldCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    if (capget(&header, data) != 0) return Held{~std::uint64_t{0}, ~std::uint64_t{0}};
    return Held{data[0].effective | (std::uint64_t{data[1].effective} << 32),
                data[0].permitted | (std::uint64_t{data[1].permitted} << 32)};
}

// Sets the effective and permitted sets to `kept`, the inheritable one to
// nothing, past the scripted capset.
bool SetCapabilities(std::uint64_t kept) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
    for (int half = 0; half < 2; ++half) {
        const auto bits = static_cast<std::uint32_t>(kept >> (32 * half));
        data[half] = {bits, bits, 0};
    }
    return __real_capset(&header, data) == 0;
}

// What the kernel is to refuse (the test program is linked with --wrap for
// these calls): every capability change, or one id change, with the errno
// a container or a user namespace gives.
struct Refusal {
    bool capabilities;
    const char* id_changes;  // some of "setgroups setresgid setresuid", or ""
    int error;
};

Refusal& Refused() {
    static Refusal refused{false, "", 0};
    return refused;
}

// What the wrapped calls saw, in turn: each id change and capability change
// with the process's dumpability before it, and whether it still held a
// permitted capability right after it.
struct Step {
    char call[16];
    int dumpable_before;
    bool permitted_after;
};

struct Steps {
    Step steps[16];
    int count;
    int dumpable_at_socket;
};

Steps& Seen() {
    static Steps seen{};
    return seen;
}

bool HoldsPermittedCapability() { return HeldCapabilities().permitted != 0; }

// Runs the real call between the two notes. A change of ids leaves the
// process dumpable, as the kernel does where fs.suid_dumpable is 1 (which
// this test cannot set: it is the host's).
template <typename Call>
int Noted(const char* name, Call call) {
    Steps& seen = Seen();
    const int dumpable = prctl(PR_GET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
    const int result = call();
    if (result == 0 && std::strcmp(name, "capset") != 0) prctl(PR_SET_DUMPABLE, 1UL, 0UL, 0UL, 0UL);
    if (seen.count < 16) {
        Step& step = seen.steps[seen.count++];
        std::snprintf(step.call, sizeof step.call, "%s", name);
        step.dumpable_before = dumpable;
        step.permitted_after = HoldsPermittedCapability();
    }
    return result;
}

bool IdChangeRefused(const char* call) {
    if (std::strstr(Refused().id_changes, call) == nullptr) return false;
    errno = Refused().error;
    return true;
}

// The process that loaded the library, where the resolver stand-in below
// tells whether it runs in it.
pid_t loader = 0;

int OpenDescriptors() {
    DIR* listing = opendir("/proc/self/fd");
    int count = 0;
    while (readdir(listing) != nullptr) ++count;
    closedir(listing);
    return count - 3;  // ".", ".." and the listing's own
}

// The kind of the ICMP socket among this process's descriptors: SOCK_RAW,
// SOCK_DGRAM, or 0 for none.
int IcmpSocketType() {
    for (int descriptor = 0; descriptor < 1024; ++descriptor) {
        int protocol = 0;
        int type = 0;
        socklen_t length = sizeof protocol;
        if (getsockopt(descriptor, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 || protocol != IPPROTO_ICMP) {
            continue;
        }
        length = sizeof type;
        if (getsockopt(descriptor, SOL_SOCKET, SO_TYPE, &type, &length) == 0) return type;
    }
    return 0;
}

// Stands in for the C library's resolver: the entry it finds is named after
// the process it runs in.
int ReportAsHostEntry(hostent* found, char* room, std::size_t room_size, hostent** result) {
    const Held held = HeldCapabilities();
    const bool capability = held.effective != 0 || held.permitted != 0;
    const int type = IcmpSocketType();
    const char* kind = type == SOCK_RAW ? "raw" : type == SOCK_DGRAM ? "datagram" : "none";
    std::snprintf(room, room_size, "%s icmp=%s capability=%d descriptors=%d uid=%u",
                  getpid() == loader ? "in-place" : "apart", kind, capability ? 1 : 0, OpenDescriptors(),
                  static_cast<unsigned>(getuid()));
    static std::uint8_t address[4] = {127, 0, 0, 1};
    static char* addresses[] = {reinterpret_cast<char*>(address), nullptr};
    static char* aliases[] = {nullptr};
    found->h_name = room;
    found->h_aliases = aliases;
    found->h_addrtype = AF_INET;
    found->h_length = 4;
    found->h_addr_list = addresses;
    *result = found;
    return 0;
}

}  // namespace

extern "C" {

int __wrap_capset(cap_user_header_t header, const cap_user_data_t data) {
    if (Refused().capabilities) {
        errno = EPERM;
        return -1;
    }
    return Noted("capset", [header, data] { return __real_capset(header, data); });
}

int __real_setresuid(uid_t real, uid_t effective, uid_t saved);
int __wrap_setresuid(uid_t real, uid_t effective, uid_t saved) {
    if (IdChangeRefused("setresuid")) return -1;
    return Noted("setresuid", [=] { return __real_setresuid(real, effective, saved); });
}

int __real_setresgid(gid_t real, gid_t effective, gid_t saved);
int __wrap_setresgid(gid_t real, gid_t effective, gid_t saved) {
    if (IdChangeRefused("setresgid")) return -1;
    return Noted("setresgid", [=] { return __real_setresgid(real, effective, saved); });
}

int __real_setgroups(size_t count, const gid_t* groups);
int __wrap_setgroups(size_t count, const gid_t* groups) {
    if (IdChangeRefused("setgroups")) return -1;
    return Noted("setgroups", [=] { return __real_setgroups(count, groups); });
}

int __real_socket(int domain, int type, int protocol);
int __wrap_socket(int domain, int type, int protocol) {
    Seen().dumpable_at_socket = prctl(PR_GET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
    return __real_socket(domain, type, protocol);
}

int __wrap_gethostbyname_r(const char*, hostent* found, char* room, size_t room_size, hostent** result, int*) {
    return ReportAsHostEntry(found, room, room_size, result);
}

int __wrap_gethostbyaddr_r(const void*, socklen_t, int, hostent* found, char* room, size_t room_size,
                           hostent** result, int*) {
    return ReportAsHostEntry(found, room, room_size, result);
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

constexpr uid_t kNobody = 65534;
constexpr uid_t kCaller = 4242;
// noroot, no-setuid-fixup, no-ambient-raise on, keep-caps off; each locked.
constexpr int kLockedSecurebits = 0xEF;
constexpr const char* kAllGroups = "0 2147483647";
constexpr const char* kNoGroups = "1 0";

// How the child starts, before it loads the library.
enum class Origin {
    kRoot,             // root's own run
    kSetuidRoot,       // a setuid-root install run by `user`: real ids the caller's, effective and saved uid 0
    kUserNamespace,    // root of a new user namespace that maps `user` alone, as 0
    kUser,             // `user` alone, no privilege at all
};

struct Start {
    const char* name;
    Origin origin;
    uid_t user;
    std::vector<gid_t> groups;             // the caller's supplementary groups (kSetuidRoot)
    std::vector<int> capabilities;  // what a root start keeps of its sets and bounding set; {-1}: all
    const char* ping_group_range;
    Refusal refusal;
};

// What the process holds once the echo library loaded, or failed to.
struct Outcome {
    bool started;
    bool user_namespace_refused_to_threads;  // the start could not be made here
    bool loaded;
    int descriptors_added;
    int socket_type;
    uid_t users[3];  // real, effective, saved
    gid_t groups[3];
    int supplementary_groups;
    int no_new_privs;
    int dumpable;
    int securebits;
    bool bounding_set_empty;
    bool capability_held;
    Steps steps;
    char error_line[160];   // what it wrote to standard error
    char lookup[160];       // the name of the entry a lookup found, or ""
};

constexpr int kAll = -1;

bool WriteFile(const char* path, const char* text) {
    const int descriptor = open(path, O_WRONLY | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool written = write(descriptor, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
    close(descriptor);
    return written;
}

// A root start that keeps only `kept` of its capabilities: its sets and
// bounding set narrowed, as a container runtime starts it.
bool KeepOnly(const std::vector<int>& kept) {
    if (kept.size() == 1 && kept[0] == kAll) return true;
    std::uint64_t bits = 0;
    for (const int capability : kept) bits |= std::uint64_t{1} << capability;
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
        const bool keep = (bits & (std::uint64_t{1} << capability)) != 0;
        if (!keep && prctl(PR_CAPBSET_DROP, capability, 0UL, 0UL, 0UL) != 0) return false;
    }
    return SetCapabilities(bits);
}

// Threads besides the caller's: an emulator's own.
bool MultiThreaded() {
    std::FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return false;
    char line[128];
    int threads = 1;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "Threads: %d", &threads) == 1) break;
    }
    std::fclose(status);
    return threads > 1;
}

bool EnterUserNamespace(uid_t outside) {
    char map[32];
    std::snprintf(map, sizeof map, "0 %u 1", static_cast<unsigned>(outside));
    return unshare(CLONE_NEWUSER) == 0 && WriteFile("/proc/self/setgroups", "deny") &&
           WriteFile("/proc/self/uid_map", map) && WriteFile("/proc/self/gid_map", map);
}

// A network namespace of the child's own, where it may set who may open
// datagram ICMP sockets. A new namespace admits nobody, and a user
// namespace's may name only the groups it maps.
bool EnterNetworkNamespace(const char* ping_group_range) {
    if (unshare(CLONE_NEWNET) != 0) return false;
    return std::strcmp(ping_group_range, kNoGroups) == 0 ||
           WriteFile("/proc/sys/net/ipv4/ping_group_range", ping_group_range);
}

// As a process of `user` started by it, dumpable as such a process is
// (the change of ids made it otherwise).
bool BecomeOnly(uid_t user) {
    return __real_setgroups(0, nullptr) == 0 && __real_setresgid(user, user, user) == 0 &&
           __real_setresuid(user, user, user) == 0 && prctl(PR_SET_DUMPABLE, 1UL, 0UL, 0UL, 0UL) == 0;
}

// Runs in the child: a network namespace of its own, owned by whatever user
// namespace the start enters, then the start.
bool StartAs(const Start& start) {
    switch (start.origin) {
        case Origin::kRoot:
            return EnterNetworkNamespace(start.ping_group_range) && KeepOnly(start.capabilities);
        case Origin::kSetuidRoot:
            // Leaving the real uid's place alone keeps every capability: euid 0.
            return EnterNetworkNamespace(start.ping_group_range) &&
                   __real_setgroups(start.groups.size(), start.groups.data()) == 0 &&
                   __real_setresgid(start.user, start.user, start.user) == 0 &&
                   __real_setresuid(start.user, 0, 0) == 0;
        case Origin::kUser:
            return EnterNetworkNamespace(start.ping_group_range) && BecomeOnly(start.user);
        case Origin::kUserNamespace:
            return (start.user == 0 || BecomeOnly(start.user)) && EnterUserNamespace(start.user) &&
                   EnterNetworkNamespace(start.ping_group_range);
    }
    return false;
}

bool BoundingSetEmpty() {
    for (int capability = 0; capability <= CAP_LAST_CAP; ++capability) {
        if (prctl(PR_CAPBSET_READ, capability, 0UL, 0UL, 0UL) != 0) return false;
    }
    return true;
}

bool HoldsAnyCapability() {
    const Held held = HeldCapabilities();
    return held.effective != 0 || held.permitted != 0;
}

// Loads the library with standard error in a file, then looks a name up.
Outcome LoadAs(const Start& start, int error_file) {
    Outcome outcome;
    std::memset(&outcome, 0, sizeof outcome);
    outcome.started = StartAs(start);
    if (!outcome.started) {
        outcome.user_namespace_refused_to_threads =
            start.origin == Origin::kUserNamespace && errno == EINVAL && MultiThreaded();
        return outcome;
    }
    const int standard_error = dup(STDERR_FILENO);
    dup2(error_file, STDERR_FILENO);
    const int before = OpenDescriptors();
    Refused() = start.refusal;
    loader = getpid();
    const HMODULE module = LoadLibraryA("ICMP.DLL");
    Refused() = Refusal{false, "", 0};
    outcome.loaded = module != nullptr;
    outcome.descriptors_added = OpenDescriptors() - before;
    outcome.socket_type = IcmpSocketType();
    getresuid(&outcome.users[0], &outcome.users[1], &outcome.users[2]);
    getresgid(&outcome.groups[0], &outcome.groups[1], &outcome.groups[2]);
    outcome.supplementary_groups = getgroups(0, nullptr);
    outcome.no_new_privs = prctl(PR_GET_NO_NEW_PRIVS, 0UL, 0UL, 0UL, 0UL);
    outcome.dumpable = prctl(PR_GET_DUMPABLE, 0UL, 0UL, 0UL, 0UL);
    outcome.securebits = prctl(PR_GET_SECUREBITS, 0UL, 0UL, 0UL, 0UL);
    outcome.bounding_set_empty = BoundingSetEmpty();
    outcome.capability_held = HoldsAnyCapability();
    outcome.steps = Seen();
    if (outcome.loaded) {
        const hostent* found = gethostbyname("zentrale");
        std::snprintf(outcome.lookup, sizeof outcome.lookup, "%s", found != nullptr ? found->h_name : "none");
    }
    fflush(stderr);
    dup2(standard_error, STDERR_FILENO);
    return outcome;
}

Outcome LoadedInAChild(const Start& start) {
    int channel[2];
    EXPECT_EQ(pipe(channel), 0);
    char error_path[] = "/tmp/nivor-stderr-XXXXXX";
    const int error_file = mkstemp(error_path);
    EXPECT_GE(error_file, 0);
    unlink(error_path);
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        const Outcome outcome = LoadAs(start, error_file);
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
    const ssize_t length = pread(error_file, outcome.error_line, sizeof outcome.error_line - 1, 0);
    outcome.error_line[length > 0 ? length : 0] = '\0';
    close(error_file);
    return outcome;
}

bool CanStart() { return geteuid() == 0; }

// Starts as containers and installs give them. All keep no capability, no
// way back to one, and non-dumpable; what else each can leave, it leaves.
struct StartCase {
    Start start;
    int socket_type;
    uid_t goes_on_as;          // real, effective and saved uid and gid
    int supplementary_groups;  // -1: the caller's, untouched
    bool locks;                // holds CAP_SETPCAP: bounding set cleared, securebits locked
    const char* lookup;        // how the lookup's report begins
};

constexpr const char* kApart = "apart icmp=none capability=0 descriptors=4 ";

void PrintTo(const StartCase& row, std::ostream* out) { *out << row.start.name; }

constexpr Refusal kNoRefusal{false, "", 0};

const StartCase kStartCases[] = {
    {{"RootsOwnRun", Origin::kRoot, 0, {}, {kAll}, kNoGroups, kNoRefusal}, SOCK_RAW, kNobody, 0, true,
     kApart},
    // A raw socket though datagram sockets are open to it: no other socket
    // can take its replies.
    {{"RootWhereDatagramSocketsAreOpen", Origin::kRoot, 0, {}, {kAll}, kAllGroups, kNoRefusal}, SOCK_RAW, kNobody, 0,
     true, kApart},
    {{"SetuidRootRunByNobody", Origin::kSetuidRoot, kNobody, {}, {kAll}, kNoGroups, kNoRefusal}, SOCK_RAW, kNobody, 0,
     true, kApart},
    {{"SetuidRootRunByAUserInTwoGroups", Origin::kSetuidRoot, kCaller, {kCaller, kCaller + 1}, {kAll}, kNoGroups,
      kNoRefusal},
     SOCK_RAW, kCaller, 2, true, kApart},
    // Without CAP_SETPCAP nothing can be locked; the ids still change, in
    // the order that keeps CAP_SETGID for the groups.
    {{"RootWithoutSetpcap", Origin::kRoot, 0, {}, {CAP_NET_RAW, CAP_SETUID, CAP_SETGID}, kNoGroups, kNoRefusal},
     SOCK_RAW, kNobody, 0, false, kApart},
    // Containers: ids that cannot change stay; only the capabilities go.
    {{"RootWithoutSetuidInItsBoundingSet", Origin::kRoot, 0, {}, {CAP_NET_RAW, CAP_SETPCAP}, kNoGroups, kNoRefusal},
     SOCK_RAW, 0, 0, true, kApart},
    {{"RootWithOnlyNetRaw", Origin::kRoot, 0, {}, {CAP_NET_RAW}, kNoGroups, kNoRefusal}, SOCK_RAW, 0, -1, false,
     kApart},
    {{"RootWithoutAnyCapability", Origin::kRoot, 0, {}, {}, kAllGroups, kNoRefusal}, SOCK_DGRAM, 0, -1, false,
     kApart},
    {{"RootOfAUserNamespaceWithOneMapping", Origin::kUserNamespace, 0, {}, {kAll}, kNoGroups, kNoRefusal}, SOCK_RAW,
     0, -1, true, kApart},
    {{"AUserAsRootOfItsOwnUserNamespace", Origin::kUserNamespace, kNobody, {}, {kAll}, kNoGroups, kNoRefusal},
     SOCK_RAW, 0, -1, true, kApart},
    // No privilege and a socket its caller may open anyway: the lookup runs
    // in place.
    {{"AnOrdinaryUserWithDatagramSockets", Origin::kUser, kNobody, {}, {}, kAllGroups, kNoRefusal}, SOCK_DGRAM,
     kNobody, 0, false, "in-place icmp=datagram capability=0 "},
    // Refusals scripted where the kernel here would grant.
    {{"RootWhoseIdsAreUnmapped", Origin::kRoot, 0, {}, {kAll}, kNoGroups, Refusal{false, "setresgid setresuid", EINVAL}},
     SOCK_RAW, 0, 0, true, kApart},
    {{"RootWhoseGroupsCannotBeSet", Origin::kRoot, 0, {}, {kAll}, kNoGroups, Refusal{false, "setgroups", EPERM}},
     SOCK_RAW, kNobody, -1, true, kApart},
};

class StartTest : public testing::TestWithParam<StartCase> {};

TEST_P(StartTest, LoadsAndHoldsNothingTheCallerDidNot) {
    if (!CanStart()) GTEST_SKIP() << "these starts need root";
    const StartCase& row = GetParam();
    const Outcome outcome = LoadedInAChild(row.start);
    if (outcome.user_namespace_refused_to_threads) GTEST_SKIP() << kSkipEmulatorThreads;
    ASSERT_TRUE(outcome.started);
    ASSERT_TRUE(outcome.loaded) << outcome.error_line;
    EXPECT_STREQ(outcome.error_line, "");
    EXPECT_EQ(outcome.descriptors_added, 1);
    EXPECT_EQ(outcome.socket_type, row.socket_type);
    EXPECT_EQ(outcome.steps.dumpable_at_socket, 0) << "dumpable while the socket opened";
    for (int index = 0; index < 3; ++index) {
        EXPECT_EQ(outcome.users[index], row.goes_on_as) << "uid " << index;
        EXPECT_EQ(outcome.groups[index], row.goes_on_as) << "gid " << index;
    }
    if (row.supplementary_groups >= 0) {
        EXPECT_EQ(outcome.supplementary_groups, row.supplementary_groups);
    }
    EXPECT_EQ(outcome.no_new_privs, 1);
    EXPECT_EQ(outcome.dumpable, 0);
    EXPECT_FALSE(outcome.capability_held);
    if (row.locks) {
        EXPECT_EQ(outcome.securebits, kLockedSecurebits);
        EXPECT_TRUE(outcome.bounding_set_empty);
    }
    // The lookup ran apart, in a process that holds no socket, no
    // capability and nothing but its channel and the standard streams, and
    // the caller's ids.
    const std::string lookup = outcome.lookup;
    EXPECT_EQ(lookup.substr(0, std::strlen(row.lookup)), row.lookup);
    EXPECT_EQ(lookup.substr(lookup.find("uid=") + 4), std::to_string(outcome.users[0]));
}

INSTANTIATE_TEST_SUITE_P(Starts, StartTest, testing::ValuesIn(kStartCases),
                         [](const testing::TestParamInfo<StartCase>& param_info) {
                             return std::string(param_info.param.start.name);
                         });

// Nothing a tracer of the process's user could attach to: every change of
// ids leaves the process non-dumpable at once, and still holding a
// capability that no such tracer holds until then.
TEST(PrivilegeDropTest, NoMomentLeavesTheProcessOpenToItsUser) {
    if (!CanStart()) GTEST_SKIP() << "these starts need root";
    const Start starts[] = {
        {"RootsOwnRun", Origin::kRoot, 0, {}, {kAll}, kNoGroups, kNoRefusal},
        {"RootWithoutSetpcap", Origin::kRoot, 0, {}, {CAP_NET_RAW, CAP_SETUID, CAP_SETGID}, kNoGroups, kNoRefusal},
    };
    const std::vector<std::string> id_changes = {"setgroups", "setresgid", "setresuid"};
    for (const Start& start : starts) {
        const Outcome outcome = LoadedInAChild(start);
        ASSERT_TRUE(outcome.loaded) << start.name << ": " << outcome.error_line;
        // From the first change of ids on (CAP_NET_RAW was raised before).
        std::vector<std::string> calls;
        for (int index = 0; index < outcome.steps.count; ++index) {
            const Step& step = outcome.steps.steps[index];
            if (calls.empty() && std::string(step.call) == "capset") continue;
            calls.push_back(step.call);
            if (calls.back() == "capset") {
                EXPECT_EQ(step.dumpable_before, 0) << start.name << ": the capabilities went first";
            } else {
                EXPECT_TRUE(step.permitted_after) << start.name << ": " << step.call << " left no capability";
            }
        }
        // Groups while CAP_SETGID is held, the user last; then the sets.
        ASSERT_GE(calls.size(), 4u) << start.name;
        EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3), id_changes) << start.name;
        EXPECT_EQ(calls.back(), "capset") << start.name;
    }
}

// Where nivor must not go on, standard output gets the host ping's message
// and standard error one line with the reason.
struct RefusedCase {
    Start start;
    const char* error_line;
};

void PrintTo(const RefusedCase& row, std::ostream* out) { *out << row.start.name; }

const RefusedCase kRefusedCases[] = {
    {{"ACapabilityThatCannotBeCleared", Origin::kRoot, 0, {}, {CAP_NET_RAW}, kNoGroups, Refusal{true, "", 0}},
     "nivor: cannot give up CAP_NET_RAW: Operation not permitted\n"},
    {{"ASetuidInstallThatCannotReturnToItsCaller", Origin::kSetuidRoot, kNobody, {}, {kAll}, kNoGroups,
      Refusal{false, "setresuid", EPERM}},
     "nivor: cannot give up user 0: Operation not permitted\n"},
    {{"NoSocketOfEitherKind", Origin::kRoot, 0, {}, {}, kNoGroups, kNoRefusal},
     "nivor: cannot open an ICMP socket: datagram: Permission denied; raw: Operation not permitted\n"},
};

class RefusedStartTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedStartTest, SaysWhyOnStandardErrorAndKeepsNoSocket) {
    if (!CanStart()) GTEST_SKIP() << "these starts need root";
    const RefusedCase& row = GetParam();
    const Outcome outcome = LoadedInAChild(row.start);
    ASSERT_TRUE(outcome.started);
    EXPECT_FALSE(outcome.loaded);
    EXPECT_STREQ(outcome.error_line, row.error_line);
    EXPECT_EQ(outcome.descriptors_added, 0) << "the socket opened before the refusal is closed";
}

INSTANTIATE_TEST_SUITE_P(Starts, RefusedStartTest, testing::ValuesIn(kRefusedCases),
                         [](const testing::TestParamInfo<RefusedCase>& param_info) {
                             return std::string(param_info.param.start.name);
                         });

TEST(EchoLibraryTest, BindsOnlyIcmpDllAndItsThreeEntryPoints) {
    if (!CanStart()) GTEST_SKIP() << "these starts need root";
    EXPECT_EQ(LoadLibraryA("KERNEL32.DLL"), nullptr);
    EXPECT_EQ(LoadLibraryA(nullptr), nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (unshare(CLONE_NEWNET) != 0) _exit(2);
        const HMODULE module = LoadLibraryA("icmp.dll");
        const bool bound = module != nullptr && GetProcAddress(module, "IcmpCreateFile") != nullptr &&
                           GetProcAddress(module, "IcmpSendEcho") == reinterpret_cast<FARPROC>(&IcmpSendEcho) &&
                           GetProcAddress(module, "IcmpCloseHandle") == reinterpret_cast<FARPROC>(&IcmpCloseHandle) &&
                           GetProcAddress(module, "icmpsendecho") == nullptr &&
                           GetProcAddress(module, "Icmp6CreateFile") == nullptr &&
                           GetProcAddress(nullptr, "IcmpSendEcho") == nullptr;
        _exit(bound && FreeLibrary(module) != 0 && IcmpCreateFile() == INVALID_HANDLE_VALUE ? 0 : 1);
    }
    int status = -1;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

ICMP_ECHO_REPLY MarkedRecord() {
    ICMP_ECHO_REPLY record;
    std::memset(&record, 0x5A, sizeof record);
    return record;
}

TEST(EchoEntryPointTest, AnUnusableHandleFillsTheRecordWithAGeneralFailure) {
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

TEST(EchoEntryPointTest, ABufferTooSmallForARecordIsLeftUntouched) {
    ICMP_ECHO_REPLY record = MarkedRecord();
    const ICMP_ECHO_REPLY before = record;
    EXPECT_EQ(IcmpSendEcho(INVALID_HANDLE_VALUE, 0x0100007F, nullptr, 0, nullptr, &record, sizeof record - 1, 5000),
              0u);
    EXPECT_EQ(std::memcmp(&record, &before, sizeof record), 0);
    EXPECT_EQ(IcmpSendEcho(INVALID_HANDLE_VALUE, 0x0100007F, nullptr, 0, nullptr, nullptr, sizeof record, 5000), 0u);
}

}  // namespace
