#include "tools/halvoro/ReconnectPolicy.h"

#include <cstdio>

#include "platform/foundation/Text.h"

namespace halvoro {

Duration RetryDelay(std::uint32_t failuresInRow) {
  Duration delay = kFirstRetryDelay;
  for (std::uint32_t i = 0; i < failuresInRow && delay < kMaxRetryDelay; ++i) delay *= 2;
  return delay < kMaxRetryDelay ? delay : kMaxRetryDelay;
}

Duration RemainingWait(Duration delay, Duration attemptLasted) {
  return attemptLasted >= delay ? Duration::zero() : delay - attemptLasted;
}

std::uint32_t NextFailureCount(std::uint32_t failuresInRow, std::optional<Duration> connectedFor) {
  if (connectedFor && *connectedFor >= kStableConnection) return 0;
  return failuresInRow + 1;
}

std::optional<std::string> CutShortReason(const AttemptView& attempt) {
  if (!attempt.connectedAt) {
    if (!attempt.registrationAnswered && attempt.now - attempt.startedAt >= kAttemptAnswerLimit) {
      return "no answer from the server within 4 s";
    }
  } else if (attempt.silentFor && *attempt.silentFor >= kSilenceLimit) {
    return "nothing received from the server for 25 s";
  }
  // The source address matters from the first datagram on: the server knows the client by the
  // address its registration and authentication came from.
  if (attempt.sourceAtStart && attempt.sourceNow && *attempt.sourceNow != *attempt.sourceAtStart) {
    return "the route to the server now leaves from " + *attempt.sourceNow + " (was " + *attempt.sourceAtStart + ")";
  }
  return std::nullopt;
}

bool RetryCanMend(const TunnelFacts& facts) {
  if (facts.startRejection) return false;  // the module refused the start itself
  if (TunnelRan(facts)) return true;       // a tunnel ran and ended: start it again
  // Authenticated, yet no tunnel: the channel's start failed on this machine (the TUN device,
  // its address, routes or rules).
  if (facts.connected) return false;
  const auto& channel = facts.history.channel;
  if (!channel) return false;  // the platform never reached the plug-in
  if (!channel->terminations.empty() && PortInUse(platform::ToUtf8(channel->terminations.back()))) return false;
  return true;  // no answer, no route to the server, a refused send: the network may come back
}

std::string ReconnectLine(Duration delay, std::uint32_t attempt) {
  if (delay < std::chrono::milliseconds(100)) return "Reconnecting (attempt " + std::to_string(attempt) + ")";
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count() / 100;
  char seconds[32];
  if (tenths % 10 == 0) {
    std::snprintf(seconds, sizeof seconds, "%lld", static_cast<long long>(tenths / 10));
  } else {
    std::snprintf(seconds, sizeof seconds, "%lld.%lld", static_cast<long long>(tenths / 10),
                  static_cast<long long>(tenths % 10));
  }
  return std::string("Reconnecting in ") + seconds + " s (attempt " + std::to_string(attempt) + ")";
}

}  // namespace halvoro
