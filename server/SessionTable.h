#pragma once
// The sessions of one shard of the server, keyed by client endpoint, with the client pool's holders
// kept in step.
//
// Admission: a newcomer (registration, or authentication without one) gets a pending session.
// Pending sessions have a cap of their own and live only a few seconds (SessionLimits); when the
// cap is reached the oldest pending session makes room, so a flood of registrations from forged
// sources can delay nobody for longer than it takes a real client to authenticate. Every
// source address holds at most `perSource` sessions (pending and authenticated; many clients
// may share one NAT address); its own oldest pending session makes room first. Authenticated
// sessions are capped by `maxAuthenticated` and never evicted by newcomers.
//
// Not thread-safe: its shard's session lock guards it (the pool and the shared count of
// authenticated sessions guard themselves).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include "server/AddressPool.h"
#include "server/ClientPool.h"
#include "server/Session.h"

namespace halvoro::server {

struct SessionLimits {
  std::size_t maxAuthenticated = 1024;
  // Shared by the shards of a server: maxAuthenticated then counts the sessions of them all.
  std::atomic<std::size_t>* authenticatedInAll = nullptr;
  std::size_t maxPending = 4096;
  std::size_t perSource = 256;
  std::chrono::milliseconds pendingLifetime{5000};
  Vellicor::ReassemblyLimits reassembly{};
};

class SessionTable {
 public:
  using Map = std::map<linuxnet::Endpoint, std::unique_ptr<Session>>;

  explicit SessionTable(SessionLimits limits) : limits_(limits) {}

  const SessionLimits& Limits() const noexcept { return limits_; }

  // Forwarding: the pool that authenticated sessions draw their addresses from, for the shard
  // `shard`; nullptr clears it. The pool outlives the table's use of it.
  void SetPool(ClientPool* pool, std::size_t shard = 0);
  const ClientPool* Pool() const noexcept { return pool_; }

  Session* Find(const linuxnet::Endpoint& from);
  const Session* Find(const linuxnet::Endpoint& from) const;

  enum class Admission { Existing, Created, Refused };
  struct AdmitResult {
    Session* session = nullptr;
    Admission admission = Admission::Refused;
    std::size_t evicted = 0;  // pending sessions that made room
  };
  // The session of `from`, or a new pending one (see the header comment); Refused when the
  // source's sessions are all authenticated and at its cap.
  AdmitResult FindOrAdmit(const linuxnet::Endpoint& from, SteadyClock::time_point now);

  enum class Promotion { Done, SessionLimit, PoolExhausted };
  // Makes a session authenticated: it leaves the pending order, and takes a pool address when
  // forwarding. Already authenticated sessions keep their address.
  Promotion Authenticate(const linuxnet::Endpoint& from, Session& session);

  // Ends a session: its pool address goes back to the pool.
  Map::iterator Erase(Map::iterator it);
  bool Erase(const linuxnet::Endpoint& from);
  void Clear();

  // The endpoint of the session holding a pool address.
  const linuxnet::Endpoint* HolderOf(std::uint32_t poolAddress) const;

  // Unfinished packet bytes of all sessions together: the data path reports each table's change,
  // and an erased session's bytes leave the total with it.
  std::size_t ReassemblyBytes() const noexcept { return reassemblyBytes_; }
  void ReassemblyChanged(std::size_t before, std::size_t after) noexcept { reassemblyBytes_ += after - before; }
  // A fresh reassembly table for a session whose client started a new connection.
  void ResetReassembly(Session& session);

  // Pending sessions older than their lifetime, oldest first, are erased; returns how many.
  std::size_t ExpirePending(SteadyClock::time_point now);

  Map& Sessions() noexcept { return sessions_; }
  const Map& Sessions() const noexcept { return sessions_; }
  std::size_t Size() const noexcept { return sessions_.size(); }
  std::size_t PendingCount() const noexcept { return pending_.size(); }
  std::size_t AuthenticatedCount() const noexcept { return sessions_.size() - pending_.size(); }
  std::size_t SessionsOf(std::uint32_t address) const;

 private:
  // Erases the oldest pending session, of `address` only when given; false when there is none.
  bool EvictOldestPending(std::optional<std::uint32_t> address);
  // A place among the authenticated sessions (of all shards when shared); false at the cap.
  bool TakeAuthenticatedPlace() noexcept;
  void GiveBackAuthenticatedPlace() noexcept;

  SessionLimits limits_;
  Map sessions_;
  std::list<linuxnet::Endpoint> pending_;  // unauthenticated sessions, oldest first
  std::unordered_map<std::uint32_t, std::size_t> perSource_;
  ClientPool* pool_ = nullptr;
  std::size_t shard_ = 0;
  std::size_t reassemblyBytes_ = 0;
  std::map<std::uint32_t, linuxnet::Endpoint> poolHolders_;  // pool address -> the session's endpoint
};

}  // namespace halvoro::server
