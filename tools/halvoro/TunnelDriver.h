#pragma once
// Follows one tunnel through its status events and prints each as "status: <status>" ("Connected"
// with its path: "status: Connected (Direct)"), a status repeated back to back once. A raised stop
// signal asks the module to stop. Whatever ends the tunnel (the stop, the peer's disconnect
// signal, inactivity, a failed start), the driver returns only once the stop has run to its end
// (bounded), so the process never exits while the plug-in is still signalling the peer or
// releasing the channel.
#include <atomic>
#include <functional>
#include <string>

#include "tools/halvoro/AttemptObserver.h"
#include "tools/halvoro/ClientSession.h"
#include "tools/halvoro/TunnelProgress.h"

namespace halvoro {

// Called once when the tunnel is up, with its connection type; false marks the run as failed and
// stops the tunnel.
using ConnectedStep = std::function<bool(const std::string& connectionType)>;

// Exit code: 0 after a clean stop; 1 when the tunnel never came up, ended by itself, a connected
// step failed, or the stop did not finish in time (the reason goes to standard error).
// `progress`, when given, hears every status the driver prints (for `halvoro status`).
// `observer`, when given, may cut the tunnel short (the run then ends with 1 and its reason) and
// hears how the run ended.
int DriveTunnel(ClientSession& session, const TunnelParams& params, std::atomic<bool>& stopSignal,
                const ConnectedStep& onConnected = {}, TunnelProgress* progress = nullptr,
                AttemptObserver* observer = nullptr);

}  // namespace halvoro
