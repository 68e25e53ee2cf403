#pragma once
// How a tunnel run of `halvoro up` ended, from what the platform and the plug-in recorded: whether
// the stop has run to its end (so the process may exit), and why a tunnel failed or ended, in
// words for the user. Pure functions of the facts; the driver gathers them.
#include <optional>
#include <string>

#include "platform/vpn/VpnConnectionHistory.h"
#include "tools/halvoro/ClientSession.h"

namespace halvoro {

struct TunnelFacts {
  bool stopAsked = false;                     // the user (or the run) asked for the stop
  bool connected = false;                     // the plug-in reported "Connected"
  bool startSettled = false;                  // "startVPN" has settled: the start sequence ended
  std::optional<std::string> startRejection;  // its rejection message, if it was rejected
  platform::vpn::ProfileConnectionHistory history;  // the platform's account of the profile
  // From the plug-in's trace:
  bool authRequestsSent = false;  // it sent authentication requests (registration answered, or direct-only)
  bool inactivity = false;        // its watchdog stopped an idle tunnel
  bool peerSignal = false;        // the running tunnel received the peer's disconnect signal
};

// The tunnel ran: the platform kept the channel that the plug-in started.
bool TunnelRan(const TunnelFacts& facts);

// Whether everything the stop sets off has finished: the start sequence has ended and, when a
// tunnel was up (or was coming up as the stop was asked), the plug-in's full stop has run to its
// last step, the disconnect of the app's profiles, which follows the channel's stop and the
// disconnect signal to the peer.
bool StopFinished(const TunnelFacts& facts);

// The port named when a termination message says that the local UDP port was taken.
std::optional<std::string> PortInUse(const std::string& terminationMessage);

// The exit code of `halvoro up` when the tunnel could not start because another socket holds the
// local UDP port (another client running): restarting will not help, so the systemd unit does not.
inline constexpr int kPortInUseExitCode = 4;

// Whether the tunnel of `history` failed because its local UDP port was taken.
bool LocalPortInUse(const platform::vpn::ProfileConnectionHistory& history);

// The line for standard error when a run that was not asked to stop ended (the tunnel failed to
// come up, or ended by itself), starting with "halvoro: ".
std::string ExplainTunnelEnd(const TunnelParams& params, const TunnelFacts& facts);

}  // namespace halvoro
