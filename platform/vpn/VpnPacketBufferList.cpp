#include "platform/vpn/VpnPacketBufferList.h"

#include "platform/foundation/PlatformError.h"

namespace platform::vpn {

void VpnPacketBufferList::ThrowEmpty() { throw PlatformError(E_BOUNDS, "The packet buffer list is empty."); }

void VpnPacketBufferList::ThrowNull() {
  throw PlatformError(E_INVALIDARG, "A null packet buffer cannot be appended.");
}

void VpnPacketBufferList::DropTakenPrefix() noexcept {
  buffers_.erase(buffers_.begin(), buffers_.begin() + static_cast<std::ptrdiff_t>(front_));
  front_ = 0;
}

}  // namespace platform::vpn
