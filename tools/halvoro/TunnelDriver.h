#pragma once
// Follows one tunnel through its status events and prints each as "status: <status>" ("Connected"
// with its path: "status: Connected (Direct)"). A raised stop signal asks the module to stop and
// waits, bounded, for "Disconnected".
#include <atomic>
#include <functional>
#include <string>

#include "tools/halvoro/ClientSession.h"

namespace halvoro {

// Called once when the tunnel is up, with its connection type; false marks the run as failed and
// stops the tunnel.
using ConnectedStep = std::function<bool(const std::string& connectionType)>;

// Exit code: 0 after a clean stop; 1 when the tunnel never came up, ended by itself, or a
// connected step failed (the reason goes to standard error).
int DriveTunnel(ClientSession& session, std::atomic<bool>& stopSignal, const ConnectedStep& onConnected = {});

}  // namespace halvoro
