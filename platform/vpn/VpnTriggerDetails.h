#pragma once
// The trigger details that the platform hands to the VPN background task: which event the plug-in
// is to handle (connect or disconnect) and on which channel. VpnChannel::ProcessEventAsync reads them.
#include <memory>
#include <utility>

#include "platform/foundation/Inspectable.h"

namespace platform::vpn {

class VpnChannel;

enum class VpnTriggerKind { Connect, Disconnect };

class VpnTriggerDetails : public IInspectable {
 public:
  VpnTriggerDetails(VpnTriggerKind kind, std::shared_ptr<VpnChannel> channel) : kind_(kind), channel_(std::move(channel)) {}

  VpnTriggerKind Kind() const noexcept { return kind_; }
  std::shared_ptr<VpnChannel> Channel() const { return channel_; }

 private:
  VpnTriggerKind kind_;
  std::shared_ptr<VpnChannel> channel_;
};

}  // namespace platform::vpn
