#pragma once
// The app's access to the VPN profiles of the in-process platform. All agents share one
// process-wide profile store; an agent itself holds nothing.
//
// Every operation completes with a VpnManagementErrorStatus (Ok is success); a failure of the
// platform itself (a null profile, an injected error) is raised by get(). Operations may be
// called from any thread, also from inside the plug-in's own calls: the store is never locked
// while the background task or the plug-in runs.
//
// - GetProfilesAsync: copies of the stored profiles, in the order they were first submitted.
// - UpdateProfileFromObjectAsync: stores a copy of the profile, replacing the one of the same
//   name in place, or appending it when there is none.
// - DeleteProfileAsync: disconnects the profile's running channel (as DisconnectProfileAsync),
//   then removes the profile; CannotFindProfile when there is none of that name.
// - ConnectProfileAsync (runs on a worker thread): creates a channel with the profile's custom
//   configuration and a backend from the channel backend factory, activates the background task
//   "Vellicor.VpnBackgroundTask" and runs it with connect trigger details. Ok when the plug-in's
//   Connect returned S_OK and left the channel started, not stopped and not terminated; the channel
//   then is the profile's running channel. Otherwise the channel is stopped and the operation
//   completes with Other. A profile whose channel is still in use: AlreadyConnected.
// - DisconnectProfileAsync (runs on the calling thread): when the profile has a running channel,
//   runs the background task with disconnect trigger details on that channel, then stops the
//   channel; Ok also when there was nothing to disconnect (or a disconnect of it is already under
//   way). CannotFindProfile when there is no profile of that name.
#include <memory>
#include <string_view>
#include <vector>

#include "platform/foundation/Async.h"
#include "platform/vpn/IVpnProfile.h"
#include "platform/vpn/VpnManagementErrorStatus.h"

namespace platform::vpn {

// The runtime class that the platform activates to run the VPN plug-in.
inline constexpr std::u16string_view kVpnBackgroundTaskClass = u"Vellicor.VpnBackgroundTask";

class VpnManagementAgent {
 public:
  IAsyncOperation<std::vector<std::shared_ptr<IVpnProfile>>> GetProfilesAsync();
  IAsyncOperation<VpnManagementErrorStatus> UpdateProfileFromObjectAsync(std::shared_ptr<IVpnProfile> profile);
  IAsyncOperation<VpnManagementErrorStatus> DeleteProfileAsync(std::shared_ptr<IVpnProfile> profile);
  IAsyncOperation<VpnManagementErrorStatus> ConnectProfileAsync(std::shared_ptr<IVpnProfile> profile);
  IAsyncOperation<VpnManagementErrorStatus> DisconnectProfileAsync(std::shared_ptr<IVpnProfile> profile);
};

}  // namespace platform::vpn
