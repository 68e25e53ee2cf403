/*
 * Raises an error for a missing peer address, where the port getters return their text unchecked.
 */
#include "platform/net/DatagramSocketInformation.h"

#include "platform/foundation/PlatformError.h"

namespace platform::net {

HostName DatagramSocketInformation::RemoteAddress() const {
  if (!remoteAddress_) ThrowPlatformError(E_ILLEGAL_METHOD_CALL, "The socket is not connected.");
  return *remoteAddress_;
}

}  // namespace platform::net
