/*
 * Allocates a packet's storage without initialising it and raises the error for a length beyond
 * the capacity.
 */
#include "platform/vpn/Buffer.h"

#include <string>

#include "platform/foundation/PlatformError.h"

namespace platform::vpn {

Buffer::Buffer(std::uint32_t capacity)
    : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(capacity)), capacity_(capacity) {}

// The inline setter calls this before it stores the new length, so after the throw the buffer
// still has its old one.
void Buffer::ThrowTooLong(std::uint32_t length) const {
  throw PlatformError(E_INVALIDARG, "The buffer length " + std::to_string(length) + " exceeds its capacity of " +
                                        std::to_string(capacity_) + " bytes.");
}

}  // namespace platform::vpn
