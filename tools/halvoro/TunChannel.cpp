#include "tools/halvoro/TunChannel.h"

#include <memory>

#include "platform/linux/TunChannelBackend.h"
#include "platform/vpn/ChannelBackend.h"

namespace halvoro {

void UseTunChannel(const std::string& interfaceName, const platform::vpn::NameServerSetting& dns, std::uint32_t mtu) {
  platform::vpn::SetChannelBackendFactory([interfaceName, dns, mtu] {
    return std::make_shared<platform::vpn::TunChannelBackend>(interfaceName,
                                                                  platform::vpn::ResolvconfNameServers(), dns, mtu);
  });
}

}  // namespace halvoro
