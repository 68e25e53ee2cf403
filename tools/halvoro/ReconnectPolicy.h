#pragma once
// When `halvoro up` starts a tunnel again, and when it cuts a live attempt short: pure functions
// of the clock readings and the facts the driver gathers, so that tests can ask them at exact
// instants. AlwaysOn.cpp performs what they decide.
//
//   backoff:    a tunnel that ended (not by the user's stop) is started again after
//               RetryDelay(attempts in a row that gave no stable tunnel): a tunnel that stayed
//               connected for kStableConnection is followed by 0.5 s, then come 1, 2, 4, 8, 16,
//               and 30 s at most; a first start that fails is retried after 1 s. One that keeps
//               dropping right after it came up backs off like one that never came up. The
//               delay counts from the start of the attempt before (RemainingWait).
//   cut short:  an attempt that has had no registration answer kAttemptAnswerLimit after its
//               start (the establishment itself would wait 60 s for it), a connected tunnel that
//               has received nothing for kSilenceLimit, and a tunnel whose route to the server
//               now leaves from another source address (the server cannot follow it there).
//   give up:    a start that failed on this machine (the TUN device, its routes, the local port,
//               the module's refusal) ends the run: trying again would fail the same way.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "tools/halvoro/TunnelOutcome.h"

namespace halvoro {

using Duration = std::chrono::nanoseconds;

inline constexpr Duration kFirstRetryDelay = std::chrono::milliseconds(500);
inline constexpr Duration kMaxRetryDelay = std::chrono::seconds(30);
inline constexpr Duration kStableConnection = std::chrono::seconds(10);
inline constexpr Duration kAttemptAnswerLimit = std::chrono::seconds(4);
// The servers we ship send a keep-alive every 10 s: 25 s is two and a half intervals, so one lost
// keep-alive (20 s of silence plus jitter) is tolerated, and it still comes before the plug-in's
// own 30 s inactivity limit.
inline constexpr Duration kSilenceLimit = std::chrono::seconds(25);

// The wait before the next attempt after `failuresInRow` attempts in a row that did not give a
// stable tunnel (0: the attempt before was one).
Duration RetryDelay(std::uint32_t failuresInRow);

// What is left to wait of `delay` when the attempt before lasted `attemptLasted`: the delay
// counts from the previous attempt's start, so an attempt that waited 4 s for an answer has
// already served the shorter delays.
Duration RemainingWait(Duration delay, Duration attemptLasted);

// The count after an attempt that was connected for `connectedFor` (nothing: it never connected).
std::uint32_t NextFailureCount(std::uint32_t failuresInRow, std::optional<Duration> connectedFor);

// What the driver knows of the attempt under way, at one instant (monotonic times).
struct AttemptView {
  Duration now{};
  Duration startedAt{};                       // when "startVPN" was asked
  bool registrationAnswered = false;          // authentication requests went out (or direct-only)
  std::optional<Duration> connectedAt;        // when "Connected" was reported
  std::optional<Duration> silentFor;          // time since the last datagram from the peer
  std::optional<std::string> sourceAtStart;   // the source address of the route to the server
  std::optional<std::string> sourceNow;       // ... as the route reads now (nothing: no route)
};

// Why the attempt must be cut short now, as the line `halvoro up` prints; nothing to go on.
std::optional<std::string> CutShortReason(const AttemptView& attempt);

// Whether starting again can mend the way this run ended (see "give up" above).
bool RetryCanMend(const TunnelFacts& facts);

// The one line that announces the next attempt: "Reconnecting in 0.5 s (attempt 2)", or
// "Reconnecting (attempt 2)" when it starts at once.
std::string ReconnectLine(Duration delay, std::uint32_t attempt);

}  // namespace halvoro
