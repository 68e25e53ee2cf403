#include "server/ControlPath.h"

#include <algorithm>

#include "Vellicor/protocol/ControlPackets.h"
#include "Vellicor/protocol/Sealing.h"

namespace halvoro::server {

using Vellicor::ByteView;

namespace {

const char* Name(bool direct) { return direct ? "direct" : "relay"; }

std::string Short(const std::string& macHash) { return macHash.size() > 12 ? macHash.substr(0, 12) + "..." : macHash; }

// An echo matching one of this many latest keep-alives of its session is not a mismatch.
constexpr std::uint64_t kKeepAliveEchoWindow = 8;

}  // namespace

ControlPath::ControlPath(const ServerConfig& config, ByteView key, SessionTable& sessions, CounterSet& counters,
                         AcceptedNonces& nonces)
    : config_(config), key_(key), sessions_(sessions), counters_(counters), nonces_(nonces) {}

void ControlPath::HandleRegistration(Via via, const linuxnet::Endpoint& from, ByteView datagram,
                                     const std::optional<DirectOffer>& offer, SteadyClock::time_point now,
                                     Outcome& out) {
  const auto mac = ReadRegistrationRequest(datagram);
  if (!mac) {
    counters_.dropped++;
    out.PerDatagram("dropped malformed registration from " + from.ToString());
    return;
  }
  // A registration starts a new connection from that endpoint: an earlier authenticated session
  // is replaced, at once or once its client failed to answer the probe (see the header). The
  // registration is answered either way: a client that restarted on the same endpoint goes on to
  // authenticate, which replaces the session too.
  if (Session* existing = sessions_.Find(from); existing != nullptr && existing->authenticated) {
    if (EndAtOnceOrProbe(*existing, from, true, now, out)) sessions_.Erase(from);
  }
  const auto admitted = sessions_.FindOrAdmit(from, now);
  counters_.pending_evicted += admitted.evicted;
  if (admitted.session == nullptr) {
    counters_.sessions_refused++;
    out.PerDatagram("registration from " + from.ToString() + " refused: " +
                              std::to_string(sessions_.Limits().perSource) + " sessions from that address already");
    return;
  }
  Session& session = *admitted.session;
  session.lastHeard = now;
  if (!session.authenticated) session.macHash = *mac;
  session.registered = true;
  counters_.registrations++;
  out.SendsFor(via).Add(from, BuildRegistrationResponse(offer));
  std::string line = "registration from " + from.ToString() + " (client " + Short(*mac) + ")";
  line += offer ? ", direct endpoint offered: " + offer->address + ":" + std::to_string(offer->port)
                : ", no direct endpoint";
  out.PerDatagram(std::move(line));
}

void ControlPath::HandleAuthRequest(Via via, const linuxnet::Endpoint& from, ByteView datagram, SteadyClock::time_point now,
                                    Outcome& out) {
  std::optional<std::string> mac;
  try {
    mac = ReadAuthRequestBody(Vellicor::DecryptPayload(datagram.subspan(1), key_));
  } catch (const std::exception& e) {
    counters_.auth_failed++;
    out.PerDatagram("authentication from " + from.ToString() + " failed: " + e.what());
    return;
  }
  if (!mac) {
    counters_.auth_failed++;
    out.PerDatagram("authentication from " + from.ToString() + " failed: malformed body");
    return;
  }
  // It opened, so it holds a whole nonce after the code byte.
  const std::span<const std::uint8_t, AcceptedNonces::kNonceSize> nonce(datagram.data() + 1,
                                                                          AcceptedNonces::kNonceSize);
  // The nonce is claimed before anything else: a request is new once only, whichever shard sees
  // it. The same request again from its own endpoint is answered again when it authenticated (its
  // answer was lost), and tried again when it did not (the session or pool limit it met may have
  // gone); from anywhere else it is a replay.
  Session* existing = sessions_.Find(from);
  switch (nonces_.ClaimFor(nonce, from)) {
    case AcceptedNonces::Claim::New:
      break;
    case AcceptedNonces::Claim::SameEndpoint:
      if (existing != nullptr && existing->authenticated) {
        existing->lastHeard = now;
        out.SendsFor(existing->via).Add(from, BuildAuthResponse());
        return;
      }
      break;
    case AcceptedNonces::Claim::Replay:
      counters_.auth_replayed++;
      out.PerDatagram("authentication from " + from.ToString() + " refused: a replay of an earlier request");
      return;
  }
  const auto admitted = sessions_.FindOrAdmit(from, now);
  counters_.pending_evicted += admitted.evicted;
  if (admitted.session == nullptr) {
    counters_.sessions_refused++;
    out.PerDatagram("authentication from " + from.ToString() + " refused: " +
                              std::to_string(sessions_.Limits().perSource) + " sessions from that address already");
    return;
  }
  Session& session = *admitted.session;
  session.lastHeard = now;
  const bool wasAuthenticated = session.authenticated;
  switch (sessions_.Authenticate(from, session)) {
    case SessionTable::Promotion::Done:
      break;
    case SessionTable::Promotion::SessionLimit:
      counters_.sessions_refused++;
      out.PerDatagram("authentication from " + from.ToString() + " refused: " +
                                std::to_string(sessions_.Limits().maxAuthenticated) + " sessions already");
      return;
    case SessionTable::Promotion::PoolExhausted:
      counters_.pool_exhausted++;
      out.PerDatagram("authentication from " + from.ToString() +
                                " refused: no free address in the client pool " +
                                sessions_.Pool()->Prefix().ToString());
      return;
  }
  const bool direct = via == Via::Direct;
  const bool newConnection = session.endRequestedByRegistration;
  const bool first = !wasAuthenticated || newConnection || session.via != via;
  if (newConnection) {
    // The client started again on the same endpoint: its packet numbers start again too.
    sessions_.ResetReassembly(session);
    session.keepAliveSequence = 0;
  }
  session.endRequestedUntil.reset();
  session.endRequestedByRegistration = false;
  session.macHash = *mac;
  session.via = via;
  session.lastSealed = now;
  if (first) session.nextKeepAlive = now + config_.keepAliveInterval;
  counters_.auth_ok++;
  out.SendsFor(via).Add(from, BuildAuthResponse());
  std::string line = "client " + from.ToString() + " authenticated (" + Name(direct) + ", client " + Short(*mac) + ")";
  if (first && session.poolAddress) line += ", address " + Ipv4Text(*session.poolAddress);
  out.Event(std::move(line));
}

void ControlPath::HandleKeepAliveEcho(const linuxnet::Endpoint& from, ByteView datagram, SteadyClock::time_point now,
                                      Outcome& out) {
  Session* session = sessions_.Find(from);
  if (session == nullptr || !session->authenticated) {
    counters_.dropped++;
    out.PerDatagram("dropped keep-alive from unauthenticated " + from.ToString());
    return;
  }
  session->lastHeard = now;
  counters_.keepalive_echoes_received++;
  // Keep-alives can cross their echoes on a slow path, so an echo of any of the last few counts.
  bool same = false;
  for (std::uint64_t back = 0; back < kKeepAliveEchoWindow && back < session->keepAliveSequence && !same; ++back) {
    const Vellicor::Bytes sent = BuildKeepAlive(session->keepAliveSequence - back);
    same = std::equal(datagram.begin(), datagram.end(), sent.begin(), sent.end());
  }
  // Keep-alives and their echoes are the tunnel's routine (counted, not logged: thousands of
  // clients would write thousands of lines a second); an echo that differs is worth a line.
  if (!same) {
    counters_.keepalive_echo_mismatches++;
    out.PerDatagram("keep-alive echo from " + from.ToString() + " (differs from the keep-alive sent)");
    return;
  }
  ClientProvedAlive(*session, from, out);
}

void ControlPath::HandleDisconnect(const linuxnet::Endpoint& from, SteadyClock::time_point now, Outcome& out) {
  counters_.disconnects_received++;
  Session* session = sessions_.Find(from);
  if (session == nullptr) {
    out.PerDatagram("disconnect signal from " + from.ToString() + "; no session");
    return;
  }
  if (session->authenticated && !EndAtOnceOrProbe(*session, from, false, now, out)) return;
  sessions_.Erase(from);
  out.Event("disconnect signal from " + from.ToString() + "; session closed");
}

bool ControlPath::EndAtOnceOrProbe(Session& session, const linuxnet::Endpoint& from, bool byRegistration,
                                   SteadyClock::time_point now, Outcome& out) {
  if (!session.lastSealed || now - *session.lastSealed >= config_.clearTextGrace) return true;
  if (!session.endRequestedUntil) {
    session.endRequestedUntil = now + config_.endConfirmWait;
    SendKeepAlive(session, from, out);
    out.PerDatagram(std::string(byRegistration ? "registration" : "disconnect signal") + " from " +
                              from.ToString() + " while its session is active; probing the client");
  }
  session.endRequestedByRegistration = session.endRequestedByRegistration || byRegistration;
  return false;
}

void ControlPath::ClientProvedAlive(Session& session, const linuxnet::Endpoint& from, Outcome& out) {
  if (!session.endRequestedUntil) return;
  session.endRequestedUntil.reset();
  session.endRequestedByRegistration = false;
  counters_.clear_text_ends_refused++;
  out.Event("client " + from.ToString() + " answered; the clear-text request to end its session is dropped");
}

void ControlPath::SendDisconnect(SessionTable::Map::iterator it, Outcome& out) {
  counters_.disconnects_sent++;
  out.SendsFor(it->second->via).Add(it->first, Vellicor::BuildDisconnectPacket());
  sessions_.Erase(it);
}

void ControlPath::SendKeepAlive(Session& session, const linuxnet::Endpoint& to, Outcome& out) {
  const Vellicor::Bytes keepAlive = BuildKeepAlive(++session.keepAliveSequence);
  counters_.keepalives_sent++;
  out.SendsFor(session.via).Add(to, keepAlive);
}

std::chrono::milliseconds ControlPath::RunTimers(SteadyClock::time_point now, Outcome& out) {
  using std::chrono::milliseconds;
  milliseconds wait{1000};  // idle sessions are looked at once a second
  if (const std::size_t expired = sessions_.ExpirePending(now)) {
    out.PerDatagram(std::to_string(expired) + " registration(s) expired without authenticating");
  }
  if (sessions_.PendingCount() > 0) wait = milliseconds{250};
  const bool keepAlives = config_.keepAliveInterval.count() > 0;
  auto& map = sessions_.Sessions();
  for (auto it = map.begin(); it != map.end();) {
    Session& session = *it->second;
    if (now - session.lastHeard > config_.sessionIdleTimeout) {
      out.Event("session " + it->first.ToString() + " expired");
      it = sessions_.Erase(it);
      continue;
    }
    if (session.endRequestedUntil) {
      if (now >= *session.endRequestedUntil) {
        out.Event("session " + it->first.ToString() + " closed: its client did not answer after " +
                             (session.endRequestedByRegistration ? "a new registration" : "its disconnect signal"));
        it = sessions_.Erase(it);
        continue;
      }
      wait = std::min(wait, std::max(milliseconds{0}, std::chrono::ceil<milliseconds>(*session.endRequestedUntil - now)));
    }
    if (session.authenticated && keepAlives) {
      if (now >= session.nextKeepAlive) {
        SendKeepAlive(session, it->first, out);
        session.nextKeepAlive = now + config_.keepAliveInterval;
      }
      const auto due = std::chrono::ceil<milliseconds>(session.nextKeepAlive - now);
      wait = std::min(wait, std::max(milliseconds{0}, due));
    }
    ++it;
  }
  return wait;
}

}  // namespace halvoro::server
