#include "server/AcceptedNonces.h"

#include <algorithm>
#include <cstring>

namespace halvoro::server {

// The nonces are random (chosen by clients that seal with a fresh random nonce); a replayed one is
// the same bytes again, so its first eight bytes make a good enough hash. A sender choosing
// colliding nonces only slows its own lookups down, within the capacity bound.
std::size_t AcceptedNonces::Hash::operator()(const Nonce& nonce) const noexcept {
  std::size_t value = 0;
  std::memcpy(&value, nonce.data(), std::min(sizeof value, nonce.size()));
  return value;
}

AcceptedNonces::Claim AcceptedNonces::ClaimFor(std::span<const std::uint8_t, kNonceSize> nonce,
                                               const linuxnet::Endpoint& from) {
  Nonce key;
  std::copy(nonce.begin(), nonce.end(), key.begin());
  std::lock_guard lock(mutex_);
  if (const auto it = byNonce_.find(key); it != byNonce_.end()) {
    return it->second == from ? Claim::SameEndpoint : Claim::Replay;
  }
  if (capacity_ == 0) return Claim::New;
  byNonce_.emplace(key, from);
  order_.push_back(key);
  while (order_.size() > capacity_) {
    byNonce_.erase(order_.front());
    order_.pop_front();
  }
  return Claim::New;
}

std::size_t AcceptedNonces::Size() const {
  std::lock_guard lock(mutex_);
  return byNonce_.size();
}

}  // namespace halvoro::server
