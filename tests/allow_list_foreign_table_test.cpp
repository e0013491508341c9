// On x86-64 a process may enter the kernel through the i386 table too
// (int $0x80), where the same number is another call: i386's 12 is chdir,
// x86-64's brk, which the allow-list passes. The filter checks the table.
#include "allow_list.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "allowed_skips.h"

namespace {

constexpr long kI386Chdir = 12;
constexpr long kX32Bit = 0x40000000;
constexpr long kGetpid = 39;

long ThroughTheI386Table(long number) {
    long result = number;
    asm volatile("int $0x80" : "+a"(result) : "b"(0L) : "memory");
    return result;
}

long ThroughTheX32Table(long number) {
    long result = number | kX32Bit;
    asm volatile("syscall" : "+a"(result) : : "rcx", "r11", "memory");
    return result;
}

// How a child that makes `call` after the filter ends; -1 where the kernel
// takes no filter.
int EndingOf(long (*call)(long), long number) {
    const pid_t child = fork();
    if (child == 0) {
        if (!AllowOnlyTheEchoes()) _exit(125);
        call(number);
        _exit(0);
    }
    int status = -1;
    waitpid(child, &status, 0);
    return status;
}

TEST(ForeignTableTest, ACallThroughAnotherTableEndsTheProcess) {
    const int i386 = EndingOf(ThroughTheI386Table, kI386Chdir);
    if (WIFEXITED(i386) && WEXITSTATUS(i386) == 125) GTEST_SKIP() << kSkipNoSeccomp;
    EXPECT_TRUE(WIFSIGNALED(i386) && WTERMSIG(i386) == SIGSYS) << i386;
    const int x32 = EndingOf(ThroughTheX32Table, kGetpid);
    EXPECT_TRUE(WIFSIGNALED(x32) && WTERMSIG(x32) == SIGSYS) << x32;
}

}  // namespace
