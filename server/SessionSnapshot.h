#pragma once
// One session of the reference server as a status display shows it: copied under the server's
// session lock (ReferenceServer::Sessions), so it may be read at leisure afterwards.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "linuxnet/Endpoint.h"

namespace halvoro::server {

struct SessionSnapshot {
  linuxnet::Endpoint client;
  bool authenticated = false;  // else registered only
  // "Direct": authenticated on the direct socket, or on the main one without a registration
  // (direct-only clients); "Relay": registered, then authenticated on the main socket; empty
  // before the authentication.
  std::string path;
  std::optional<std::uint32_t> poolAddress;  // forwarding only
  // IP packets opened from the client (in) and sealed to it (out), and their bytes.
  std::uint64_t packetsIn = 0, packetsOut = 0, bytesIn = 0, bytesOut = 0;
  std::chrono::milliseconds sinceHeard{0};  // time since the last datagram from the client
};

}  // namespace halvoro::server
