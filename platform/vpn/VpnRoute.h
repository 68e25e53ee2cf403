#pragma once
// One route into the tunnel: an address and a prefix size. Checked only when the channel starts.
#include <cstdint>
#include <utility>

#include "platform/net/HostName.h"

namespace platform::vpn {

class VpnRoute {
 public:
  VpnRoute(const net::HostName& address, std::uint8_t prefixSize) : address_(address), prefixSize_(prefixSize) {}

  net::HostName Address() const { return address_; }
  void Address(net::HostName address) { address_ = std::move(address); }
  std::uint8_t PrefixSize() const noexcept { return prefixSize_; }
  void PrefixSize(std::uint8_t prefixSize) noexcept { prefixSize_ = prefixSize; }

 private:
  net::HostName address_;
  std::uint8_t prefixSize_;
};

}  // namespace platform::vpn
