#pragma once
// The server's control path: registration, authentication, the keep-alive echo, the disconnect
// signal, and the timers (keep-alives, idle sessions, pending sessions, confirmed ends).
//
// A clear-text request to end a session (a disconnect signal or a new registration from its
// endpoint) can come from anyone who knows the client's address. For a session that sent sealed
// traffic within `clearTextGrace` the request is confirmed first: the client gets a keep-alive
// probe, and the session ends only if nothing is heard from it for `endConfirmWait`; anything
// heard meanwhile (an echo, sealed data, a fresh authentication) proves the client alive and the
// request is dropped. A session that has been quiet that long ends at once, as a stopped client's
// does in the common case.
//
// The caller holds its shard's session lock around every call.
#include <chrono>
#include <optional>
#include <string>

#include "Vellicor/protocol/Bytes.h"
#include "server/AcceptedNonces.h"
#include "server/Outcome.h"
#include "server/ServerConfig.h"
#include "server/ServerCounters.h"
#include "server/ServerMessages.h"
#include "server/SessionTable.h"

namespace halvoro::server {

class ControlPath {
 public:
  // `nonces`: the accepted authentications' nonces, shared by every shard of the server.
  ControlPath(const ServerConfig& config, Vellicor::ByteView key, SessionTable& sessions, CounterSet& counters,
              AcceptedNonces& nonces);

  void HandleRegistration(Via via, const linuxnet::Endpoint& from, Vellicor::ByteView datagram,
                          const std::optional<DirectOffer>& offer, SteadyClock::time_point now, Outcome& out);
  void HandleAuthRequest(Via via, const linuxnet::Endpoint& from, Vellicor::ByteView datagram, SteadyClock::time_point now,
                         Outcome& out);
  void HandleKeepAliveEcho(const linuxnet::Endpoint& from, Vellicor::ByteView datagram, SteadyClock::time_point now,
                           Outcome& out);
  void HandleDisconnect(const linuxnet::Endpoint& from, SteadyClock::time_point now, Outcome& out);

  // Sends the client a disconnect signal and ends its session.
  void SendDisconnect(SessionTable::Map::iterator it, Outcome& out);
  void SendKeepAlive(Session& session, const linuxnet::Endpoint& to, Outcome& out);
  // A sign of life from the client of `session` (sealed traffic, a matching echo): drops a
  // pending clear-text end request.
  void ClientProvedAlive(Session& session, const linuxnet::Endpoint& from, Outcome& out);

  // Returns how long the I/O thread may wait for the next timer.
  std::chrono::milliseconds RunTimers(SteadyClock::time_point now, Outcome& out);

 private:
  // True when the request may end the session at once; otherwise it now waits for confirmation.
  bool EndAtOnceOrProbe(Session& session, const linuxnet::Endpoint& from, bool byRegistration, SteadyClock::time_point now,
                        Outcome& out);

  const ServerConfig& config_;
  Vellicor::ByteView key_;
  SessionTable& sessions_;
  CounterSet& counters_;
  AcceptedNonces& nonces_;
};

}  // namespace halvoro::server
