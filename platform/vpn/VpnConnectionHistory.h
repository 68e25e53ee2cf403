#pragma once
// What the in-process VPN platform remembers of a profile's latest connect, for the program that
// hosts the platform (the command-line client): why a connect failed (the channel's record keeps
// the termination messages and the plug-in's failure after the channel is gone), and whether a
// disconnect of the profile has run to its end since, which is the last step of the plug-in's
// full stop. The Windows platform shows the same to the user in its own connection settings.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/foundation/HResult.h"
#include "platform/vpn/ChannelRecord.h"
#include "platform/vpn/VpnManagementErrorStatus.h"

namespace platform::vpn {

struct ProfileConnectionHistory {
  bool connectBegun = false;                              // a connect of the profile was asked for
  std::optional<VpnManagementErrorStatus> connectResult;  // its status, once it completed with one
  std::optional<HRESULT> connectError;                    // or the platform error it failed with
  std::optional<ChannelRecord> channel;                   // the record of the channel it made
  // DisconnectProfileAsync calls for the profile that began after that connect began and have
  // completed (with a status or an error).
  std::uint32_t disconnectsCompleted = 0;
};

ProfileConnectionHistory ConnectionHistoryOf(std::u16string_view profileName);

}  // namespace platform::vpn
