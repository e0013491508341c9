// The arithmetic of one echo's time: when it must end, whether an answer
// came in time, how long the answer took, and how long to wait next. Pure:
// the echo service reads the clocks and hands the readings in, so every rule
// here is tested as a table. Every time is in nanoseconds, on the clock its
// name gives: monotonic (never jumps) or wall (the clock the kernel stamps
// packets with, which jumps when the time is set).
#ifndef NIVOR_PING_LINUX_ROUND_TRIP_ROUND_TRIP_H
#define NIVOR_PING_LINUX_ROUND_TRIP_ROUND_TRIP_H

#include <cstdint>

namespace round_trip {

constexpr std::int64_t kNoStamp = INT64_MIN;

// Both clocks, read back to back: the wall clock between two reads of the
// monotonic one, `monotonic_ns` their midpoint and `spread_ns` their
// distance, which bounds how far the pair can be off.
struct ClockReading {
    std::int64_t monotonic_ns;
    std::int64_t wall_ns;
    std::int64_t spread_ns;
};

// When one request's echo call began and its request left.
struct Departure {
    std::int64_t called_monotonic_ns;  // the deadline counts from here
    ClockReading before_send;          // read last before the send
    std::int64_t kernel_wall_ns;       // the kernel's stamp of the request leaving, or kNoStamp
};

// When one answer came: the kernel's stamp of its arrival (kNoStamp without
// one), and the clocks read once it was read.
struct Arrival {
    std::int64_t kernel_wall_ns;
    ClockReading read;
};

// How far apart the wall clock's offsets from the monotonic clock may lie
// before the wall clock counts as set in between; beyond the readings' own
// spreads. NTP slews both clocks alike and moves the offset not at all.
constexpr std::int64_t kStepToleranceNs = 50000;

// The moment the echo call ends: `timeout_ns` after it began, as the call
// promises its caller, however late the request left.
std::int64_t DeadlineMonotonicNs(const Departure& departure, std::int64_t timeout_ns);

// Whether the wall clock was set between the two readings.
bool WallClockStepped(const ClockReading& before, const ClockReading& after);

// The kernel's stamp of the request leaving, where it can be one: it must
// lie after the clocks were read before the send and no later than `now`,
// on an unchanged wall clock. Else kNoStamp.
std::int64_t AcceptedDepartureStampNs(const Departure& departure, std::int64_t stamp_wall_ns,
                                      const ClockReading& now);

// The answer's round trip: from the kernel's stamps where they can be
// trusted (from the clocks read before the send where it stamped only the
// arrival), else the monotonic clock's interval from before the send to the
// read. Never below what the wire took.
std::int64_t RoundTripNs(const Departure& departure, const Arrival& arrival);

// Whether the answer arrived before the deadline: by the kernel's stamp
// where it can be trusted, even when it was read later; else by when it was
// read.
bool ArrivedBeforeDeadline(const Departure& departure, const Arrival& arrival, std::int64_t timeout_ns);

// How long one wait may last when `remaining_ns` are left to the deadline.
std::int64_t NextWaitNs(std::int64_t remaining_ns);

}  // namespace round_trip

#endif
