#include "platform/vpn/VpnPacketBufferList.h"

#include "platform/foundation/PlatformError.h"

namespace platform::vpn {

std::shared_ptr<VpnPacketBuffer> VpnPacketBufferList::RemoveAtBegin() {
  if (buffers_.empty()) throw PlatformError(E_BOUNDS, "The packet buffer list is empty.");
  auto first = std::move(buffers_.front());
  buffers_.pop_front();
  return first;
}

void VpnPacketBufferList::Append(std::shared_ptr<VpnPacketBuffer> buffer) {
  if (!buffer) throw PlatformError(E_INVALIDARG, "A null packet buffer cannot be appended.");
  buffers_.push_back(std::move(buffer));
}

}  // namespace platform::vpn
