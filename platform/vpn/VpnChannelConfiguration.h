#pragma once
// What the channel was configured with: the profile's custom configuration text.
#include <utility>

#include "platform/foundation/Text.h"

namespace platform::vpn {

class VpnChannelConfiguration {
 public:
  explicit VpnChannelConfiguration(hstring customField) : customField_(std::move(customField)) {}
  hstring CustomField() const { return customField_; }

 private:
  hstring customField_;
};

}  // namespace platform::vpn
