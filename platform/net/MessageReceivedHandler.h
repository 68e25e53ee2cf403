#pragma once
// The handler type of DatagramSocket::MessageReceived.
#include <functional>
#include <memory>

#include "platform/net/DatagramSocketMessageReceivedEventArgs.h"

namespace platform::net {

class DatagramSocket;

// Runs on the socket's reader thread, once per received datagram. `args` views the socket's
// receive storage only for the call: keep a copy of it (or of a reader), which owns its bytes.
using MessageReceivedHandler = std::function<void(const std::shared_ptr<DatagramSocket>& sender,
                                                  const DatagramSocketMessageReceivedEventArgs& args)>;

}  // namespace platform::net
