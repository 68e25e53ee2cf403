/*
 * Wraps the platform's VPN management agent in blocking calls: each operation makes its own agent
 * and waits with get() for the asynchronous result. Disconnecting and deleting return nothing to
 * the caller; their result goes to the debug output.
 */
#include "Vellicor/module/ProfileOperations.h"

#include <cstdint>
#include <string>

#include "platform/foundation/DebugOutput.h"

namespace Vellicor {

namespace {

using platform::vpn::VpnManagementErrorStatus;

// A result code as the platform's enumeration value in signed decimal.
std::string CodeText(VpnManagementErrorStatus status) {
  return std::to_string(static_cast<std::int32_t>(status));
}

}  // namespace

ProfileList ListManagedProfiles() {
  platform::vpn::VpnManagementAgent agent;
  return agent.GetProfilesAsync().get();
}

// The profile must not be null, since its name is read for the debug line before the agent is
// asked.
void DisconnectProfile(const std::shared_ptr<platform::vpn::IVpnProfile>& profile) {
  platform::OutputDebugString(u"Disconnecting Profile: ");
  platform::OutputDebugString(profile->ProfileName());
  platform::OutputDebugString(u"\n");

  platform::vpn::VpnManagementAgent agent;
  const VpnManagementErrorStatus result = agent.DisconnectProfileAsync(profile).get();
  if (result == VpnManagementErrorStatus::Ok) {
    platform::OutputDebugString(u"ZNK Disconnect Successfully\n");
  } else {
    platform::OutputDebugStringUtf8("ZNK Disconnect Failed. Error Code: " + CodeText(result));
  }
}

void DeleteProfile(const std::shared_ptr<platform::vpn::IVpnProfile>& profile) {
  platform::vpn::VpnManagementAgent agent;
  // A result other than Ok is logged, not thrown, so a normal return does not prove that the
  // profile is gone.
  const VpnManagementErrorStatus result = agent.DeleteProfileAsync(profile).get();
  if (result == VpnManagementErrorStatus::Ok) {
    platform::OutputDebugString(u"ZNK Delete Successfully\n");
  } else {
    platform::OutputDebugStringUtf8("ZNK Delete Failed. Error Code: " + CodeText(result));
  }
}

}  // namespace Vellicor
