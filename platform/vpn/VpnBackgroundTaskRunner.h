#pragma once
// How the platform runs the VPN plug-in: it activates the background task class by name and
// calls its Run with a task instance whose trigger details carry the event and the channel.
#include <memory>

#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnTriggerDetails.h"

namespace platform::vpn {

// Runs the background task on the calling thread and returns when its Run has returned: true then,
// false (with a debug line) when the class could not be activated, is no background task, or Run
// let an error escape.
bool RunVpnBackgroundTask(VpnTriggerKind kind, const std::shared_ptr<VpnChannel>& channel);

}  // namespace platform::vpn
