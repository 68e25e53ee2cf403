/*
 * Stores the host text, then throws if it is empty, before construction completes.
 */
#include "platform/net/HostName.h"

#include "platform/foundation/PlatformError.h"

namespace platform::net {

HostName::HostName(std::u16string_view text) : text_(text) {
  if (text_.empty()) ThrowPlatformError(E_INVALIDARG, "The host name is empty.");
}

}  // namespace platform::net
