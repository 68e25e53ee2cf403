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
  // Takes the first buffer out; an empty list raises PlatformError(E_BOUNDS). Inline, like
  // Append: both run for every packet, and a reference returned from another library's call was
  // written as two halves and read back whole (a stalled load).
  std::shared_ptr<VpnPacketBuffer> RemoveAtBegin() {
    if (front_ == buffers_.size()) ThrowEmpty();
    auto first = std::move(buffers_[front_++]);
    if (front_ == buffers_.size()) {
      buffers_.clear();  // emptied: the room is kept for the next round
      front_ = 0;
    }
    return first;
  }
  // Adds a buffer at the end; a null buffer raises PlatformError(E_INVALIDARG).
  void Append(std::shared_ptr<VpnPacketBuffer> buffer) {
    if (!buffer) ThrowNull();
    // A list appended to while it is being emptied drops the taken prefix once it is at least half
    // of the vector, so its memory stays proportional to what it holds.
    if (front_ >= 32 && front_ * 2 >= buffers_.size()) DropTakenPrefix();
    buffers_.push_back(std::move(buffer));
  }

 private:
  [[noreturn]] static void ThrowEmpty();
  [[noreturn]] static void ThrowNull();
  void DropTakenPrefix() noexcept;

  std::vector<std::shared_ptr<VpnPacketBuffer>> buffers_;
  std::size_t front_ = 0;  // buffers_[0, front_) were taken out (empty references)
};

}  // namespace platform::vpn
