#pragma once
// The seven tunnel settings that the script hands to the native module and that travel, as the
// tunnel settings document, through the profile's custom configuration to the plug-in.
#include "platform/foundation/Text.h"

namespace Vellicor {

struct TunnelSettings {
  platform::hstring hostname;
  platform::hstring port;
  platform::hstring macAddress;
  platform::hstring password;
  platform::hstring route;
  platform::hstring routeSubnet;
  bool direct = false;
};

}  // namespace Vellicor
