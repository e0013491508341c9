// The only reasons a case may skip: what the platform cannot do. Under
// CI=true a skip for any other reason, a missing setup or privilege among
// them, fails the run: tests/support/test_main.cpp fails such a C++ case,
// tests/support/nivor_testing.py such a Python test, reading the reasons
// from this file. A skip's message starts with one of them and may go on:
//
//     GTEST_SKIP() << kSkipNoSeccomp << ": " << detail;
#ifndef NIVOR_TESTS_SUPPORT_ALLOWED_SKIPS_H
#define NIVOR_TESTS_SUPPORT_ALLOWED_SKIPS_H

#include <cstring>

// qemu-user refuses every seccomp filter (EINVAL).
constexpr const char* kSkipNoSeccomp = "the emulator refuses seccomp filters";

// qemu-user runs threads of its own beside the program's one, and the kernel
// enters a new user namespace for a single-threaded process only (EINVAL).
constexpr const char* kSkipEmulatorThreads =
    "the emulator runs threads of its own, and the kernel gives a new user namespace to a single-threaded process only";

// A program run under qemu-user is qemu to the kernel, which grants it none
// of the capabilities of the program's file.
constexpr const char* kSkipNoFileCapability = "the emulator grants no file capability";

// qemu-user 7.2 leaves the sender out of an ICMP error on a 32-bit
// program's datagram socket.
constexpr const char* kSkipNoErrorSender = "the emulator gives a 32-bit program's ICMP errors no sender";

constexpr const char* kAllowedSkips[] = {kSkipNoSeccomp, kSkipEmulatorThreads, kSkipNoFileCapability,
                                         kSkipNoErrorSender};

// Whether a skip's message starts with one of the reasons.
inline bool NamesAnAllowedSkip(const char* message) {
    for (const char* reason : kAllowedSkips) {
        if (std::strncmp(message, reason, std::strlen(reason)) == 0) return true;
    }
    return false;
}

#endif
