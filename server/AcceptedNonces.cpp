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

const linuxnet::Endpoint* AcceptedNonces::Find(std::span<const std::uint8_t, kNonceSize> nonce) const {
  Nonce key;
  std::copy(nonce.begin(), nonce.end(), key.begin());
  const auto it = byNonce_.find(key);
  return it == byNonce_.end() ? nullptr : &it->second;
}

void AcceptedNonces::Remember(std::span<const std::uint8_t, kNonceSize> nonce, const linuxnet::Endpoint& from) {
  if (capacity_ == 0) return;
  Nonce key;
  std::copy(nonce.begin(), nonce.end(), key.begin());
  if (!byNonce_.emplace(key, from).second) return;
  order_.push_back(key);
  while (order_.size() > capacity_) {
    byNonce_.erase(order_.front());
    order_.pop_front();
  }
}

}  // namespace halvoro::server
