#pragma once
// A profile whose connections are run by a VPN plug-in of an app package. A profile object is a
// plain value holder and takes no lock: it is filled on one thread and then handed to the
// management agent, which keeps its own copy.
#include <string_view>
#include <vector>

#include "platform/app/Uri.h"
#include "platform/vpn/IVpnProfile.h"

namespace platform::vpn {

class VpnPlugInProfile : public IVpnProfile {
 public:
  hstring ProfileName() const override { return profileName_; }
  void ProfileName(std::u16string_view name) override { profileName_ = name; }
  bool AlwaysOn() const override { return alwaysOn_; }
  void AlwaysOn(bool value) override { alwaysOn_ = value; }
  bool RememberCredentials() const override { return rememberCredentials_; }
  void RememberCredentials(bool value) override { rememberCredentials_ = value; }

  hstring CustomConfiguration() const { return customConfiguration_; }
  void CustomConfiguration(std::u16string_view text) { customConfiguration_ = text; }
  bool RequireVpnClientAppUI() const noexcept { return requireVpnClientAppUI_; }
  void RequireVpnClientAppUI(bool value) noexcept { requireVpnClientAppUI_ = value; }
  hstring VpnPluginPackageFamilyName() const { return packageFamilyName_; }
  void VpnPluginPackageFamilyName(std::u16string_view name) { packageFamilyName_ = name; }
  std::vector<app::Uri>& ServerUris() noexcept { return serverUris_; }
  const std::vector<app::Uri>& ServerUris() const noexcept { return serverUris_; }

 private:
  hstring profileName_;
  bool alwaysOn_ = false;
  bool rememberCredentials_ = false;
  hstring customConfiguration_;
  bool requireVpnClientAppUI_ = false;
  hstring packageFamilyName_;
  std::vector<app::Uri> serverUris_;
};

}  // namespace platform::vpn
