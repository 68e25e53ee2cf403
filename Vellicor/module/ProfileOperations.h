#pragma once
// The three operations on the VPN profiles that the platform holds for this app: list them,
// disconnect one, delete one. Each creates its own VpnManagementAgent, blocks until the platform
// completes the operation and writes the outcome to the debug output. A non-zero result code is no
// error (it is only written out); a failed or cancelled operation raises its PlatformError to the
// caller. They keep no state and may run at the same time on different threads.
#include <memory>
#include <vector>

#include "platform/vpn/VpnManagementAgent.h"

namespace Vellicor {

using ProfileList = std::vector<std::shared_ptr<platform::vpn::IVpnProfile>>;

// The profiles of this app, in the platform's order (empty when none is installed).
ProfileList ListManagedProfiles();

// "Disconnecting Profile: <name>\n", then "ZNK Disconnect Successfully\n" or
// "ZNK Disconnect Failed. Error Code: <code>" (no line feed).
void DisconnectProfile(const std::shared_ptr<platform::vpn::IVpnProfile>& profile);

// "ZNK Delete Successfully\n" or "ZNK Delete Failed. Error Code: <code>" (no line feed).
void DeleteProfile(const std::shared_ptr<platform::vpn::IVpnProfile>& profile);

}  // namespace Vellicor
