// The allow-list, each case in a child of its own (a filter cannot be
// removed): what the echoes need passes, anything else ends the process with
// SIGSYS, and the sanitizers' leak check still runs at exit.
#include "allow_list.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "allowed_skips.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kChecksLeaks = true;
#else
constexpr bool kChecksLeaks = false;
#endif

// Whether this kernel (or emulator) takes the filter at all, asked in a
// child so that this process stays unfiltered.
bool KernelTakesFilters() {
    const pid_t child = fork();
    if (child == 0) _exit(AllowOnlyTheEchoes() ? 0 : 1);
    int status = -1;
    waitpid(child, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct Ending {
    int status;
    std::string error_output;
};

// Runs `act` in a child confined by the filter; how the child ended and
// what it wrote to standard error.
Ending Confined(const std::function<int()>& act) {
    char error_path[] = "/tmp/nivor-allow-list-XXXXXX";
    const int error_file = mkstemp(error_path);
    unlink(error_path);
    const pid_t child = fork();
    if (child == 0) {
        dup2(error_file, STDERR_FILENO);
        if (!AllowOnlyTheEchoes()) _exit(125);
        _exit(act());
    }
    int status = -1;
    waitpid(child, &status, 0);
    char error_output[4096] = {};
    const ssize_t length = pread(error_file, error_output, sizeof error_output - 1, 0);
    close(error_file);
    return Ending{status, std::string(error_output, length > 0 ? static_cast<std::size_t>(length) : 0)};
}

bool KilledByTheFilter(const Ending& ending) { return WIFSIGNALED(ending.status) && WTERMSIG(ending.status) == SIGSYS; }

class AllowListTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!KernelTakesFilters()) GTEST_SKIP() << kSkipNoSeccomp;
    }
};

// What the echoes, the pauses, the output and the exit do.
TEST_F(AllowListTest, TheEchoesCallsPass) {
    int channel[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM, 0, channel), 0);
    const int udp = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    const Ending ending = Confined([&]() -> int {
        // As the echo service sets them: by the system call itself.
        const int ttl = 255;
        const int tos = 0;
        if (syscall(SYS_setsockopt, udp, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return 1;
        if (syscall(SYS_setsockopt, udp, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) return 2;
        const char request[] = "echo";
        if (sendto(channel[0], request, sizeof request, 0, nullptr, 0) != static_cast<ssize_t>(sizeof request)) return 3;
        pollfd watched{channel[1], POLLIN, 0};
        const timespec wait{1, 0};
        if (ppoll(&watched, 1, &wait, nullptr) != 1) return 4;
        char answer[16];
        iovec data{answer, sizeof answer};
        msghdr message{};
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        if (recvmsg(channel[1], &message, MSG_DONTWAIT) != static_cast<ssize_t>(sizeof request)) return 5;
        if (recv(channel[1], answer, sizeof answer, MSG_DONTWAIT) != -1) return 6;
        timespec now;
        if (clock_gettime(CLOCK_MONOTONIC, &now) != 0) return 7;
        const timespec pause{0, 1000000};
        if (clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr) != 0) return 8;
        // Memory comes and goes as the C library needs it.
        void* large = std::malloc(1 << 20);
        if (large == nullptr) return 9;
        std::memset(large, 1, 1 << 20);
        std::free(large);
        if (close(udp) != 0) return 10;
        std::printf("written at exit\n");
        std::exit(0);  // through the C library's exit and, where built in, the leak check
    });
    close(channel[0]);
    close(channel[1]);
    close(udp);
    EXPECT_TRUE(WIFEXITED(ending.status) && WEXITSTATUS(ending.status) == 0) << ending.status << ending.error_output;
}

struct ForbiddenCase {
    const char* name;
    std::function<int()> act;
};

void PrintTo(const ForbiddenCase& row, std::ostream* out) { *out << row.name; }

const ForbiddenCase kForbidden[] = {
    {"OpeningASocket", [] { return socket(AF_INET, SOCK_DGRAM, 0); }},
    {"MakingADirectory", [] { return mkdir("/tmp/nivor-allow-list-never", 0700); }},
    {"Exec", [] { return execl("/bin/true", "true", static_cast<char*>(nullptr)); }},
    {"IpHeadersOfItsOwn",
     [] {
         const int on = 1;
         return setsockopt(STDIN_FILENO, IPPROTO_IP, IP_HDRINCL, &on, sizeof on);
     }},
    {"IpHeadersOfItsOwnByTheSystemCall",
     [] {
         const int on = 1;
         return static_cast<int>(syscall(SYS_setsockopt, STDIN_FILENO, IPPROTO_IP, IP_HDRINCL, &on, sizeof on));
     }},
    {"ASocketFilterDetached", [] { return setsockopt(STDIN_FILENO, SOL_SOCKET, SO_DETACH_FILTER, nullptr, 0); }},
    {"ExecutableMemory",
     [] {
         return mmap(nullptr, 4096, PROT_READ | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED ? 1 : 0;
     }},
    {"MemoryMadeExecutable",
     [] {
         void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
         return mprotect(page, 4096, PROT_READ | PROT_EXEC);
     }},
    {"Binding", [] { return bind(STDIN_FILENO, nullptr, 0); }},
    {"SignallingItselfOtherThanToAbort",
     [] { return static_cast<int>(syscall(SYS_tgkill, getpid(), syscall(SYS_gettid), SIGTERM)); }},
    {"Connecting", [] { return connect(STDIN_FILENO, nullptr, 0); }},
};

class ForbiddenCallTest : public AllowListTest, public testing::WithParamInterface<ForbiddenCase> {};

TEST_P(ForbiddenCallTest, EndsTheProcess) {
    const Ending ending = Confined(GetParam().act);
    EXPECT_TRUE(KilledByTheFilter(ending)) << GetParam().name << ": status " << ending.status;
}

INSTANTIATE_TEST_SUITE_P(Calls, ForbiddenCallTest, testing::ValuesIn(kForbidden),
                         [](const testing::TestParamInfo<ForbiddenCase>& param_info) { return param_info.param.name; });

// Where the C++ runtime cannot go on, the process still ends by its own
// signal, not the filter's.
TEST_F(AllowListTest, AnAbortEndsTheProcessWithSigabrt) {
    const Ending ending = Confined([]() -> int { std::abort(); });
    EXPECT_TRUE(WIFSIGNALED(ending.status) && WTERMSIG(ending.status) == SIGABRT) << ending.status;
}

// A leak made after the filter is still reported where the build checks for
// leaks, and the process ends normally where it does not.
TEST_F(AllowListTest, TheLeakCheckStillRunsAtExit) {
    const Ending ending = Confined([]() -> int {
        static int* volatile leaked = nullptr;
        leaked = new int[7];
        leaked[0] = 1;
        leaked = nullptr;
        std::exit(0);
    });
    ASSERT_TRUE(WIFEXITED(ending.status)) << ending.status;
    if (kChecksLeaks) {
        EXPECT_NE(WEXITSTATUS(ending.status), 0);
        EXPECT_NE(ending.error_output.find("LeakSanitizer: detected memory leaks"), std::string::npos)
            << ending.error_output;
    } else {
        EXPECT_EQ(WEXITSTATUS(ending.status), 0) << ending.error_output;
    }
}

}  // namespace
