#pragma once
// One received datagram as the message-received handlers see it: the sender's numeric address
// and port, and a fresh reader over the bytes for every GetDataReader() call (so several
// handlers of one socket each read the whole datagram).
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/foundation/Text.h"
#include "platform/net/DataReader.h"
#include "platform/net/HostName.h"

namespace platform::net {

class DatagramSocketMessageReceivedEventArgs {
 public:
  DatagramSocketMessageReceivedEventArgs(HostName remoteAddress, hstring remotePort,
                                         std::shared_ptr<const std::vector<std::uint8_t>> bytes)
      : remoteAddress_(std::move(remoteAddress)), remotePort_(std::move(remotePort)), bytes_(std::move(bytes)) {}

  HostName RemoteAddress() const { return remoteAddress_; }  // numeric address text, e.g. "127.0.0.1"
  hstring RemotePort() const { return remotePort_; }          // decimal text
  DataReader GetDataReader() const { return DataReader(bytes_); }

 private:
  HostName remoteAddress_;
  hstring remotePort_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
};

}  // namespace platform::net
