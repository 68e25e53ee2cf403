#pragma once
// One client endpoint's session on the server: registered (pending) until it authenticates.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>

#include "Vellicor/protocol/DuplicateFilter.h"
#include "Vellicor/protocol/Reassembly.h"
#include "linuxnet/Endpoint.h"

namespace halvoro::server {

using SteadyClock = std::chrono::steady_clock;

// The socket a session lives on: the main one, or the direct one it authenticated on.
enum class Via { Main, Direct };

struct Session {
  std::string macHash;
  bool authenticated = false;
  Via via = Via::Main;
  SteadyClock::time_point created;
  SteadyClock::time_point lastHeard;
  // Last sealed datagram (authentication or data) that opened: proof that the real client is there.
  std::optional<SteadyClock::time_point> lastSealed;
  // A clear-text end request (disconnect signal, registration) waits for this deadline: a live
  // client answers the probe sent with it before then and the request is dropped.
  std::optional<SteadyClock::time_point> endRequestedUntil;
  bool endRequestedByRegistration = false;
  SteadyClock::time_point nextKeepAlive;
  std::uint64_t keepAliveSequence = 0;  // of the latest keep-alive sent
  std::uint16_t nextPacketNumber = 0;
  // Replaced when the client starts a new connection from the same endpoint: the new connection's
  // packet numbers start again and must not meet the old one's unfinished packets.
  std::unique_ptr<Vellicor::ReassemblyTable> reassembly;
  // Packets already opened, so a datagram the link duplicated reaches the network once; made with
  // the first data. Needs no reset when numbering starts again (see DuplicateFilter).
  std::unique_ptr<Vellicor::DuplicateFilter> duplicates;
  std::optional<std::uint32_t> poolAddress;  // forwarding: held from the first authentication
  bool registered = false;                   // it began with a registration (not direct-only)
  // IP packets opened from the client and sealed to it, with their bytes (status).
  std::uint64_t packetsIn = 0, packetsOut = 0, bytesIn = 0, bytesOut = 0;
  // Where an unauthenticated session stands in the table's eviction order.
  std::list<linuxnet::Endpoint>::iterator pendingPosition;

  Session(SteadyClock::time_point now, Vellicor::ReassemblyLimits limits)
      : created(now), lastHeard(now), reassembly(std::make_unique<Vellicor::ReassemblyTable>(limits)) {}
};

}  // namespace halvoro::server
