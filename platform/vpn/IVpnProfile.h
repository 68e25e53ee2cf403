#pragma once
// A VPN profile as the management agent stores and lists it. Profiles are identified by name.
#include <string_view>

#include "platform/foundation/Inspectable.h"
#include "platform/foundation/Text.h"

namespace platform::vpn {

struct IVpnProfile : IInspectable {
  virtual hstring ProfileName() const = 0;
  virtual void ProfileName(std::u16string_view name) = 0;
  virtual bool AlwaysOn() const = 0;
  virtual void AlwaysOn(bool value) = 0;
  virtual bool RememberCredentials() const = 0;
  virtual void RememberCredentials(bool value) = 0;
};

}  // namespace platform::vpn
