#pragma once
// A PacketDevice over a Unix datagram socket pair: the server holds one end; the other end plays
// the network (write a packet to it and the server reads it; read from it what the server wrote).
// Used by tests and anything that drives a forwarding server without a TUN device.
#include <memory>

#include "server/PacketDevice.h"

namespace halvoro::server {

struct SocketPairDevice {
  std::unique_ptr<PacketDevice> device;
  int peer = -1;  // blocking, owned by the caller (close it when done)
};

// std::system_error when the pair cannot be made.
SocketPairDevice MakeSocketPairDevice();

}  // namespace halvoro::server
