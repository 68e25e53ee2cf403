#pragma once
// Test hooks of the in-process VPN platform: the profile operations made so far, outcomes injected
// for the next calls of an operation, the channel a profile is running, and a reset.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/foundation/HResult.h"
#include "platform/foundation/Text.h"
#include "platform/vpn/VpnChannel.h"
#include "platform/vpn/VpnManagementErrorStatus.h"

namespace platform::vpn {

enum class ProfileOperation { GetProfiles, UpdateProfile, DeleteProfile, ConnectProfile, DisconnectProfile };

struct ProfileOperationRecord {
  ProfileOperation operation;
  hstring profileName;                            // empty for GetProfiles
  std::optional<VpnManagementErrorStatus> result;  // once completed with a status
  std::optional<HRESULT> error;                    // once failed with a platform error
};

// The next call of `operation` completes with `status` and does nothing else. Outcomes queue up
// per operation, first in first out. GetProfiles takes only errors (E_INVALIDARG otherwise).
void InjectNextProfileResult(ProfileOperation operation, VpnManagementErrorStatus status);
// The next call of `operation` fails: its get() raises PlatformError(code, message).
void InjectNextProfileError(ProfileOperation operation, HRESULT code, std::u16string message);
// The next call of `operation` fails with any exception (a standard one, say): get() raises it.
void InjectNextProfileException(ProfileOperation operation, std::exception_ptr error);

// Every profile operation since the last reset, in the order of the calls.
std::vector<ProfileOperationRecord> RecordedProfileOperations();

// The channel of the profile's latest connect while it is in use (connecting or running); null otherwise.
std::shared_ptr<VpnChannel> ChannelOfProfile(std::u16string_view profileName);

// Stops every channel the store holds, empties the store, the injected outcomes and the record,
// and restores the default channel backend factory.
void ResetVpnPlatform();

}  // namespace platform::vpn
