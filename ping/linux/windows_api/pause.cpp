// The pause between echoes. The echo library keeps the timer slack small
// from its load on, so the kernel ends it on time.
#include <errno.h>
#include <time.h>

#include "clocks.h"
#include "platform.h"

void Sleep(DWORD milliseconds) {
    // An absolute deadline, so a signal that interrupts the sleep does not
    // shorten it.
    const timespec until = TimespecFromNanoseconds(MonotonicNanoseconds() +
                                                   static_cast<std::int64_t>(milliseconds) * kNanosecondsPerMillisecond);
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}
