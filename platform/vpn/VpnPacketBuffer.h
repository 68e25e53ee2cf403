#pragma once
// One packet handed between the VPN platform and the plug-in: an outgoing or incoming IP packet,
// or one datagram of the outer tunnel.
#include <cstdint>

#include "platform/foundation/Inspectable.h"
#include "platform/vpn/Buffer.h"

namespace platform::vpn {

// Capacity of a buffer from VpnChannel::GetVpnSendPacketBuffer: one datagram of the outer tunnel.
// A full data datagram is 1305 bytes (5-byte header, 24-byte nonce, 16-byte tag, up to 1260 bytes
// of packet); the rest leaves room for keep-alive echoes and other control datagrams.
inline constexpr std::uint32_t kSendPacketBufferCapacity = 2048;
// Capacity of a buffer from VpnChannel::GetVpnReceivePacketBuffer before the channel has started:
// one IP packet of the usual 1500-byte MTU. A started channel uses the MTU it was started with.
inline constexpr std::uint32_t kDefaultReceivePacketBufferCapacity = 1500;

class VpnPacketBuffer : public IInspectable {
 public:
  explicit VpnPacketBuffer(std::uint32_t capacity) : buffer_(capacity) {}

  platform::vpn::Buffer& Buffer() noexcept { return buffer_; }
  const platform::vpn::Buffer& Buffer() const noexcept { return buffer_; }

 private:
  platform::vpn::Buffer buffer_;
};

}  // namespace platform::vpn
