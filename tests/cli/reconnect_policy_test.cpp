// When `halvoro up` starts a tunnel again and when it cuts an attempt short: the policy asked at
// exact instants, and the attempt watch driven by a manual clock and fake sources (no sleeping).
#include "tools/halvoro/ReconnectPolicy.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/foundation/Clock.h"
#include "tools/halvoro/AttemptWatch.h"

namespace halvoro {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using platform::vpn::ChannelRecord;
using platform::vpn::VpnManagementErrorStatus;

// The delay is 0.5 s times two to the power of the failure count, capped at 30 s: 5 failures give
// 16 s, and 6 would give 32 s and so give 30 s. The largest unsigned count is included because
// doubling that often would overflow if the cap were applied only afterwards.
TEST(ReconnectPolicy, BackoffDoublesFromHalfASecondUpTo30Seconds) {
  const struct {
    std::uint32_t failures;
    Duration delay;
  } cases[] = {{0, milliseconds(500)}, {1, seconds(1)},  {2, seconds(2)},   {3, seconds(4)},  {4, seconds(8)},
               {5, seconds(16)},       {6, seconds(30)}, {7, seconds(30)},  {40, seconds(30)}, {~0u, seconds(30)}};
  for (const auto& c : cases) EXPECT_EQ(RetryDelay(c.failures), c.delay) << c.failures;
}

// The wait is the delay less the time the attempt lasted, and never below zero: 1 s less 400 ms
// leaves 600 ms, while 2 s less 4 s gives 0 and not -2 s.
TEST(ReconnectPolicy, TheDelayCountsFromThePreviousAttemptsStart) {
  const struct {
    Duration delay, lasted, wait;
  } cases[] = {
      {seconds(1), milliseconds(0), seconds(1)},    {seconds(1), milliseconds(400), milliseconds(600)},
      {seconds(2), seconds(4), milliseconds(0)},    // an attempt cut short after 4 s: next at once
      {seconds(8), seconds(4), seconds(4)},         {seconds(30), seconds(3600), milliseconds(0)},
      {seconds(30), seconds(30), milliseconds(0)},
  };
  for (const auto& c : cases) EXPECT_EQ(RemainingWait(c.delay, c.lasted), c.wait);
}

// An empty connectedFor means the attempt never connected. The line is drawn at 10 s inclusive:
// exactly 10 s sets the count to 0, one millisecond less adds one failure like an attempt that
// never connected.
TEST(ReconnectPolicy, OnlyAStableTunnelStartsTheCountAfresh) {
  const struct {
    std::uint32_t before;
    std::optional<Duration> connectedFor;
    std::uint32_t after;
  } cases[] = {
      {0, std::nullopt, 1},                          // a first start that failed: retried after 1 s
      {3, std::nullopt, 4},                          // failures add up
      {3, seconds(10), 0},                           // a tunnel that served: back within 0.5 s
      {5, seconds(3600), 0},
      {3, seconds(10) - milliseconds(1), 4},         // connected, but dropped at once
      {0, seconds(0), 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextFailureCount(c.before, c.connectedFor), c.after)
        << c.before << " after " << (c.connectedFor ? c.connectedFor->count() : -1) << " ns connected";
  }
  // The first retry of a tunnel that had served comes within 1 s, as the next ones after it.
  EXPECT_LE(RetryDelay(NextFailureCount(6, seconds(60))), seconds(1));
  // Both functions chained: a count of 0 after an attempt that never connected becomes 1, which is
  // a delay of 1 s. The line above goes from 6 to 0 and so to 0.5 s.
  EXPECT_LE(RetryDelay(NextFailureCount(0, std::nullopt)), seconds(1));
}

// The attempt starts at 100 s on the clock, so a connectedAt of 101 s means one second into it.
// The fields not set here keep their defaults; each case then fills in just what it is about.
AttemptView View(Duration sinceStart) {
  AttemptView view;
  view.startedAt = seconds(100);
  view.now = view.startedAt + sinceStart;
  return view;
}

TEST(ReconnectPolicy, CutsShortAtTheLimitsAndNotBefore) {
  const std::string noAnswer = "no answer from the server within 4 s";
  const std::string silence = "nothing received from the server for 25 s";
  struct Case {
    const char* name;
    AttemptView view;
    std::optional<std::string> reason;
  };
  // push_back copies the view, so the cases below can go on changing one view without touching
  // those already stored.
  std::vector<Case> cases;
  cases.push_back({"just started", View(milliseconds(0)), std::nullopt});
  // The smallest step below the limit, paired with the next case, pins the comparison as "at least
  // 4 s" rather than "more than 4 s".
  cases.push_back({"no answer, 1 ns before the limit", View(seconds(4) - std::chrono::nanoseconds(1)), std::nullopt});
  cases.push_back({"no answer at the limit", View(seconds(4)), noAnswer});
  // 30 s is far past the 4 s limit, so only the answered registration can keep this attempt alive.
  AttemptView answered = View(seconds(30));
  answered.registrationAnswered = true;  // authentication under way: the plug-in bounds it itself
  cases.push_back({"registration answered", answered, std::nullopt});
  AttemptView connected = View(seconds(40));
  connected.connectedAt = seconds(101);
  connected.silentFor = seconds(25) - milliseconds(1);
  cases.push_back({"connected, silent just under 25 s", connected, std::nullopt});
  connected.silentFor = seconds(25);
  cases.push_back({"connected, silent 25 s", connected, silence});
  // Connected for 399 s, but silentFor is unset: without a figure the silence limit does not
  // apply, and the time since connecting is not used in its place.
  AttemptView connectedNoFigures = View(seconds(400));
  connectedNoFigures.connectedAt = seconds(101);
  cases.push_back({"connected, no figures to read", connectedNoFigures, std::nullopt});
  AttemptView moved = View(seconds(1));
  moved.connectedAt = seconds(100);
  moved.sourceAtStart = "10.91.1.2";
  moved.sourceNow = "10.91.1.3";
  cases.push_back({"source address changed", moved, "the route to the server now leaves from 10.91.1.3 (was 10.91.1.2)"});
  // At 1 s neither time limit can be the reason, and connectedAt is left unset, so the address
  // change alone has to cut the attempt short before it has connected.
  AttemptView movedEarly = View(seconds(1));
  movedEarly.sourceAtStart = "10.91.1.2";
  movedEarly.sourceNow = "10.91.1.3";
  cases.push_back({"source changed while establishing", movedEarly,
                   "the route to the server now leaves from 10.91.1.3 (was 10.91.1.2)"});
  AttemptView routeGone = moved;
  routeGone.sourceNow.reset();  // no route at all: starting again cannot help until one is back
  cases.push_back({"route gone", routeGone, std::nullopt});
  AttemptView same = moved;
  same.sourceNow = "10.91.1.2";
  cases.push_back({"same source", same, std::nullopt});
  for (const auto& c : cases) EXPECT_EQ(CutShortReason(c.view), c.reason) << c.name;
}

// Builds the facts of an attempt whose connect call was made and failed, with one termination text
// on its channel. That text is the parameter because it is all that separates the timeout from the
// taken port in the cases below.
TunnelFacts EndedWithoutTunnel(const std::u16string& termination) {
  TunnelFacts facts;
  facts.startSettled = true;
  facts.history.connectBegun = true;
  facts.history.connectResult = VpnManagementErrorStatus::Other;
  ChannelRecord channel;
  channel.terminations = {termination};
  facts.history.channel = channel;
  return facts;
}

TEST(ReconnectPolicy, GivesUpOnlyOnWhatStartingAgainCannotMend) {
  TunnelFacts ran;
  ran.startSettled = ran.connected = true;
  ran.history.connectResult = VpnManagementErrorStatus::Ok;
  TunnelFacts peerSignal = ran;
  peerSignal.peerSignal = true;
  // These three share the same failed result. The timeout may be retried; the TUN refusal and the
  // taken port may not, since the same local obstacle would meet the next attempt.
  TunnelFacts timedOut = EndedWithoutTunnel(u"Operation timed out");
  TunnelFacts tunRefused = EndedWithoutTunnel(u"Creating TUN device \"hv0\" needs root or CAP_NET_ADMIN.");
  tunRefused.connected = true;  // authenticated, then the channel could not start here
  TunnelFacts portTaken = EndedWithoutTunnel(u"The local UDP port 4550 is already in use by another socket.");
  TunnelFacts rejected;
  rejected.startSettled = true;
  rejected.startRejection = "the profile could not be saved";
  // The start has settled, yet there is neither a channel record nor a rejection text. That
  // absence by itself is enough to give up.
  TunnelFacts noChannel;
  noChannel.startSettled = true;
  const struct {
    const char* name;
    // The cases refer to the local variables above instead of copying them, so those have to stay
    // in scope until the loop is done.
    const TunnelFacts& facts;
    bool retry;
  } cases[] = {
      {"a tunnel that ran", ran, true},
      {"the peer's disconnect signal", peerSignal, true},
      {"no answer", timedOut, true},
      {"the TUN channel could not start", tunRefused, false},
      {"local port taken", portTaken, false},
      {"the module refused the start", rejected, false},
      {"the platform made no channel", noChannel, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RetryCanMend(c.facts), c.retry) << c.name;
}

// Half a second is printed with its fraction, whole seconds without one, and a wait of zero drops
// the "in ..." part altogether.
TEST(ReconnectPolicy, AttemptLine) {
  EXPECT_EQ(ReconnectLine(milliseconds(500), 2), "Reconnecting in 0.5 s (attempt 2)");
  EXPECT_EQ(ReconnectLine(seconds(30), 17), "Reconnecting in 30 s (attempt 17)");
  EXPECT_EQ(ReconnectLine(seconds(0), 3), "Reconnecting (attempt 3)");
}

// The watch on a manual clock: it reads its sources at every check and keeps the start's source.
class AttemptWatchTest : public ::testing::Test {
 protected:
  platform::ManualClock clock_;
  std::optional<std::string> source_ = "10.91.1.2";
  std::optional<Duration> silence_;
  // The lambdas read the members at each call, so a test changes what the watch sees by assigning
  // source_ or silence_. Members are built in declaration order, so keep the watch last: it is
  // handed clock_ and its sources read the two members before it.
  AttemptWatch watch_{clock_, {.routeSource = [this] { return source_; }, .silence = [this] { return silence_; }}};
};

TEST_F(AttemptWatchTest, NoAnswerIsCutShortAfterFourSeconds) {
  watch_.Begin();
  TunnelFacts facts;
  clock_.Advance(seconds(3));
  EXPECT_EQ(watch_.Check(facts), std::nullopt);
  clock_.Advance(seconds(1));
  EXPECT_EQ(watch_.Check(facts), "no answer from the server within 4 s");
  // A new attempt starts its own four seconds.
  watch_.Begin();
  // 6 s have passed since the first Begin but 2 s since the second, so this check would still
  // report no answer if Begin did not reset the start.
  clock_.Advance(seconds(2));
  EXPECT_EQ(watch_.Check(facts), std::nullopt);
}

TEST_F(AttemptWatchTest, SilenceCountsOnlyOnceConnectedAndConnectedTimeIsMeasured) {
  watch_.Begin();
  silence_ = seconds(60);  // figures of an earlier connection: not this attempt's
  TunnelFacts facts;
  // With this set, the check at 5 s passes although the four-second limit is over. The stale 60 s
  // silence is ignored as well, because connected is still false.
  facts.authRequestsSent = true;
  clock_.Advance(seconds(5));
  EXPECT_EQ(watch_.Check(facts), std::nullopt);
  facts.connected = true;
  silence_ = seconds(1);
  EXPECT_EQ(watch_.Check(facts), std::nullopt);
  clock_.Advance(seconds(24));
  silence_ = seconds(25);
  EXPECT_EQ(watch_.Check(facts), "nothing received from the server for 25 s");
  clock_.Advance(seconds(1));
  watch_.Ended(facts);
  // The connection was first seen by the check at 5 s and Ended was called at 5 + 24 + 1 = 30 s,
  // hence 25 s. The time before connecting is not counted.
  EXPECT_EQ(watch_.connectedFor(), seconds(25));
  ASSERT_TRUE(watch_.ending().has_value());
  // Begin has to clear both the ending and the connected time, or the next attempt would be judged
  // by the figures of the one before.
  watch_.Begin();
  EXPECT_FALSE(watch_.ending().has_value());
  EXPECT_EQ(watch_.connectedFor(), std::nullopt);
}

TEST_F(AttemptWatchTest, ASourceChangeAfterTheStartIsCaughtAndAStartWithoutRouteLearnsIt) {
  TunnelFacts facts;
  // Connected with authentication sent, so neither the four-second limit nor, with silence_ empty,
  // the silence limit can produce the reasons expected below.
  facts.authRequestsSent = facts.connected = true;
  watch_.Begin();
  source_ = "10.91.1.3";
  EXPECT_EQ(watch_.Check(facts), "the route to the server now leaves from 10.91.1.3 (was 10.91.1.2)");

  source_.reset();  // no route when the attempt starts
  watch_.Begin();
  EXPECT_EQ(watch_.Check(facts), std::nullopt);
  source_ = "10.91.1.4";
  EXPECT_EQ(watch_.Check(facts), std::nullopt);  // the first route that appears is the baseline
  source_ = "10.91.1.5";
  EXPECT_EQ(watch_.Check(facts), "the route to the server now leaves from 10.91.1.5 (was 10.91.1.4)");
}

}  // namespace
}  // namespace halvoro
