/*
 * Checks the timing rules at their boundaries by passing in every time, so no test waits or reads
 * a clock. The watchdog works on 100 ns tick counts, the deadline and the registration repeats on
 * chrono durations.
 */
#include <gtest/gtest.h>

#include "Vellicor/plugin/Timing.h"

using namespace Vellicor;
using std::chrono::milliseconds;

constexpr std::int64_t kMs = 10'000;  // 100 ns ticks per millisecond

TEST(WatchdogDecision, ClosesOnlyAfterMoreThanThirtySecondsIdle) {
  struct Case {
    std::int32_t state;
    std::int64_t idleMs;
    WatchdogAction expected;
  };
  const Case cases[] = {
      {2, 30'000, WatchdogAction::Wait},
      {2, 30'001, WatchdogAction::DisconnectDirect},
      {3, 30'000, WatchdogAction::Wait},
      {3, 30'001, WatchdogAction::DisconnectRelay},
      {1, 3'600'000, WatchdogAction::Wait},  // registered, still establishing: never idle
      {0, 0, WatchdogAction::End},
      {0, 3'600'000, WatchdogAction::End},
  };
  // A last-activity time other than zero shows that the difference counts, not the absolute time.
  const std::int64_t last = 123'456'789;
  for (const auto& c : cases) {
    EXPECT_EQ(DecideWatchdog(c.state, last + c.idleMs * kMs, last), c.expected)
        << "state " << c.state << " idle " << c.idleMs << " ms";
  }
}

TEST(WatchdogDecision, ThresholdIsExactTickCount) {
  // 300,009,999 ticks are 30,000.9999 ms, still not idle; one tick more makes 30,001 ms, which is.
  // Part of a millisecond does not count.
  EXPECT_FALSE(TunnelIdle(300'009'999, 0));
  EXPECT_TRUE(TunnelIdle(300'010'000, 0));
}

TEST(EstablishmentDeadline, SixtySecondsOnTheMonotonicClock) {
  const auto t0 = milliseconds(5'000);
  // Unlike the idle limit, this one is inclusive: exactly 60,000 ms has already passed the
  // deadline.
  EXPECT_FALSE(EstablishmentDeadlinePassed(t0, t0 + milliseconds(59'999)));
  EXPECT_TRUE(EstablishmentDeadlinePassed(t0, t0 + milliseconds(60'000)));
}

TEST(RegistrationRequests, RepeatedEverySecondAndBounded) {
  struct Case {
    int sent;
    std::int64_t sinceLastMs;
    bool due;
  };
  // `sent` counts requests already made, so 59 still allows the 60th and 60 allows none.
  const Case cases[] = {
      {1, 0, false},    {1, 100, false}, {1, 999, false}, {1, 1'000, true},
      {1, 1'100, true},  // a poll step late: still one request, not two
      {59, 1'000, true}, {60, 1'000, false},  // the bound holds whatever the clock does
      {60, 3'600'000, false},
  };
  const auto last = milliseconds(42'000);
  for (const auto& c : cases) {
    EXPECT_EQ(RegistrationRequestDue(c.sent, last, last + milliseconds(c.sinceLastMs)), c.due)
        << c.sent << " sent, last " << c.sinceLastMs << " ms ago";
  }
  // Within the 60 s deadline the bound is never what stops the repeats.
  EXPECT_GE(kMaxRegistrationRequests * kRegistrationRepeat, kEstablishmentDeadline);
}
