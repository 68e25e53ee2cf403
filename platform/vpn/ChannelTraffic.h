#pragma once
// What a channel's packet pump has moved so far (platform-internal, for status displays): IP
// packets and their bytes between the backend (the device) and the plug-in, and the datagrams of
// the associated transport socket. Relaxed atomic counters on the pump's paths; a snapshot is a
// set of separate reads.
#include <cstdint>

#include "platform/net/SocketTraffic.h"

namespace platform::vpn {

struct ChannelTraffic {
  std::uint64_t ipPacketsOut = 0;  // read from the backend and handed to Encapsulate
  std::uint64_t ipBytesOut = 0;
  std::uint64_t ipPacketsIn = 0;   // returned by Decapsulate and delivered to the backend
  std::uint64_t ipBytesIn = 0;
  net::SocketTraffic transport;    // the associated tunnel socket (zero before one is associated)
};

}  // namespace platform::vpn
