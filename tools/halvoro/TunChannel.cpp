#include "tools/halvoro/TunChannel.h"

#include <memory>

#include "platform/linux/TunChannelBackend.h"
#include "platform/vpn/ChannelBackend.h"

namespace halvoro {

void UseTunChannel(const std::string& interfaceName) {
  platform::vpn::SetChannelBackendFactory(
      [interfaceName] { return std::make_shared<platform::linuxnet::TunChannelBackend>(interfaceName); });
}

}  // namespace halvoro
