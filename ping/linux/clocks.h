#ifndef NIVOR_PING_LINUX_CLOCKS_H
#define NIVOR_PING_LINUX_CLOCKS_H

#include <sys/prctl.h>
#include <time.h>

#include <cstdint>

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;
constexpr std::int64_t kNanosecondsPerSecond = 1000000000;

inline std::int64_t Nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * kNanosecondsPerSecond + time.tv_nsec;
}

// Immune to changes of the wall clock, so neither round trips nor deadlines
// jump when the system time is set.
inline std::int64_t MonotonicNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return Nanoseconds(now);
}

// The clock the kernel stamps packets with; it jumps when the time is set.
inline std::int64_t WallNanoseconds() {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    return Nanoseconds(now);
}

// The pauses and the waits for answers are the program's figures: the kernel
// may end them late by the thread's timer slack (50 us by default) to batch
// wake-ups, so the program asks for the least.
inline void KeepTimerSlackSmall() { prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL); }

inline timespec TimespecFromNanoseconds(std::int64_t nanoseconds) {
    timespec span;
    span.tv_sec = static_cast<time_t>(nanoseconds / kNanosecondsPerSecond);
    span.tv_nsec = static_cast<long>(nanoseconds % kNanosecondsPerSecond);
    return span;
}

#endif
