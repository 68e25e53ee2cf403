/*
 * Passes the test hooks on to the process-wide profile store, which queues the outcomes and keeps
 * the record; nothing is held here.
 */
#include "platform/vpn/VpnManagementTesting.h"

#include "platform/foundation/PlatformError.h"
#include "platform/vpn/ChannelBackend.h"
#include "platform/vpn/VpnProfileStore.h"

namespace platform::vpn {

void InjectNextProfileResult(ProfileOperation operation, VpnManagementErrorStatus status) {
  if (operation == ProfileOperation::GetProfiles) {
    throw PlatformError(E_INVALIDARG, "The profile list can only be made to fail, not to complete with a status.");
  }
  VpnProfileStore::Instance().Inject(operation, status);
}

void InjectNextProfileError(ProfileOperation operation, HRESULT code, std::u16string message) {
  // The error is only wrapped here, not thrown; it waits in the queue until a call of the
  // operation takes it.
  VpnProfileStore::Instance().Inject(operation, std::make_exception_ptr(PlatformError(code, std::move(message))));
}

void InjectNextProfileException(ProfileOperation operation, std::exception_ptr error) {
  VpnProfileStore::Instance().Inject(operation, std::move(error));
}

std::vector<ProfileOperationRecord> RecordedProfileOperations() { return VpnProfileStore::Instance().Records(); }

std::shared_ptr<VpnChannel> ChannelOfProfile(std::u16string_view profileName) {
  return VpnProfileStore::Instance().ChannelInUse(profileName);
}

void ResetVpnPlatform() {
  // Clear has released the store's lock by the time it returns, so Stop runs without it.
  for (const auto& channel : VpnProfileStore::Instance().Clear()) channel->Stop();
  SetChannelBackendFactory({});
}

}  // namespace platform::vpn
