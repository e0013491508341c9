// The only reasons a case may skip: what the platform cannot do. Under
// CI=true a skip for any other reason fails the run.
#ifndef NIVOR_TESTS_SUPPORT_ALLOWED_SKIPS_H
#define NIVOR_TESTS_SUPPORT_ALLOWED_SKIPS_H

// qemu-user refuses every seccomp filter (EINVAL).
constexpr const char* kSkipNoSeccomp = "the emulator refuses seccomp filters";

// qemu-user runs threads of its own beside the program's one, and the kernel
// enters a new user namespace for a single-threaded process only (EINVAL).
constexpr const char* kSkipEmulatorThreads =
    "the emulator runs threads of its own, and the kernel gives a new user namespace to a single-threaded process only";

#endif
