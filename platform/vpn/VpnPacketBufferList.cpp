#include "platform/vpn/VpnPacketBufferList.h"

#include "platform/foundation/PlatformError.h"

namespace platform::vpn {

std::shared_ptr<VpnPacketBuffer> VpnPacketBufferList::RemoveAtBegin() {
  if (front_ == buffers_.size()) throw PlatformError(E_BOUNDS, "The packet buffer list is empty.");
  auto first = std::move(buffers_[front_++]);
  if (front_ == buffers_.size()) {
    buffers_.clear();  // emptied: the room is kept for the next round
    front_ = 0;
  }
  return first;
}

void VpnPacketBufferList::Append(std::shared_ptr<VpnPacketBuffer> buffer) {
  if (!buffer) throw PlatformError(E_INVALIDARG, "A null packet buffer cannot be appended.");
  // A list appended to while it is being emptied drops the taken prefix once it is at least half
  // of the vector, so its memory stays proportional to what it holds.
  if (front_ >= 32 && front_ * 2 >= buffers_.size()) {
    buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(front_));
    front_ = 0;
  }
  buffers_.push_back(std::move(buffer));
}

}  // namespace platform::vpn
