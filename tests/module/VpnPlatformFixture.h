#pragma once
// A fixture that gives every test an empty in-process VPN platform and captures the debug output.
#include <gtest/gtest.h>

#include <memory>
#include <string_view>

#include "platform/foundation/DebugOutput.h"
#include "platform/vpn/VpnManagementAgent.h"
#include "platform/vpn/VpnManagementTesting.h"
#include "platform/vpn/VpnPlugInProfile.h"

namespace module_test {

// Stores a profile of that name with the platform.
inline std::shared_ptr<platform::vpn::VpnPlugInProfile> InstallProfile(std::u16string_view name) {
  auto profile = std::make_shared<platform::vpn::VpnPlugInProfile>();
  profile->ProfileName(name);
  platform::vpn::VpnManagementAgent().UpdateProfileFromObjectAsync(profile).get();
  return profile;
}

class VpnPlatformTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::vpn::ResetVpnPlatform(); }
  void TearDown() override { platform::vpn::ResetVpnPlatform(); }

  platform::DebugOutputCapture debug_;
};

}  // namespace module_test
