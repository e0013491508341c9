// The arithmetic of an echo's time, as tables: which clock a round trip is
// taken from, when an answer counts, when the wall clock counts as set.
#include "round_trip.h"

#include <gtest/gtest.h>

namespace {

using round_trip::Arrival;
using round_trip::ClockReading;
using round_trip::Departure;
using round_trip::kNoStamp;

constexpr std::int64_t kUs = 1000;
constexpr std::int64_t kMs = 1000 * kUs;
constexpr std::int64_t kTimeoutNs = 5000 * kMs;
// The wall clock's offset from the monotonic one while nobody sets it.
constexpr std::int64_t kOffsetNs = 1700000000000000000;
constexpr std::int64_t kCalledNs = 1000 * kMs;

ClockReading Reading(std::int64_t monotonic_ns, std::int64_t wall_step_ns = 0, std::int64_t spread_ns = 0) {
    return ClockReading{monotonic_ns, monotonic_ns + kOffsetNs + wall_step_ns, spread_ns};
}

// A request whose clocks were read `read_after_call_ns` into the call and
// that the kernel stamped leaving `left_after_reading_ns` later (kNoStamp:
// not at all).
Departure Sent(std::int64_t read_after_call_ns, std::int64_t left_after_reading_ns) {
    const ClockReading before_send = Reading(kCalledNs + read_after_call_ns);
    const std::int64_t stamp =
        left_after_reading_ns == kNoStamp ? kNoStamp : before_send.wall_ns + left_after_reading_ns;
    return Departure{kCalledNs, before_send, stamp};
}

struct RoundTripCase {
    const char* name;
    Departure departure;
    std::int64_t arrived_after_call_ns;  // by the monotonic clock; kNoStamp: the kernel stamped nothing
    std::int64_t read_after_call_ns;
    std::int64_t wall_step_ns;           // set between the departure and the read, before the arrival's stamp
    std::int64_t read_spread_ns;
    std::int64_t round_trip_ns;
    bool in_time;
};

void PrintTo(const RoundTripCase& row, std::ostream* out) { *out << row.name; }

const RoundTripCase kRoundTripCases[] = {
    {"FromTheKernelsTwoStamps", Sent(1 * kMs, 2 * kMs), 10900 * kUs, 14 * kMs, 0, 0, 7900 * kUs, true},
    {"FromTheClocksBeforeTheSendWithoutADepartureStamp", Sent(1 * kMs, kNoStamp), 10900 * kUs, 14 * kMs, 0, 0,
     9900 * kUs, true},
    {"FromTheMonotonicClockWithoutAnyStamp", Sent(1 * kMs, kNoStamp), kNoStamp, 14 * kMs, 0, 0, 13 * kMs, true},
    {"AStampedIntervalLongerThanTheClocksIsNoMeasure", Sent(1 * kMs, 2 * kMs), 20 * kMs, 14 * kMs, 0, 0, 13 * kMs,
     true},
    {"AStepBackOfFiveMillisecondsLeavesTheMonotonicClock", Sent(1 * kMs, 2 * kMs), 10900 * kUs, 14 * kMs, -5 * kMs,
     0, 13 * kMs, true},
    {"AStepForwardOfTwoMillisecondsLeavesTheMonotonicClock", Sent(1 * kMs, 2 * kMs), 10900 * kUs, 14 * kMs, 2 * kMs,
     0, 13 * kMs, true},
    {"AStepOfSixtyMicrosecondsCounts", Sent(1 * kMs, 2 * kMs), 10900 * kUs, 14 * kMs, -60 * kUs, 0, 13 * kMs, true},
    {"FortyMicrosecondsIsNoStep", Sent(1 * kMs, 2 * kMs), 10900 * kUs, 14 * kMs, -40 * kUs, 0, 7900 * kUs - 40 * kUs,
     true},
    {"AReadingOfWideSpreadTakesNoStepForOne", Sent(1 * kMs, 2 * kMs), 10900 * kUs, 14 * kMs, -60 * kUs, 20 * kUs,
     7900 * kUs - 60 * kUs, true},
    // The deadline is the call's, 5000 ms after it began.
    {"StampedJustBeforeTheDeadlineReadAfterIt", Sent(1 * kMs, 2 * kMs), kTimeoutNs - 1, kTimeoutNs + 3 * kMs, 0, 0,
     kTimeoutNs - 1 - 3 * kMs, true},
    {"StampedAtTheDeadline", Sent(1 * kMs, 2 * kMs), kTimeoutNs, kTimeoutNs + 3 * kMs, 0, 0, kTimeoutNs - 3 * kMs,
     false},
    {"InTimeForALateDepartureButNotForTheCall", Sent(1 * kMs, 900 * kMs), kTimeoutNs + 100 * kMs,
     kTimeoutNs + 101 * kMs, 0, 0, 4199 * kMs, false},
    {"WithoutStampsTheReadDecides", Sent(1 * kMs, kNoStamp), kNoStamp, kTimeoutNs - 1, 0, 0,
     kTimeoutNs - 1 - 1 * kMs, true},
    {"AfterAStepTheReadDecides", Sent(1 * kMs, 2 * kMs), kTimeoutNs - 10 * kMs, kTimeoutNs + 1 * kMs, -kMs, 0,
     kTimeoutNs, false},
};

class RoundTripTest : public testing::TestWithParam<RoundTripCase> {};

TEST_P(RoundTripTest, IsTakenFromTheClocksThatCanBeTrusted) {
    const RoundTripCase& row = GetParam();
    const std::int64_t arrival_stamp = row.arrived_after_call_ns == kNoStamp
                                           ? kNoStamp
                                           : kCalledNs + row.arrived_after_call_ns + kOffsetNs + row.wall_step_ns;
    const Arrival arrival{arrival_stamp, Reading(kCalledNs + row.read_after_call_ns, row.wall_step_ns, row.read_spread_ns)};
    EXPECT_EQ(round_trip::RoundTripNs(row.departure, arrival), row.round_trip_ns);
    EXPECT_EQ(round_trip::ArrivedBeforeDeadline(row.departure, arrival, kTimeoutNs), row.in_time);
}

INSTANTIATE_TEST_SUITE_P(Table, RoundTripTest, testing::ValuesIn(kRoundTripCases),
                         [](const testing::TestParamInfo<RoundTripCase>& param_info) { return param_info.param.name; });

TEST(DepartureStampTest, CountsOnlyBetweenTheReadingAndNowOnAnUnchangedClock) {
    const Departure departure = Sent(1 * kMs, kNoStamp);
    const std::int64_t read_wall = departure.before_send.wall_ns;
    const ClockReading now = Reading(kCalledNs + 5 * kMs);
    EXPECT_EQ(round_trip::AcceptedDepartureStampNs(departure, read_wall + 2 * kMs, now), read_wall + 2 * kMs);
    EXPECT_EQ(round_trip::AcceptedDepartureStampNs(departure, read_wall, now), read_wall);
    EXPECT_EQ(round_trip::AcceptedDepartureStampNs(departure, read_wall - 1, now), kNoStamp);
    EXPECT_EQ(round_trip::AcceptedDepartureStampNs(departure, now.wall_ns + 1, now), kNoStamp);
    EXPECT_EQ(round_trip::AcceptedDepartureStampNs(departure, kNoStamp, now), kNoStamp);
    // Set back a millisecond during the send: the stamp would lie before the reading.
    const ClockReading stepped = Reading(kCalledNs + 5 * kMs, -1 * kMs);
    EXPECT_EQ(round_trip::AcceptedDepartureStampNs(departure, read_wall + 2 * kMs, stepped), kNoStamp);
}

TEST(DeadlineTest, CountsFromTheCall) {
    EXPECT_EQ(round_trip::DeadlineMonotonicNs(Sent(1 * kMs, 900 * kMs), kTimeoutNs), kCalledNs + kTimeoutNs);
}

// Three waits at most: all but a hundredth of what is left, then the rest.
TEST(NextWaitTest, LeavesAHundredthForPollsLateness) {
    EXPECT_EQ(round_trip::NextWaitNs(kTimeoutNs), kTimeoutNs - kTimeoutNs / 100);
    EXPECT_EQ(round_trip::NextWaitNs(kTimeoutNs / 100), kTimeoutNs / 100 - kTimeoutNs / 10000);
    EXPECT_EQ(round_trip::NextWaitNs(kMs), kMs);
    EXPECT_EQ(round_trip::NextWaitNs(1), 1);
}

}  // namespace
