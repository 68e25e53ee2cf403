#pragma once
// What a socket knows about its endpoints, taken at the moment Information() is called.
#include <optional>

#include "platform/foundation/Text.h"
#include "platform/net/HostName.h"

namespace platform::net {

class DatagramSocketInformation {
 public:
  DatagramSocketInformation(std::optional<HostName> remoteAddress, hstring remotePort, hstring localPort)
      : remoteAddress_(std::move(remoteAddress)), remotePort_(std::move(remotePort)), localPort_(std::move(localPort)) {}

  // Numeric address text of the connected peer; PlatformError(E_ILLEGAL_METHOD_CALL) before a connect.
  HostName RemoteAddress() const;
  hstring RemotePort() const { return remotePort_; }  // decimal text; empty before a connect
  hstring LocalPort() const { return localPort_; }    // decimal text; empty before a bind or connect

 private:
  std::optional<HostName> remoteAddress_;
  hstring remotePort_;
  hstring localPort_;
};

}  // namespace platform::net
