#pragma once
// Datagrams and bytes a socket has sent and received since it was made (platform-internal, no
// part of the runtime's socket). Kept with relaxed atomic counters on the send and receive paths;
// a snapshot is a set of separate reads, so two figures may be a datagram apart.
#include <cstdint>

namespace platform::net {

struct SocketTraffic {
  std::uint64_t datagramsSent = 0;
  std::uint64_t bytesSent = 0;
  std::uint64_t datagramsReceived = 0;
  std::uint64_t bytesReceived = 0;
};

}  // namespace platform::net
