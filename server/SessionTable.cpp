#include "server/SessionTable.h"

namespace halvoro::server {

void SessionTable::SetPool(ClientPool* pool, std::size_t shard) {
  pool_ = pool;
  shard_ = shard;
  poolHolders_.clear();
}

bool SessionTable::TakeAuthenticatedPlace() noexcept {
  if (limits_.authenticatedInAll == nullptr) return AuthenticatedCount() < limits_.maxAuthenticated;
  if (limits_.authenticatedInAll->fetch_add(1) < limits_.maxAuthenticated) return true;
  limits_.authenticatedInAll->fetch_sub(1);
  return false;
}

void SessionTable::GiveBackAuthenticatedPlace() noexcept {
  if (limits_.authenticatedInAll != nullptr) limits_.authenticatedInAll->fetch_sub(1);
}

Session* SessionTable::Find(const linuxnet::Endpoint& from) {
  const auto it = sessions_.find(from);
  return it == sessions_.end() ? nullptr : it->second.get();
}

const Session* SessionTable::Find(const linuxnet::Endpoint& from) const {
  const auto it = sessions_.find(from);
  return it == sessions_.end() ? nullptr : it->second.get();
}

std::size_t SessionTable::SessionsOf(std::uint32_t address) const {
  const auto it = perSource_.find(address);
  return it == perSource_.end() ? 0 : it->second;
}

SessionTable::AdmitResult SessionTable::FindOrAdmit(const linuxnet::Endpoint& from, SteadyClock::time_point now) {
  AdmitResult result;
  if (Session* existing = Find(from)) {
    result.session = existing;
    result.admission = Admission::Existing;
    return result;
  }
  // The source's own oldest pending session makes room first, then the oldest of all.
  while (SessionsOf(from.address) >= limits_.perSource) {
    if (!EvictOldestPending(from.address)) return result;  // all of them authenticated: refused
    ++result.evicted;
  }
  while (pending_.size() >= limits_.maxPending && EvictOldestPending(std::nullopt)) ++result.evicted;
  if (limits_.maxPending == 0) return result;
  auto session = std::make_unique<Session>(now, limits_.reassembly);
  session->pendingPosition = pending_.insert(pending_.end(), from);
  result.session = session.get();
  sessions_.emplace(from, std::move(session));
  ++perSource_[from.address];
  result.admission = Admission::Created;
  return result;
}

SessionTable::Promotion SessionTable::Authenticate(const linuxnet::Endpoint& from, Session& session) {
  const bool newlyAuthenticated = !session.authenticated;
  if (newlyAuthenticated && !TakeAuthenticatedPlace()) return Promotion::SessionLimit;
  if (pool_ != nullptr && !session.poolAddress) {
    const auto address = pool_->Acquire(shard_);
    if (!address) {
      if (newlyAuthenticated) GiveBackAuthenticatedPlace();
      return Promotion::PoolExhausted;
    }
    session.poolAddress = *address;
    poolHolders_[*address] = from;
  }
  if (!session.authenticated) {
    pending_.erase(session.pendingPosition);
    session.authenticated = true;
  }
  return Promotion::Done;
}

SessionTable::Map::iterator SessionTable::Erase(Map::iterator it) {
  Session& session = *it->second;
  if (const auto address = session.poolAddress) {
    poolHolders_.erase(*address);
    if (pool_ != nullptr) pool_->Release(*address);
  }
  if (session.authenticated) {
    GiveBackAuthenticatedPlace();
  } else {
    pending_.erase(session.pendingPosition);
  }
  reassemblyBytes_ -= session.reassembly->StoredBytes();
  const auto source = perSource_.find(it->first.address);
  if (source != perSource_.end() && --source->second == 0) perSource_.erase(source);
  return sessions_.erase(it);
}

bool SessionTable::Erase(const linuxnet::Endpoint& from) {
  const auto it = sessions_.find(from);
  if (it == sessions_.end()) return false;
  Erase(it);
  return true;
}

void SessionTable::Clear() {
  while (!sessions_.empty()) Erase(sessions_.begin());
}

void SessionTable::ResetReassembly(Session& session) {
  reassemblyBytes_ -= session.reassembly->StoredBytes();
  session.reassembly = std::make_unique<Vellicor::ReassemblyTable>(limits_.reassembly);
}

const linuxnet::Endpoint* SessionTable::HolderOf(std::uint32_t poolAddress) const {
  const auto it = poolHolders_.find(poolAddress);
  return it == poolHolders_.end() ? nullptr : &it->second;
}

std::size_t SessionTable::ExpirePending(SteadyClock::time_point now) {
  std::size_t expired = 0;
  while (!pending_.empty()) {
    const auto it = sessions_.find(pending_.front());
    // The front is the oldest, so the first session still within its lifetime ends the scan. With
    // 5000 ms, one aged exactly 5000 ms goes and one aged 4999 ms stays.
    if (now - it->second->created < limits_.pendingLifetime) break;
    Erase(it);
    ++expired;
  }
  return expired;
}

bool SessionTable::EvictOldestPending(std::optional<std::uint32_t> address) {
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (address && it->address != *address) continue;
    // Erase removes the list node that the loop iterator stands on, so the loop must not go on
    // after it.
    Erase(sessions_.find(*it));
    return true;
  }
  return false;
}

}  // namespace halvoro::server
