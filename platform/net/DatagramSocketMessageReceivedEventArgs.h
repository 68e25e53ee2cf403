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
                                         std::shared_ptr<const std::vector<std::uint8_t>> bytes, bool moreFollow = false)
      : remoteAddress_(std::move(remoteAddress)),
        remotePort_(std::move(remotePort)),
        bytes_(std::move(bytes)),
        moreFollow_(moreFollow) {}

  HostName RemoteAddress() const { return remoteAddress_; }  // numeric address text, e.g. "127.0.0.1"
  hstring RemotePort() const { return remotePort_; }          // decimal text
  DataReader GetDataReader() const { return DataReader(bytes_); }
  // Whether more datagrams of the same receive are delivered right after this one (a handler
  // that batches its own output flushes it when this is false). Linux stand-in only.
  bool MoreFollow() const { return moreFollow_; }

 private:
  HostName remoteAddress_;
  hstring remotePort_;
  std::shared_ptr<const std::vector<std::uint8_t>> bytes_;
  bool moreFollow_;
};

}  // namespace platform::net
