#pragma once
// The plug-in's fixed waits and limits, and the small decisions made from them. The decisions are
// pure functions of the times involved so that they can be checked at exact instants.
#include <chrono>
#include <cstdint>

namespace Vellicor {

inline constexpr std::chrono::nanoseconds kEstablishmentDeadline = std::chrono::seconds(60);
inline constexpr std::chrono::nanoseconds kPollStep = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds kSocketPause = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kWatchdogPoll = std::chrono::milliseconds(250);
inline constexpr std::chrono::nanoseconds kRegistrationRepeat = std::chrono::seconds(1);
// At most one request per second within the 60 s deadline, whatever the clock does.
inline constexpr int kMaxRegistrationRequests = 60;
inline constexpr int kDirectAttempts = 20;
inline constexpr int kRelayAttempts = 40;
// More than 30 000 whole milliseconds without a received datagram: 300 010 000 ticks of 100 ns.
inline constexpr std::int64_t kInactivityTicks = 300'010'000;

// Has the establishment's overall deadline passed, t0 and now read from the monotonic clock?
constexpr bool EstablishmentDeadlinePassed(std::chrono::nanoseconds t0, std::chrono::nanoseconds now) {
  return now - t0 >= kEstablishmentDeadline;
}

// Is another registration request due? `sent` requests went out so far, the last at `lastSent`
// (monotonic clock).
constexpr bool RegistrationRequestDue(int sent, std::chrono::nanoseconds lastSent, std::chrono::nanoseconds now) {
  return sent < kMaxRegistrationRequests && now - lastSent >= kRegistrationRepeat;
}

// Has the tunnel been idle long enough to close it? Times are system time in 100 ns ticks.
constexpr bool TunnelIdle(std::int64_t now, std::int64_t lastActivity) { return now - lastActivity >= kInactivityTicks; }

enum class WatchdogAction { End, Wait, DisconnectDirect, DisconnectRelay };

// One watchdog check: what to do for the connection state and the activity times.
constexpr WatchdogAction DecideWatchdog(std::int32_t connectionState, std::int64_t now, std::int64_t lastActivity) {
  switch (connectionState) {
    case 0:
      return WatchdogAction::End;
    case 2:
      return TunnelIdle(now, lastActivity) ? WatchdogAction::DisconnectDirect : WatchdogAction::Wait;
    case 3:
      return TunnelIdle(now, lastActivity) ? WatchdogAction::DisconnectRelay : WatchdogAction::Wait;
    default:
      return WatchdogAction::Wait;
  }
}

}  // namespace Vellicor
