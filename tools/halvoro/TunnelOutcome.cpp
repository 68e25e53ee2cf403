/*
 * Turns the recorded facts of a run into two answers: whether its stop is over, and which single
 * sentence explains its end. Both lean on TunnelRan, which is true only for a connect result of
 * Ok. The explanation tries specific causes before general ones, and the first match wins.
 * PortInUse serves the explanation as well as LocalPortInUse, so both recognise the same message.
 */
#include "tools/halvoro/TunnelOutcome.h"

#include <cstdio>
#include <regex>

#include "platform/foundation/Text.h"

namespace halvoro {
namespace {

using platform::vpn::VpnManagementErrorStatus;

// The cast to unsigned gives a negative code its eight hex digits: -1 prints as 0xFFFFFFFF.
std::string Hex(platform::HRESULT code) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
  return text;
}

// Why the plug-in terminated the channel, from the message it gave the platform.
std::string ExplainTermination(const TunnelParams& params, const TunnelFacts& facts, const std::string& message) {
  const std::string server = params.host + ":" + params.port;
  if (message == "Operation timed out") {
    // Direct-only mode is tested first because authRequestsSent is also set there without a
    // registration answer, so the password hint below would mislead.
    if (params.direct) return "no answer from " + server + " to the authentication requests (direct-only mode)";
    if (facts.authRequestsSent) {
      return "the server answered the registration but not the authentication (is the password right?)";
    }
    return "no answer from " + server + " within 60 s";
  }
  if (auto port = PortInUse(message)) return "local UDP port " + *port + " is in use (another client running?)";
  return message;
}

}  // namespace

std::optional<std::string> PortInUse(const std::string& terminationMessage) {
  // The platform's socket refusing the tunnel's fixed local port.
  static const std::regex portInUse("The local UDP port ([0-9]+) is already in use.*");
  std::smatch match;
  // The whole message has to match, with the closing .* admitting further words after the
  // sentence; for port 5000 the captured group gives "5000".
  if (std::regex_match(terminationMessage, match, portInUse)) return match[1].str();
  return std::nullopt;
}

bool LocalPortInUse(const platform::vpn::ProfileConnectionHistory& history) {
  if (!history.channel) return false;
  // Looks through all terminations, whereas ExplainTunnelEnd words only the last one.
  for (const auto& message : history.channel->terminations) {
    if (PortInUse(platform::ToUtf8(message))) return true;
  }
  return false;
}

// A connect result that is still empty compares unequal to Ok, so it counts as not having run.
bool TunnelRan(const TunnelFacts& facts) { return facts.history.connectResult == VpnManagementErrorStatus::Ok; }

bool StopFinished(const TunnelFacts& facts) {
  if (!facts.startSettled) return false;
  // A tunnel that never ran and was not being stopped has nothing left to stop: the failed
  // connect has already released everything. Otherwise the plug-in's full stop ends with the
  // disconnect of the profiles.
  const bool fullStop = TunnelRan(facts) || (facts.connected && facts.stopAsked);
  // A stop asked after "Connected" but before the result reads Ok still waits here for one
  // completed disconnect.
  return !fullStop || facts.history.disconnectsCompleted > 0;
}

std::string ExplainTunnelEnd(const TunnelParams& params, const TunnelFacts& facts) {
  if (facts.startRejection) return "halvoro: the VPN could not be started: " + *facts.startRejection;
  if (TunnelRan(facts)) {
    if (facts.peerSignal) return "halvoro: the tunnel ended: the server sent its disconnect signal";
    if (facts.inactivity) return "halvoro: the tunnel ended: nothing was received from the server for 30 s";
    return "halvoro: the tunnel ended";
  }
  const std::string prefix = "halvoro: the tunnel did not come up: ";
  const auto& history = facts.history;
  if (history.channel) {
    const auto& channel = *history.channel;
    if (!channel.terminations.empty()) {
      return prefix + ExplainTermination(params, facts, platform::ToUtf8(channel.terminations.back()));
    }
    if (channel.connectResult && platform::Failed(*channel.connectResult)) {
      const std::string code = Hex(*channel.connectResult);
      if (channel.connectFailure.empty()) return prefix + "the plug-in failed (" + code + ")";
      return prefix + "the plug-in failed: " + platform::ToUtf8(channel.connectFailure) + " (" + code + ")";
    }
  }
  if (history.connectError) return prefix + "the VPN platform could not connect the profile (" + Hex(*history.connectError) + ")";
  // Ok has already returned through TunnelRan, so the number printed here is always that of
  // another status.
  if (history.connectResult) {
    return prefix + "the VPN platform could not connect the profile (status " +
           std::to_string(static_cast<int>(*history.connectResult)) + ")";
  }
  return prefix + "the VPN platform made no connect";
}

}  // namespace halvoro
