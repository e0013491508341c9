// The pause between echoes.
#include <errno.h>
#include <sys/prctl.h>
#include <time.h>

#include "clocks.h"
#include "platform.h"

void Sleep(DWORD milliseconds) {
    // The kernel may end a sleep late by the thread's timer slack (50 us by
    // default) to batch wake-ups; the pause is one of the program's figures,
    // so it asks for the least.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // An absolute deadline, so a signal that interrupts the sleep does not
    // shorten it.
    const timespec until = TimespecFromNanoseconds(MonotonicNanoseconds() +
                                                   static_cast<std::int64_t>(milliseconds) * kNanosecondsPerMillisecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
