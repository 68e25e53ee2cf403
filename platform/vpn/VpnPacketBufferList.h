#pragma once
// An ordered list of packet buffers: the platform fills one with outgoing IP packets for
// Encapsulate, and the plug-in appends the datagrams to send and the packets to deliver. Like its
// buffers, a list is used by one thread at a time and takes no lock.
#include <cstdint>
#include <deque>
#include <memory>

#include "platform/vpn/VpnPacketBuffer.h"

namespace platform::vpn {

class VpnPacketBufferList {
 public:
  std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(buffers_.size()); }
  // Takes the first buffer out; an empty list raises PlatformError(E_BOUNDS).
  std::shared_ptr<VpnPacketBuffer> RemoveAtBegin();
  // Adds a buffer at the end; a null buffer raises PlatformError(E_INVALIDARG).
  void Append(std::shared_ptr<VpnPacketBuffer> buffer);

 private:
  std::deque<std::shared_ptr<VpnPacketBuffer>> buffers_;
};

}  // namespace platform::vpn
