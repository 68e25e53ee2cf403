#pragma once
// An ordered list of packet buffers: the platform fills one with outgoing IP packets for
// Encapsulate, and the plug-in appends the datagrams to send and the packets to deliver. Like its
// buffers, a list is used by one thread at a time and takes no lock.
//
// A list is filled and then emptied from the front, packet after packet: a vector with a read
// position keeps its room for the next round, so neither end allocates once it has grown (a
// deque took and freed a block every few dozen packets).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/vpn/VpnPacketBuffer.h"

namespace platform::vpn {

class VpnPacketBufferList {
 public:
  std::uint32_t Size() const noexcept { return static_cast<std::uint32_t>(buffers_.size() - front_); }
  // Takes the first buffer out; an empty list raises PlatformError(E_BOUNDS).
  std::shared_ptr<VpnPacketBuffer> RemoveAtBegin();
  // Adds a buffer at the end; a null buffer raises PlatformError(E_INVALIDARG).
  void Append(std::shared_ptr<VpnPacketBuffer> buffer);

 private:
  std::vector<std::shared_ptr<VpnPacketBuffer>> buffers_;
  std::size_t front_ = 0;  // buffers_[0, front_) were taken out (empty references)
};

}  // namespace platform::vpn
