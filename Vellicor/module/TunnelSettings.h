#pragma once
// The seven tunnel settings that the script hands to the native module and that travel, as the
// tunnel settings document, through the profile's custom configuration to the plug-in.
#include <sodium.h>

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

// Wipes a text's whole buffer (also the bytes a move left in its small-string storage) and
// empties it: for the module's copies of the password once they are no longer needed.
inline void WipeText(platform::hstring& text) noexcept {
  sodium_memzero(text.data(), text.capacity() * sizeof(char16_t));
  text.clear();
}

}  // namespace Vellicor
