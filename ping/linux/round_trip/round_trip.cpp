#include "round_trip.h"

namespace round_trip {

namespace {

constexpr std::int64_t kNanosecondsPerMillisecond = 1000000;

std::int64_t OffsetNs(const ClockReading& reading) { return reading.wall_ns - reading.monotonic_ns; }

std::int64_t Magnitude(std::int64_t value) { return value < 0 ? -value : value; }

// The stamps share one wall clock with the readings around them only when
// it was not set in between.
bool StampsTrusted(const Departure& departure, const Arrival& arrival) {
    return arrival.kernel_wall_ns != kNoStamp && !WallClockStepped(departure.before_send, arrival.read);
}

std::int64_t MonotonicIntervalNs(const Departure& departure, const Arrival& arrival) {
    return arrival.read.monotonic_ns - departure.before_send.monotonic_ns;
}

}  // namespace

std::int64_t DeadlineMonotonicNs(const Departure& departure, std::int64_t timeout_ns) {
    return departure.called_monotonic_ns + timeout_ns;
}

bool WallClockStepped(const ClockReading& before, const ClockReading& after) {
    const std::int64_t allowed = kStepToleranceNs + before.spread_ns + after.spread_ns;
    return Magnitude(OffsetNs(after) - OffsetNs(before)) > allowed;
}

std::int64_t AcceptedDepartureStampNs(const Departure& departure, std::int64_t stamp_wall_ns,
                                      const ClockReading& now) {
    if (stamp_wall_ns == kNoStamp || WallClockStepped(departure.before_send, now)) return kNoStamp;
    const std::int64_t after_reading = stamp_wall_ns - departure.before_send.wall_ns;
    const std::int64_t elapsed = now.wall_ns - departure.before_send.wall_ns;
    return after_reading >= 0 && after_reading <= elapsed ? stamp_wall_ns : kNoStamp;
}

// The kernel stamped the departure after the clocks were read and the
// arrival before the answer was read, so its interval lies within the
// monotonic one around it; one outside it is no measure.
std::int64_t RoundTripNs(const Departure& departure, const Arrival& arrival) {
    const std::int64_t monotonic = MonotonicIntervalNs(departure, arrival);
    if (!StampsTrusted(departure, arrival)) return monotonic;
    const std::int64_t since =
        departure.kernel_wall_ns != kNoStamp ? departure.kernel_wall_ns : departure.before_send.wall_ns;
    const std::int64_t kernel = arrival.kernel_wall_ns - since;
    return kernel < 0 || kernel > monotonic ? monotonic : kernel;
}

bool ArrivedBeforeDeadline(const Departure& departure, const Arrival& arrival, std::int64_t timeout_ns) {
    const std::int64_t arrived = StampsTrusted(departure, arrival)
                                     ? arrival.kernel_wall_ns - OffsetNs(departure.before_send)
                                     : arrival.read.monotonic_ns;
    return arrived < DeadlineMonotonicNs(departure, timeout_ns);
}

// poll may end a wait late by a thousandth of its timeout (five times that
// for a niced process) to batch wake-ups: 5 ms of a 5 s echo timeout. Waiting
// for all but a hundredth of what is left, then again for the rest, keeps the
// deadline to within the thread's timer slack after at most three wake-ups.
std::int64_t NextWaitNs(std::int64_t remaining_ns) {
    if (remaining_ns <= kNanosecondsPerMillisecond) return remaining_ns;
    return remaining_ns - remaining_ns / 100;
}

}  // namespace round_trip
