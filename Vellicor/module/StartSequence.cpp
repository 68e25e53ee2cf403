#include "Vellicor/module/StartSequence.h"

#include <cstdint>
#include <mutex>
#include <string>

#include "Vellicor/module/HVVPNInterface.h"
#include "Vellicor/module/ProfileOperations.h"
#include "Vellicor/module/SettingsDocument.h"
#include "platform/app/Package.h"
#include "platform/app/Uri.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/foundation/Wipe.h"
#include "platform/vpn/VpnManagementAgent.h"
#include "platform/vpn/VpnPlugInProfile.h"

namespace Vellicor {

namespace {

using platform::OutputDebugString;
using platform::vpn::VpnManagementErrorStatus;

std::mutex serverUriMutex;
platform::hstring serverUri;  // guarded by serverUriMutex; empty: the default

std::string CodeText(VpnManagementErrorStatus status) {
  return std::to_string(static_cast<std::int32_t>(status));
}

// The store keeps its own copy of every profile and hands out copies; once the module is done
// with one of its copies, that copy's text (the settings document, password included) is
// overwritten where it lies (an assignment of the same length reuses the buffer).
void ForgetConfiguration(platform::vpn::VpnPlugInProfile& profile) {
  platform::hstring text = profile.CustomConfiguration();
  const platform::hstring blank(text.size(), u' ');
  platform::WipeString(text);
  profile.CustomConfiguration(blank);
}

// The same for every plug-in profile of a list, however the steps that use it end.
struct ForgetListOnExit {
  const ProfileList& profiles;
  ~ForgetListOnExit() {
    for (const auto& profile : profiles) {
      if (auto plugIn = std::dynamic_pointer_cast<platform::vpn::VpnPlugInProfile>(profile)) ForgetConfiguration(*plugIn);
    }
  }
};

// Steps 2 and 3: every managed profile disconnected, then deleted, in list order.
void RemoveManagedProfiles() {
  const ProfileList profiles = ListManagedProfiles();
  const ForgetListOnExit forget{profiles};
  for (const auto& profile : profiles) {
    DisconnectProfile(profile);
    DeleteProfile(profile);
  }
}

// Steps 4 to 8: the profile "HVVPN" for this package's plug-in, carrying the settings document.
// The profile keeps the document's text (the password in it); the module's own copies on the way
// (the settings snapshot, the document's text) are wiped once the profile has its copy.
std::shared_ptr<platform::vpn::VpnPlugInProfile> BuildProfile(const HVVPNInterface& module) {
  TunnelSettings settings = module.Settings();
  const platform::xml::XmlDocument document = BuildSettingsDocument(settings);
  platform::WipeString(settings.password);
  platform::hstring configuration = document.GetXml();
  OutputDebugString(MaskedSettingsText(document));
  OutputDebugString(u"ZNK Setup VPN");

  auto profile = std::make_shared<platform::vpn::VpnPlugInProfile>();
  profile->AlwaysOn(false);
  profile->CustomConfiguration(configuration);
  platform::WipeString(configuration);
  profile->ProfileName(kProfileName);
  profile->RememberCredentials(false);
  profile->RequireVpnClientAppUI(true);
  profile->VpnPluginPackageFamilyName(platform::app::PackageFamilyName());

  OutputDebugString(u"ZNK Maybe Start VPN");
  profile->ServerUris().push_back(platform::app::Uri(ServerUri()));
  return profile;
}

// Step 9: submitted with the update operation, which creates the profile when it is missing.
void SubmitProfile(const std::shared_ptr<platform::vpn::VpnPlugInProfile>& profile) {
  platform::vpn::VpnManagementAgent agent;
  const VpnManagementErrorStatus result = agent.UpdateProfileFromObjectAsync(profile).get();
  OutputDebugString(result == VpnManagementErrorStatus::Ok ? u"ZNK Profile Updated Successfully"
                                                           : u"ZNK Profile Update Failed");
  OutputDebugString(u"VPN Profiles: \n");
}

// Steps 10 and 11: each profile of the app asked to connect, in list order. The wait lasts while
// the platform runs the plug-in's connect. True when at least one profile connected.
bool ConnectManagedProfiles() {
  bool connected = false;
  const ProfileList profiles = ListManagedProfiles();
  const ForgetListOnExit forget{profiles};
  for (const auto& profile : profiles) {
    OutputDebugString(profile->ProfileName());
    OutputDebugString(u"\n");
    OutputDebugString(u"ZNK Starting VPN Connect\n");
    platform::vpn::VpnManagementAgent agent;
    const VpnManagementErrorStatus result = agent.ConnectProfileAsync(profile).get();
    if (result == VpnManagementErrorStatus::Ok) {
      OutputDebugString(u"ZNK Connect Successfully\n");
      connected = true;
    } else {
      platform::OutputDebugStringUtf8("ZNK Connect Failed. Error Code: " + CodeText(result));
    }
  }
  return connected;
}

}  // namespace

platform::hstring ServerUri() {
  std::lock_guard lock(serverUriMutex);
  return serverUri.empty() ? platform::hstring(kDefaultServerUri) : serverUri;
}

void SetServerUri(platform::hstring uri) {
  std::lock_guard lock(serverUriMutex);
  serverUri = std::move(uri);
}

StartOutcome RunStartSteps(const HVVPNInterface& module) {
  OutputDebugString(u"ZNK Start Async ");
  StartOutcome outcome;
  try {
    RemoveManagedProfiles();
    const auto profile = BuildProfile(module);
    SubmitProfile(profile);
    ForgetConfiguration(*profile);
    outcome.tunnelUp = ConnectManagedProfiles();
  } catch (...) {
    // Platform errors as the sequence defines; a standard exception (exhausted memory, say) ends
    // it the same way, so the script learns its message instead of "Promise destroyed.".
    const std::string message = platform::MessageFromCaughtException();
    OutputDebugString(u"ZNK Exception Occured\n");
    platform::OutputDebugStringUtf8(message);
    OutputDebugString(u"\n");
    outcome.tunnelUp = false;
    outcome.error = message;
  }
  return outcome;
}

void SettleStart(const StartOutcome& outcome, const reactnative::ReactPromise<bool>& promise) {
  if (outcome.error) {
    promise.Reject(*outcome.error);
  } else {
    promise.Resolve(true);
  }
}

void RunStartSequence(const std::shared_ptr<const HVVPNInterface>& module, const reactnative::ReactPromise<bool>& promise) {
  SettleStart(RunStartSteps(*module), promise);
}

}  // namespace Vellicor
